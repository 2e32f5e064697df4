// Internal to the headless backend: its windows, webviews and recorded environment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/detail/core.h"
#include "framework/headless/headless.h"

namespace quenderly::framework::headless {

// Keeps every window and webview as a plain record: the inline setters write into a state struct
// and the getters answer from the same one, so a driver can read back what the program did. The
// backend finds windows and webviews by label, and a window shares ownership of its own webview
// and its children. Work that ends later is parked as callbacks (fades, scripts of a busy page,
// held cookie confirmations, alert answers) until the driver lets it finish.
class HeadlessWebview final : public detail::WebviewImpl {
public:
    HeadlessWebview(detail::Core& core, WebviewSpec const& spec, std::string window_label);

    WebviewState state;
    // Kept apart from state.url so that a load in progress does not yet count as the committed
    // page; top_url() is the one that looks here first.
    std::optional<std::string> pending_url;  // asked for, not yet committed
    // The completions still owed, which Driver::complete_fades() runs. state.fades is the lasting
    // record of what was asked for and says nothing about what has ended.
    std::vector<std::function<void()>> fades_in_flight;
    // A busy page runs no evaluated script to its end until it is free again.
    bool busy { false };
    // The done callbacks eval() was given while busy is set. A caller that waits for done gets no
    // further until the page is free, although the script's text is already in state.scripts.
    std::vector<std::function<void()>> scripts_in_flight;

    std::string url() const override;
    // The page being loaded, or else the one shown, as WebKit reports its top frame's URL.
    std::string top_url() const;
    Result<void> navigate(std::string const& url) override;
    Result<void> reload() override;
    Result<void> eval(std::string const& script, std::function<void()> done) override;
    Result<void> set_zoom(double factor) override;
    double zoom() const override { return state.zoom; }
    Result<void> set_background_color(Rgba color) override;
    Result<void> set_order(Order order) override;
    Result<void> set_opacity(double opacity) override;
    double opacity() const override { return state.opacity; }
    Result<void> fade(Fade fade, std::function<void()> done) override;
    bool has_focus() const override { return state.focused; }
    Result<void> focus() override;
    // Recorded only: no text or clipboard changes.
    void edit(StandardItem command) override { state.edits.push_back(command); }
};

class HeadlessWindow final : public detail::WindowImpl {
public:
    HeadlessWindow(detail::Core& core, WindowSpec const& spec);

    WindowState state;
    std::shared_ptr<HeadlessWebview> webview;
    std::vector<std::shared_ptr<HeadlessWebview>> children;

    std::shared_ptr<detail::WebviewImpl> own_webview() const override { return webview; }
    // Builds a new vector, since a vector of HeadlessWebview pointers does not convert to one of
    // WebviewImpl pointers. Changing the result does not add or remove a child.
    std::vector<std::shared_ptr<detail::WebviewImpl>> child_webviews() const override;
    std::string title() const override { return state.title; }
    void set_title(std::string const& title) override { state.title = title; }
    void set_min_size(LogicalSize size) override { state.min_size = size; }
    // The answer is in physical pixels while state.size is logical, so unlike restorable_size()
    // this cannot hand the field back as it is.
    PhysicalSize inner_size() const override;
    LogicalSize restorable_size() const override { return state.size; }
    void set_inner_size(LogicalSize size) override { state.size = size; }
    std::optional<LogicalPosition> position() const override { return state.position; }
    void move_to(LogicalPosition position) override { state.position = position; }
    // The driver can take the monitor away. The factor is then 1.0, so a logical length of 800
    // still counts as 800 physical pixels.
    double scale_factor() const override { return state.monitor ? state.monitor->scale_factor : 1.0; }
    std::optional<Monitor> current_monitor() const override { return state.monitor; }
    // Changes visibility alone: a minimized window stays minimized and focus does not move.
    void show() override { state.visible = true; }
    void hide() override;
    void minimize() override { state.minimized = true; }
    void unminimize() override { state.minimized = false; }
    void set_focus() override;
    void clear_focus() override;
    void set_maximized(bool maximized) override;
    void set_fullscreen(bool fullscreen) override;
    Result<void> start_dragging() override;
    void request_attention() override { ++state.attention_requests; }
    bool is_visible() const override { return state.visible; }
    bool is_minimized() const override { return state.minimized; }
    bool is_focused() const override { return state.focused; }
    bool is_maximized() const override { return state.maximized; }
    bool is_fullscreen() const override { return state.fullscreen; }
    Result<void> place_window_buttons(WindowButtonPlacement placement) override;
    // As the GTK backend's buttons measure.
    LogicalSize window_button_size() const override { return { 12, 12 }; }
    Result<std::shared_ptr<detail::WebviewImpl>> add_child(WebviewSpec const& spec, LogicalPosition position,
        LogicalSize size) override;
    void remove_child(detail::WebviewImpl& child) override;
    void destroy() override;
};

// The fields are public because they double as the driver's controls and its record; only the core
// pointer is kept private.
class HeadlessBackend final : public detail::Backend {
public:
    Result<void> attach(detail::Core& core) override;
    Result<void> install_menu(Menu const& menu) override;
    void update_menu_item(MenuItem const& item) override;
    Result<std::shared_ptr<detail::WindowImpl>> create_window(WindowSpec const& spec) override;
    int run() override;
    void quit() override;
    void cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done) override;
    void set_cookie(Cookie const& cookie, std::function<void(Result<void>)> done) override;
    Result<void> open_url(std::string const& url) override;
    // Succeeds even when notifications are switched off; notifications_available() is what tells
    // the program whether they can be shown.
    Result<void> init_notifications() override { return {}; }
    bool notifications_available() const override;
    Result<void> notify(notifications::Notification const& notification) override;
    void show_about() override { ++about_shown; }
    bool prefers_reduced_motion() const override { return reduced_motion; }
    // parent is a pointer because an alert need not belong to a window; ShownAlert has no parent
    // label in that case.
    void show_alert(alerts::Alert const& alert, detail::WindowImpl* parent, detail::AlertFinish finish) override;

    // Dereferences m_core unchecked, and it starts out null, so this may be called only after
    // attach().
    detail::Core& core() const { return *m_core; }
    std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
    std::shared_ptr<HeadlessWebview> webview(std::string_view label) const;

    Menu menu;
    std::vector<Cookie> cookies;
    bool hold_cookie_confirmations { false };
    // In the order the cookies were set, which is the order of release: three cookies set while
    // held make the release return 3.
    std::vector<std::function<void()>> held_cookie_confirmations;
    int about_shown { 0 };
    bool reduced_motion { false };
    std::vector<ShownAlert> shown_alerts;
    // Index n here belongs to shown_alerts[n], the number Driver::answer_alert() takes. Add to
    // both together and erase from neither, or later numbers would name another alert.
    std::vector<detail::AlertFinish> alert_finishes;  // beside shown_alerts

    // Mutable so that const readers such as notifications_available() can lock it too.
    mutable std::mutex mutex;  // guards what other threads reach: the opener and notifications
    std::vector<std::string> opened_urls;
    std::optional<std::string> opener_failure;
    std::vector<notifications::Notification> shown_notifications;
    bool notifications_on { true };

private:
    detail::Core* m_core { nullptr };
};

} // namespace quenderly::framework::headless
