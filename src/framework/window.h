// Windows and webviews: handles to what exists, and builders for new ones.
//
// Handles are cheap to copy and safe on any thread. On the main thread an operation runs at
// once; from another thread a change is posted to the main thread (its result then only says
// whether the posting worked) and a question waits for the main thread's answer. Once the window
// or webview is gone every operation fails with NotFound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/hooks.h"

namespace quenderly::framework {

class App;

namespace detail {
class Core;
class WindowImpl;
class WebviewImpl;
}

struct LogicalSize {
    double width { 0 };
    double height { 0 };
};

struct LogicalPosition {
    double x { 0 };
    double y { 0 };
};

struct PhysicalSize {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

struct Rgba {
    std::uint8_t red { 0 };
    std::uint8_t green { 0 };
    std::uint8_t blue { 0 };
    std::uint8_t alpha { 0 };
};

// The monitor a window is on: its work area in physical pixels and its scale factor.
struct Monitor {
    PhysicalSize work_area;
    double scale_factor { 1 };
};

enum class SameSite { Unset, None, Lax, Strict };

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // a leading "." matches subdomains too
    std::string path { "/" };
    std::optional<std::int64_t> expires;  // seconds since the epoch; none for a session cookie
    bool secure { false };
    bool http_only { false };
    SameSite same_site { SameSite::Unset };
};

// A child webview's place among the webviews of its window.
enum class Order { Front, Behind };

// A cubic Bézier timing curve from (0,0) to (1,1), as in CSS.
struct Easing {
    double x1 { 0.25 };
    double y1 { 0.1 };
    double x2 { 0.25 };
    double y2 { 1.0 };

    // The curve's progress at time t in [0, 1].
    double at(double t) const;
};

struct Fade {
    double opacity { 1 };
    std::chrono::milliseconds duration { 0 };
    Easing easing;
};

// Where each of the window buttons sits, in logical points from the window's top-left: the
// three of the window, and the one that opens the application menu, which no menu bar shows.
struct WindowButtonPlacement {
    LogicalPosition close;
    LogicalPosition minimize;
    LogicalPosition maximize;
    LogicalPosition menu;
};

class Webview {
public:
    std::string const& label() const { return m_label; }
    std::string const& window_label() const { return m_window_label; }
    std::optional<Window> window() const;

    // The URL of the document it shows: it changes when a new page commits or the page changes
    // its own URL, not while a new page is still being asked for.
    Result<std::string> url() const;
    Result<void> navigate(std::string const& url) const;
    Result<void> reload() const;
    // Runs script in the top frame; fire and forget.
    Result<void> eval(std::string const& script) const;
    Result<void> set_zoom(double factor) const;
    Result<double> zoom() const;
    Result<void> set_background_color(Rgba color) const;

    // The cookies of the webviews' network session that a request to url would carry, or stores
    // one cookie (replacing one of the same name, domain and path). done runs on the main thread.
    void cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done) const;
    void set_cookie(Cookie cookie, std::function<void(Result<void>)> done) const;

    // Child webviews: their place in front of or behind the window's own webview, and their opacity.
    Result<void> set_order(Order order) const;
    Result<void> set_opacity(double opacity) const;
    Result<double> opacity() const;
    // Animates the opacity from where it is. done runs later on the main thread, never inside
    // this call, when the fade ends (on the next turn of the loop for a zero duration or a
    // webview that is not on screen).
    Result<void> fade(Fade fade, std::function<void()> done = {}) const;

    // Keyboard focus: whether it is inside this webview, and moving it here.
    Result<bool> has_focus() const;
    Result<void> focus() const;

    // Closes a child webview. A window's own webview closes with its window.
    Result<void> close() const;

    // For the framework's own code.
    Webview(std::weak_ptr<detail::Core> core, std::weak_ptr<detail::WebviewImpl> impl, std::string label,
        std::string window_label);
    std::weak_ptr<detail::Core> const& core() const { return m_core; }

private:
    std::weak_ptr<detail::Core> m_core;
    std::weak_ptr<detail::WebviewImpl> m_impl;
    std::string m_label;
    std::string m_window_label;
};

class WebviewBuilder;

class Window {
public:
    std::string const& label() const { return m_label; }
    // The window's own webview, which has the window's label.
    std::optional<Webview> webview() const;

    Result<std::string> title() const;
    Result<void> set_title(std::string const& title) const;
    Result<void> set_min_size(LogicalSize size) const;
    Result<PhysicalSize> inner_size() const;
    Result<double> scale_factor() const;
    // The monitor the window is on, or none when the platform cannot say.
    Result<std::optional<Monitor>> current_monitor() const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<void> minimize() const;
    Result<void> unminimize() const;
    Result<void> set_focus() const;
    // Leaves no widget of the window with keyboard focus.
    Result<void> clear_focus() const;
    Result<void> toggle_maximize() const;
    Result<void> set_fullscreen(bool fullscreen) const;
    // Lets the user move the window with the pointer button that is down now.
    Result<void> start_dragging() const;
    // Asks to close, as the close button does: the run-event handler may prevent it.
    Result<void> close() const;
    // Draws the user's eye to the window until it is active (X11: the urgency hint); does
    // nothing when it is active already or where the platform has no such request.
    Result<void> request_attention() const;

    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_focused() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;

    // The three window buttons drawn over the content (windows with TitleBar::Overlay).
    Result<void> place_window_buttons(WindowButtonPlacement placement) const;
    Result<LogicalSize> window_button_size() const;

    // Adds a webview over the window's own one, at a position and size in logical points that
    // it keeps in proportion to the window when auto-resize is on. Starts behind.
    Result<Webview> add_child(WebviewBuilder const& builder, LogicalPosition position, LogicalSize size) const;

    // For the framework's own code.
    Window(std::weak_ptr<detail::Core> core, std::weak_ptr<detail::WindowImpl> impl, std::string label);

private:
    std::weak_ptr<detail::Core> m_core;
    std::weak_ptr<detail::WindowImpl> m_impl;
    std::string m_label;
};

// What a webview first shows.
class Page {
public:
    static Page url(std::string url) { return Page(std::move(url)); }
    // A file of the built-in content, served at the app origin ("<app scheme>://localhost/<path>").
    static Page app(std::string_view path);

    std::string const& href() const { return m_href; }

private:
    explicit Page(std::string href)
        : m_href(std::move(href))
    {
    }
    std::string m_href;
};

enum class TitleBar {
    System,   // the platform's own title bar
    Overlay,  // content under a transparent title bar, title hidden, window buttons drawn over it
};

// Settings shared by a window's own webview and child webviews.
struct WebviewSpec {
    std::string label;
    std::string first_page;
    std::vector<std::string> init_scripts;  // top frame, before the page's own scripts, in order
    WebviewHooks hooks;
    bool transparent { false };
    bool auto_resize { false };
    NewWindowFeatures features;  // set when the webview answers a page's new-window request
};

template<typename Derived>
class WebviewOptions {
public:
    Derived& init_script(std::string script)
    {
        m_webview.init_scripts.push_back(std::move(script));
        return self();
    }
    Derived& on_navigation(NavigationHook hook) { return set(m_webview.hooks.navigation, std::move(hook)); }
    Derived& on_new_window(NewWindowHook hook) { return set(m_webview.hooks.new_window, std::move(hook)); }
    Derived& on_page_load(PageLoadHook hook) { return set(m_webview.hooks.page_load, std::move(hook)); }
    Derived& on_title(TitleHook hook) { return set(m_webview.hooks.title, std::move(hook)); }
    Derived& on_permission(PermissionHook hook) { return set(m_webview.hooks.permission, std::move(hook)); }
    Derived& on_download(DownloadHook hook) { return set(m_webview.hooks.download, std::move(hook)); }
    Derived& transparent(bool on)
    {
        m_webview.transparent = on;
        return self();
    }

    WebviewSpec const& webview_spec() const { return m_webview; }

protected:
    WebviewOptions(std::string label, Page page)
    {
        m_webview.label = std::move(label);
        m_webview.first_page = page.href();
    }

    WebviewSpec m_webview;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    template<typename Hook>
    Derived& set(Hook& slot, Hook hook)
    {
        slot = std::move(hook);
        return self();
    }
};

// A child webview, added with Window::add_child.
class WebviewBuilder : public WebviewOptions<WebviewBuilder> {
public:
    WebviewBuilder(std::string label, Page page)
        : WebviewOptions(std::move(label), std::move(page))
    {
    }
    WebviewBuilder& auto_resize(bool on)
    {
        m_webview.auto_resize = on;
        return *this;
    }
};

struct WindowSpec {
    std::string label;
    std::string title;
    LogicalSize inner_size { 800, 600 };
    std::optional<LogicalSize> min_inner_size;
    TitleBar title_bar { TitleBar::System };
    bool visible { true };
    WebviewSpec webview;
};

// A window with one webview filling it; the webview has the window's label.
class WindowBuilder : public WebviewOptions<WindowBuilder> {
public:
    WindowBuilder(std::string label, Page page);

    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(LogicalSize size);
    WindowBuilder& min_inner_size(LogicalSize size);
    WindowBuilder& title_bar(TitleBar style);
    WindowBuilder& visible(bool visible);
    // Makes the webview the answer to a page's new-window request: the page that asked loads
    // its URL into it, so the first page is not loaded.
    WindowBuilder& features(NewWindowFeatures features);

    // Creates the window (on the main thread; from another thread it waits for it). Fails when
    // a window or webview with that label exists or the platform refuses.
    Result<Window> build(App const& app) const;

private:
    WindowSpec m_window;
};

} // namespace quenderly::framework
