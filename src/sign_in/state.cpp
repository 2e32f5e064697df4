#include "sign_in/state.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "computer/computer.h"
#include "device_key/device_key.h"
#include "framework/app.h"
#include "framework/window.h"
#include "policy/policy.h"

namespace quenderly::sign_in {
namespace {

constexpr std::string_view exchange_path = "/api/auth/desktop-exchange";
constexpr std::size_t verifier_bytes = 32;
constexpr std::size_t state_bytes = 24;

struct Wait {
    Listener listener;
    std::string state;
    std::string verifier;
    std::string action;  // the exchange endpoint
    CancelFlag cancelled;
};

// The body of an attempt's waiting thread.
void wait_for_browser(std::optional<framework::App> app, Wait wait)
{
    if (auto code = wait_for_code(wait.listener, wait.state, *wait.cancelled)) {
        std::optional<Device> device;
        if (auto key = shared_device_key(*app))
            device = Device::sign(*key, *code);
        Exchange exchange { std::move(wait.action), std::move(*code), std::move(wait.verifier), std::move(device) };
        // Posting fails only once the event loop has ended, when nobody is left to sign in.
        (void)app->post([app = *app, cancelled = wait.cancelled, exchange = std::move(exchange)]() mutable {
            app.state<SignIn>().handed_over(app, cancelled, std::move(exchange));
        });
    }
    // Let go of the application before the port closes: whoever sees the port closed may end it.
    app.reset();
    Listener closing = std::move(wait.listener);
}

} // namespace

SignIn::~SignIn()
{
    cancel();
    std::lock_guard lock(m_waiters_mutex);
    for (auto& waiter : m_waiters) {
        waiter.cancelled->store(true);
        // A waiting thread that held the last handle of the application ends it, and this state
        // with it; it cannot wait for itself, and it is about to return anyway.
        if (waiter.thread.get_id() == std::this_thread::get_id())
            waiter.thread.detach();
    }
    m_waiters.clear();
}

Result<url::URL> SignIn::begin(framework::App const& app, url::URL const& origin_root)
{
    cancel();
    auto listener = Listener::open();
    if (!listener)
        return tl::unexpected(listener.error());

    auto verifier = random_token(verifier_bytes);
    auto state = random_token(state_bytes);
    auto page = url::parse("desktop/sign-in", &origin_root);
    if (!page)
        return tl::unexpected(page.error());
    std::pair<std::string, std::string> const query[] = {
        { "challenge", challenge(verifier) },
        { "state", state },
        { "port", std::to_string(listener->port()) },
    };
    page->set_query(url::serialize_form(query));
    auto action = url::parse(exchange_path, &origin_root);
    if (!action)
        return tl::unexpected(action.error());

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        m_attempt = Attempt { std::nullopt, cancelled };
    }

    auto finished = std::make_shared<std::atomic<bool>>(false);
    Wait wait { std::move(*listener), std::move(state), std::move(verifier), action->serialize(), cancelled };
    try {
        std::jthread thread([app = std::optional(app), wait = std::move(wait), finished]() mutable {
            wait_for_browser(std::move(app), std::move(wait));
            finished->store(true);
        });
        keep_waiter(Waiter { cancelled, finished, std::move(thread) });
    } catch (std::system_error const& error) {
        cancel();
        return fail(ErrorCode::Internal, fmt::format("Can't wait for the browser: {}", error.what()));
    }
    return std::move(*page);
}

void SignIn::keep_waiter(Waiter waiter)
{
    std::lock_guard lock(m_waiters_mutex);
    // A finished thread has nothing left to do but return, so joining it here is quick.
    std::erase_if(m_waiters, [](Waiter const& each) { return each.finished->load(); });
    m_waiters.push_back(std::move(waiter));
}

void SignIn::cancel()
{
    std::lock_guard lock(m_mutex);
    if (!m_attempt)
        return;
    m_attempt->cancelled->store(true);
    m_attempt.reset();
}

bool SignIn::idle()
{
    std::lock_guard lock(m_mutex);
    return !m_attempt.has_value();
}

void SignIn::handed_over(framework::App const& app, CancelFlag const& flag, Exchange exchange)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_attempt || m_attempt->cancelled != flag)
            return;
        m_attempt->exchange = std::move(exchange);
    }
    if (auto main = app.webview("main"))
        (void)main->navigate(policy::start_screen_url("exchange").serialize());
    if (auto window = app.window("main")) {
        (void)window->unminimize();
        (void)window->set_focus();
    }
}

std::optional<Exchange> SignIn::take_exchange()
{
    std::lock_guard lock(m_mutex);
    if (!m_attempt || !m_attempt->exchange)
        return std::nullopt;
    auto exchange = std::move(m_attempt->exchange);
    m_attempt.reset();
    return exchange;
}

std::shared_ptr<device_key::DeviceKey const> shared_device_key(framework::App const& app)
{
    return app.state<computer::Computer>().key();
}

} // namespace quenderly::sign_in
