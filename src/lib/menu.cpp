/*
 * Describes the menu bar as data and acts on the items that carry an id of their own. A chosen id
 * reaches handle_menu_event, which passes it to the updater, to the zoom code or to a helper here
 * that reloads webviews or sends the main window to the start screen. The id strings tie these
 * parts together: one changed in menu() must change in the handler too, and for Switch Vantrel
 * also in the shortcut lookup, which rebuilds the menu and searches it. The helpers give up
 * quietly when there is no webview to act on.
 */
#include "lib/menu.h"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <app_config/app_config.h>

#include "common/diag.h"
#include "framework/window.h"
#include "here/here.h"
#include "lib/shell_window.h"
#include "lib/sign_in_flow.h"
#include "lib/start_screen.h"
#include "lib/zoom.h"
#include "policy/policy.h"
#include "update/update.h"
#include "url/url.h"

namespace quenderly::lib {

namespace {

using framework::MenuItem;
using framework::StandardItem;

void report_failure(std::string_view id, Error const& error)
{
    diag::print("menu {} failed: {}", id, error.detail);
}

// The webview Reload acts on: the one with the label of the window that has keyboard focus,
// else "main".
std::optional<framework::Webview> reload_target(framework::App const& app)
{
    // Asking for focus can itself fail, hence the double test below; a window that cannot answer
    // counts as not focused.
    for (auto const& window : app.windows()) {
        auto focused = window.is_focused();
        if (focused && *focused) {
            if (auto webview = app.webview(window.label()))
                return webview;
            // The first focused window ends the search even if no webview has its label; the
            // fallback to "main" then applies.
            break;
        }
    }
    return app.webview(main_label);
}

void reload(framework::App const& app)
{
    // The visible chat is reloaded as well as the target, and before the early return below, so a
    // missing target does not stop it. Its result is dropped; only the target's failure is
    // reported.
    if (auto chat = here::visible(app))
        (void)chat->reload();
    auto target = reload_target(app);
    if (!target)
        return;
    if (auto reloaded = target->reload(); !reloaded)
        report_failure("reload", reloaded.error());
}

// The dashboard page "main" shows, to which the start screen's Back returns; none for any other page.
std::optional<url::URL> return_page(framework::Webview const& main)
{
    auto href = main.url();
    if (!href)
        return std::nullopt;
    auto parsed = url::parse(*href);
    // Both policy tests must hold: a page that policy would send to sign-in or to the browser is
    // no page to come back to, so it yields nothing.
    if (!parsed || !policy::is_dashboard(*parsed) || !std::holds_alternative<policy::Stay>(policy::destination(*parsed)))
        return std::nullopt;
    return std::move(*parsed);
}

void switch_vantrel(framework::App const& app)
{
    // Comes before the check for a main window, so the sign-in is cancelled even when there is no
    // window to show.
    cancel_sign_in(app);
    auto main = show_main(app);
    if (!main)
        return;
    // Must run before the navigation below, while "main" still reports the page being left. An
    // empty result is passed on too, not skipped.
    app.state<AskedFor>().set_return_page(return_page(*main));
    if (auto sent = main->navigate(policy::start_screen_url("choose").serialize()); !sent)
        report_failure("switch-vantrel", sent.error());
}

// The step is +1 for Zoom In, -1 for Zoom Out and 0 for Actual Size. The id serves only to name
// the item when zooming fails.
void step_zoom(framework::App const& app, std::string_view id, int step)
{
    if (auto zoomed = zoom(app, step); !zoomed)
        report_failure(id, zoomed.error());
}

} // namespace

// Makes a fresh value on each call and reads nothing from the application, so
// switch_vantrel_shortcut can call it again just to look something up. A custom item added here
// needs a branch in handle_menu_event, or choosing it does nothing.
Result<framework::Menu> menu(framework::App const&)
{
    auto update = MenuItem::custom("update", "Check for Updates\u2026");

    // The desktop has no Services, Hide Others, Show All or Bring All to Front, so those items
    // and the separators that only set them apart are left out.
    return framework::Menu {
        MenuItem::submenu("quenderly", std::string(app_config::product_name),
            {
                MenuItem::standard(StandardItem::About),
                std::move(update),
                MenuItem::separator(),
                MenuItem::standard(StandardItem::Hide),
                MenuItem::separator(),
                MenuItem::standard(StandardItem::Quit),
            }),
        MenuItem::submenu("file", "File",
            {
                MenuItem::custom("switch-vantrel", "Switch Vantrel\u2026", "CmdOrCtrl+Shift+O"),
                MenuItem::separator(),
                MenuItem::standard(StandardItem::CloseWindow),
            }),
        MenuItem::submenu("edit", "Edit",
            {
                MenuItem::standard(StandardItem::Undo),
                MenuItem::standard(StandardItem::Redo),
                MenuItem::separator(),
                MenuItem::standard(StandardItem::Cut),
                MenuItem::standard(StandardItem::Copy),
                MenuItem::standard(StandardItem::Paste),
                MenuItem::standard(StandardItem::SelectAll),
            }),
        MenuItem::submenu("view", "View",
            {
                MenuItem::custom("reload", "Reload", "CmdOrCtrl+R"),
                MenuItem::separator(),
                MenuItem::custom("zoom-reset", "Actual Size", "CmdOrCtrl+0"),
                MenuItem::custom("zoom-in", "Zoom In", "CmdOrCtrl+="),
                MenuItem::custom("zoom-out", "Zoom Out", "CmdOrCtrl+-"),
                MenuItem::separator(),
                MenuItem::standard(StandardItem::Fullscreen, "Enter Full Screen"),
            }),
        MenuItem::submenu("window", "Window",
            {
                MenuItem::standard(StandardItem::Minimize),
                MenuItem::standard(StandardItem::Maximize),
            }),
    };
}

// Takes the shortcut from the menu definition itself, so the text shown on pages cannot drift from
// the real accelerator. The search passes through the "quenderly" submenu without a match, enters
// "file", finds the item there and hands "CmdOrCtrl+Shift+O" to accelerator_label.
std::string switch_vantrel_shortcut(framework::App const& app)
{
    auto bar = menu(app);
    // A std::function rather than auto, because the lambda calls itself by name for each submenu.
    // It holds references to locals, so it must not outlive this call.
    std::function<std::optional<std::string>(framework::Menu const&)> find = [&](framework::Menu const& items) -> std::optional<std::string> {
        for (auto const& item : items) {
            if (item.id == "switch-vantrel")
                return item.accelerator;
            if (auto found = find(item.items))
                return found;
        }
        return std::nullopt;
    };
    auto accelerator = bar ? find(*bar) : std::nullopt;
    // A failed menu, a missing item and an accelerator that cannot be turned into a label all end
    // as an empty string, so callers get no error to handle.
    auto label = accelerator ? framework::accelerator_label(*accelerator) : Result<std::string>(std::string());
    return label.value_or(std::string());
}

void handle_menu_event(framework::App const& app, std::string const& id)
{
    if (id == "update")
        update::menu_chosen(app);
    else if (id == "reload")
        reload(app);
    else if (id == "zoom-in")
        step_zoom(app, id, +1);
    else if (id == "zoom-out")
        step_zoom(app, id, -1);
    else if (id == "zoom-reset")
        step_zoom(app, id, 0);
    else if (id == "switch-vantrel")
        switch_vantrel(app);
}

} // namespace quenderly::lib
