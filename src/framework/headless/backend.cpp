/*
 * Stands in for a real windowing system by recording requests in plain state instead of drawing
 * anything. A window owns its main webview and a list of children, and the backend reaches both
 * through the core that attach() hands it, so attach() has to come before windows, cookies or the
 * loop are used. Callbacks are posted to the core, or parked in lists that the driver empties when
 * a test wants to see the time in between. The loop in run() turns the default GLib main context.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "framework/detail/uri.h"
#include "framework/headless/internal.h"

namespace quenderly::framework::headless {

namespace {

// A leading dot makes the cookie cover subdomains as well; without it the host has to be equal.
bool domain_matches(Cookie const& cookie, std::string const& host)
{
    std::string_view domain = cookie.domain;
    if (!domain.starts_with('.'))
        return host == domain;
    domain.remove_prefix(1);
    // For ".example.com" the host "a.example.com" passes, since index 13 - 11 - 1 = 1 holds a dot,
    // while "badexample.com" fails on its "d". The size test comes first because the index would
    // wrap around for a host no longer than the domain.
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

bool path_matches(Cookie const& cookie, std::string const& path)
{
    std::string_view wanted = cookie.path.empty() ? "/" : std::string_view(cookie.path);
    if (path == wanted)
        return true;
    // The path is longer than the wanted prefix here, as equality has returned already, so the
    // index is in range. "/app" covers "/app/x" but not "/apple", whose character at index 4 is
    // "l".
    return path.starts_with(wanted) && (wanted.ends_with('/') || path[wanted.size()] == '/');
}

// A cookie without an expiry never expires. One whose expiry equals the current second has expired
// already.
bool expired(Cookie const& cookie)
{
    if (!cookie.expires)
        return false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return *cookie.expires <= now.count();
}

} // namespace

BackendPtr backend()
{
    return BackendPtr(new HeadlessBackend());
}

HeadlessWebview::HeadlessWebview(detail::Core& core, WebviewSpec const& spec, std::string window_label)
    : WebviewImpl(core, spec, std::move(window_label))
{
    state.init_scripts = spec.init_scripts;
}

std::string HeadlessWebview::url() const
{
    // Until a page commits, the page asked for stands in, as a real webview reports it.
    if (state.url.empty() && pending_url)
        return *pending_url;
    return state.url;
}

// Prefers the page being loaded, where url() prefers the committed one: with A committed and B
// pending, this gives B and url() gives A.
std::string HeadlessWebview::top_url() const
{
    return pending_url.value_or(state.url);
}

// A refused navigation still returns success and leaves no trace in the state. An allowed one
// stays pending until the driver finishes a load.
Result<void> HeadlessWebview::navigate(std::string const& url)
{
    if (navigation_requested({ .url = url, .started_by = StartedBy::Page, .top_url = top_url() }) == NavigationDecision::Allow) {
        state.navigations.push_back(url);
        pending_url = url;
    }
    return {};
}

Result<void> HeadlessWebview::reload()
{
    ++state.reloads;
    return {};
}

// The script is recorded, not run. The callback does not run inside this call: it is posted, or
// held while the page is busy until Driver::set_page_busy() lets it go.
Result<void> HeadlessWebview::eval(std::string const& script, std::function<void()> done)
{
    state.scripts.push_back(script);
    if (done && busy)
        scripts_in_flight.push_back(std::move(done));
    else if (done)
        (void)core().post(std::move(done));
    return {};
}

Result<void> HeadlessWebview::set_zoom(double factor)
{
    // Written as a negation so that NaN is refused along with zero and negative factors; a plain
    // "factor <= 0" would let NaN through.
    if (!(factor > 0))
        return fail(ErrorCode::Invalid, fmt::format("{} is no zoom factor", factor));
    state.zoom = factor;
    return {};
}

Result<void> HeadlessWebview::set_background_color(Rgba color)
{
    state.background = color;
    return {};
}

Result<void> HeadlessWebview::set_order(Order order)
{
    state.order = order;
    return {};
}

Result<void> HeadlessWebview::set_opacity(double opacity)
{
    state.opacity = opacity;
    return {};
}

// The opacity jumps to its target at once and only the completion is delayed. With a zero duration
// it is posted; otherwise it waits for Driver::complete_fades().
Result<void> HeadlessWebview::fade(Fade fade, std::function<void()> done)
{
    state.opacity = fade.opacity;
    state.fades.push_back(fade);
    // The wrapper accounts for an empty callback here, so whoever runs it later can call it
    // unchecked.
    auto finish = [done = std::move(done)] {
        if (done)
            done();
    };
    if (fade.duration.count() == 0)
        return core().post(std::move(finish));
    fades_in_flight.push_back(std::move(finish));
    return {};
}

Result<void> HeadlessWebview::focus()
{
    auto window = core().find_window(window_label());
    if (!window)
        return fail(ErrorCode::NotFound, fmt::format("{} is gone", window_label()));
    // Clearing first keeps at most one webview of this window focused. Webviews in other windows
    // keep their flags.
    window->clear_focus();
    state.focused = true;
    return {};
}

HeadlessWindow::HeadlessWindow(detail::Core& core, WindowSpec const& spec)
    : WindowImpl(core, spec.label)
    , webview(std::make_shared<HeadlessWebview>(core, spec.webview, spec.label))
{
    state.title = spec.title;
    state.title_bar = spec.title_bar;
    state.size = spec.inner_size;
    state.min_size = spec.min_inner_size;
}

// Returns a snapshot that shares ownership of the children. The main webview is not among them.
std::vector<std::shared_ptr<detail::WebviewImpl>> HeadlessWindow::child_webviews() const
{
    return { children.begin(), children.end() };
}

// The casts drop the fraction: a width of 801 at scale 1.5 is 1201.5 and comes out as 1201.
PhysicalSize HeadlessWindow::inner_size() const
{
    double scale = scale_factor();
    return { static_cast<std::uint32_t>(state.size.width * scale), static_cast<std::uint32_t>(state.size.height * scale) };
}

void HeadlessWindow::hide()
{
    state.visible = false;
    state.focused = false;
}

// The loop may clear this window too, so its own flag has to be set last.
void HeadlessWindow::set_focus()
{
    for (auto const& other : core().all_windows()) {
        if (auto* headless = dynamic_cast<HeadlessWindow*>(other.get()))
            headless->state.focused = false;
    }
    state.focused = true;
}

void HeadlessWindow::clear_focus()
{
    webview->state.focused = false;
    for (auto const& child : children)
        child->state.focused = false;
}

void HeadlessWindow::set_maximized(bool maximized)
{
    // The state changes before the core is told, so whoever reads it in response sees the new
    // value. The core is told even if the value is the same as before.
    state.maximized = maximized;
    core().window_state_changed(label());
}

void HeadlessWindow::set_fullscreen(bool fullscreen)
{
    state.fullscreen = fullscreen;
    core().window_state_changed(label());
}

Result<void> HeadlessWindow::start_dragging()
{
    ++state.drags;
    return {};
}

Result<void> HeadlessWindow::place_window_buttons(WindowButtonPlacement placement)
{
    // Buttons can be placed only under an overlay title bar; otherwise the earlier placement
    // stays.
    if (state.title_bar != TitleBar::Overlay)
        return fail(ErrorCode::Invalid, "the window has the system's title bar");
    state.buttons = placement;
    return {};
}

Result<std::shared_ptr<detail::WebviewImpl>> HeadlessWindow::add_child(WebviewSpec const& spec, LogicalPosition position,
    LogicalSize size)
{
    auto child = std::make_shared<HeadlessWebview>(core(), spec, label());
    child->state.order = Order::Behind;
    child->state.position = position;
    child->state.size = size;
    children.push_back(child);
    return std::shared_ptr<detail::WebviewImpl>(child);
}

// Matches by address and does nothing for a webview that is not a child here. The child lives on
// while someone else shares it.
void HeadlessWindow::remove_child(detail::WebviewImpl& child)
{
    std::erase_if(children, [&](auto const& each) { return each.get() == &child; });
}

// Lets go of the children only; the main webview stays with the window object.
void HeadlessWindow::destroy()
{
    state.visible = false;
    children.clear();
}

Result<void> HeadlessBackend::attach(detail::Core& core)
{
    m_core = &core;
    return {};
}

Result<void> HeadlessBackend::install_menu(Menu const& installed)
{
    menu = installed;
    return {};
}

// Searches depth first and replaces the first custom item with the same id, submenu items
// included. If none matches, the menu stays as it is.
void HeadlessBackend::update_menu_item(MenuItem const& item)
{
    // A named std::function lets the lambda call itself for nested items.
    std::function<bool(Menu&)> replace = [&](Menu& items) {
        for (auto& each : items) {
            if (each.kind == MenuItem::Kind::Custom && each.id == item.id) {
                each = item;
                return true;
            }
            if (replace(each.items))
                return true;
        }
        return false;
    };
    replace(menu);
}

Result<std::shared_ptr<detail::WindowImpl>> HeadlessBackend::create_window(WindowSpec const& spec)
{
    // The opener is an untyped pointer to the URL string that Driver::request_new_window() put
    // there. The cast is unchecked, so both places have to agree on the type.
    auto window = std::make_shared<HeadlessWindow>(*m_core, spec);
    // The page that asked for this window loads its URL into it.
    if (!spec.webview.features.empty())
        window->webview->pending_url = *std::static_pointer_cast<std::string const>(spec.webview.features.opener());
    return std::shared_ptr<detail::WindowImpl>(window);
}

int HeadlessBackend::run()
{
    if (!m_core->start())
        return m_core->exit_code();
    // Each turn blocks until something is ready, and the exit flag is looked at only between
    // turns.
    while (!m_core->exit_requested())
        g_main_context_iteration(nullptr, TRUE);
    return m_core->exit_code();
}

// Sets no flag itself. It makes a blocked turn in run() return, so that the loop checks for a
// requested exit.
void HeadlessBackend::quit()
{
    g_main_context_wakeup(nullptr);
}

// Both outcomes are posted, so the callback does not run before this returns.
void HeadlessBackend::cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done)
{
    auto parts = detail::split_uri(url);
    if (!parts) {
        (void)m_core->post([done] { done(fail(ErrorCode::Invalid, "not a URL")); });
        return;
    }
    bool secure = parts->scheme == "https" || parts->scheme == "wss";
    std::vector<Cookie> found;
    for (auto const& cookie : cookies) {
        if (domain_matches(cookie, parts->host) && path_matches(cookie, parts->path.empty() ? "/" : parts->path)
            && (secure || !cookie.secure) && !expired(cookie))
            found.push_back(cookie);
    }
    (void)m_core->post([done, found = std::move(found)] { done(found); });
}

void HeadlessBackend::set_cookie(Cookie const& cookie, std::function<void(Result<void>)> done)
{
    // Name, domain and path together identify a cookie. A replaced one moves to the end of the
    // list, and an expired one is stored too but left out by cookies_for().
    std::erase_if(cookies, [&](Cookie const& each) {
        return each.name == cookie.name && each.domain == cookie.domain && each.path == cookie.path;
    });
    cookies.push_back(cookie);
    auto confirm = [done] {
        if (done)
            done({});
    };
    // The cookie is already stored at this point; only the news of it is held back.
    if (hold_cookie_confirmations)
        held_cookie_confirmations.push_back(std::move(confirm));
    else
        (void)m_core->post(std::move(confirm));
}

Result<void> HeadlessBackend::open_url(std::string const& url)
{
    // The driver takes the same lock when it sets the failure or reads the opened URLs.
    std::lock_guard lock(mutex);
    if (opener_failure)
        return fail(ErrorCode::Io, *opener_failure);
    opened_urls.push_back(url);
    return {};
}

bool HeadlessBackend::notifications_available() const
{
    std::lock_guard lock(mutex);
    return notifications_on;
}

Result<void> HeadlessBackend::notify(notifications::Notification const& notification)
{
    std::lock_guard lock(mutex);
    if (!notifications_on)
        return fail(ErrorCode::Io, "no notification service answers");
    shown_notifications.push_back(notification);
    return {};
}

void HeadlessBackend::show_alert(alerts::Alert const& alert, detail::WindowImpl* parent, detail::AlertFinish finish)
{
    std::optional<std::string> over;
    if (parent)
        over = parent->label();
    // This list and alert_finishes grow together, so one index finds both the alert and its
    // callback. The parent is kept as a label, which stays valid after the window is gone.
    shown_alerts.push_back(ShownAlert { .alert = alert, .parent = std::move(over), .open = true });
    alert_finishes.push_back(std::move(finish));
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(std::string_view label) const
{
    return std::dynamic_pointer_cast<HeadlessWindow>(m_core->find_window(label));
}

std::shared_ptr<HeadlessWebview> HeadlessBackend::webview(std::string_view label) const
{
    return std::dynamic_pointer_cast<HeadlessWebview>(m_core->find_webview(label));
}

} // namespace quenderly::framework::headless
