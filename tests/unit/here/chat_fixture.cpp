/*
 * Brings up the shell with a chat that tests can steer, then drives pages and commands through the
 * headless driver and reads back the result. Tests call start_chat first, since the other helpers
 * need the started app and the state it registers. Helpers that load a page or invoke a command
 * pump the main loop before returning, so follow-up work can run before a test looks.
 */
#include "chat_fixture.h"

#include <fmt/format.h>

#include "vantrel/vantrel.h"

namespace quenderly::testing {

void ChatTest::start_chat(std::chrono::milliseconds show_wait)
{
    build();
    // The set-up hook keeps a state registered before it.
    app().manage<here::Here>(show_wait);
    // No test reaches a real Vantrel: every host name is refused at once.
    app().manage<vantrel::Vantrel>([](std::string_view host) -> Result<std::vector<std::string>> {
        return fail(ErrorCode::Network, fmt::format("{} is not resolved in tests", host));
    });
    start();
    load_main(dashboard);
}

void ChatTest::load_main(std::string const& url)
{
    driver().start_load("main", url);
    driver().finish_load("main", url);
    driver().pump();
}

void ChatTest::load_chat_page()
{
    driver().start_load("local-chat", chat_url);
    driver().finish_load("local-chat", chat_url);
    driver().pump();
}

// Returns a copy made while hold keeps the lock, so later changes do not show in it. The surface
// is a shared pointer, which is why decide can act on the live cell through such a copy.
here::Chat ChatTest::chat()
{
    auto [hold, chat] = app().state<here::Here>().lock();
    return chat;
}

here::detail::Stack::Place ChatTest::place()
{
    return app().state<here::Here>().stack().current();
}

void ChatTest::decide(policy::ChatSurface surface)
{
    chat().surface->decide(surface);
}

tl::expected<nlohmann::json, std::string> ChatTest::invoke(std::string const& label, std::string const& command,
    nlohmann::json const& args)
{
    auto answer = driver().invoke(label, command, args);
    driver().pump();
    return answer;
}

tl::expected<nlohmann::json, std::string> ChatTest::show(std::optional<std::string> query)
{
    // Without a query the link is sent as an explicit null; the key itself stays.
    nlohmann::json link = nullptr;
    if (query)
        link = { { "query", *query } };
    return invoke("main", "show_local_chat", { { "shown", { { "link", link } } } });
}

void ChatTest::report_ready()
{
    auto answer = invoke("local-chat", "here_ready", { { "shown", chat().shown } });
    ASSERT_TRUE(answer.has_value()) << answer.error();
}

// Fades are completed first, as an opacity read halfway would equal neither 1.0 here nor 0.0 in
// behind.
bool ChatTest::in_front()
{
    driver().complete_fades();
    driver().pump();
    auto view = driver().webview("local-chat");
    return view.order == framework::Order::Front && view.opacity == 1.0;
}

bool ChatTest::behind()
{
    driver().complete_fades();
    driver().pump();
    auto view = driver().webview("local-chat");
    return view.order == framework::Order::Behind && view.opacity == 0.0;
}

} // namespace quenderly::testing
