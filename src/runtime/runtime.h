// The async runtime: a few worker threads for short tasks (network I/O, asynchronous commands)
// and a pool of threads for blocking work (file access, waiting for the main thread or a user).
// Never touches GTK.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/verify.h"
#include "runtime/one_shot.h"

namespace quenderly::runtime {

struct RuntimeAccess;

class Runtime {
public:
    // Between 2 and 4 task workers, following the processor count, unless given.
    static unsigned default_workers();
    static constexpr unsigned default_blocking_threads = 16;

    explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = default_blocking_threads);
    // Stops taking tasks, lets all blocking work that was handed over finish, then joins every
    // thread. Tasks that had not started are dropped. Must not run on one of the runtime's threads.
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Queues a task for a worker; safe on any thread. A task must not block for long. One that
    // throws is reported on standard error and dropped; the worker goes on with the next.
    void spawn(std::function<void()> task);

    // Queues blocking work for the pool; safe on any thread. Once the runtime is shutting down,
    // the work runs on the calling thread instead, so that nothing waiting for it hangs. Work
    // that throws on the pool is reported like a task.
    void spawn_blocking(std::function<void()> work);

    // Runs `work` on the blocking pool and waits for its result. Meant for tasks, which must not
    // block their worker on a slow call themselves; never call it from the blocking pool itself.
    // What `work` throws is thrown again here, on the calling thread.
    template<typename F>
    std::invoke_result_t<F&> run_blocking(F work);

private:
    friend struct RuntimeAccess;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The process-wide runtime, created on first use (thread-safe) and stopped at exit.
Runtime& global();

template<typename F>
std::invoke_result_t<F&> Runtime::run_blocking(F work)
{
    using T = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Value, std::exception_ptr>;
    auto [sender, receiver] = OneShot<Outcome>::make();
    // std::function needs a copyable callable; the sender is move-only.
    auto shared_sender = std::make_shared<typename OneShot<Outcome>::Sender>(std::move(sender));
    spawn_blocking([shared_sender, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                std::move(*shared_sender).send(Outcome(std::in_place_index<0>));
            } else {
                std::move(*shared_sender).send(Outcome(std::in_place_index<0>, work()));
            }
        } catch (...) {
            std::move(*shared_sender).send(Outcome(std::in_place_index<1>, std::current_exception()));
        }
    });
    auto result = std::move(receiver).receive();
    // Handed-over work always runs (see spawn_blocking), so the sender is never dropped unsent.
    QUENDERLY_VERIFY(result.has_value());
    if (result->index() == 1)
        std::rethrow_exception(std::get<1>(std::move(*result)));
    if constexpr (!std::is_void_v<T>)
        return std::get<0>(std::move(*result));
}

} // namespace quenderly::runtime
