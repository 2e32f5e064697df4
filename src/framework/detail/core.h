// Internal: the state of one application, shared by both backends, and the interfaces the
// backends implement. Nothing outside src/framework includes this.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "framework/alert.h"
#include "framework/app.h"
#include "framework/builder.h"
#include "framework/commands.h"
#include "framework/events.h"
#include "framework/menu.h"
#include "framework/plugins.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace quenderly::framework::detail {

class Core;
class Channels;
class Geometry;

enum class PluginKind { Updater, Opener, Notifications, Geometry };

struct ProgramScheme {
    std::string name;
    SchemeHandler handler;
    SchemeCallers callers;
};

struct BuilderSpec {
    std::vector<ProgramScheme> schemes;
    std::vector<PluginKind> plugins;
    WindowFilter geometry_filter;
    MenuBuilder menu_builder;
    MenuHandler menu_handler;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    CommandHandler command_handler;
    SetupHook setup;
    std::optional<Paths> paths;
};

// Hands a scheme request's body over when the core asks for it, without blocking the main
// thread. `done` runs once, on the main thread, with the bytes, or with an error: ErrorCode::Refused
// when there are more than `limit` of them, ErrorCode::Io when they cannot be read.
using BodyReader = std::function<void(std::optional<std::size_t> limit, std::function<void(Result<std::string>)> done)>;

// A body already in memory, for requests made in process.
BodyReader body_in_memory(std::string body);

// One webview as a backend made it. Main thread only, except label() and window_label().
class WebviewImpl : public std::enable_shared_from_this<WebviewImpl> {
public:
    WebviewImpl(Core& core, WebviewSpec spec, std::string window_label);
    virtual ~WebviewImpl();
    WebviewImpl(WebviewImpl const&) = delete;
    WebviewImpl& operator=(WebviewImpl const&) = delete;

    std::string const& label() const { return m_spec.label; }
    std::string const& window_label() const { return m_window_label; }
    WebviewSpec const& spec() const { return m_spec; }
    Core& core() const { return m_core; }
    Webview handle();

    // Called by the backend when the page does something; they run the hooks and the
    // framework's own bookkeeping.
    NavigationDecision navigation_requested(NavigationRequest const& request);
    std::optional<Window> new_window_requested(NewWindowRequest const& request);
    void load_started(std::string const& url);
    // The new document replaced the old one: the old page's channels are gone.
    void load_committed();
    void load_finished(std::string const& url);
    void title_changed(std::string const& title);
    PermissionDecision permission_requested(PermissionKind kind);
    bool download_event(DownloadEvent& event);

    virtual std::string url() const = 0;
    virtual Result<void> navigate(std::string const& url) = 0;
    virtual Result<void> reload() = 0;
    // done, if any, runs on the main thread once the page has run the script (or never will).
    virtual Result<void> eval(std::string const& script, std::function<void()> done) = 0;
    virtual Result<void> set_zoom(double factor) = 0;
    virtual double zoom() const = 0;
    virtual Result<void> set_background_color(Rgba color) = 0;
    virtual Result<void> set_order(Order order) = 0;
    virtual Result<void> set_opacity(double opacity) = 0;
    virtual double opacity() const = 0;
    virtual Result<void> fade(Fade fade, std::function<void()> done) = 0;
    virtual bool has_focus() const = 0;
    virtual Result<void> focus() = 0;
    // Undo, Redo, Cut, Copy, Paste and SelectAll on the page.
    virtual void edit(StandardItem command) = 0;

private:
    Core& m_core;
    WebviewSpec m_spec;
    std::string m_window_label;
};

// One window as a backend made it. Main thread only, except label().
class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
public:
    WindowImpl(Core& core, std::string label);
    virtual ~WindowImpl();
    WindowImpl(WindowImpl const&) = delete;
    WindowImpl& operator=(WindowImpl const&) = delete;

    std::string const& label() const { return m_label; }
    Core& core() const { return m_core; }
    Window handle();

    virtual std::shared_ptr<WebviewImpl> own_webview() const = 0;
    virtual std::vector<std::shared_ptr<WebviewImpl>> child_webviews() const = 0;

    virtual std::string title() const = 0;
    virtual void set_title(std::string const& title) = 0;
    virtual void set_min_size(LogicalSize size) = 0;
    virtual PhysicalSize inner_size() const = 0;
    // The size to give back when the window is made again (logical, not maximised).
    virtual LogicalSize restorable_size() const = 0;
    virtual void set_inner_size(LogicalSize size) = 0;
    // Where the platform lets a program know and choose a window's place; none where it does not.
    virtual std::optional<LogicalPosition> position() const = 0;
    virtual void move_to(LogicalPosition position) = 0;
    virtual double scale_factor() const = 0;
    virtual std::optional<Monitor> current_monitor() const = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual void clear_focus() = 0;
    virtual void set_maximized(bool maximized) = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    virtual Result<void> start_dragging() = 0;
    // Draws the user's eye to the window until it is active; nothing when it is active already.
    virtual void request_attention() = 0;

    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_fullscreen() const = 0;

    virtual Result<void> place_window_buttons(WindowButtonPlacement placement) = 0;
    virtual LogicalSize window_button_size() const = 0;

    virtual Result<std::shared_ptr<WebviewImpl>> add_child(WebviewSpec const& spec, LogicalPosition position,
        LogicalSize size)
        = 0;
    virtual void remove_child(WebviewImpl& child) = 0;
    // Takes the window off the screen for good; the core has already forgotten it.
    virtual void destroy() = 0;

private:
    Core& m_core;
    std::string m_label;
};

using AlertFinish = std::function<void(std::optional<std::size_t> button)>;

// What differs between the real desktop and the headless test double. Main thread only,
// except open_url.
class Backend {
public:
    virtual ~Backend();

    // Called once by Builder::build, before anything else.
    virtual Result<void> attach(Core& core) = 0;
    virtual Result<void> install_menu(Menu const& menu) = 0;
    virtual void update_menu_item(MenuItem const& item) = 0;
    virtual Result<std::shared_ptr<WindowImpl>> create_window(WindowSpec const& spec) = 0;
    // Runs the event loop; Core::start runs the set-up once the loop is ready. Returns the exit code.
    virtual int run() = 0;
    // Stops the loop that run() runs.
    virtual void quit() = 0;

    virtual void cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done) = 0;
    virtual void set_cookie(Cookie const& cookie, std::function<void(Result<void>)> done) = 0;

    // Any thread; blocks until the desktop's handler was launched.
    virtual Result<void> open_url(std::string const& url) = 0;
    virtual Result<void> init_notifications() = 0;
    virtual bool notifications_available() const = 0;
    virtual Result<void> notify(notifications::Notification const& notification) = 0;
    virtual void show_about() = 0;
    virtual bool prefers_reduced_motion() const = 0;
    // Shows a modal alert over parent (none: on its own) and returns at once. finish gets the
    // chosen button's index when the user chooses one, none when the alert ends otherwise; calls
    // after the first are ignored.
    virtual void show_alert(alerts::Alert const& alert, WindowImpl* parent, AlertFinish finish) = 0;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(BuilderSpec spec, context::Context context, Paths paths, BackendPtr backend);
    ~Core();

    App app() { return App(shared_from_this()); }
    Backend& backend() { return *m_backend; }
    context::Context const& context() const { return m_context; }
    Paths const& paths() const { return m_paths; }
    BuilderSpec const& spec() const { return m_spec; }

    // Threads and the posted-task queue.
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
    Result<void> post(std::function<void()> task);
    // Runs the tasks posted before this call (main thread).
    void run_posted();

    // Lifecycle.
    Result<void> build();
    void set_run_handler(RunEventHandler handler) { m_run_handler = std::move(handler); }
    // Runs the set-up hook once the loop is ready; on failure reports it and asks for code 101.
    bool start();
    void exit(int code);
    bool exit_requested() const { return m_exit_requested; }
    void request_restart(std::filesystem::path program);
    std::optional<std::filesystem::path> restart_program() const;
    int exit_code() const { return m_exit_code; }
    void emit(RunEvent& event);

    // State registry.
    bool insert_state(std::type_index type, std::shared_ptr<void> value);
    void* find_state(std::type_index type) const;

    // Windows and webviews.
    Result<Window> create_window(WindowSpec const& spec);
    void add_webview(std::shared_ptr<WebviewImpl> const& webview);
    void remove_webview(WebviewImpl const& webview);
    std::shared_ptr<WindowImpl> find_window(std::string_view label) const;
    std::shared_ptr<WebviewImpl> find_webview(std::string_view label) const;
    std::vector<std::shared_ptr<WindowImpl>> all_windows() const;
    std::vector<std::shared_ptr<WebviewImpl>> all_webviews() const;
    // The backend reports these (main thread).
    void close_requested(std::string const& label);
    void window_resized(std::string const& label, PhysicalSize size);
    void window_state_changed(std::string const& label);
    void activated_again();

    // Requests to custom schemes, "ipc" and the app scheme included (main thread). The request
    // comes without its body, which the core reads through `body` once it has checked the rest.
    std::vector<std::string> custom_schemes() const;
    bool is_program_scheme(std::string_view scheme) const;
    void scheme_request(std::string const& scheme, SchemeRequest request, BodyReader body, SchemeResponder responder);
    Channels& channels() { return *m_channels; }
    Geometry* geometry() { return m_geometry.get(); }

    // The menu.
    void menu_item_chosen(std::string const& id);
    void standard_item_chosen(StandardItem item);
    Result<void> change_menu_item(std::string_view id, std::function<void(MenuItem&)> const& change);

    // Notifications.
    Result<void> set_notification_handler(notifications::ActionHandler handler);
    void notification_action(std::string const& action);
    bool has_plugin(PluginKind kind) const;

    // Alerts (main thread). Each open alert keeps its answer here until it ends; the answers of
    // those still open when the loop ends run then, with none.
    void show_alert(alerts::Alert alert, std::optional<Window> const& parent, alerts::Answer answered);

private:
    void finish_alert(std::uint64_t id, std::optional<std::size_t> button);

    void handle_ipc(SchemeRequest request, BodyReader const& body, SchemeResponder responder);
    void run_command(std::string const& name, std::string const& origin, SchemeRequest request, Headers const& cors,
        SchemeResponder const& responder);
    bool handle_own_command(std::string const& name, PageCommand& command);
    void serve_app_origin(SchemeRequest const& request, SchemeResponder const& responder);
    std::shared_ptr<WindowImpl> focused_window() const;

    BuilderSpec m_spec;
    context::Context m_context;
    Paths m_paths;
    BackendPtr m_backend;
    std::thread::id m_main_thread;
    GMainContext* m_main_context { nullptr };

    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
    bool m_posted_scheduled { false };
    bool m_loop_ended { false };

    mutable std::mutex m_states_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;

    mutable std::mutex m_registry_mutex;
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> m_windows;
    std::map<std::string, std::shared_ptr<WebviewImpl>, std::less<>> m_webviews;

    RunEventHandler m_run_handler;
    bool m_exit_requested { false };
    int m_exit_code { 0 };
    mutable std::mutex m_restart_mutex;
    std::optional<std::filesystem::path> m_restart_program;

    std::mutex m_menu_mutex;
    Menu m_menu;

    std::mutex m_notification_mutex;
    notifications::ActionHandler m_notification_handler;

    std::map<std::uint64_t, std::pair<std::size_t, alerts::Answer>> m_alerts;  // id: button count, answer
    std::uint64_t m_next_alert { 0 };

    std::unique_ptr<Channels> m_channels;
    std::unique_ptr<Geometry> m_geometry;
};


} // namespace quenderly::framework::detail
