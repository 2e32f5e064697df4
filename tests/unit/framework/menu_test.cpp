// The application menu: accelerators, the build's checks, own items and standard items.

#include "fixture.h"

namespace quenderly::framework {
namespace {

using testing::HeadlessApp;
using testing::pump;

// Modifiers become GTK's bracketed names, a letter key becomes lower case, and punctuation is
// spelled out: "CmdOrCtrl+Shift+O" gives "<Control><Shift>o" and "CmdOrCtrl+=" gives
// "<Control>equal".
TEST(Accelerators, WrittenInGtksSyntax)
{
    struct Case {
        std::string written;
        // Without a value, the conversion has to fail with Invalid.
        std::optional<std::string> gtk;
    };
    // The plus sign is both separator and key, so splitting at each one would not do:
    // "CmdOrCtrl++" is the plus key with Control, while "CmdOrCtrl+" has no key and is refused.
    // Function keys are bounded too: F25 is an error.
    Case cases[] = {
        { "CmdOrCtrl+Shift+O", "<Control><Shift>o" },
        { "CmdOrCtrl+R", "<Control>r" },
        { "CmdOrCtrl+0", "<Control>0" },
        { "CmdOrCtrl+=", "<Control>equal" },
        { "CmdOrCtrl+-", "<Control>minus" },
        { "CmdOrCtrl++", "<Control>plus" },
        { "Alt+F4", "<Alt>F4" },
        { "F11", "F11" },
        { "Ctrl+Space", "<Control>space" },
        { "Hyper+O", std::nullopt },
        { "CmdOrCtrl+", std::nullopt },
        { "CmdOrCtrl+F25", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        auto converted = gtk_accelerator(c.written);
        if (c.gtk) {
            ASSERT_TRUE(converted) << converted.error().detail;
            EXPECT_EQ(*converted, *c.gtk);
        } else {
            ASSERT_FALSE(converted);
            EXPECT_EQ(converted.error().code, ErrorCode::Invalid);
        }
    }
}

// The label is for reading, so it differs from the GTK form: "=" stays a sign where GTK's syntax
// has "equal", and "PageUp" is written as two words.
TEST(Accelerators, LabelledAsTheDesktopsMenusWriteThem)
{
    struct Case {
        std::string written;
        std::string label;
    };
    // The first two cases differ just in the order of their modifiers and share one label, so the
    // label's order is fixed and does not follow the written one.
    Case const cases[] = {
        { "CmdOrCtrl+Shift+O", "Shift+Ctrl+O" },
        { "Shift+CmdOrCtrl+O", "Shift+Ctrl+O" },
        { "CmdOrCtrl+R", "Ctrl+R" },
        { "CmdOrCtrl+0", "Ctrl+0" },
        { "CmdOrCtrl+=", "Ctrl+=" },
        { "CmdOrCtrl+-", "Ctrl+-" },
        { "Alt+F4", "Alt+F4" },
        { "Ctrl+Space", "Ctrl+Space" },
        { "Super+PageUp", "Super+Page Up" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        auto label = accelerator_label(c.written);
        ASSERT_TRUE(label) << label.error().detail;
        EXPECT_EQ(*label, c.label);
    }
    EXPECT_EQ(accelerator_label("Hyper+O").error().code, ErrorCode::Invalid);
}

// Two tests share this menu and find its parts by id and by position: "update" is the second entry
// of the first submenu, read back as menu[0].items[1]. Moving entries means changing that check.
Menu sample_menu()
{
    return {
        MenuItem::submenu("quenderly", "Quenderly",
            { MenuItem::standard(StandardItem::About), MenuItem::custom("update", "Check for Updates\u2026"), MenuItem::separator(),
                MenuItem::standard(StandardItem::Quit) }),
        MenuItem::submenu("view", "View",
            { MenuItem::custom("reload", "Reload", "CmdOrCtrl+R"), MenuItem::standard(StandardItem::Copy),
                MenuItem::standard(StandardItem::Fullscreen, "Enter Full Screen") }),
    };
}

// The test runs Builder itself, as it needs the result of a build that fails. The exact error text
// is compared, since it has to name the id, accelerator or label at fault.
TEST(Menu, ABadMenuStopsTheBuild)
{
    struct Case {
        std::string name;
        Menu menu;
        std::string error;
    };
    Case cases[] = {
        { "duplicate id", { MenuItem::submenu("a", "A", { MenuItem::custom("x", "X"), MenuItem::custom("x", "Y") }) },
            "two menu items have the id x" },
        { "bad accelerator", { MenuItem::submenu("a", "A", { MenuItem::custom("x", "X", "Meta+X") }) },
            "unknown modifier \"Meta\" in the accelerator \"Meta+X\"" },
        { "no id", { MenuItem::submenu("a", "A", { MenuItem::custom("", "Nameless") }) }, "the menu item \"Nameless\" has no id" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Builder builder;
        testing::TemporaryFolder folder;
        builder.paths(testing::paths_in(folder.path()));
        // The callback itself succeeds and hands over the bad menu, so the error can come only
        // from the build's own check of what it got.
        builder.menu([menu = c.menu](App const&) -> Result<Menu> { return menu; });
        auto built = builder.build(context::build(), headless::backend());
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().detail, c.error);
    }
}

TEST(Menu, OwnItemsReachTheHandlerAndChangeLater)
{
    std::vector<std::string> chosen;
    // The hook holds chosen by reference; chosen is declared before the fixture and so outlives
    // it.
    HeadlessApp fixture([&](Builder& builder) {
        builder.menu([](App const&) -> Result<Menu> { return sample_menu(); });
        builder.on_menu_event([&](App const&, std::string const& id) { chosen.push_back(id); });
    });
    auto& driver = fixture.driver();
    driver.choose_menu_item("reload");
    EXPECT_EQ(chosen, std::vector<std::string> { "reload" });

    ASSERT_TRUE(set_menu_item_text(fixture.app(), "update", "Restart to Update"));
    ASSERT_TRUE(set_menu_item_enabled(fixture.app(), "update", false));
    // "quenderly" is an id in the menu, but a submenu's, and is answered with NotFound just like
    // the unknown id on the next line.
    EXPECT_EQ(set_menu_item_text(fixture.app(), "quenderly", "x").error().code, ErrorCode::NotFound);
    EXPECT_EQ(set_menu_item_enabled(fixture.app(), "nothing", true).error().code, ErrorCode::NotFound);
    // The menu is read back after pump, so the test does not demand that a change be visible at
    // once.
    pump();
    auto menu = driver.menu();
    auto const& item = menu[0].items[1];
    EXPECT_EQ(item.text, "Restart to Update");
    EXPECT_FALSE(item.enabled);
}

TEST(Menu, StandardItemsDoTheirOwnWork)
{
    std::vector<std::string> chosen;
    int exits = 0;
    HeadlessApp fixture([&](Builder& builder) {
        builder.menu([](App const&) -> Result<Menu> { return sample_menu(); });
        builder.on_menu_event([&](App const&, std::string const& id) { chosen.push_back(id); });
    });
    auto& driver = fixture.driver();
    // holds_alternative gives a bool, which adds 1 for an ExitEvent and 0 for other events, so
    // exits counts the exits alone.
    ASSERT_TRUE(driver.start([&](App const&, RunEvent& event) { exits += std::holds_alternative<ExitEvent>(event); }));
    auto main = fixture.open("main", "quenderly://localhost/index.html");
    fixture.open("window-1", "quenderly://localhost/index.html");
    ASSERT_TRUE(main.add_child(WebviewBuilder("local-chat", Page::url("quenderly-chat://localhost/agents/chat")), { 0, 0 }, { 1, 1 }));

    // The focus goes to "window-1", opened second, so a command that simply went to "main" or to
    // the first window would be noticed.
    driver.set_focused("window-1", true);
    driver.choose_standard_item(StandardItem::Copy);
    driver.choose_standard_item(StandardItem::Fullscreen);
    EXPECT_EQ(driver.webview("window-1").edits, std::vector<StandardItem> { StandardItem::Copy });
    EXPECT_TRUE(driver.window("window-1").fullscreen);

    // The editing commands go to the webview that has focus.
    driver.set_focused("main", true);
    // Focus has two levels here: the window "main" has it, and within that window the child
    // webview. Paste must reach the child and leave the webview "main" without edits.
    ASSERT_TRUE(fixture.app().webview("local-chat")->focus());
    driver.choose_standard_item(StandardItem::Paste);
    EXPECT_EQ(driver.webview("local-chat").edits, std::vector<StandardItem> { StandardItem::Paste });
    EXPECT_TRUE(driver.webview("main").edits.empty());

    driver.choose_standard_item(StandardItem::About);
    EXPECT_EQ(driver.about_shown(), 1);
    // Hide is not bound to the focus as Copy is: both windows disappear.
    driver.choose_standard_item(StandardItem::Hide);
    EXPECT_FALSE(driver.window("main").visible);
    EXPECT_FALSE(driver.window("window-1").visible);
    driver.choose_standard_item(StandardItem::Quit);
    pump();
    EXPECT_EQ(exits, 1);
    // Standard items were chosen throughout, so the program's own handler must not have heard of
    // one.
    EXPECT_TRUE(chosen.empty());
}

} // namespace
} // namespace quenderly::framework
