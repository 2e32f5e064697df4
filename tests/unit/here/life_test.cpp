// The chat's life as sequences of events, and what each leaves behind.
#include <algorithm>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "lib/zoom.h"
#include "runtime/runtime.h"

namespace quenderly::testing {
namespace {

using policy::ChatSurface;

// Only the openings of the two scripts are compared. They differ in the guard: one acts when the
// page's root is not yet inert, the other when it is.
constexpr char inert_start[] = "(r=>{if(!r.inert)";
constexpr char uninert_start[] = "(r=>{if(r.inert)";

// Counts scripts that equal the given text in full; one that merely contains it does not count.
std::size_t count(std::vector<std::string> const& scripts, std::string_view script)
{
    return static_cast<std::size_t>(std::ranges::count(scripts, std::string(script)));
}

// Every test begins with a chat that is bound, loaded and decided as Local, but hidden at
// generation 0. The tests follow three values from there: visible, the generation in shown, and
// the generation in ready that the page last reported as drawn.
class ChatLife : public ChatTest {
protected:
    void SetUp() override
    {
        ChatTest::SetUp();
        start_chat();
        load_chat_page();
        decide(ChatSurface::Local);
    }

    // Needs at least one script to have been sent to the chat's view, since it reads the end of
    // the list.
    std::string last_script() { return driver().webview(here::label).scripts.back(); }
};

// Checks the state right after the setup: the view already has the full size of the main window
// while hidden, and is kept out of use by its place behind and by the inert script.
TEST_F(ChatLife, ADashboardMakesTheChatBoundAndBehind)
{
    auto state = chat();
    ASSERT_TRUE(state.vantrel.has_value());
    EXPECT_EQ(state.vantrel->serialize(), dashboard);
    EXPECT_FALSE(state.visible);
    EXPECT_EQ(state.shown, 0u);
    auto view = driver().webview(here::label);
    EXPECT_EQ(view.url, chat_url);
    EXPECT_EQ(view.size.width, driver().window("main").size.width);
    EXPECT_EQ(view.size.height, driver().window("main").size.height);
    EXPECT_TRUE(behind());
    EXPECT_TRUE(last_script().starts_with(inert_start));
}

TEST_F(ChatLife, AShowingWithALinkComesInFrontOnceThePageDrewIt)
{
    // A link raises the generation from 0 to 1 and sends the show script, but the view stays
    // behind until the page reports that it drew generation 1.
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    auto state = chat();
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(state.shown, 1u);
    EXPECT_EQ(state.link, (here::Link { "hello", std::nullopt, std::nullopt }));
    EXPECT_EQ(last_script(), show_script);
    EXPECT_TRUE(behind()) << "the page has not drawn generation 1 yet";

    report_ready();
    EXPECT_EQ(chat().ready, 1u);
    EXPECT_TRUE(in_front());
    EXPECT_TRUE(last_script().starts_with(uninert_start));
}

TEST_F(ChatLife, LinksOfNoneOrTooManyBytesCountAsNoLink)
{
    struct Case {
        std::size_t bytes;
        std::uint64_t shown;
    };
    // The second number is how far the generation must rise. The limit is inclusive: 65536 bytes
    // raise it by 1, while 0 and 65537 bytes leave it alone. The showing itself still succeeds
    // each time, just without a link.
    Case const cases[] = { { 0, 0 }, { 65537, 0 }, { 65536, 1 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Hiding first makes each case a fresh showing; a chat that is already visible would not
        // raise its generation.
        ASSERT_TRUE(invoke("main", "hide_local_chat").has_value());
        auto before = chat().shown;
        ASSERT_EQ(show(std::string(c.bytes, 'x')), nlohmann::json(nullptr));
        EXPECT_EQ(chat().shown - before, c.shown);
        EXPECT_EQ(chat().link.has_value(), c.shown == 1);
    }
}

TEST_F(ChatLife, ShowingAVisibleChatReplacesTheLinkAndTellsThePageAgain)
{
    ASSERT_EQ(show("first"), nlohmann::json(nullptr));
    ASSERT_EQ(show("second"), nlohmann::json(nullptr));
    auto state = chat();
    // The generation stays at 1 because the chat was visible all along, so the page learns of the
    // new link only from the second show script.
    EXPECT_EQ(state.shown, 1u);
    EXPECT_EQ(state.link->query, "second");
    EXPECT_EQ(count(driver().webview(here::label).scripts, show_script), 2u);
}

TEST_F(ChatLife, AShowingWithoutALinkComesInFrontAtOnceWhenThePageDrewItsGeneration)
{
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    report_ready();
    ASSERT_TRUE(invoke("main", "hide_local_chat").has_value());
    // Hiding drops the link but keeps the generation and the page's report, both still 1. The next
    // showing without a link therefore has nothing to wait for and comes in front at once.
    EXPECT_FALSE(chat().link.has_value());
    EXPECT_TRUE(behind());

    ASSERT_EQ(show(std::nullopt), nlohmann::json(nullptr));
    EXPECT_EQ(chat().shown, 1u);
    EXPECT_TRUE(in_front());
}

TEST_F(ChatLife, AStaleReadyLeavesTheViewBehind)
{
    ASSERT_EQ(show("one"), nlohmann::json(nullptr));
    ASSERT_TRUE(invoke("main", "hide_local_chat").has_value());
    ASSERT_EQ(show("two"), nlohmann::json(nullptr));
    ASSERT_EQ(chat().shown, 2u);
    // Two showings with a hide between them make generation 2, so this report for 1 is late. It
    // gets a normal reply, yet is not recorded and must not bring the view in front.
    ASSERT_EQ(invoke("local-chat", "here_ready", { { "shown", 1 } }), nlohmann::json(nullptr));
    EXPECT_FALSE(chat().ready.has_value());
    EXPECT_TRUE(behind());
}

TEST_F(ChatLife, APageReloadStaysBehindUntilThePageReportsAgain)
{
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    report_ready();
    ASSERT_TRUE(in_front());

    // The start of a load already clears the report, since the new document has drawn nothing. The
    // chat stays visible throughout, and finishing the load is not enough to bring it forward.
    driver().start_load(here::label, chat_url);
    driver().pump();
    EXPECT_FALSE(chat().ready.has_value());
    driver().finish_load(here::label, chat_url);
    EXPECT_TRUE(behind());
    EXPECT_TRUE(chat().visible);

    report_ready();
    EXPECT_TRUE(in_front());
}

TEST_F(ChatLife, TheSameVantrelReloadingHidesTheChatAndKeepsIt)
{
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    report_ready();
    auto surface = chat().surface;

    // Another path on the same Vantrel keeps the view, the generation and the very same surface
    // cell with its decision; only the showing and its link end.
    load_main(std::string(dashboard) + "settings");

    auto state = chat();
    EXPECT_FALSE(state.visible);
    EXPECT_FALSE(state.link.has_value());
    EXPECT_EQ(state.shown, 1u);
    EXPECT_EQ(state.surface, surface);
    EXPECT_EQ(state.surface->value(), ChatSurface::Local);
    EXPECT_TRUE(app().webview(here::label).has_value());
    EXPECT_TRUE(behind());
}

TEST_F(ChatLife, AnotherPageClosesTheChatAndEndsItsSurface)
{
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    report_ready();
    // Kept so that the old cell can still be asked once the chat has moved on to a new one.
    auto surface = chat().surface;

    // The start of the load is enough to close the chat. A new one is made only when the other
    // dashboard has finished loading, further down.
    driver().start_load("main", other_dashboard);
    driver().pump();

    auto state = chat();
    EXPECT_FALSE(state.vantrel.has_value());
    EXPECT_FALSE(state.visible);
    EXPECT_EQ(state.shown, 0u);
    EXPECT_NE(state.surface, surface);
    EXPECT_FALSE(state.surface->value().has_value());
    EXPECT_FALSE(app().webview(here::label).has_value());
    EXPECT_EQ(place().kind, here::detail::Stack::Kind::Behind);
    // A late answer for the old chat changes nothing.
    EXPECT_FALSE(surface->decide(ChatSurface::Dashboard));

    driver().finish_load("main", other_dashboard);
    driver().pump();
    ASSERT_TRUE(chat().vantrel.has_value());
    EXPECT_EQ(chat().vantrel->serialize(), other_dashboard);
    EXPECT_TRUE(app().webview(here::label).has_value());
}

TEST_F(ChatLife, AResetFromATaskComesAfterThePlacementsPostedBeforeIt)
{
    std::atomic<bool> done { false };
    // Runs off the test's thread and takes its own handle to the app. The flag is captured by
    // reference, so the test has to wait for the task before it returns.
    runtime::global().spawn([&, app = app()] {
        {
            auto [hold, chat] = app.state<here::Here>().lock();
            chat.visible = true;
            // Makes the current generation count as drawn, so the sync asks for a place in front.
            chat.ready = chat.shown;
            here::sync(app, chat);
        }
        here::close(app);
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    // The flag can be seen before the last posted placement has run, so what is left gets pumped
    // too.
    driver().pump();
    EXPECT_FALSE(app().webview(here::label).has_value());
    // The placement in front ran first; the reset's own placement is the last word.
    EXPECT_EQ(place().kind, here::detail::Stack::Kind::Behind);
}

TEST_F(ChatLife, AMakeForAResetChatDoesNothing)
{
    // This page belongs to no Vantrel, so the chat is reset and unbound, and a late call to make
    // must not bring a view back.
    driver().start_load("main", "quenderly://localhost/index.html");
    driver().pump();
    ASSERT_FALSE(app().webview(here::label).has_value());
    here::make(app());
    EXPECT_FALSE(app().webview(here::label).has_value());
}

TEST_F(ChatLife, AZoomStepZoomsTheViewAndTellsThePage)
{
    ASSERT_TRUE(lib::zoom(app(), +1).has_value());
    EXPECT_EQ(driver().webview(here::label).zoom, 1.15);
    // The page hears of a zoom through the same script as a showing, though the chat is still
    // hidden.
    EXPECT_EQ(last_script(), show_script);
}

TEST_F(ChatLife, ReloadReloadsAVisibleChatAndThePage)
{
    // With the chat hidden, the menu item reloads only the main page; once it is visible, both
    // reload.
    driver().choose_menu_item("reload");
    EXPECT_EQ(driver().webview(here::label).reloads, 0);
    EXPECT_EQ(driver().webview("main").reloads, 1);

    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    driver().choose_menu_item("reload");
    EXPECT_EQ(driver().webview(here::label).reloads, 1);
    EXPECT_EQ(driver().webview("main").reloads, 2);
}

TEST_F(ChatLife, ANewViewTakesTheCurrentZoom)
{
    ASSERT_TRUE(lib::zoom(app(), +1).has_value());
    // Loading another dashboard replaces the view, so the zoom must be carried over to the new one
    // without a further step.
    driver().start_load("main", other_dashboard);
    driver().finish_load("main", other_dashboard);
    driver().pump();
    EXPECT_EQ(driver().webview(here::label).zoom, 1.15);
}

} // namespace
} // namespace quenderly::testing
