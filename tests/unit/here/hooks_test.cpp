// The chat view's hooks and the mapping of its URLs onto the chat's Vantrel.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quenderly::testing {
namespace {

using framework::NavigationDecision;

// Starts every test with a chat that is bound to the dashboard, loaded and decided as Local, but
// not yet shown. The tests then raise browser events on the chat's view through the driver and
// read the effects from the main window, the list of opened URLs and the window list.
class ChatHooks : public ChatTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be up before the chat is started, and the chat has to exist
        // before its page can load and its surface can be decided.
        ChatTest::SetUp();
        start_chat();
        load_chat_page();
        chat().surface->decide(policy::ChatSurface::Local);
    }

    // Builds the exact script text the main webview must receive. The target goes between double
    // quotes unescaped, so expected targets must hold no quote or backslash.
    std::string navigate_script(std::string const& target)
    {
        return "window.dispatchEvent(new CustomEvent('quenderly:navigate', { detail: \"" + target + "\" }))";
    }
};

TEST_F(ChatHooks, NavigationsStayOnTheChatRoutesOrLeaveForTheDashboardOrTheBrowser)
{
    struct Case {
        std::string url;
        NavigationDecision decision;
        std::optional<std::string> dashboard_target;  // the navigate event's detail
        bool to_browser;
    };
    // The chat route matches by whole path segments, so "/agents/chat/x" stays while
    // "/agents/chatty" is cancelled and handed to the dashboard. Such a hand-over keeps the query
    // and drops the fragment: "/w/run?id=3#part" becomes "/w/run?id=3". A path starting with two
    // slashes, or with a slash and a backslash, could be read as naming another host, so it yields
    // no dashboard target and goes to the browser whole.
    Case const cases[] = {
        { "quenderly-chat://localhost/agents/chat", NavigationDecision::Allow, std::nullopt, false },
        { "quenderly-chat://localhost/agents/chat/x?q=1#top", NavigationDecision::Allow, std::nullopt, false },
        { "about:blank", NavigationDecision::Allow, std::nullopt, false },
        { "blob:quenderly-chat://localhost/1234", NavigationDecision::Allow, std::nullopt, false },
        { "quenderly-chat://localhost/agents/chatty", NavigationDecision::Cancel, "/agents/chatty", false },
        { "quenderly-chat://localhost/login", NavigationDecision::Cancel, "/login", false },
        { "quenderly-chat://localhost/w/run?id=3#part", NavigationDecision::Cancel, "/w/run?id=3", false },
        { "https://web.acme.quenderly.com/projects", NavigationDecision::Cancel, "/projects", false },
        { "https://elsewhere.example/", NavigationDecision::Cancel, std::nullopt, true },
        { "quenderly-chat://localhost//evil.example/x", NavigationDecision::Cancel, std::nullopt, true },
        { "quenderly-chat://localhost/\\evil.example/x", NavigationDecision::Cancel, std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // Scripts and opened URLs pile up over the whole loop, so each case compares against the
        // counts taken just before it.
        auto main_scripts = driver().webview("main").scripts.size();
        auto opened = driver().opened_urls().size();

        EXPECT_EQ(driver().navigate_from_page(here::label, c.url), c.decision);

        auto scripts = driver().webview("main").scripts;
        if (c.dashboard_target) {
            // An assertion that stops the test, because the next check reads the last script and
            // needs the new one to be there.
            ASSERT_EQ(scripts.size(), main_scripts + 1);
            EXPECT_EQ(scripts.back(), navigate_script(*c.dashboard_target));
        } else {
            EXPECT_EQ(scripts.size(), main_scripts);
        }
        // Checked for every case, so a navigation that is allowed or handed to the dashboard also
        // proves that it opened nothing in the browser.
        EXPECT_EQ(driver().opened_urls().size(), opened + (c.to_browser ? 1 : 0));
        if (c.to_browser) {
            EXPECT_EQ(driver().opened_urls().back(), c.url);
        }
    }
}

TEST_F(ChatHooks, NewWindowsOpenVantrelPagesInAShellWindowAndTheRestInTheBrowser)
{
    struct Case {
        std::string url;
        std::optional<std::string> app_window;  // the page the new shell window opens
    };
    // Unlike a navigation handed to the dashboard, a new window keeps the fragment: "/docs?a=1#b"
    // arrives with "#b". Only the host of the bound Vantrel counts as its own; "web.other" goes to
    // the browser like a foreign site.
    Case const cases[] = {
        { "quenderly-chat://localhost/docs?a=1#b", "https://web.acme.quenderly.com/docs?a=1#b" },
        { "https://web.acme.quenderly.com/files/1", "https://web.acme.quenderly.com/files/1" },
        { "https://web.other.quenderly.com/files/1", std::nullopt },
        { "https://elsewhere.example/", std::nullopt },
        { "quenderly-chat://localhost//evil.example/x", std::nullopt },
        { "quenderly-chat://localhost/\\evil.example/x", std::nullopt },
    };
    // Rises only for cases that expect a shell window, so the labels run "window-1", "window-2". A
    // browser case that used up a label would make a later lookup fail.
    int windows = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto opened = driver().opened_urls().size();

        // The page gets no window back in any case, even when a shell window opens for its URL.
        EXPECT_FALSE(driver().request_new_window(here::label, c.url).has_value());
        // Lets posted work run first, so that a window created from the main loop is there when
        // the checks look for it.
        driver().pump();

        if (c.app_window) {
            auto label = "window-" + std::to_string(++windows);
            ASSERT_TRUE(app().webview(label).has_value());
            EXPECT_EQ(driver().webview(label).navigations.front(), *c.app_window);
            EXPECT_EQ(driver().opened_urls().size(), opened);
        } else {
            ASSERT_EQ(driver().opened_urls().size(), opened + 1);
            EXPECT_EQ(driver().opened_urls().back(), c.url);
        }
    }
}

TEST_F(ChatHooks, TheTitleReachesTheWindowOnlyWhileTheChatIsVisible)
{
    // The chat is still hidden here, so the window's title must survive a title set by the chat's
    // page.
    auto title = driver().window("main").title;
    driver().set_title(here::label, "Chat: hidden");
    EXPECT_EQ(driver().window("main").title, title);

    // A null reply means the showing succeeded. The title set next is enough to reach the window.
    ASSERT_EQ(show(std::nullopt), nlohmann::json(nullptr));
    driver().set_title(here::label, "Chat: shown");
    EXPECT_EQ(driver().window("main").title, "Chat: shown");
}

TEST_F(ChatHooks, TheMicrophoneIsAllowedOnlyToAnOwnPage)
{
    using framework::PermissionDecision;
    using framework::PermissionKind;
    // The microphone is allowed only when asked for alone; a request that joins it with the camera
    // falls back to the default like the camera itself.
    EXPECT_EQ(driver().request_permission(here::label, PermissionKind::Microphone), PermissionDecision::Allow);
    EXPECT_EQ(driver().request_permission(here::label, PermissionKind::Camera), PermissionDecision::Default);
    EXPECT_EQ(driver().request_permission(here::label, PermissionKind::MicrophoneAndCamera), PermissionDecision::Default);

    // The answer depends on the page the view has loaded. Even the bound dashboard's own address
    // is not a chat page, so the same request now gets the default.
    driver().finish_load(here::label, "https://web.acme.quenderly.com/");
    EXPECT_EQ(driver().request_permission(here::label, PermissionKind::Microphone), PermissionDecision::Default);
}

TEST_F(ChatHooks, TheChatsVantrelCountsOnlyWhileTheWindowShowsIt)
{
    auto page = url::parse("quenderly-chat://localhost/x");
    ASSERT_TRUE(page.has_value());
    // Mapping swaps the chat's scheme and host for those of the Vantrel and keeps the path.
    auto mapped = here::vantrel_page(app(), *page);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->serialize(), "https://web.acme.quenderly.com/x");

    auto other = url::parse(other_dashboard);
    ASSERT_TRUE(other.has_value());
    // Binds the chat to another Vantrel while the main window still shows the first. The stored
    // value is then set, yet both lookups come back empty because they also compare it with what
    // the window shows.
    here::claim(app(), *other);
    ASSERT_TRUE(chat().vantrel.has_value());
    EXPECT_FALSE(here::vantrel(app()).has_value());
    EXPECT_FALSE(here::vantrel_page(app(), *page).has_value());
}

} // namespace
} // namespace quenderly::testing
