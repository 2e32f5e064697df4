/*
 * Tests zooming from the level arithmetic up to its effect on windows. The first tests check the
 * next level and the minimum window size without an app. The ZoomStep tests start the shell, call
 * zoom() and read the shared factor, then the driver for what webviews and windows received. A
 * step up that a window's monitor has no room for leaves the factor alone, yet zoom() still
 * succeeds and sends the current factor out again.
 */
#include "lib/zoom.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/window.h"
#include "lib/shell_window.h"
#include "lib/titlebar.h"
#include "shell_fixture.h"

namespace quenderly::lib {
namespace {

using framework::Monitor;

// Only the sign of step counts: positive goes up one level, negative down one, and 0 resets to
// 1.0.
struct LevelCase {
    double current;
    int step;
    double expected;
};

TEST(NextZoomLevel, StepsOneLevelAndStopsAtTheEnds)
{
    LevelCase const cases[] = {
        { 1.0, +1, 1.15 },
        { 1.75, +1, 2.0 },
        { 2.0, +1, 2.0 },
        { 1.0, -1, 0.85 },
        { 0.75, -1, 0.5 },
        { 0.5, -1, 0.5 },
        { 0.5, 0, 1.0 },
        { 2.0, 0, 1.0 },
        // A factor a hair off a level counts as that level, so the step still moves.
        { 1.15 - 1e-9, +1, 1.25 },
        { 1.15 + 1e-9, -1, 1.0 },
        // The menu passes only +1 and -1, but a larger step never skips a level either.
        { 1.0, +3, 1.15 },
        { 1.0, -3, 0.85 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.current << " step " << c.step);
        EXPECT_EQ(next_zoom_level(c.current, c.step), c.expected);
    }
}

TEST(MinWindowSize, FollowsTheZoomButNeverBelow432)
{
    struct Case {
        double zoom;
        double width;
    };
    // The width is 768 * zoom with a floor of 432: 0.5 gives 384 and is raised to 432, while 0.75
    // gives 576 and stands. The height does not follow the zoom.
    Case const cases[] = { { 0.5, 432 }, { 0.75, 576 }, { 1.0, 768 }, { 2.0, 1536 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.zoom);
        auto size = min_window_size(c.zoom);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, 560);
    }
}

class ZoomStep : public quenderly::testing::ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        start();
    }

    // Steps until the factor stops moving, recording each factor reached.
    std::vector<double> step_through(int step)
    {
        std::vector<double> reached;
        // Six steps are one more than the five levels from 1.0 up to 2.0, so the last one shows
        // that the factor stays; downwards, three levels leave three repeats.
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(zoom(app(), step).has_value());
            reached.push_back(zoom_level(app()));
        }
        return reached;
    }

    // Writes the state directly, past the monitor check in zoom(), and tells no window or webview.
    void set_factor(double factor)
    {
        app().state<Zoom>().update([&](double) { return factor; });
    }

    framework::Window open_window(std::string const& label)
    {
        auto window = framework::WindowBuilder(label, framework::Page::url("about:blank")).build(app());
        EXPECT_TRUE(window.has_value());
        return *window;
    }
};

TEST_F(ZoomStep, InGoesUpToTwoAndStays)
{
    EXPECT_EQ(step_through(+1), (std::vector<double> { 1.15, 1.25, 1.5, 1.75, 2.0, 2.0 }));
}

TEST_F(ZoomStep, OutGoesDownToAHalfAndStays)
{
    EXPECT_EQ(step_through(-1), (std::vector<double> { 0.85, 0.75, 0.5, 0.5, 0.5, 0.5 }));
}

TEST_F(ZoomStep, ResetGivesOneFromEitherSide)
{
    for (double from : { 0.5, 2.0 }) {
        SCOPED_TRACE(from);
        set_factor(from);
        ASSERT_TRUE(zoom(app(), 0).has_value());
        EXPECT_EQ(zoom_level(app()), 1.0);
    }
}

// One step with the main window and a second one each on its own monitor; nullopt is a monitor
// that is not known. A refused step has expected equal to from.
struct MonitorCase {
    char const* name;
    double from;
    int step;
    std::optional<Monitor> main_monitor;
    std::optional<Monitor> other_monitor;  // of a second window
    double expected;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(MonitorCase const& c, std::ostream* out)
{
    *out << c.name;
}


class ZoomMonitorCheck : public ZoomStep, public ::testing::WithParamInterface<MonitorCase> { };

TEST_P(ZoomMonitorCheck, RefusesAZoomThatNoLongerFitsAWindowsMonitor)
{
    auto const& c = GetParam();
    open_window("window-1");
    driver().set_monitor(main_label, c.main_monitor);
    driver().set_monitor("window-1", c.other_monitor);
    set_factor(c.from);

    // A refused step is not an error, so success is required in each row and only the factor tells
    // the outcomes apart.
    ASSERT_TRUE(zoom(app(), c.step).has_value());
    EXPECT_EQ(zoom_level(app()), c.expected);
}

constexpr Monitor wide { { 1920, 1080 }, 1.0 };
constexpr Monitor points_1280 { { 1280, 800 }, 1.0 };
// 2560 pixels at scale 2 are 1280 points too.
constexpr Monitor retina_1280 { { 2560, 1600 }, 2.0 };
constexpr Monitor points_700 { { 700, 500 }, 1.0 };

// From 1.5 the next level needs 768 * 1.75 = 1344 points, too wide for 1280; from 1.25 it needs
// 1152 and fits. Only a growing factor is checked: a reset from 0.75 is refused on 700 points,
// while one from 2.0 goes through although 768 does not fit there either.
INSTANTIATE_TEST_SUITE_P(Zoom, ZoomMonitorCheck,
    ::testing::Values(MonitorCase { "TooNarrowFor1344", 1.5, +1, points_1280, wide, 1.5 },
        MonitorCase { "WideEnoughFor1152", 1.25, +1, points_1280, wide, 1.5 },
        MonitorCase { "WorkAreaIsInPoints", 1.5, +1, retina_1280, wide, 1.5 },
        MonitorCase { "PointsAtScaleTwoAllow", 1.25, +1, retina_1280, wide, 1.5 },
        MonitorCase { "AnyWindowCanRefuse", 1.5, +1, wide, points_1280, 1.5 },
        MonitorCase { "UnknownMonitorIsSkipped", 1.75, +1, std::nullopt, std::nullopt, 2.0 },
        MonitorCase { "ResetFromBelowIsChecked", 0.75, 0, points_700, wide, 0.75 },
        MonitorCase { "ResetFromAboveIsNot", 2.0, 0, points_700, wide, 1.0 },
        MonitorCase { "ZoomingOutIsNot", 1.75, -1, points_700, points_700, 1.5 }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ZoomStep, EveryWebviewIsZoomedAndTheLocalChatPageIsTold)
{
    auto main = app().window(main_label);
    ASSERT_TRUE(main.has_value());
    // The chat is a second webview inside the main window, so zooming just one webview per window
    // would miss it.
    auto chat = main->add_child(framework::WebviewBuilder("local-chat", framework::Page::url("about:blank")),
        { 0, 0 }, { 400, 600 });
    ASSERT_TRUE(chat.has_value());
    open_window("window-1");

    ASSERT_TRUE(zoom(app(), +1).has_value());

    EXPECT_EQ(driver().webview(main_label).zoom, 1.15);
    EXPECT_EQ(driver().webview("window-1").zoom, 1.15);
    EXPECT_EQ(driver().webview("local-chat").zoom, 1.15);
    auto scripts = driver().webview("local-chat").scripts;
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(), "window.dispatchEvent(new Event('quenderly:show'))");
}

TEST_F(ZoomStep, EveryWindowGetsItsMinimumSizeAndPageMarks)
{
    open_window("window-1");
    struct Case {
        int step;
        double factor;
        double min_width;
    };
    // 0.85, 0.75, 0.5; then back to 1 and up to 2 from there.
    Case const cases[] = { { -1, 0.85, 652.8 }, { -1, 0.75, 576 }, { -1, 0.5, 432 }, { 0, 1.0, 768 },
        { +1, 1.15, 883.2 }, { +1, 1.25, 960 }, { +1, 1.5, 1152 }, { +1, 1.75, 1344 },
        { +1, 2.0, 1536 } };
    // The rows depend on their order, as each step starts from the factor the row before left.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.factor);
        ASSERT_TRUE(zoom(app(), c.step).has_value());
        ASSERT_EQ(zoom_level(app()), c.factor);
        for (char const* label : { main_label, "window-1" }) {
            SCOPED_TRACE(label);
            auto window = driver().window(label);
            ASSERT_TRUE(window.min_size.has_value());
            // 768 * 0.85 and 768 * 1.15 are not exact in binary, so the width is compared with a
            // small tolerance.
            EXPECT_DOUBLE_EQ(window.min_size->width, c.min_width);
            EXPECT_EQ(window.min_size->height, 560);
            auto scripts = driver().webview(label).scripts;
            ASSERT_FALSE(scripts.empty());
            EXPECT_EQ(scripts.back(), titlebar_script(FullScreen::No, c.factor));
        }
    }
}

TEST_F(ZoomStep, RefusedStepStillTellsPagesAndWindowsTheUnchangedFactor)
{
    driver().set_monitor(main_label, points_1280);
    set_factor(1.5);
    auto scripts_before = driver().webview(main_label).scripts.size();

    ASSERT_TRUE(zoom(app(), +1).has_value());

    EXPECT_EQ(zoom_level(app()), 1.5);
    // set_factor() changed only the state, so the 1.5 in the driver was sent by the refused zoom()
    // itself.
    EXPECT_EQ(driver().webview(main_label).zoom, 1.5);
    auto window = driver().window(main_label);
    ASSERT_TRUE(window.min_size.has_value());
    EXPECT_EQ(window.min_size->width, 1152);
    auto scripts = driver().webview(main_label).scripts;
    ASSERT_EQ(scripts.size(), scripts_before + 1);
    EXPECT_EQ(scripts.back(), titlebar_script(FullScreen::No, 1.5));
}

} // namespace
} // namespace quenderly::lib
