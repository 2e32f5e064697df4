// Makes the next thread the calling thread starts fail to start, as it does when the system is
// out of threads or memory for a stack.
#pragma once

namespace quenderly::computer::testing {

// While one lives, the next thread started from this thread fails with EAGAIN; later ones start.
class ThreadRefusal {
public:
    ThreadRefusal();
    ~ThreadRefusal();
    ThreadRefusal(ThreadRefusal const&) = delete;
    ThreadRefusal& operator=(ThreadRefusal const&) = delete;

    // Whether a thread was refused.
    bool refused() const;
};

} // namespace quenderly::computer::testing
