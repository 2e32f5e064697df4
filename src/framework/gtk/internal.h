// Internal to the GTK backend: windows, webviews and the application on GTK 4 + WebKitGTK 6.0.
// Everything here runs on the main thread, except GtkBackend::open_url.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "framework/detail/core.h"
#include "framework/gtk/gtk.h"

namespace quenderly::framework::gtk {

class GtkBackend;
class NativeWindow;

template<typename T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};
// An owned reference to a GObject.
template<typename T>
using GObjectPtr = std::unique_ptr<T, Unref<T>>;

// The last pointer press on a window's webviews, for moving the window with the pointer.
struct Press {
    GdkDevice* device { nullptr };
    int button { 0 };
    double x { 0 };
    double y { 0 };
    guint32 time { 0 };
};

class NativeWebview final : public detail::WebviewImpl {
public:
    NativeWebview(GtkBackend& backend, WebviewSpec const& spec, std::string window_label);
    ~NativeWebview() override;

    WebKitWebView* view() const { return m_view; }
    GtkWidget* widget() const { return GTK_WIDGET(m_view); }
    LogicalPosition position;  // child webviews: their place and size when added
    LogicalSize size;
    LogicalSize window_size;   // the window's size when the child was added

    std::string url() const override;
    Result<void> navigate(std::string const& url) override;
    Result<void> reload() override;
    Result<void> eval(std::string const& script, std::function<void()> done) override;
    Result<void> set_zoom(double factor) override;
    double zoom() const override;
    Result<void> set_background_color(Rgba color) override;
    Result<void> set_order(Order order) override;
    Result<void> set_opacity(double opacity) override;
    double opacity() const override;
    Result<void> fade(Fade fade, std::function<void()> done) override;
    bool has_focus() const override;
    Result<void> focus() override;
    void edit(StandardItem command) override;

    // Called from the signal handlers.
    void on_load_changed(WebKitLoadEvent event);
    void on_uri_changed();
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    GtkWidget* on_create(WebKitNavigationAction* action);
    gboolean on_permission(WebKitPermissionRequest* request);
    void on_pressed(GtkGestureClick* gesture, double x, double y);
    void fade_tick(gint64 frame_time);
    void evaluation_finished(std::uint64_t number);

private:
    struct FadeState;
    void end_fade();
    gboolean decide_response(WebKitResponsePolicyDecision* response);
    gboolean on_load_failed(std::string const& uri, GError const* error);
    // The navigation let through for uri until its frame was known, taken from those waiting.
    std::optional<NavigationRequest> take_frame_unknown(std::string const& uri);
    void report_load_start();

    WebKitWebView* m_view { nullptr };  // owned by its parent widget; we hold one extra reference
    // Navigations let through until WebKit says which frame loads them (the hook asks again then),
    // oldest first. A frame's may never be answered (a page that refuses to be framed): they go
    // when the top frame commits a new page, and only the last few are kept.
    std::vector<NavigationRequest> m_frame_unknown;
    // The top frame's load: WebKit names neither its URL nor its navigation as it starts, so its
    // start is reported once its page answers (or it commits, or ends); a load the hook refused
    // then is never reported.
    enum class TopLoad { None, Unreported, Reported, Refused };
    TopLoad m_top_load { TopLoad::None };
    std::string m_committed;
    bool m_provisional { false };
    // The URI WebKit names for a load the program asked for, until that load starts.
    std::optional<std::string> m_requested;
    gulong m_uri_handler { 0 };
    std::unique_ptr<FadeState> m_fade;
    guint m_fade_tick { 0 };
    // Completions of evaluations WebKit has not finished; what is left runs when the view goes.
    std::map<std::uint64_t, std::function<void()>> m_evaluations;
    std::uint64_t m_last_evaluation { 0 };
};

class NativeWindow final : public detail::WindowImpl {
public:
    NativeWindow(GtkBackend& backend, WindowSpec const& spec);
    ~NativeWindow() override;

    GtkWindow* window() const { return m_window; }
    Press last_press;

    std::shared_ptr<detail::WebviewImpl> own_webview() const override { return m_webview; }
    std::vector<std::shared_ptr<detail::WebviewImpl>> child_webviews() const override;
    std::string title() const override;
    void set_title(std::string const& title) override;
    void set_min_size(LogicalSize size) override;
    PhysicalSize inner_size() const override;
    LogicalSize restorable_size() const override;
    void set_inner_size(LogicalSize size) override;
    std::optional<LogicalPosition> position() const override;
    void move_to(LogicalPosition position) override;
    double scale_factor() const override;
    std::optional<Monitor> current_monitor() const override;
    void show() override;
    void hide() override;
    void minimize() override;
    void unminimize() override;
    void set_focus() override;
    void clear_focus() override;
    void set_maximized(bool maximized) override;
    void set_fullscreen(bool fullscreen) override;
    Result<void> start_dragging() override;
    void request_attention() override;
    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_focused() const override;
    bool is_maximized() const override;
    bool is_fullscreen() const override;
    Result<void> place_window_buttons(WindowButtonPlacement placement) override;
    LogicalSize window_button_size() const override;
    Result<std::shared_ptr<detail::WebviewImpl>> add_child(WebviewSpec const& spec, LogicalPosition position,
        LogicalSize size) override;
    void remove_child(detail::WebviewImpl& child) override;
    void destroy() override;

    // Called from the signal handlers.
    gboolean child_position(GtkWidget* widget, GdkRectangle* allocation);
    void reorder(NativeWebview& child, Order order);
    void button_clicked(GtkWidget* button);
    void laid_out();
    // Pops the application menu up under the menu button, or at the top-left corner of a window
    // without one. False when the application has no menu.
    bool show_application_menu();

private:
    GtkBackend& m_backend;
    GtkWindow* m_window { nullptr };  // we hold one reference until destroy()
    LogicalSize m_restorable;
    std::pair<int, int> m_laid_out { -1, -1 };
    std::optional<std::pair<int, int>> m_frame;  // what GTK draws around the content
    GtkWidget* m_overlay { nullptr };
    GtkWidget* m_base { nullptr };    // the overlay's main child: keeps the minimum size
    std::shared_ptr<NativeWebview> m_webview;
    std::vector<std::shared_ptr<NativeWebview>> m_children;
    GtkWidget* m_buttons[4] { nullptr, nullptr, nullptr, nullptr };  // close, minimise, maximise, menu
    WindowButtonPlacement m_placement { { 20, 23 }, { 40, 23 }, { 60, 23 }, { 80, 23 } };
    gulong m_attention_watch { 0 };  // clears the urgency hint once the window is active
    bool m_destroyed { false };
};

class GtkBackend final : public detail::Backend {
public:
    explicit GtkBackend(Options options);
    ~GtkBackend() override;

    Result<void> attach(detail::Core& core) override;
    Result<void> install_menu(Menu const& menu) override;
    void update_menu_item(MenuItem const& item) override;
    Result<std::shared_ptr<detail::WindowImpl>> create_window(WindowSpec const& spec) override;
    int run() override;
    void quit() override;
    void cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done) override;
    void set_cookie(Cookie const& cookie, std::function<void(Result<void>)> done) override;
    Result<void> open_url(std::string const& url) override;
    Result<void> init_notifications() override;
    bool notifications_available() const override;
    Result<void> notify(notifications::Notification const& notification) override;
    void show_about() override;
    bool prefers_reduced_motion() const override;
    void show_alert(alerts::Alert const& alert, detail::WindowImpl* parent, detail::AlertFinish finish) override;

    detail::Core& core() const { return *m_core; }
    GtkApplication* application() const { return m_application.get(); }
    WebKitNetworkSession* session();
    void activated();
    void started();
    void release_bus_name();
    std::shared_ptr<NativeWebview> webview_of(WebKitWebView* view) const;

private:
    void register_schemes();
    void build_menu();

    Options m_options;
    detail::Core* m_core { nullptr };
    GObjectPtr<GtkApplication> m_application;
    GObjectPtr<WebKitNetworkSession> m_session;
    bool m_set_up { false };
    bool m_notifications { false };

    struct MenuEntry {
        GObjectPtr<GMenu> section;
        int position { 0 };
        GObjectPtr<GSimpleAction> action;
        std::string action_name;
    };
    Menu m_menu;
    GObjectPtr<GMenu> m_menubar;
    std::map<std::string, MenuEntry> m_menu_entries;
};

} // namespace quenderly::framework::gtk
