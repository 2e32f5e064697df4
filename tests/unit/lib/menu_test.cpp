/*
 * Checks the application's menu from both ends: the tree it installs, with its ids, texts and
 * shortcuts, and what choosing an item does. The driver hands back the installed items and plays
 * the user's choice by id; the effects are read from its windows and webviews and from the zoom,
 * the sign-in selection and the return page in the application's state. Tests on Menu call only
 * build() and have no main window, while those on MenuHandler start the application and have one.
 */
#include "lib/menu.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "framework/menu.h"
#include "framework/window.h"
#include "here/here.h"
#include "lib/shell_window.h"
#include "lib/start_screen.h"
#include "lib/titlebar.h"
#include "shell_fixture.h"
#include "url/url.h"

namespace quenderly::lib {
namespace {

using framework::MenuItem;
using framework::StandardItem;

// There is no default case, so a compiler can warn when an item is added to the enum and not named
// here. The "?" is left for a value outside the cases.
std::string_view standard_name(StandardItem item)
{
    switch (item) {
    case StandardItem::About: return "About";
    case StandardItem::Quit: return "Quit";
    case StandardItem::CloseWindow: return "CloseWindow";
    case StandardItem::Hide: return "Hide";
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "SelectAll";
    case StandardItem::Fullscreen: return "Fullscreen";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
    }
    return "?";
}

// One line per item: "---", "standard:<item> [text]" or "<id> \"<text>\" [accelerator] [disabled]".
std::string describe(MenuItem const& item)
{
    std::string line;
    switch (item.kind) {
    case MenuItem::Kind::Separator:
        // Returns early, so a separator never gets the "disabled" mark.
        return "---";
    case MenuItem::Kind::Standard:
        line = "standard:" + std::string(standard_name(item.standard_item));
        // Shown only when the menu sets a text of its own, as for Fullscreen, which reads "Enter
        // Full Screen".
        if (!item.text.empty())
            line += " \"" + item.text + "\"";
        break;
    case MenuItem::Kind::Custom:
        line = item.id + " \"" + item.text + "\"";
        if (item.accelerator)
            line += " " + *item.accelerator;
        break;
    case MenuItem::Kind::Submenu:
        // Only the id and title are shown; the items of a nested submenu would not appear in the
        // line.
        line = "submenu " + item.id + " \"" + item.text + "\"";
        break;
    }
    // The expected lists never say "disabled", so they also demand that every item but the
    // separators is enabled.
    if (!item.enabled)
        line += " disabled";
    return line;
}

struct SubmenuCase {
    std::string_view id;
    std::string_view title;
    std::vector<std::string> items;
};

class Menu : public quenderly::testing::ShellTest { };

TEST_F(Menu, BarHasItsFiveSubmenusInOrder)
{
    // "\xe2\x80\xa6" is the one-character ellipsis.
    std::vector<SubmenuCase> const expected = {
        { "quenderly", "Quenderly",
            { "standard:About", "update \"Check for Updates\xe2\x80\xa6\"", "---", "standard:Hide", "---",
                "standard:Quit" } },
        { "file", "File", { "switch-vantrel \"Switch Vantrel\xe2\x80\xa6\" CmdOrCtrl+Shift+O", "---", "standard:CloseWindow" } },
        { "edit", "Edit",
            { "standard:Undo", "standard:Redo", "---", "standard:Cut", "standard:Copy", "standard:Paste",
                "standard:SelectAll" } },
        { "view", "View",
            { "reload \"Reload\" CmdOrCtrl+R", "---", "zoom-reset \"Actual Size\" CmdOrCtrl+0",
                "zoom-in \"Zoom In\" CmdOrCtrl+=", "zoom-out \"Zoom Out\" CmdOrCtrl+-", "---",
                "standard:Fullscreen \"Enter Full Screen\"" } },
        { "window", "Window", { "standard:Minimize", "standard:Maximize" } },
    };
    // The menu as the application installed it.
    build();
    auto bar = driver().menu();
    // Must stop the test on a mismatch, since the loop indexes bar by the length of expected.
    ASSERT_EQ(bar.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const& submenu = bar[i];
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(submenu.kind, MenuItem::Kind::Submenu);
        EXPECT_EQ(submenu.id, expected[i].id);
        EXPECT_EQ(submenu.text, expected[i].title);
        std::vector<std::string> items;
        for (auto const& item : submenu.items)
            items.push_back(describe(item));
        // Comparing whole lists catches a missing, extra or misplaced item, separators included.
        EXPECT_EQ(items, expected[i].items);
    }
}

TEST_F(Menu, ShortcutsAreAcceleratorsTheDesktopUnderstands)
{
    struct Case {
        std::string_view id;
        std::string_view gtk;
    };
    // CmdOrCtrl has to turn into Control, and a sign into the name of its key: "CmdOrCtrl+="
    // becomes "<Control>equal" and "CmdOrCtrl+-" becomes "<Control>minus".
    Case const cases[] = { { "switch-vantrel", "<Control><Shift>o" }, { "reload", "<Control>r" },
        { "zoom-reset", "<Control>0" }, { "zoom-in", "<Control>equal" }, { "zoom-out", "<Control>minus" } };
    build();
    auto bar = driver().menu();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // Declared inside the loop so no row sees the shortcut of the one before. It stays empty
        // both when the id is missing and when the item has no shortcut, and either fails the
        // assertion below.
        std::optional<std::string> accelerator;
        for (auto const& submenu : bar) {
            for (auto const& item : submenu.items) {
                if (item.id == c.id)
                    accelerator = item.accelerator;
            }
        }
        ASSERT_TRUE(accelerator.has_value());
        auto gtk = framework::gtk_accelerator(*accelerator);
        ASSERT_TRUE(gtk.has_value()) << gtk.error().detail;
        EXPECT_EQ(*gtk, c.gtk);
    }
}

class MenuHandler : public quenderly::testing::ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        start();
    }

    void open_window(std::string const& label)
    {
        // The ASSERT after this ends only the helper, so a test goes on even if the window could
        // not be built.
        auto window = framework::WindowBuilder(label, framework::Page::url("about:blank")).build(app());
        ASSERT_TRUE(window.has_value());
    }

    url::URL parse(std::string_view text)
    {
        auto parsed = url::parse(text);
        EXPECT_TRUE(parsed.has_value());
        return *parsed;
    }
};

// The page and the root below share an origin. back_to(dashboard_root) gives this page while it is
// kept as the return page and the bare root when none is, so one call tells the two states apart.
constexpr std::string_view dashboard_page = "https://web.acme.quenderly.space/agents/7?tab=runs";
constexpr std::string_view dashboard_root = "https://web.acme.quenderly.space/";
constexpr std::string_view chooser = "quenderly://localhost/index.html?choose";

// focused is empty when no window has the focus; reloaded is the label of the one window that must
// reload.
struct ReloadCase {
    char const* name;
    std::optional<std::string_view> focused;
    std::string_view reloaded;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(ReloadCase const& c, std::ostream* out)
{
    *out << c.name;
}


class MenuReload : public MenuHandler, public ::testing::WithParamInterface<ReloadCase> { };

TEST_P(MenuReload, ReloadsTheFocusedWindowElseMain)
{
    auto const& c = GetParam();
    open_window("window-1");
    // Focus is taken from both windows, since starting or opening one may have given it focus;
    // after this only the row decides.
    driver().set_focused(main_label, false);
    driver().set_focused("window-1", false);
    if (c.focused)
        driver().set_focused(*c.focused, true);

    driver().choose_menu_item("reload");

    // Both windows are checked, so reloading the right one twice or the other one as well fails
    // too.
    for (std::string_view label : { std::string_view(main_label), std::string_view("window-1") }) {
        SCOPED_TRACE(label);
        EXPECT_EQ(driver().webview(label).reloads, label == c.reloaded ? 1 : 0);
    }
}

// The lambda turns the row's name into part of the test's name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Menu, MenuReload,
    ::testing::Values(ReloadCase { "ExtraWindowFocused", "window-1", "window-1" },
        ReloadCase { "MainFocused", main_label, main_label }, ReloadCase { "NothingFocused", std::nullopt, main_label }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Menu, ReloadWithNoFocusAndNoMainDoesNothing)
{
    build();
    // Reload asks the chat first, whose state the set-up hook would register.
    app().manage<here::Here>();
    auto window = framework::WindowBuilder("window-1", framework::Page::url("about:blank")).build(app());
    ASSERT_TRUE(window.has_value());
    driver().set_focused("window-1", false);

    driver().choose_menu_item("reload");

    // The only window there is lacks the focus, and the fallback is the main window alone, never
    // just any window that is open.
    EXPECT_EQ(driver().webview("window-1").reloads, 0);
}

TEST_F(MenuHandler, ZoomItemsStepTheZoom)
{
    struct Case {
        std::string id;
        double from;
        double to;
    };
    // A step is 0.15, and the level stays within 0.5 and 2.0: zooming in from 2.0 or out from 0.5
    // changes nothing. The reset starts from 1.5, where a single step down would give 1.35 and not
    // 1.0.
    Case const cases[] = { { "zoom-in", 1.0, 1.15 }, { "zoom-out", 1.0, 0.85 }, { "zoom-reset", 1.5, 1.0 },
        { "zoom-in", 2.0, 2.0 }, { "zoom-out", 0.5, 0.5 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id + " from " + std::to_string(c.from));
        // The callback ignores the level it is given, so each row starts from its own value and
        // not from the result of the last.
        app().state<Zoom>().update([&](double) { return c.from; });
        driver().choose_menu_item(c.id);
        // The comparison is exact, so the sums must land on the very doubles written as 1.15 and
        // 0.85. The webview must show the same level as the state.
        EXPECT_EQ(zoom_level(app()), c.to);
        EXPECT_EQ(driver().webview(main_label).zoom, c.to);
    }
}

TEST_F(MenuHandler, OtherIdsDoNothing)
{
    // Starting the application may have navigated already, so the count is compared with this one
    // and not with zero.
    auto navigations = driver().webview(main_label).navigations.size();
    // "update" is an item the menu really has, yet choosing it must touch neither the page nor the
    // zoom. "Reload", "reload " and "zoom_in" show that ids are matched exactly.
    for (std::string id : { "update", "Reload", "reload ", "zoom_in", "quit", "" }) {
        SCOPED_TRACE(id);
        driver().choose_menu_item(id);
        EXPECT_EQ(driver().webview(main_label).reloads, 0);
        EXPECT_EQ(zoom_level(app()), 1.0);
        EXPECT_EQ(driver().webview(main_label).navigations.size(), navigations);
    }
}

TEST_F(MenuHandler, SwitchVantrelFromADashboardKeepsItAsTheReturnPage)
{
    // Makes the dashboard the page the main webview is on, which decides whether there is a page
    // to come back to.
    driver().finish_load(main_label, std::string(dashboard_page));
    // Minimized and hidden, so the handler has to undo both before the user can see the chooser.
    app().window(main_label)->minimize();
    app().window(main_label)->hide();

    driver().choose_menu_item("switch-vantrel");

    auto window = driver().window(main_label);
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    EXPECT_FALSE(window.minimized);
    auto navigations = driver().webview(main_label).navigations;
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing
    // navigated.
    ASSERT_FALSE(navigations.empty());
    EXPECT_EQ(navigations.back(), chooser);
    // Asked for the root alone, it must give back the full page, with its path and the query
    // tab=runs.
    EXPECT_EQ(app().state<AskedFor>().back_to(parse(dashboard_root)).serialize(), dashboard_page);
}

TEST_F(MenuHandler, SwitchVantrelFromAnyOtherPageClearsTheReturnPage)
{
    std::string_view const pages[] = {
        "quenderly://localhost/index.html",
        // The dashboard's own sign-in page is no page to come back to.
        "https://web.acme.quenderly.space/login",
        "https://example.com/agents",
        "about:blank",
    };
    for (auto page : pages) {
        SCOPED_TRACE(page);
        // Set again for each row, so the root expected below can only come from this row's choice
        // having cleared it.
        app().state<AskedFor>().set_return_page(parse(dashboard_page));
        driver().finish_load(main_label, std::string(page));

        driver().choose_menu_item("switch-vantrel");

        EXPECT_EQ(app().state<AskedFor>().back_to(parse(dashboard_root)).serialize(), dashboard_root);
        EXPECT_EQ(driver().webview(main_label).navigations.back(), chooser);
    }
}

TEST_F(MenuHandler, SwitchVantrelCancelsTheSignInFirst)
{
    // Stands for a sign-in under way. It must be gone after the choice, and the main webview must
    // still move on to the chooser.
    app().state<AskedFor>().set(Selection { Selection::Kind::SigningIn, parse(dashboard_root) });

    driver().choose_menu_item("switch-vantrel");

    EXPECT_FALSE(app().state<AskedFor>().selection().has_value());
    EXPECT_EQ(driver().webview(main_label).navigations.back(), chooser);
}

TEST_F(Menu, SwitchVantrelWithoutAMainWindowOnlyCancelsTheSignIn)
{
    // Builds the application without opening its main window, which the assertion before the
    // choice confirms.
    build();
    auto root = url::parse(dashboard_root);
    auto page = url::parse(dashboard_page);
    ASSERT_TRUE(root && page);
    app().state<AskedFor>().set(Selection { Selection::Kind::SigningIn, *root });
    app().state<AskedFor>().set_return_page(*page);
    ASSERT_FALSE(app().window(main_label).has_value());

    driver().choose_menu_item("switch-vantrel");

    EXPECT_FALSE(app().state<AskedFor>().selection().has_value());
    // With no main window there is no page to judge, so the return page is neither replaced nor
    // cleared, unlike in the tests above.
    EXPECT_EQ(app().state<AskedFor>().back_to(*root).serialize(), dashboard_page);
}

} // namespace
} // namespace quenderly::lib
