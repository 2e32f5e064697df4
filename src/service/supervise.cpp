#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <system_error>
#include <thread>

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/diag.h"
#include "service/shared.h"

namespace quenderly::service {

namespace {

constexpr std::chrono::seconds first_delay { 1 };
constexpr std::chrono::seconds longest_delay { 60 };
// A run at least this long counts as healthy: the next delay starts over.
constexpr std::chrono::seconds healthy_run { 60 };
constexpr std::chrono::milliseconds exit_poll { 100 };

// The two readers of one child, its exit watch and the signal that ends them: they end with their
// child, even when a descendant that escaped its group still holds their pipes.
class Readers {
public:
    Readers(process::Fd stop, Shared& shared, std::shared_ptr<Host> host, process::Fd output, process::Fd error, pid_t pid)
        : m_stop(std::move(stop))
    {
        m_output = std::thread([&shared, host = std::move(host), fd = std::move(output), stop = m_stop.get()] {
            guarded([&] { read(shared, *host, fd.get(), stop); });
        });
        try {
            m_error = std::thread([fd = std::move(error), stop = m_stop.get()] { guarded([&] { copy_errors(fd.get(), stop); }); });
            // Wakes the supervisor as the child ends, rather than at its next look: a visit that
            // moves to another Vantrel waits for the old service to be gone. Without pidfds
            // (Linux before 5.3) the looks alone see it.
            process::Fd exit(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (exit) {
                m_exit = std::thread([&shared, fd = std::move(exit), stop = m_stop.get()] {
                    if (process::wait_readable(fd.get(), stop, std::nullopt) != process::Ready::Data)
                        return;
                    // Under the lock: the supervisor either sees the end or already waits.
                    { std::lock_guard lock(shared.state_mutex); }
                    shared.changed.notify_all();
                });
            }
        } catch (...) {
            end();
            throw;
        }
    }
    Readers(Readers const&) = delete;
    Readers& operator=(Readers const&) = delete;
    ~Readers() { end(); }

    void end()
    {
        std::uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
        if (m_output.joinable())
            m_output.join();
        if (m_error.joinable())
            m_error.join();
        if (m_exit.joinable())
            m_exit.join();
    }

private:
    // A failure of the owner's code ends this reader alone; its pipe closes with it.
    template<typename Body>
    static void guarded(Body const& body)
    {
        try {
            body();
        } catch (...) {
        }
    }

    process::Fd m_stop;
    std::thread m_output;
    std::thread m_error;
    std::thread m_exit;
};

// One start of the child, from spawn to cleanup.
void run_once(Shared& shared, Launch const& launch, std::shared_ptr<Host> const& host)
{
    process::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop)
        return diag::print("couldn't start the computer service: {}", std::system_category().message(errno));
    auto child = process::Child::spawn({
        .program = launch.program,
        .args = launch.args,
        .env = launch.env,
        .cwd = launch.cwd,
        .input = process::Stream::Piped,
        .output = process::Stream::Piped,
        .error = process::Stream::Piped,
    });
    if (!child)
        return diag::print("couldn't start the computer service: {}", child.error().detail);

    shared.install_input(std::move(child->input));
    shared.send(host->config(), Wait::Yes);
    Readers readers(std::move(stop), shared, host, std::move(child->output), std::move(child->error), child->pid());

    {
        auto const& clock = shared.clock();
        std::unique_lock lock(shared.state_mutex);
        for (;;) {
            bool overdue = shared.stop_deadline && clock.now() >= *shared.stop_deadline;
            if (child->has_exited())
                break;
            if (overdue)
                child->kill();
            clock.wait_until(shared.changed, lock, clock.now() + exit_poll);
        }
    }
    // Reaping kills what the service left running in its group first.
    auto status = child->reap();
    shared.close_input();
    readers.end();
    shared.end_calls();
    diag::print("the computer service stopped ({})", status.text());
}

void supervise(std::shared_ptr<Shared> shared, Launch launch, std::shared_ptr<Host> host)
{
    auto const& clock = shared->clock();
    std::chrono::seconds delay = first_delay;
    for (;;) {
        auto started = clock.now();
        run_once(*shared, launch, host);
        if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started) >= healthy_run)
            delay = first_delay;

        std::unique_lock lock(shared->state_mutex);
        auto until = clock.now() + delay;
        while (!shared->stop_deadline && clock.now() < until)
            clock.wait_until(shared->changed, lock, until);
        if (shared->stop_deadline)
            return;
        delay = std::min(delay * 2, longest_delay);
    }
}

} // namespace

Supervisor Supervisor::start(Launch launch, std::shared_ptr<Host> host, std::shared_ptr<Clock const> clock)
{
    auto shared = std::make_shared<Shared>(std::move(clock));
    std::thread thread;
    try {
        thread = std::thread([shared, launch = std::move(launch), host = std::move(host)]() mutable {
            try {
                supervise(std::move(shared), std::move(launch), std::move(host));
            } catch (...) {
                // The owner's failure (or a reader that could not be started) ends supervision;
                // the child and its readers were cleaned up on the way out.
            }
        });
    } catch (std::system_error const& error) {
        // A thread that cannot be started is one of the few places the program cannot go on.
        diag::print("couldn't start the computer service's supervisor: {}", error.what());
        std::abort();
    }
    return Supervisor(std::move(shared), std::move(thread));
}

Supervisor::Supervisor(std::shared_ptr<Shared> shared, std::thread thread)
    : m_shared(std::move(shared))
    , m_thread(std::move(thread))
{
}

Supervisor::Supervisor(Supervisor&&) noexcept = default;

Supervisor& Supervisor::operator=(Supervisor&& other) noexcept
{
    if (this != &other) {
        stop();
        m_shared = std::move(other.m_shared);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

Supervisor::~Supervisor()
{
    stop();
}

void Supervisor::stop()
{
    if (!m_shared)
        return;
    // The input closes before the deadline is set, so a stop seen by the clock has closed it.
    m_shared->close_for_good();
    {
        std::lock_guard lock(m_shared->state_mutex);
        if (!m_shared->stop_deadline)
            m_shared->stop_deadline = m_shared->clock().now() + stop_grace;
    }
    m_shared->changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

Caller Supervisor::caller() const
{
    return Caller(m_shared);
}

} // namespace quenderly::service
