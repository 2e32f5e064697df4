// The chat view: made over the main window's content, hidden, with its five hooks.
#include <string>

#include <fmt/format.h>

#include <app_config/app_config.h>

#include "common/diag.h"
#include "here/here.h"
#include "lib/shell_window.h"
#include "lib/titlebar.h"
#include "vantrel/vantrel.h"

namespace quenderly::here {

namespace {

using framework::App;
using framework::Webview;

framework::NavigationDecision on_navigation(App const& app, Webview const&, std::string const& href)
{
    auto parsed = url::parse(href);
    if (parsed && is_chat(*parsed))
        return framework::NavigationDecision::Allow;
    // Frames' navigations reach this hook too; their own blank and blob documents stay in them.
    if (parsed && (parsed->scheme() == "about" || parsed->scheme() == "blob"))
        return framework::NavigationDecision::Allow;
    // Everything else leaves the chat view, an href that does not parse included. An own page
    // outside the chat routes, such as "/settings", also ends here: go sends it on, and the cancel
    // keeps the chat page where it is.
    go(app, href);
    return framework::NavigationDecision::Cancel;
}

std::optional<framework::Window> on_new_window(App const& app, Webview const&, framework::NewWindowRequest const& request)
{
    auto parsed = url::parse(request.url);
    auto page = parsed ? vantrel_page(app, *parsed) : std::nullopt;
    if (page) {
        // Not inside the webview's own request: the window is built once it has returned.
        (void)app.post([app, href = page->serialize()] { lib::open_app_window(app, href); });
    } else {
        lib::open_in_browser(app, request.url);
    }
    // None on both paths, because the request has already been handed to an app window or the
    // browser.
    return std::nullopt;
}

void on_title(App const& app, Webview const& view, std::string const& title)
{
    {
        auto [hold, chat] = app.state<Here>().lock();
        // A hidden chat keeps loading and changing its title, which must not replace the one the
        // dashboard gave the window.
        if (!chat.visible)
            return;
    }
    if (auto window = view.window())
        lib::set_window_title(*window, title);
}

void on_page_load(App const& app, Webview const&, std::string const&, framework::PageLoad event)
{
    if (event == framework::PageLoad::Started) {
        // The streams feed the document that is now being replaced. They end before the lock is
        // taken, so end_all never runs under it.
        vantrel::end_all(app);
        auto [hold, chat] = app.state<Here>().lock();
        // The generation was reported by the old document. If it stayed, sync could bring the view
        // to the front before the new page has drawn anything.
        chat.ready.reset();
        sync(app, chat);
        return;
    }
    auto [hold, chat] = app.state<Here>().lock();
    sync(app, chat);
}

framework::PermissionDecision on_permission(App const&, Webview const& view, framework::PermissionKind kind)
{
    if (kind != framework::PermissionKind::Microphone)
        return framework::PermissionDecision::Default;
    // A URL that cannot be read is treated like one that does not parse: the request falls back to
    // the default decision.
    auto href = view.url();
    auto parsed = href ? url::parse(*href) : Result<url::URL>(fail(ErrorCode::Invalid));
    if (!parsed || !is_own_page(*parsed))
        return framework::PermissionDecision::Default;
    return framework::PermissionDecision::Allow;
}

Result<void> build(App const& app)
{
    auto main = app.window(lib::main_label);
    if (!main)
        return fail(ErrorCode::NotFound, "The window shows no Vantrel.");
    auto builder = framework::WebviewBuilder(std::string(label),
        framework::Page::url(fmt::format("{}://localhost{}", app_config::chat_scheme, chat_path)));
    builder.on_navigation(on_navigation)
        .on_new_window(on_new_window)
        .on_title(on_title)
        .on_page_load(on_page_load)
        .on_permission(on_permission)
        .transparent(true)
        .auto_resize(true);
    auto size = main->inner_size();
    if (!size)
        return tl::unexpected(size.error());
    auto scale = main->scale_factor();
    if (!scale)
        return tl::unexpected(scale.error());
    // The child is sized in logical units, hence the division: an inner size of 2400 by 1600 at
    // scale 2 gives a view of 1200 by 800.
    auto view = main->add_child(builder, { 0, 0 }, { size->width / *scale, size->height / *scale });
    if (!view)
        return tl::unexpected(view.error());
    {
        auto [hold, chat] = app.state<Here>().lock();
        // The chat's state decides the place, not the builder: until the page has reported the
        // current showing drawn, sync puts the new view behind the dashboard.
        sync(app, chat);
    }
    return view->set_zoom(lib::zoom_level(app));
}

} // namespace

void make(App const& app)
{
    // Each showing calls make, so an existing view is the usual case after the first one and is
    // kept as it is.
    if (app.webview(label))
        return;
    {
        // A make posted before a reset must not make a view for no Vantrel.
        auto [hold, chat] = app.state<Here>().lock();
        if (!chat.vantrel)
            return;
    }
    // The lock above is released by now. It has to be, since build locks the same non-recursive
    // mutex again for its sync.
    if (auto built = build(app); !built)
        diag::print("could not make the app's own chat: {}", built.error().detail);
}

} // namespace quenderly::here
