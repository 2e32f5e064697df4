// Child processes. Every child starts in a session of its own (its own process group, no
// controlling terminal) with default signal handling, an empty signal mask, an environment built
// only from what the caller gives, and descriptors 0 to 2 alone. Its handle kills what is left of
// its group before reaping it, so a group id is never signalled after it may have been reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/result.h"

namespace quenderly::process {

// An owned file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { close(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void close();

private:
    int m_fd { -1 };
};

enum class Stream {
    Null,  // the null device
    Piped, // a pipe whose other end the handle holds
};

struct Spec {
    std::string program {};           // path of the executable; PATH is not searched
    std::vector<std::string> args {}; // after argv[0], which is the program path
    // Applied to an empty environment in order; a later pair of the same name wins.
    std::vector<std::pair<std::string, std::string>> env {};
    std::string cwd {}; // empty: the caller's working directory
    Stream input { Stream::Null };
    Stream output { Stream::Null };
    Stream error { Stream::Null };
};

struct ExitStatus {
    std::optional<int> code; // set when the child exited
    int signal { 0 };        // the terminating signal otherwise

    // "exit code 3" or "signal 9 (SIGKILL)".
    std::string text() const;
};

// A started child. Not shareable between threads without a lock of the caller's.
class Child {
public:
    // Fails with ErrorCode::Invalid for an environment name that is empty or holds "=", or a NUL
    // byte in any text given; with ErrorCode::Io and the system's error text when the system
    // cannot start the program.
    static Result<Child> spawn(Spec const& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    // Unless reaped already: kills the child and its group, then reaps it.
    ~Child();

    pid_t pid() const { return m_pid; }

    // The parent's ends of piped streams (empty for null ones); move them out to keep them.
    Fd input;  // write end of the child's standard input
    Fd output; // read end of its standard output
    Fd error;  // read end of its standard error

    // Whether the child has ended, without reaping it and without blocking. A failed query
    // answers false.
    bool has_exited() const;
    // SIGKILL to the child alone; errors are ignored.
    void kill() const;
    // Waits for the child to end, kills what is left of its process group, then reaps it.
    ExitStatus reap();
    // kill() then reap(): what every owner does when it is done with a child.
    ExitStatus finish();

private:
    explicit Child(pid_t pid)
        : m_pid(pid)
    {
    }

    pid_t m_pid { -1 }; // -1 once reaped
};

using Instant = std::chrono::steady_clock::time_point;

enum class Ready {
    Data,     // the descriptor has bytes or end of file
    Stopped,  // the stop descriptor became readable
    TimedOut, // the deadline passed
    Failed,   // poll itself failed
};

// Waits until fd can be read, stop (when not -1) becomes readable, or the deadline passes.
Ready wait_readable(int fd, int stop, std::optional<Instant> deadline);

enum class ReadEnd {
    Finished,  // `finished` said so
    EndOfFile,
    TimedOut,
    TooLong,   // more than the cap arrived first
    Failed,    // a read error
    Stopped,   // the stop descriptor became readable
};

struct Output {
    std::string bytes;
    ReadEnd end { ReadEnd::EndOfFile };
};

// Reads fd until `finished(bytes so far)` answers true, end of file, a read error, the deadline,
// more than `cap` bytes (the bytes then hold cap + 1 bytes at most), or stop (when not -1)
// becoming readable. Blocks the calling thread; no other thread is involved.
Output read(int fd, std::optional<Instant> deadline, std::size_t cap,
    std::function<bool(std::string_view)> const& finished = {}, int stop = -1);

} // namespace quenderly::process
