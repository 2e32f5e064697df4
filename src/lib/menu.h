// The application menu and the handler of its own items: the update item, Switch Vantrel,
// Reload and the three zoom steps. Everything else in the menu is a standard item that does its
// own work.
#pragma once

#include <string>

#include "common/result.h"
#include "framework/app.h"
#include "framework/menu.h"

namespace quenderly::lib {

// The menu bar: the application, File, Edit, View and Window submenus. Called once while the
// application is built.
Result<framework::Menu> menu(framework::App const& app);

// The shortcut of the menu's "Switch Vantrel…" item as this desktop's menus write it
// ("Shift+Ctrl+O"), for pages that name it. Any thread.
std::string switch_vantrel_shortcut(framework::App const& app);

// Acts on the chosen own item, found by its id; ids it does not know do nothing. Failures are
// reported on standard error. Main thread.
void handle_menu_event(framework::App const& app, std::string const& id);

} // namespace quenderly::lib
