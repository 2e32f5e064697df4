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

void run_visit(framework::App app, url::URL url, std::uint64_t generation, std::shared_ptr<Shutdown> shutdown)
{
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
    std::lock_guard lock(m_mutex);
    auto supervisor = std::exchange(m_supervisor, std::nullopt);
    if (supervisor)
        supervisor->stop();
}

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
    auto [generation, shutdown] = guard->go(url);
    guard.release();
    try {
        std::thread(run_visit, app, url, generation, std::move(shutdown)).detach();
    } catch (std::system_error const& error) {
        diag::print("couldn't start the visit of {}: {}", url.serialize(), error.what());
        // Without its thread the visit never happens: let the next dashboard load try again.
        auto again = current(app);
        if (again->generation == generation)
            again->url.reset();
    }
}

void page_loading(framework::App const& app, std::string const& href)
{
    auto guard = current(app);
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
    guard.release();
    if (shutdown)
        shutdown->wait();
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
