/*
 * Keeps track of the visit that is current: its URL, the service started for it and a generation
 * number that each move raises. A dashboard loaded from a new origin moves Current under its lock
 * and starts a thread, which waits for the previous service to stop and connects if its generation
 * still stands. Where both locks are needed, the one on Current is taken before the one on the
 * thread list.
 */
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "common/diag.h"
#include "computer/computer.h"
#include "framework/app.h"
#include "framework/window.h"
#include "policy/policy.h"

namespace quenderly::computer {
namespace {

constexpr char const* main_label = "main";

std::optional<url::URL> origin_root_of(std::string const& href)
{
    auto parsed = url::parse(href);
    if (!parsed)
        return std::nullopt;
    auto root = policy::origin_root(*parsed);
    if (!root)
        return std::nullopt;
    return std::move(*root);
}

void run_visit(framework::App app, url::URL url, std::uint64_t generation, std::shared_ptr<Shutdown> shutdown,
    std::shared_ptr<std::atomic<bool>> done)
{
    // Being the first local, it is destroyed last: the flag rises on the early return too, and
    // only after the guard is released or connect has returned.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(true); }
    } marks_done { *done };

    // Waits without the lock on Current, so others can move on while the old service stops. If a
    // move to 5 is followed by one to 6 meanwhile, both visits wait for the same Shutdown, and 5
    // then leaves at the generation check.
    if (shutdown) {
        shutdown->wait();
        shutdown.reset();
    }
    {
        auto guard = current(app);
        if (guard->generation != generation)
            return;
    }
    connect(app, generation, url);
}

} // namespace

Shutdown::Shutdown(service::Supervisor supervisor)
    : m_supervisor(std::move(supervisor))
{
}

void Shutdown::wait()
{
    // Held through stop, so a second caller returns only once the service has stopped, and then
    // finds nothing left to stop.
    std::lock_guard lock(m_mutex);
    auto supervisor = std::exchange(m_supervisor, std::nullopt);
    if (supervisor)
        supervisor->stop();
}

// Needs the lock on Current, so it only hands the supervisor to a Shutdown and leaves the blocking
// stop to whoever waits. A Shutdown from an earlier move stays until start clears it, and is
// returned even when this move found no supervisor.
std::pair<std::uint64_t, std::shared_ptr<Shutdown>> Current::go(std::optional<url::URL> new_url)
{
    ++generation;
    url = std::move(new_url);
    pending_code.reset();
    host.reset();
    if (supervisor) {
        shutdown = std::make_shared<Shutdown>(std::move(*supervisor));
        supervisor.reset();
    }
    if (auto signal = std::exchange(m_moved_signal, nullptr)) {
        // An eventfd refuses a write shorter than eight bytes. The signal is given up here, so the
        // next generation gets a fresh one.
        std::uint64_t one = 1;
        (void)::write(signal->get(), &one, sizeof one);
    }
    moved.notify_all();
    return { generation, shutdown };
}

void Current::start(std::uint64_t for_generation, service::Launch launch, std::shared_ptr<ServiceHost> service_host)
{
    if (for_generation != generation)
        return;
    auto started = service::Supervisor::start(std::move(launch), service_host, clock);
    service_host->give_caller(started.caller());
    supervisor.emplace(std::move(started));
    host = std::move(service_host);
    shutdown.reset();
}

std::shared_ptr<process::Fd> Current::moved_signal(std::uint64_t for_generation)
{
    // A stale caller must not get the current signal, which would stay silent until the next move;
    // the pointer is non-null either way.
    if (for_generation != generation)
        return std::make_shared<process::Fd>();
    if (!m_moved_signal)
        m_moved_signal = std::make_shared<process::Fd>(::eventfd(0, EFD_CLOEXEC));
    return m_moved_signal;
}

Computer::Computer(SignInHooks sign_in, Options options)
    : m_sign_in(std::move(sign_in))
    , m_options(std::move(options))
{
    m_current.clock = m_options.clock;
}

Computer::~Computer()
{
    // The last share of the application may go on a visit thread itself, which cannot join itself.
    for (auto& each : m_threads)
        each.thread.detach();
}

std::shared_ptr<device_key::DeviceKey const> Computer::key()
{
    return m_key_cell.get_or_init([&]() -> std::shared_ptr<device_key::DeviceKey const> {
        auto key = m_options.load_key();
        if (!key) {
            diag::print("no device key: {}", key.error().detail);
            return nullptr;
        }
        return std::move(*key);
    });
}

CurrentGuard current(framework::App const& app)
{
    auto& computer = app.state<Computer>();
    return CurrentGuard(std::unique_lock(computer.m_current_mutex), computer.m_current);
}

void visit(framework::App const& app, CurrentGuard guard, url::URL const& url)
{
    auto& computer = app.state<Computer>();
    std::uint64_t generation = 0;
    std::optional<std::string> failure;
    {
        // Held from the check of m_ended until the new thread is in the list. end sets the flag
        // and takes the list under the same lock, so no thread can start that its joins would
        // miss.
        std::lock_guard threads_lock(computer.m_threads_mutex);
        if (computer.m_ended)
            return;
        auto [moved_to, shutdown] = guard->go(url);
        generation = moved_to;
        guard.release();
        std::erase_if(computer.m_threads, [](Computer::VisitThread& each) {
            if (!each.done->load())
                return false;
            // Only visits marked done are joined, so this does not wait for a connection. The join
            // must come before the erase: destroying or overwriting a joinable std::thread ends
            // the program.
            each.thread.join();
            return true;
        });
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            // Room first: a push that threw after the thread started would end the program.
            computer.m_threads.reserve(computer.m_threads.size() + 1);
            computer.m_threads.push_back({ std::thread(run_visit, app, url, generation, std::move(shutdown), done), done });
        } catch (std::system_error const& error) {
            // Kept for later, because the handling below locks Current again. Doing that under the
            // threads lock would reverse the order in which visit takes the two.
            failure = error.what();
        }
    }
    if (failure) {
        diag::print("couldn't start the visit of {}: {}", url.serialize(), *failure);
        // Without its thread the visit never happens: let the next dashboard load try again.
        auto again = current(app);
        // Another move may have come since the guard was released; its URL is then left alone.
        if (again->generation == generation)
            again->url.reset();
    }
}

void page_loading(framework::App const& app, std::string const& href)
{
    auto guard = current(app);
    // A service already running survives navigation; only a visit still without one is called off.
    if (guard->supervisor || !guard->url)
        return;
    auto root = origin_root_of(href);
    if (!root || root->serialize() != guard->url->serialize())
        (void)guard->go(std::nullopt);
}

void dashboard_loaded(framework::App const& app, framework::Webview const& webview, std::string const& href)
{
    auto origin = origin_root_of(href);
    if (!origin)
        return;
    auto guard = current(app);
    if (!guard->url || guard->url->serialize() != origin->serialize()) {
        visit(app, std::move(guard), *origin);
        return;
    }
    auto code = guard->pending_code;
    guard.release();
    if (code)
        mark(webview, *origin, code);
}

void quit(framework::App const& app)
{
    auto guard = current(app);
    auto shutdown = guard->go(std::nullopt).second;
    // Released before the wait, so visit threads that need Current can finish meanwhile.
    guard.release();
    if (shutdown)
        shutdown->wait();
}

void end(framework::App const& app)
{
    // A set-up that failed early never registered the link.
    auto* computer = app.try_state<Computer>();
    if (!computer)
        return;
    std::vector<Computer::VisitThread> threads;
    {
        std::lock_guard lock(computer->m_threads_mutex);
        computer->m_ended = true;
        threads.swap(computer->m_threads);
    }
    // The generation moves: detection, requests and sleeps of every visit give up.
    quit(app);
    for (auto& each : threads)
        each.thread.join();
}

void reconnect(framework::App const& app)
{
    auto guard = current(app);
    if (guard->supervisor)
        (void)guard->supervisor->send(nlohmann::json { { "t", "reconnect" } }, service::Wait::No);
}

void sign_in_again(framework::App const& app, std::uint64_t generation, url::URL const& url, Forget forget)
{
    // Dropped when the event loop has ended: nobody is left to sign in.
    (void)app.post([app, generation, url, forget] {
        auto webview = app.webview(main_label);
        bool shown = false;
        if (webview) {
            auto href = webview->url();
            auto root = href ? origin_root_of(*href) : std::nullopt;
            shown = root && root->serialize() == url.serialize();
        }
        auto const& hooks = app.state<Computer>().sign_in();
        bool idle = hooks.idle(app);
        auto guard = current(app);
        if (guard->generation != generation)
            return;
        // Done even when sign-in can't be shown now: with no URL kept, the next dashboard load
        // starts a new visit.
        if (forget == Forget::Yes)
            guard->url.reset();
        if (!idle || !shown)
            return;
        guard->asked.insert(url.serialize());
        guard.release();
        hooks.show(app, url);
    });
}

} // namespace quenderly::computer
