#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "framework/detail/page_script.h"
#include "framework/gtk/internal.h"

namespace quenderly::framework::gtk {

namespace {

std::string text_or_empty(char const* text)
{
    return text ? text : "";
}

void add_script(WebKitUserContentManager* content, std::string_view source, WebKitUserContentInjectedFrames frames)
{
    std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// WebKit keeps the user's gesture with the navigation it started, through server redirects too.
StartedBy started_by(WebKitNavigationAction* action)
{
    return webkit_navigation_action_is_user_gesture(action) ? StartedBy::User : StartedBy::Page;
}

// The view's own data: the webview it belongs to, while that lives.
constexpr char const* webview_key = "quenderly-webview";

NativeWebview* self(gpointer data)
{
    return static_cast<NativeWebview*>(data);
}

} // namespace

struct NativeWebview::FadeState {
    double from { 0 };
    double to { 0 };
    gint64 start { -1 };
    gint64 duration { 0 };  // microseconds
    Easing easing;
    std::function<void()> done;
};

NativeWebview::NativeWebview(GtkBackend& backend, WebviewSpec const& spec, std::string window_label)
    : WebviewImpl(backend.core(), spec, std::move(window_label))
{
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Every frame gets the command interface; the access check refuses frames of other origins.
    add_script(content.get(), detail::page_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    for (auto const& script : spec.init_scripts)
        add_script(content.get(), script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

    GtkWidget* made = nullptr;
    if (!spec.features.empty()) {
        // The answer to a page's new-window request shares the opener's web process and session.
        auto* opener = static_cast<WebKitWebView*>(const_cast<void*>(spec.features.opener().get()));
        made = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "user-content-manager", content.get(), nullptr));
    } else {
        made = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", backend.session(), "user-content-manager",
            content.get(), nullptr));
    }
    m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(made));
    g_object_set_data_full(G_OBJECT(m_view), "quenderly-label", g_strdup(label().c_str()), g_free);
    g_object_set_data(G_OBJECT(m_view), webview_key, this);
    // Scripts open windows only while they handle the user's input; the new-window hook then
    // looks at who started the request once more.
    g_object_set(webkit_web_view_get_settings(m_view), "enable-media-stream", TRUE, "javascript-can-open-windows-automatically",
        FALSE, nullptr);
    if (spec.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(m_view, &clear);
    }

    g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        self(data)->on_load_changed(event);
    }), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) -> gboolean {
        return self(data)->on_load_failed(text_or_empty(uri), error);
    }), this);
    m_uri_handler = g_signal_connect(m_view, "notify::uri", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        self(data)->on_uri_changed();
    }), this);
    g_signal_connect(m_view, "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer data) {
        self(data)->title_changed(text_or_empty(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view))));
    }), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
        return self(data)->on_decide_policy(decision, type);
    }), this);
    g_signal_connect(m_view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        return self(data)->on_create(action);
    }), this);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        return self(data)->on_permission(request);
    }), this);

    // Remembers each press so that the page can ask to move the window with it.
    GtkGesture* press = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    g_signal_connect(press, "pressed", G_CALLBACK(+[](GtkGestureClick* gesture, int, double x, double y, gpointer data) {
        self(data)->on_pressed(gesture, x, y);
    }), this);
    gtk_widget_add_controller(widget(), GTK_EVENT_CONTROLLER(press));
}

NativeWebview::~NativeWebview()
{
    if (m_fade_tick)
        gtk_widget_remove_tick_callback(widget(), m_fade_tick);
    g_signal_handlers_disconnect_by_data(m_view, this);
    GListModel* controllers = gtk_widget_observe_controllers(widget());
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        GObjectPtr<GObject> controller(G_OBJECT(g_list_model_get_item(controllers, i)));
        g_signal_handlers_disconnect_by_data(controller.get(), this);
    }
    g_object_unref(controllers);
    g_object_set_data(G_OBJECT(m_view), webview_key, nullptr);
    g_object_unref(m_view);
    // The page is gone, so these scripts never run.
    for (auto& [number, done] : std::exchange(m_evaluations, {}))
        done();
}

std::string NativeWebview::url() const
{
    // While a new page is only being asked for, the page that shows is still the old one.
    if ((m_provisional || m_requested) && !m_committed.empty())
        return m_committed;
    return text_or_empty(webkit_web_view_get_uri(m_view));
}

Result<void> NativeWebview::navigate(std::string const& url)
{
    // WebKit names the URL asked for as the view's URI at once, before the navigation is even
    // decided; until its load starts, the page that shows (and calls commands) is the old one.
    g_signal_handler_block(m_view, m_uri_handler);
    webkit_web_view_load_uri(m_view, url.c_str());
    g_signal_handler_unblock(m_view, m_uri_handler);
    m_requested = text_or_empty(webkit_web_view_get_uri(m_view));
    return {};
}

Result<void> NativeWebview::reload()
{
    webkit_web_view_reload(m_view);
    return {};
}

Result<void> NativeWebview::eval(std::string const& script, std::function<void()> done)
{
    // WebKit may finish an evaluation after this view is gone, or never once the main loop has
    // stopped; so the view keeps the completion and WebKit gets only its number. An error is as
    // good as a value: either way the page is done with the script.
    auto finished = +[](GObject* view, GAsyncResult* result, gpointer number) {
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
        g_clear_error(&error);
        if (auto* webview = static_cast<NativeWebview*>(g_object_get_data(view, webview_key)))
            webview->evaluation_finished(GPOINTER_TO_SIZE(number));
    };
    // WebKit hands back the value a script ends with, callback or not, and the first value it
    // hands back starts a JavaScript engine in this process (some 6 MiB resident, mostly its code).
    // Nothing here reads those values, so every script ends with a function, which WebKit does not
    // carry between processes: it reports an error instead, and no engine starts here.
    std::string const sent = script + "\n;(() => {})";
    bool const wanted = static_cast<bool>(done);
    if (wanted)
        m_evaluations.emplace(++m_last_evaluation, std::move(done));
    webkit_web_view_evaluate_javascript(m_view, sent.c_str(), static_cast<gssize>(sent.size()), nullptr, nullptr,
        nullptr, wanted ? finished : nullptr, wanted ? GSIZE_TO_POINTER(m_last_evaluation) : nullptr);
    return {};
}

void NativeWebview::evaluation_finished(std::uint64_t number)
{
    auto found = m_evaluations.find(number);
    if (found == m_evaluations.end())
        return;
    auto done = std::move(found->second);
    m_evaluations.erase(found);
    done();
}

Result<void> NativeWebview::set_zoom(double factor)
{
    if (!(factor > 0))
        return fail(ErrorCode::Invalid, fmt::format("{} is no zoom factor", factor));
    webkit_web_view_set_zoom_level(m_view, factor);
    return {};
}

double NativeWebview::zoom() const
{
    return webkit_web_view_get_zoom_level(m_view);
}

Result<void> NativeWebview::set_background_color(Rgba color)
{
    GdkRGBA rgba { color.red / 255.0f, color.green / 255.0f, color.blue / 255.0f, color.alpha / 255.0f };
    webkit_web_view_set_background_color(m_view, &rgba);
    return {};
}

Result<void> NativeWebview::set_order(Order order)
{
    auto window = std::dynamic_pointer_cast<NativeWindow>(core().find_window(window_label()));
    if (!window)
        return fail(ErrorCode::NotFound, fmt::format("{} is gone", window_label()));
    window->reorder(*this, order);
    return {};
}

Result<void> NativeWebview::set_opacity(double opacity)
{
    end_fade();
    gtk_widget_set_opacity(widget(), opacity);
    return {};
}

double NativeWebview::opacity() const
{
    return gtk_widget_get_opacity(widget());
}

void NativeWebview::end_fade()
{
    if (m_fade_tick) {
        gtk_widget_remove_tick_callback(widget(), m_fade_tick);
        m_fade_tick = 0;
    }
    if (!m_fade)
        return;
    // A fade cut short by another still reports its end, as it would have.
    auto done = std::move(m_fade->done);
    m_fade.reset();
    if (done)
        (void)core().post(std::move(done));
}

Result<void> NativeWebview::fade(Fade fade, std::function<void()> done)
{
    end_fade();
    if (fade.duration.count() <= 0 || !gtk_widget_get_mapped(widget())) {
        gtk_widget_set_opacity(widget(), fade.opacity);
        if (done)
            return core().post(std::move(done));
        return {};
    }
    m_fade = std::make_unique<FadeState>(FadeState {
        .from = opacity(),
        .to = fade.opacity,
        .start = -1,
        .duration = std::chrono::duration_cast<std::chrono::microseconds>(fade.duration).count(),
        .easing = fade.easing,
        .done = std::move(done),
    });
    m_fade_tick = gtk_widget_add_tick_callback(widget(), +[](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* webview = self(data);
        webview->fade_tick(gdk_frame_clock_get_frame_time(clock));
        return webview->m_fade_tick ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, this, nullptr);
    return {};
}

void NativeWebview::fade_tick(gint64 frame_time)
{
    if (!m_fade)
        return;
    if (m_fade->start < 0)
        m_fade->start = frame_time;
    double t = static_cast<double>(frame_time - m_fade->start) / static_cast<double>(m_fade->duration);
    double progress = m_fade->easing.at(t);
    gtk_widget_set_opacity(widget(), m_fade->from + (m_fade->to - m_fade->from) * progress);
    if (t < 1)
        return;
    // Returning G_SOURCE_REMOVE takes the tick callback away; it must not be removed twice.
    m_fade_tick = 0;
    end_fade();
}

bool NativeWebview::has_focus() const
{
    GtkRoot* root = gtk_widget_get_root(widget());
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    return focus && (focus == widget() || gtk_widget_is_ancestor(focus, widget()));
}

Result<void> NativeWebview::focus()
{
    if (!gtk_widget_grab_focus(widget()))
        return fail(ErrorCode::Refused, fmt::format("{} cannot take the focus now", label()));
    return {};
}

void NativeWebview::edit(StandardItem command)
{
    char const* name = nullptr;
    switch (command) {
    case StandardItem::Undo:
        name = WEBKIT_EDITING_COMMAND_UNDO;
        break;
    case StandardItem::Redo:
        name = WEBKIT_EDITING_COMMAND_REDO;
        break;
    case StandardItem::Cut:
        name = WEBKIT_EDITING_COMMAND_CUT;
        break;
    case StandardItem::Copy:
        name = WEBKIT_EDITING_COMMAND_COPY;
        break;
    case StandardItem::Paste:
        name = WEBKIT_EDITING_COMMAND_PASTE;
        break;
    case StandardItem::SelectAll:
        name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
    default:
        return;
    }
    webkit_web_view_execute_editing_command(m_view, name);
}

void NativeWebview::on_load_changed(WebKitLoadEvent event)
{
    std::string uri = text_or_empty(webkit_web_view_get_uri(m_view));
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        m_provisional = true;
        m_requested.reset();
        m_top_load = TopLoad::Unreported;
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    case WEBKIT_LOAD_COMMITTED:
        m_provisional = false;
        m_committed = uri;
        // The frames that asked are gone with their page.
        m_frame_unknown.clear();
        report_load_start();
        load_committed();
        break;
    case WEBKIT_LOAD_FINISHED:
        m_provisional = false;
        // Refused: like a navigation cancelled before it began, it never started for the hooks.
        if (m_top_load == TopLoad::Refused) {
            m_top_load = TopLoad::None;
            break;
        }
        report_load_start();
        m_top_load = TopLoad::None;
        load_finished(uri);
        break;
    }
}

void NativeWebview::report_load_start()
{
    if (m_top_load != TopLoad::Unreported)
        return;
    m_top_load = TopLoad::Reported;
    // WebKit names the page being loaded (where its redirects led) as the view's URI.
    load_started(text_or_empty(webkit_web_view_get_uri(m_view)));
}

gboolean NativeWebview::on_load_failed(std::string const& uri, GError const* error)
{
    // The page that was showing stays.
    on_uri_changed();
    // Only the top frame's load fails here. One that waited for its page's answer and got none is
    // asked about as the top frame's; one that another navigation cut short is dropped.
    if (auto request = m_top_load == TopLoad::Unreported ? take_frame_unknown(uri) : std::nullopt) {
        request->frame = Frame::Top;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || navigation_requested(*request) != NavigationDecision::Allow)
            m_top_load = TopLoad::Refused;
    }
    // A refused load shows no error page either.
    return m_top_load == TopLoad::Refused;
}

void NativeWebview::on_uri_changed()
{
    std::string uri = text_or_empty(webkit_web_view_get_uri(m_view));
    if (m_requested) {
        if (uri == *m_requested)
            return;
        // Any other URI while a load is asked for: the request was refused before it started.
        m_requested.reset();
    }
    // A page that changes its own URL (history API, fragments) stays the page that shows.
    if (!m_provisional)
        m_committed = std::move(uri);
}

gboolean NativeWebview::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        NavigationRequest request {
            .url = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
            .started_by = started_by(action),
            // The page being loaded, or else the one shown: WebKit's own idea of the top frame's URL.
            .top_url = text_or_empty(webkit_web_view_get_uri(m_view)),
            // WebKitGTK names the frame only with the page's answer.
            .frame = Frame::Unknown,
        };
        switch (navigation_requested(request)) {
        case NavigationDecision::Allow:
            webkit_policy_decision_use(decision);
            break;
        case NavigationDecision::Cancel:
            webkit_policy_decision_ignore(decision);
            break;
        case NavigationDecision::AskWhenFrameKnown: {
            constexpr std::size_t frame_unknown_limit = 16;
            if (m_frame_unknown.size() == frame_unknown_limit)
                m_frame_unknown.erase(m_frame_unknown.begin());
            m_frame_unknown.push_back(std::move(request));
            webkit_policy_decision_use(decision);
            break;
        }
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    default:
        // New-window actions go on to the "create" signal.
        return FALSE;
    }
}

std::optional<NavigationRequest> NativeWebview::take_frame_unknown(std::string const& uri)
{
    auto found = std::find_if(m_frame_unknown.begin(), m_frame_unknown.end(), [&](auto const& request) { return request.url == uri; });
    if (found == m_frame_unknown.end())
        return std::nullopt;
    auto request = std::move(*found);
    m_frame_unknown.erase(found);
    return request;
}

gboolean NativeWebview::decide_response(WebKitResponsePolicyDecision* response)
{
    bool const top = webkit_response_policy_decision_is_main_frame_main_resource(response);
    auto uri = text_or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    if (auto request = take_frame_unknown(uri)) {
        request->frame = top ? Frame::Top : Frame::Child;
        if (navigation_requested(*request) != NavigationDecision::Allow) {
            if (top)
                m_top_load = TopLoad::Refused;
            webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(response));
            return TRUE;
        }
    }
    if (!top)
        return FALSE;
    report_load_start();
    // What the webview cannot show is saved instead, through the download hook.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(WEBKIT_POLICY_DECISION(response));
        return TRUE;
    }
    return FALSE;
}

GtkWidget* NativeWebview::on_create(WebKitNavigationAction* action)
{
    std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    g_object_ref(m_view);
    NewWindowRequest request {
        .url = uri,
        .features = NewWindowFeatures(std::shared_ptr<void const>(m_view, [](void const* view) {
            g_object_unref(const_cast<void*>(view));
        })),
        .started_by = started_by(action),
    };
    auto window = new_window_requested(request);
    if (!window)
        return nullptr;
    auto native = std::dynamic_pointer_cast<NativeWindow>(core().find_window(window->label()));
    if (!native)
        return nullptr;
    return std::static_pointer_cast<NativeWebview>(native->own_webview())->widget();
}

gboolean NativeWebview::on_permission(WebKitPermissionRequest* request)
{
    PermissionKind kind = PermissionKind::Other;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        bool audio = webkit_user_media_permission_is_for_audio_device(media);
        bool video = webkit_user_media_permission_is_for_video_device(media);
        if (audio && video)
            kind = PermissionKind::MicrophoneAndCamera;
        else if (audio)
            kind = PermissionKind::Microphone;
        else if (video)
            kind = PermissionKind::Camera;
    }
    if (permission_requested(kind) != PermissionDecision::Allow)
        return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

void NativeWebview::on_pressed(GtkGestureClick* gesture, double x, double y)
{
    auto window = std::dynamic_pointer_cast<NativeWindow>(core().find_window(window_label()));
    if (!window)
        return;
    GtkNative* native = gtk_widget_get_native(widget());
    double native_x = x;
    double native_y = y;
    gtk_widget_translate_coordinates(widget(), GTK_WIDGET(native), x, y, &native_x, &native_y);
    double surface_x = 0;
    double surface_y = 0;
    gtk_native_get_surface_transform(native, &surface_x, &surface_y);
    window->last_press = Press {
        .device = gtk_gesture_get_device(GTK_GESTURE(gesture)),
        .button = static_cast<int>(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture))),
        .x = native_x + surface_x,
        .y = native_y + surface_y,
        .time = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture)),
    };
}

} // namespace quenderly::framework::gtk
