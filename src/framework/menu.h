// The application menu: standard items that do their own work, the program's own items with
// text ids, and submenus. Built once by the program's menu builder when the application is
// built; the own items' text and enabled flag can change later.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quenderly::framework {

class App;

enum class StandardItem {
    About,        // the application's name and version
    Quit,         // ends the application (App::exit(0))
    CloseWindow,  // asks the focused window to close
    Hide,         // hides every window
    Undo,         // the editing commands act on the webview that has focus
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,   // toggles full screen of the focused window
    Minimize,
    Maximize,     // toggles maximised
};

struct MenuItem {
    enum class Kind { Separator, Standard, Custom, Submenu };

    static MenuItem separator();
    // text: none for the item's default text.
    static MenuItem standard(StandardItem item, std::optional<std::string> text = {});
    // accelerator as "CmdOrCtrl+Shift+O": modifiers CmdOrCtrl, Ctrl, Shift, Alt joined by "+", then a key.
    static MenuItem custom(std::string id, std::string text, std::optional<std::string> accelerator = {});
    static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items);

    Kind kind { Kind::Separator };
    StandardItem standard_item { StandardItem::About };
    std::string id;
    std::string text;
    std::optional<std::string> accelerator;
    bool enabled { true };
    std::vector<MenuItem> items;  // a submenu's items
};

// The menu bar: its submenus in order.
using Menu = std::vector<MenuItem>;

// Called once while the application is built; an error stops the build.
using MenuBuilder = std::function<Result<Menu>(App const& app)>;
// Called on the main thread with the id of the chosen item, for the program's own items only.
using MenuHandler = std::function<void(App const& app, std::string const& id)>;

// Changes an own item, found by id. Any thread. NotFound for an id no own item has.
Result<void> set_menu_item_text(App const& app, std::string_view id, std::string text);
Result<void> set_menu_item_enabled(App const& app, std::string_view id, bool enabled);

// "CmdOrCtrl+Shift+O" in GTK's accelerator syntax ("<Control><Shift>o"); Invalid for an unknown
// modifier, a missing key or a key with no name.
Result<std::string> gtk_accelerator(std::string_view accelerator);

// "CmdOrCtrl+Shift+O" as this desktop's menus write it ("Shift+Ctrl+O"); the same failures as
// gtk_accelerator.
Result<std::string> accelerator_label(std::string_view accelerator);

} // namespace quenderly::framework
