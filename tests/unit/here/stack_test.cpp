/*
 * Puts requests to come to the front or go back to the stack that places the chat's webview, and
 * checks the recorded kind, the order in the window, the opacity, the fades and the keyboard
 * focus. Requests go straight to the stack kept in the application's state; the outcome is read
 * from place() and from the driver's picture of the webview. Fades stay running until a test
 * completes them, so the state between a request and the end of its fade can be inspected too.
 */
#include <chrono>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quenderly::testing {
namespace {

using framework::Order;
using Kind = here::detail::Stack::Kind;
using here::detail::Request;

class Placement : public ChatTest {
protected:
    void SetUp() override
    {
        ChatTest::SetUp();
        start_chat();
    }

    void ask(Request request)
    {
        // The view is looked up for each request, because PlaceByRequest closes the chat and loads
        // it again between rows. A failed ASSERT here leaves only this helper; the calling test
        // goes on.
        auto view = app().webview(here::label);
        ASSERT_TRUE(view.has_value());
        app().state<here::Here>().stack().place(app(), *view, request);
    }

    // Brings the view to kind through the requests that lead there, all fades still running.
    void reach(Kind kind)
    {
        // Callers must start from Behind. Leaving can only be reached by way of Front, since a
        // Back asked of a view that is Behind leaves it Behind.
        if (kind == Kind::Behind)
            return;
        ask(Request::Front);
        if (kind == Kind::Leaving)
            ask(Request::Back);
    }

    std::size_t fades() { return driver().webview(here::label).fades.size(); }
};

TEST_F(Placement, PlaceByRequest)
{
    struct Case {
        Kind from;
        Request request;
        Kind to;
        Order order;        // before the fades end
        double opacity;     // where the fade goes
        bool fades;         // a fade started
        Order order_after;  // once every fade has ended
    };
    // In the fourth row the kind turns to Leaving at once and the fade heads for 0.0, but the
    // order stays Front until the fade ends, so the view fades out in sight. In the last row a
    // repeated Back starts no second fade, and the running one still ends with the view behind.
    Case const cases[] = {
        { Kind::Behind, Request::Front, Kind::Front, Order::Front, 1.0, true, Order::Front },
        { Kind::Behind, Request::Back, Kind::Behind, Order::Behind, 0.0, false, Order::Behind },
        { Kind::Front, Request::Front, Kind::Front, Order::Front, 1.0, false, Order::Front },
        { Kind::Front, Request::Back, Kind::Leaving, Order::Front, 0.0, true, Order::Behind },
        { Kind::Leaving, Request::Front, Kind::Front, Order::Front, 1.0, true, Order::Front },
        { Kind::Leaving, Request::Back, Kind::Leaving, Order::Front, 0.0, false, Order::Behind },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.from) << " asked " << static_cast<int>(c.request));
        // Starts each row from a chat that is Behind; otherwise a row would inherit the kind the
        // row before it ended with.
        here::close(app());
        driver().pump();
        load_main(dashboard);
        ASSERT_EQ(place().kind, Kind::Behind);
        reach(c.from);
        ASSERT_EQ(place().kind, c.from);
        // Counted after reach(), whose own requests start fades: two of them when the row starts
        // from Leaving.
        auto before = fades();

        ask(c.request);

        EXPECT_EQ(place().kind, c.to);
        auto view = driver().webview(here::label);
        EXPECT_EQ(view.order, c.order);
        EXPECT_EQ(view.opacity, c.opacity);
        EXPECT_EQ(fades() > before, c.fades);
        driver().complete_fades();
        driver().pump();
        EXPECT_EQ(driver().webview(here::label).order, c.order_after);
    }
}

TEST_F(Placement, FadesTake260MillisecondsOnTheCurveOrNoneWithReducedMotion)
{
    ask(Request::Front);
    auto fade = driver().webview(here::label).fades.back();
    EXPECT_EQ(fade.duration, std::chrono::milliseconds(260));
    EXPECT_EQ(fade.easing.x1, 0.32);
    EXPECT_EQ(fade.easing.y1, 0.72);
    EXPECT_EQ(fade.easing.x2, 0.0);
    EXPECT_EQ(fade.easing.y2, 1.0);

    // Switched between two requests of one run, so the preference has to be read for each fade and
    // not just once at the start.
    driver().set_reduced_motion(true);
    ask(Request::Back);
    EXPECT_EQ(driver().webview(here::label).fades.back().duration, std::chrono::milliseconds(0));
    // The same completion runs, on the next turn of the loop.
    EXPECT_EQ(place().kind, Kind::Leaving);
    driver().pump();
    EXPECT_EQ(place().kind, Kind::Behind);
    EXPECT_EQ(driver().webview(here::label).order, Order::Behind);
}

TEST_F(Placement, OnlyTheLastLeavingOrdersBehind)
{
    ask(Request::Front);
    ask(Request::Back);
    auto first = place().token;
    ask(Request::Front);
    ask(Request::Back);
    // Front and Back together move the token on by one, so the two leavings can be told apart when
    // their completions run.
    EXPECT_EQ(place().token, first + 1);
    EXPECT_EQ(driver().webview(here::label).order, Order::Front);
    driver().complete_fades();
    EXPECT_EQ(place().kind, Kind::Behind);
    EXPECT_EQ(driver().webview(here::label).order, Order::Behind);

    // Hide, then show again before the fade-out ends: its completion finds the view in front.
    ask(Request::Front);
    ask(Request::Back);
    ask(Request::Front);
    driver().complete_fades();
    EXPECT_EQ(place().kind, Kind::Front);
    EXPECT_EQ(driver().webview(here::label).order, Order::Front);
}

TEST_F(Placement, FocusGoesInAndComesBackOnlyFromInside)
{
    struct Case {
        Request request;
        char const* focus_before;  // "chat", "main" or "none"
        bool chat_after;
        bool main_after;
    };
    // Front takes the focus wherever it was. Back hands it to the main view only from the chat;
    // with no focus before, there is none after, so hiding the chat does not pull the keyboard
    // into the window.
    Case const cases[] = {
        { Request::Front, "main", true, false },
        { Request::Front, "none", true, false },
        { Request::Front, "chat", true, false },
        { Request::Back, "chat", false, true },
        { Request::Back, "main", false, true },
        { Request::Back, "none", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.request) << " from " << c.focus_before);
        // The focus is cleared for each row, but the chat's kind is not reset: the last two rows
        // ask Back of a view that is no longer in front.
        auto window = app().window("main");
        ASSERT_TRUE(window.has_value());
        (void)window->clear_focus();
        std::string before = c.focus_before;
        if (before != "none")
            (void)app().webview(before == "chat" ? here::label : "main")->focus();

        ask(c.request);

        EXPECT_EQ(driver().webview(here::label).focused, c.chat_after);
        EXPECT_EQ(driver().webview("main").focused, c.main_after);
    }
}

TEST_F(Placement, AViewThatIsGoneIsLeftAlone)
{
    // The handle is taken before the close, so place() receives one whose view no longer exists.
    // The kind must not turn to Front for it.
    auto view = app().webview(here::label);
    ASSERT_TRUE(view.has_value());
    ASSERT_TRUE(view->close().has_value());
    app().state<here::Here>().stack().place(app(), *view, Request::Front);
    EXPECT_EQ(place().kind, Kind::Behind);
}

} // namespace
} // namespace quenderly::testing
