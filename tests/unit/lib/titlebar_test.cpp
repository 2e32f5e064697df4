/*
 * Tests how the shell fits pages and window buttons to a title bar band 60 points high. The first
 * tests need no app: they check number text, the script built from full-screen state and zoom, and
 * the zoom state itself. The Titlebar fixture tests each call start(), act on the main window,
 * then read back from the driver what reached it: the last script, the button positions or the
 * title.
 */
#include "lib/titlebar.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/shell_window.h"
#include "shell_fixture.h"

namespace quenderly::lib {
namespace {

using testing::ShellTest;

struct NumberCase {
    double value;
    std::string_view text;
};

TEST(FormatNumber, ShortestRoundTripWithoutExponentOrTrailingZero)
{
    // 92 divided by a zoom is the inset the script carries, so 92 / 1.15 has to come out as 80,
    // while 0.1 + 0.2 needs all 17 digits to read back as the same double.
    NumberCase const cases[] = {
        { 60, "60" },
        { 1, "1" },
        { 1.15, "1.15" },
        { 92 / 0.75, "122.66666666666667" },
        { 92 / 1.5, "61.333333333333336" },
        { 92 / 1.15, "80" },
        { 0.5, "0.5" },
        { 0.1 + 0.2, "0.30000000000000004" },
        { 1e21, "1000000000000000000000" },
        { 1e-7, "0.0000001" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_number(c.value), c.text);
    }
}

struct ScriptCase {
    FullScreen full_screen;
    double zoom;
    std::string_view attribute;
    std::string_view inset;
    std::string_view zoom_text;
};

TEST(TitlebarScript, CarriesBandHeightInsetAndZoom)
{
    // The inset is 92 / zoom, so a page scaled by that zoom still leaves 92 points free: at 0.75
    // it is 122.66666666666667px. The height stays 60px at each zoom.
    ScriptCase const cases[] = {
        { FullScreen::No, 1.0, "true", "92", "1" },
        { FullScreen::No, 1.15, "true", "80", "1.15" },
        { FullScreen::No, 0.75, "true", "122.66666666666667", "0.75" },
        // Full screen has no band, but the inset still follows the zoom.
        { FullScreen::Yes, 2.0, "false", "46", "2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.zoom);
        std::string expected = "document.documentElement.toggleAttribute('data-desktop-titlebar', " + std::string(c.attribute)
            + ");document.documentElement.style.setProperty('--desktop-titlebar-height', '60px');"
              "document.documentElement.style.setProperty('--desktop-titlebar-inset', '"
            + std::string(c.inset)
            + "px');document.documentElement.style.setProperty('--desktop-zoom', '" + std::string(c.zoom_text) + "')";
        EXPECT_EQ(titlebar_script(c.full_screen, c.zoom), expected);
    }
}

TEST(Zoom, UpdateReplacesTheFactorUnderItsLock)
{
    Zoom zoom;
    EXPECT_EQ(zoom.factor(), 1.0);
    // update() returns the new factor, and 1.25 is exact in binary, so plain equality holds.
    EXPECT_EQ(zoom.update([](double current) { return current + 0.25; }), 1.25);
    EXPECT_EQ(zoom.factor(), 1.25);
}

class Titlebar : public ShellTest { };

TEST_F(Titlebar, MarkTitlebarSendsTheScriptToTheWindowsOwnWebview)
{
    start();
    app().state<Zoom>().update([](double) { return 0.75; });
    mark_titlebar(app(), *app().window(main_label));
    EXPECT_EQ(driver().webview(main_label).scripts.back(), titlebar_script(FullScreen::No, 0.75));

    // The full-screen state is read from the window at each call, so the same call now sends a
    // different script.
    driver().set_fullscreen(main_label, true);
    mark_titlebar(app(), *app().window(main_label));
    EXPECT_EQ(driver().webview(main_label).scripts.back(), titlebar_script(FullScreen::Yes, 0.75));
}

TEST_F(Titlebar, ButtonsSitInTheBandFromTwentyPointsLeft)
{
    start();
    auto window = *app().window(main_label);
    place_window_buttons(window);
    auto buttons = driver().window(main_label).buttons;
    ASSERT_TRUE(buttons.has_value());
    auto size = *window.window_button_size();
    // Half of the height a button leaves over in the band goes above it.
    double y = (60 - size.height) / 2;
    EXPECT_EQ(buttons->close.x, 20);
    EXPECT_EQ(buttons->close.y, y);
    EXPECT_GT(buttons->minimize.x, buttons->close.x + size.width);
    EXPECT_EQ(buttons->minimize.y, y);
    EXPECT_EQ(buttons->maximize.x - buttons->minimize.x, buttons->minimize.x - buttons->close.x);
    EXPECT_EQ(buttons->maximize.y, y);
    // The menu button follows at the same step and ends within the inset the pages leave free.
    EXPECT_EQ(buttons->menu.x - buttons->maximize.x, buttons->minimize.x - buttons->close.x);
    EXPECT_EQ(buttons->menu.y, y);
    EXPECT_LE(buttons->menu.x + size.width, titlebar_inset);
}

TEST_F(Titlebar, ButtonsStayPutInFullScreen)
{
    start();
    auto window = *app().window(main_label);
    driver().set_fullscreen(main_label, true);
    (void)window.place_window_buttons({ { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 } });
    // The buttons were just put at marker positions by hand; if this call or the resize laid them
    // out, close.x would be 20, not 1.
    place_window_buttons(window);
    driver().resize(main_label, { 900, 700 });
    EXPECT_EQ(driver().window(main_label).buttons->close.x, 1);
}

struct TitleCase {
    std::string_view page_title;
    std::string_view window_title;
};

TEST_F(Titlebar, WindowTitleFollowsThePageTitle)
{
    start();
    auto window = *app().window(main_label);
    // An empty title or one made only of Unicode white space falls back to the app name; others
    // are kept unchanged, outer spaces included.
    TitleCase const cases[] = {
        { "Agents", "Agents" },
        { "", "Quenderly" },
        { "   ", "Quenderly" },
        { "\t\n", "Quenderly" },
        { "\xC2\xA0\xE2\x80\x83", "Quenderly" },  // no-break space, em space
        { "\xC2\x85", "Quenderly" },              // next line
        { "  Team chat  ", "  Team chat  " },
        { "\xE2\x80\x8B", "\xE2\x80\x8B" },  // a zero-width space is no white space
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.page_title);
        (void)window.place_window_buttons({ { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 } });
        // The buttons are moved away before each title, so the 20 checked below can only come from
        // this call.
        set_window_title(window, std::string(c.page_title));
        EXPECT_EQ(driver().window(main_label).title, c.window_title);
        EXPECT_EQ(driver().window(main_label).buttons->close.x, 20) << "buttons laid out again";
    }
}

} // namespace
} // namespace quenderly::lib
