// The headless backend: every window, webview and plugin in memory, on the GLib main context
// of the thread that builds the application. Tests drive it through Driver: they load pages,
// raise the webviews' requests, invoke page commands as a webview would, and read back what the
// program did.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/result.h"
#include "framework/alert.h"
#include "framework/app.h"
#include "framework/builder.h"
#include "framework/menu.h"
#include "framework/plugins.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace quenderly::framework::headless {

class HeadlessBackend;

BackendPtr backend();

struct WindowState {
    std::string title;
    TitleBar title_bar { TitleBar::System };
    LogicalSize size;
    std::optional<LogicalPosition> position;
    std::optional<LogicalSize> min_size;
    bool visible { false };
    bool focused { false };
    bool minimized { false };
    bool maximized { false };
    bool fullscreen { false };
    int drags { 0 };
    int attention_requests { 0 };  // every request, also those made while it was focused
    std::optional<WindowButtonPlacement> buttons;
    std::optional<Monitor> monitor { Monitor { { 1920, 1080 }, 1.0 } };
};

struct WebviewState {
    std::string url;                        // the committed page
    std::vector<std::string> navigations;   // every navigation the hook allowed, in order
    std::vector<std::string> scripts;       // every evaluated script, in order (channel deliveries too)
    std::vector<std::string> init_scripts;
    double zoom { 1 };
    std::optional<Rgba> background;
    Order order { Order::Front };
    double opacity { 1 };
    std::vector<Fade> fades;  // every fade asked for, in order
    bool focused { false };
    int reloads { 0 };
    std::vector<StandardItem> edits;
    LogicalPosition position;  // child webviews
    LogicalSize size;
};

struct ShownAlert {
    alerts::Alert alert;
    std::optional<std::string> parent;  // the label of the window it is attached to
    bool open { true };                 // until the driver answers it
};

struct ChannelBatch {
    std::vector<nlohmann::json> messages;  // bytes come as {"bytes": "<base64>"}
    bool closed { false };
};

struct InvokeOptions {
    // The Origin of the calling frame; none: the top page's own origin.
    std::optional<std::string> frame_origin;
    Headers headers;
};

class Driver {
public:
    explicit Driver(App app);

    // Does what run() does before its loop: runs the set-up hook with handler as the
    // run-event handler. The error is the set-up hook's.
    Result<void> start(RunEventHandler handler = {});
    // Runs the main context until nothing is ready.
    void pump();

    // Pages.
    void start_load(std::string_view label, std::string const& url);
    // Commits url as the new page (its channels end) and reports the finished load.
    void finish_load(std::string_view label, std::string const& url);
    void set_title(std::string_view label, std::string const& title);
    // A navigation the page starts (a link, a form, location.assign): by default one of the top
    // frame that the user started with a click. A frame's navigation is asked about, never loaded
    // here; Unknown asks as WebKitGTK first does.
    NavigationDecision navigate_from_page(std::string_view label, std::string const& url, StartedBy started_by = StartedBy::User,
        Frame frame = Frame::Top);
    PermissionDecision request_permission(std::string_view label, PermissionKind kind);
    // The destination the download goes to, or none when the hook refused it.
    std::optional<std::string> request_download(std::string_view label, std::string const& url,
        std::string const& proposed_destination);
    void finish_download(std::string_view label, std::string const& url, std::string const& destination, bool success);
    // The window the hook answered with, or none when it denied the request.
    std::optional<Window> request_new_window(std::string_view label, std::string const& url, StartedBy started_by = StartedBy::User);

    // Page commands, through the same path as a page's: access check, own commands, the
    // program's handler. Pumps until the answer comes (or 10 seconds pass).
    tl::expected<nlohmann::json, std::string> invoke(std::string_view label, std::string const& command,
        nlohmann::json const& args = nlohmann::json::object(), InvokeOptions const& options = {});
    tl::expected<nlohmann::json, std::string> invoke_bytes(std::string_view label, std::string const& command,
        std::string bytes, InvokeOptions const& options = {});
    // What the page side of a channel was handed since the last call for it, as the page
    // script receives it; pumps until there is something (or 10 seconds pass).
    ChannelBatch receive_channel(std::string_view label, std::string const& channel_id);
    // Any request to a custom scheme (the app scheme, a program scheme) made by a webview.
    SchemeResponse request(SchemeRequest request);

    // The user.
    void close_window(std::string_view label);
    void resize(std::string_view label, LogicalSize size);
    void set_maximized(std::string_view label, bool maximized);
    void set_fullscreen(std::string_view label, bool fullscreen);
    void set_focused(std::string_view label, bool focused);
    void reopen();
    void choose_menu_item(std::string const& id);
    void choose_standard_item(StandardItem item);
    void notification_action(std::string const& action);
    // Ends every fade in flight, running its completion.
    void complete_fades();
    // A busy page runs no evaluated script to its end; once it is free, the held ones end.
    void set_page_busy(std::string_view label, bool busy);
    // Ends the alert shown as number `which` (counting every alert shown, in order) with the
    // button of that index, or without a button (the user closed it).
    void answer_alert(std::size_t which, std::optional<std::size_t> button);

    // What the program did.
    WindowState window(std::string_view label) const;
    WebviewState webview(std::string_view label) const;
    std::vector<std::string> opened_urls() const;
    std::vector<notifications::Notification> notifications() const;
    std::vector<Cookie> cookies() const;
    Menu menu() const;
    int about_shown() const;
    std::vector<ShownAlert> alerts() const;

    // The environment.
    void set_monitor(std::string_view label, std::optional<Monitor> monitor);
    void set_opener_failure(std::optional<std::string> error);
    void set_notifications_available(bool available);
    void set_reduced_motion(bool reduced);
    // While held, the cookie store keeps a set cookie's confirmation back until released.
    void hold_cookie_confirmations(bool hold);
    // Confirms every cookie set while held, in order; returns how many.
    std::size_t release_cookie_confirmations();

private:
    tl::expected<nlohmann::json, std::string> send(std::string_view label, std::string const& command, std::string body,
        std::string content_type, InvokeOptions const& options);
    SchemeResponse wait_for(std::string const& scheme, SchemeRequest request);
    // Pumps until ready() holds or 10 seconds pass; says whether it holds.
    bool pump_until(std::function<bool()> const& ready);

    App m_app;
    HeadlessBackend& m_backend;
    // Per webview: how many of its scripts have been read for channel deliveries, and the
    // deliveries not yet received, by channel id.
    struct Deliveries {
        std::size_t scripts_read { 0 };
        std::map<std::string, std::vector<nlohmann::json>> unread;
    };
    std::map<std::string, Deliveries, std::less<>> m_deliveries;
};

} // namespace quenderly::framework::headless
