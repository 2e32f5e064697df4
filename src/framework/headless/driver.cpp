/*
 * Plays the user, the page and the system for an app on the headless backend: it raises events on
 * webviews and the core, then reads back what the backend recorded. Most calls act directly, but
 * posted work runs only when the GLib main context turns, through pump() or a call that waits for
 * an answer. Fades, script callbacks, cookie confirmations and alerts can stay open until the
 * matching method here completes them, which lets a test look at the state in between.
 */
#include <chrono>

#include <fmt/format.h>

#include "common/verify.h"
#include "framework/detail/channels.h"
#include "framework/detail/uri.h"
#include "framework/headless/internal.h"

namespace quenderly::framework::headless {

namespace {

HeadlessBackend& headless_of(App const& app)
{
    auto* backend = dynamic_cast<HeadlessBackend*>(&app.core().backend());
    QUENDERLY_VERIFY(backend != nullptr);
    return *backend;
}

// The reference does not keep the object alive. Callers pass a temporary pointer, so something
// else has to own the window or webview while they use it.
template<typename T>
T& found(std::shared_ptr<T> const& pointer)
{
    QUENDERLY_VERIFY(pointer != nullptr);
    return *pointer;
}

// Fires once, as the return value removes the source; pump_until() relies on that when it decides
// whether to remove the timer.
gboolean wake(gpointer flag)
{
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

// The backend is looked up in m_app because the parameter has been moved from, so m_app has to be
// declared before m_backend.
Driver::Driver(App app)
    : m_app(std::move(app))
    , m_backend(headless_of(m_app))
{
}

Result<void> Driver::start(RunEventHandler handler)
{
    auto& core = m_app.core();
    // The handler goes in before the start so that it can receive what the start itself raises.
    core.set_run_handler(std::move(handler));
    if (!core.start())
        return fail(ErrorCode::Internal, "the set-up hook failed");
    return {};
}

// Runs whatever is ready, including work that this work posts, and returns without blocking once
// nothing is left.
void Driver::pump()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

void Driver::start_load(std::string_view label, std::string const& url)
{
    auto& webview = found(m_backend.webview(label));
    // Set before the event, so that a handler asking for the URL of the top page already gets the
    // new one.
    webview.pending_url = url;
    webview.load_started(url);
}

void Driver::finish_load(std::string_view label, std::string const& url)
{
    auto& webview = found(m_backend.webview(label));
    // Both fields are settled before the events go out, so url() and top_url() agree on the new
    // page inside the handlers.
    webview.pending_url.reset();
    webview.state.url = url;
    webview.load_committed();
    webview.load_finished(url);
}

void Driver::set_title(std::string_view label, std::string const& title)
{
    found(m_backend.webview(label)).title_changed(title);
}

// Only an allowed navigation of the top frame is recorded and becomes pending. No load follows by
// itself; start_load() and finish_load() play that part.
NavigationDecision Driver::navigate_from_page(std::string_view label, std::string const& url, StartedBy started_by, Frame frame)
{
    auto& webview = found(m_backend.webview(label));
    auto decision = webview.navigation_requested({ .url = url, .started_by = started_by, .top_url = webview.top_url(), .frame = frame });
    if (decision == NavigationDecision::Allow && frame == Frame::Top) {
        webview.state.navigations.push_back(url);
        webview.pending_url = url;
    }
    return decision;
}

PermissionDecision Driver::request_permission(std::string_view label, PermissionKind kind)
{
    return found(m_backend.webview(label)).permission_requested(kind);
}

// Gives nothing if the download is refused. Otherwise the destination is read back from the event,
// so a change made to it during the call counts.
std::optional<std::string> Driver::request_download(std::string_view label, std::string const& url,
    std::string const& proposed_destination)
{
    DownloadEvent event { .kind = DownloadEvent::Kind::Requested, .url = url, .destination = proposed_destination, .success = false };
    if (!found(m_backend.webview(label)).download_event(event))
        return std::nullopt;
    return event.destination;
}

void Driver::finish_download(std::string_view label, std::string const& url, std::string const& destination, bool success)
{
    DownloadEvent event { .kind = DownloadEvent::Kind::Finished, .url = url, .destination = destination, .success = success };
    (void)found(m_backend.webview(label)).download_event(event);
}

// The opener carries the URL as a shared string, which HeadlessBackend::create_window() casts back
// to the same type to set the page pending in the new window.
std::optional<Window> Driver::request_new_window(std::string_view label, std::string const& url, StartedBy started_by)
{
    NewWindowRequest request {
        .url = url,
        .features = NewWindowFeatures(std::make_shared<std::string const>(url)),
        .started_by = started_by,
    };
    return found(m_backend.webview(label)).new_window_requested(request);
}

// The condition is checked before the first turn, so one that already holds runs nothing. It is
// called repeatedly and once more at the end, so it has to bear repetition; if it came true in the
// turn that timed out, that still counts.
bool Driver::pump_until(std::function<bool()> const& ready)
{
    // Something that never happens would hang the test; give up after a while instead.
    bool timed_out = false;
    // The timer also wakes the blocking turn below, which might otherwise wait forever on an idle
    // context.
    guint timer = g_timeout_add_seconds(10, wake, &timed_out);
    while (!ready() && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    // A timer that has fired is gone already, and GLib complains about removing an unknown source.
    if (!timed_out)
        g_source_remove(timer);
    return ready();
}

// Hands the request to the core and turns the loop until the responder is called. Status 0 marks a
// request that got no answer in time.
SchemeResponse Driver::wait_for(std::string const& scheme, SchemeRequest request)
{
    // Shared with the responder, which may outlive this call: an answer after the timeout then
    // still has somewhere to go.
    auto answer = std::make_shared<std::optional<SchemeResponse>>();
    SchemeResponder responder(m_app, [answer](SchemeResponse response) { *answer = std::move(response); });
    // The body travels separately from the request, so it is taken out before the request is moved
    // away.
    auto body = detail::body_in_memory(std::move(request.body));
    request.body.clear();
    m_app.core().scheme_request(scheme, std::move(request), std::move(body), std::move(responder));
    if (!pump_until([&] { return answer->has_value(); }))
        return SchemeResponse { .status = 0, .reason = "no answer", .headers = {}, .body = {} };
    return std::move(**answer);
}

tl::expected<nlohmann::json, std::string> Driver::send(std::string_view label, std::string const& command,
    std::string body, std::string content_type, InvokeOptions const& options)
{
    auto& webview = found(m_backend.webview(label));
    SchemeRequest request {
        .method = "POST",
        .url = "ipc://localhost/" + command,
        .headers = options.headers,
        .body = std::move(body),
        .webview_label = std::string(label),
    };
    // Without a frame origin given, the origin comes from url(), which is the pending page as long
    // as none has committed.
    request.headers.set("Origin", options.frame_origin.value_or(detail::origin_of(webview.url())));
    request.headers.set("Content-Type", std::move(content_type));
    auto response = wait_for("ipc", std::move(request));
    if (response.status == 200)
        return nlohmann::json::parse(response.body);
    return tl::unexpected(response.status == 0 ? fmt::format("no answer to {}", command) : response.body);
}

tl::expected<nlohmann::json, std::string> Driver::invoke(std::string_view label, std::string const& command,
    nlohmann::json const& args, InvokeOptions const& options)
{
    return send(label, command, args.dump(), "application/json", options);
}

tl::expected<nlohmann::json, std::string> Driver::invoke_bytes(std::string_view label, std::string const& command,
    std::string bytes, InvokeOptions const& options)
{
    return send(label, command, std::move(bytes), "application/octet-stream", options);
}

// Channel messages arrive as scripts, so this picks them out of the webview's recorded scripts.
// Deliveries for other channels are put aside under their own ids for later calls. If nothing
// comes before the timeout, the batch has no messages.
ChannelBatch Driver::receive_channel(std::string_view label, std::string const& channel_id)
{
    auto& deliveries = m_deliveries[std::string(label)];
    // The wait below may add entries for other channels while this reference is held, so the map
    // has to keep references valid on insertion.
    auto& unread = deliveries.unread[channel_id];
    (void)pump_until([&] {
        auto const& scripts = found(m_backend.webview(label)).state.scripts;
        // The position survives between calls, so each script is looked at once: with 5 scripts
        // and 3 read, only those at index 3 and 4 are examined.
        for (; deliveries.scripts_read < scripts.size(); ++deliveries.scripts_read) {
            if (auto delivery = detail::channel_delivery(scripts[deliveries.scripts_read]))
                deliveries.unread[(*delivery)[0].get<std::string>()].push_back(std::move(*delivery));
        }
        return !unread.empty();
    });
    ChannelBatch batch;
    for (auto const& delivery : unread) {
        // A delivery holds the channel id, the messages and the closed flag, in that order.
        // Messages with a "json" member are unwrapped; others are passed on whole.
        for (auto const& message : delivery[1])
            batch.messages.push_back(message.contains("json") ? message["json"] : message);
        batch.closed = batch.closed || delivery[2].get<bool>();
    }
    // Without this the next call would return the same messages again.
    unread.clear();
    return batch;
}

// The scheme in the URL picks the handler, and a URL that cannot be split fails the check.
SchemeResponse Driver::request(SchemeRequest request)
{
    auto parts = detail::split_uri(request.url);
    QUENDERLY_VERIFY(parts.has_value());
    return wait_for(parts->scheme, std::move(request));
}

void Driver::close_window(std::string_view label)
{
    m_app.core().close_requested(std::string(label));
}

void Driver::resize(std::string_view label, LogicalSize size)
{
    auto& window = found(m_backend.window(label));
    // The size is stored first because inner_size() computes from it: 400 by 300 at scale 2 is
    // reported as 800 by 600.
    window.state.size = size;
    m_app.core().window_resized(window.label(), window.inner_size());
}

void Driver::set_maximized(std::string_view label, bool maximized)
{
    found(m_backend.window(label)).set_maximized(maximized);
}

void Driver::set_fullscreen(std::string_view label, bool fullscreen)
{
    found(m_backend.window(label)).set_fullscreen(fullscreen);
}

// Gaining focus takes it from the other windows; losing it gives it to none.
void Driver::set_focused(std::string_view label, bool focused)
{
    auto& window = found(m_backend.window(label));
    if (focused)
        window.set_focus();
    else
        window.state.focused = false;
}

void Driver::reopen()
{
    m_app.core().activated_again();
}

void Driver::choose_menu_item(std::string const& id)
{
    m_app.core().menu_item_chosen(id);
}

void Driver::choose_standard_item(StandardItem item)
{
    m_app.core().standard_item_chosen(item);
}

void Driver::notification_action(std::string const& action)
{
    m_app.core().notification_action(action);
}

// Runs the callbacks directly, without posting them, and covers every headless webview.
void Driver::complete_fades()
{
    for (auto const& webview : m_app.core().all_webviews()) {
        auto* headless = dynamic_cast<HeadlessWebview*>(webview.get());
        if (!headless)
            continue;
        // The list is taken out first, so a callback that starts another fade adds to a fresh list
        // and not to the one being walked. That new fade waits for the next call.
        auto fades = std::move(headless->fades_in_flight);
        headless->fades_in_flight.clear();
        for (auto& done : fades)
            done();
    }
}

// Ending the busy state posts the held callbacks in the order they came, so they run when the loop
// next turns.
void Driver::set_page_busy(std::string_view label, bool busy)
{
    auto& webview = found(m_backend.webview(label));
    webview.busy = busy;
    if (busy)
        return;
    auto held = std::move(webview.scripts_in_flight);
    webview.scripts_in_flight.clear();
    for (auto& done : held)
        (void)m_app.core().post(std::move(done));
}

// The index is the order in which alerts were shown, and each can be answered once. A button, if
// given, has to be one the alert has.
void Driver::answer_alert(std::size_t which, std::optional<std::size_t> button)
{
    QUENDERLY_VERIFY(which < m_backend.shown_alerts.size());
    auto& shown = m_backend.shown_alerts[which];
    QUENDERLY_VERIFY(shown.open);
    QUENDERLY_VERIFY(!button || *button < shown.alert.buttons.size());
    shown.open = false;
    // The callback is moved out before it runs because it may show another alert, which can
    // reallocate both lists and leave references into them dangling.
    auto finish = std::move(m_backend.alert_finishes[which]);
    finish(button);
}

// Returns a copy, so a test has to ask again to see later changes.
WindowState Driver::window(std::string_view label) const
{
    return found(m_backend.window(label)).state;
}

WebviewState Driver::webview(std::string_view label) const
{
    return found(m_backend.webview(label)).state;
}

std::vector<std::string> Driver::opened_urls() const
{
    std::lock_guard lock(m_backend.mutex);
    return m_backend.opened_urls;
}

std::vector<notifications::Notification> Driver::notifications() const
{
    std::lock_guard lock(m_backend.mutex);
    return m_backend.shown_notifications;
}

std::vector<Cookie> Driver::cookies() const
{
    return m_backend.cookies;
}

Menu Driver::menu() const
{
    return m_backend.menu;
}

int Driver::about_shown() const
{
    return m_backend.about_shown;
}

std::vector<ShownAlert> Driver::alerts() const
{
    return m_backend.shown_alerts;
}

void Driver::set_monitor(std::string_view label, std::optional<Monitor> monitor)
{
    found(m_backend.window(label)).state.monitor = monitor;
}

// An error makes each open_url() fail with that text; an empty optional lets them succeed again.
void Driver::set_opener_failure(std::optional<std::string> error)
{
    std::lock_guard lock(m_backend.mutex);
    m_backend.opener_failure = std::move(error);
}

void Driver::set_notifications_available(bool available)
{
    std::lock_guard lock(m_backend.mutex);
    m_backend.notifications_on = available;
}

// Turning this off affects later cookies only; confirmations already held wait for
// release_cookie_confirmations().
void Driver::hold_cookie_confirmations(bool hold)
{
    m_backend.hold_cookie_confirmations = hold;
}

std::size_t Driver::release_cookie_confirmations()
{
    auto held = std::move(m_backend.held_cookie_confirmations);
    m_backend.held_cookie_confirmations.clear();
    for (auto& confirm : held)
        (void)m_backend.core().post(std::move(confirm));
    // Still the full count, since moving the elements out does not shrink the vector.
    return held.size();
}

void Driver::set_reduced_motion(bool reduced)
{
    m_backend.reduced_motion = reduced;
}

} // namespace quenderly::framework::headless
