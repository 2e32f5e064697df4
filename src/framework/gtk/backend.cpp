/*
 * Connects the application core to GTK, WebKitGTK, libsoup and libnotify. attach() creates the
 * GtkApplication; its startup signal registers the custom URI schemes and builds the menu, and its
 * first activate signal starts the core. A page's request to a custom scheme is copied into plain
 * data, passed to the core with a reader for its body, and answered through a responder that holds
 * the WebKit request. Since scheme registrations outlive a backend, the handler finds the current
 * one through the file-wide pointer running. Cookies, downloads, notifications and menu actions
 * take the same path: C callbacks turn GLib objects into the core's own types.
 */
#include <set>

#include <fmt/format.h>
#include <libnotify/notify.h>

#include "common/diag.h"
#include "framework/gtk/internal.h"

namespace quenderly::framework::gtk {

namespace {

// The C getters used here may return null, and a std::string must not be built from a null
// pointer.
std::string text_or_empty(char const* text)
{
    return text ? text : "";
}

// A request body that WebKit hands over as a stream: what it holds in memory is read at once,
// anything else piece by piece on the main loop.
struct BodyRead {
    // The read holds its own reference, so the stream stays alive while an asynchronous piece is
    // under way.
    GObjectPtr<GInputStream> stream;
    // Without a value, the body may be of any size.
    std::optional<std::size_t> limit;
    std::string body;
    // Called once, with the whole body or with the first error; the BodyRead is freed after that.
    std::function<void(Result<std::string>)> done;
};

// The most bytes one read asks for, 65536. A body of 150000 bytes takes at least three pieces,
// 65536 + 65536 + 18928, and then a read of size zero that marks the end.
constexpr gsize body_piece = 64 * 1024;

// Declared ahead because on_body_piece and read_body_piece call each other.
void read_body_piece(std::unique_ptr<BodyRead> read);

// Takes one piece; false once the read is over and done has run.
bool take_piece(BodyRead& read, char const* piece, gsize size)
{
    // Both kinds of read report the end of the stream as zero bytes, so this is the success path,
    // also for an empty body.
    if (size == 0) {
        read.done(std::move(read.body));
        return false;
    }
    // Past the limit the rest is never read: what WebKit holds is its own, but this process
    // keeps no more than the limit.
    if (read.limit && read.body.size() + size > *read.limit) {
        // The check runs before the append. With a limit of 10 and 8 bytes held, a piece of 2 is
        // kept, as 10 is not above 10, while a piece of 3 ends the read here.
        read.done(fail(ErrorCode::Refused, fmt::format("the body is larger than {} bytes", *read.limit)));
        return false;
    }
    read.body.append(piece, size);
    return true;
}

// Takes over the error and frees it, so callers must not touch it afterwards. A null error is
// allowed and gives the general message.
void failed(BodyRead& read, GError* error)
{
    // The text is copied before the error that owns it is freed.
    std::string message = error ? error->message : "the body could not be read";
    g_clear_error(&error);
    read.done(fail(ErrorCode::Io, message));
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes back the ownership that read_body_piece released into the user data, so each return
    // below frees the read.
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    // Null means failure; the end of the stream arrives as an empty GBytes instead.
    if (!bytes) {
        failed(*read, error);
        return;
    }
    gsize size = 0;
    auto const* piece = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    // piece points into bytes, so take_piece must copy it before the unref on the next line.
    bool more = take_piece(*read, piece, size);
    g_bytes_unref(bytes);
    if (more)
        read_body_piece(std::move(read));
}

void read_body_piece(std::unique_ptr<BodyRead> read)
{
    // Fetched before read is released at the end of this method, where read can no longer be
    // dereferenced.
    GInputStream* stream = read->stream.get();
    // A page's body is in WebKit's memory: an asynchronous read would cost a main-loop turn (and,
    // for a stream that cannot poll, a thread) per piece, on every page command's way in.
    if (G_IS_POLLABLE_INPUT_STREAM(stream) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
        // One buffer serves every turn of the loop, since take_piece copies out the part that was
        // filled.
        std::string piece(body_piece, '\0');
        for (;;) {
            GError* error = nullptr;
            gssize size = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), piece.data(), piece.size(),
                nullptr, &error);
            // Nothing is ready just now, which is no failure: the loop ends and the asynchronous
            // read below waits for the next piece. on_body_piece then comes back here and tries
            // the direct way again.
            if (size < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                g_clear_error(&error);
                break;
            }
            if (size < 0) {
                failed(*read, error);
                return;
            }
            // A size of zero also goes through take_piece, which calls done and returns false;
            // that is how the loop ends for a complete body.
            if (!take_piece(*read, piece.data(), static_cast<gsize>(size)))
                return;
        }
    }
    // GLib's callback carries only a raw pointer, so ownership travels through it until
    // on_body_piece wraps it again.
    g_input_stream_read_bytes_async(stream, body_piece, G_PRIORITY_DEFAULT, nullptr, on_body_piece, read.release());
}

detail::BodyReader body_reader(WebKitURISchemeRequest* request)
{
    // A shared_ptr, because the returned closure must be copyable to fit a std::function. Its
    // deleter also runs for a null pointer, which is what a request without a body gives, hence
    // the check.
    std::shared_ptr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request), [](GInputStream* body) {
        if (body)
            g_object_unref(body);
    });
    return [stream](std::optional<std::size_t> limit, std::function<void(Result<std::string>)> done) {
        // No stream means an empty body, not an error; done runs before this call returns. It may
        // also do so for a stream that is ready at once, so callers must not count on a later turn
        // of the main loop.
        if (!stream) {
            done(std::string());
            return;
        }
        auto read = std::make_unique<BodyRead>();
        // A second reference: the closure keeps its own, and the read gives this one up when it
        // ends. The stream's position is shared, so another call of the reader goes on from where
        // the first one stopped.
        read->stream.reset(G_INPUT_STREAM(g_object_ref(stream.get())));
        read->limit = limit;
        read->done = std::move(done);
        read_body_piece(std::move(read));
    };
}

// Consumes the answer and ends the request, so it may run once per request.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse answer)
{
    // WebKit reads the body where it is: the bytes own the moved string, which may be freed on
    // any thread.
    auto const size = answer.body.size();
    // The size is taken before the move empties answer.body. The data pointer must come from the
    // string on the heap, because a short string keeps its characters inside the object itself.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The memory stream holds its own reference to the bytes; the string is deleted when the last
    // one goes.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    // A null reason leaves the reason phrase unset, where an empty string would set an empty one.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
        answer.reason.empty() ? nullptr : answer.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appended, not replaced, so that a field that occurs several times, such as Set-Cookie, keeps
    // all its values.
    for (auto const& [name, value] : answer.headers.fields())
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the type from the response's own property, so it is set here besides being in
    // the headers.
    if (auto type = answer.headers.get("Content-Type"))
        webkit_uri_scheme_response_set_content_type(response.get(), std::string(*type).c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// WebKit's default context, and so each scheme's registration, lasts as long as the process;
// its requests go to the application that runs now.
GtkBackend* running = nullptr;
// Schemes already registered in this process. It is not a member because it must survive the
// backend that did the registering.
std::set<std::string> registered;

void scheme_request(WebKitURISchemeRequest* request, gpointer)
{
    // Null once the backend is destroyed. The request is then finished with an error, as a page
    // would otherwise wait for an answer without end.
    auto* backend = running;
    if (!backend) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto& core = backend->core();
    // Method, URL and headers are copied, so the core's view of the request does not depend on
    // WebKit's strings.
    SchemeRequest made;
    made.method = text_or_empty(webkit_uri_scheme_request_get_http_method(request));
    made.url = text_or_empty(webkit_uri_scheme_request_get_uri(request));
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        char const* name = nullptr;
        char const* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value))
            made.headers.add(name, value);
    }
    // A view without a known label leaves webview_label at its default.
    if (auto webview = backend->webview_of(webkit_uri_scheme_request_get_web_view(request)))
        made.webview_label = webview->label();
    std::string scheme = text_or_empty(webkit_uri_scheme_request_get_scheme(request));
    // The responder's finisher holds the request until the one answer; it always runs on the
    // main thread, where WebKit objects live.
    std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), [](WebKitURISchemeRequest* r) {
        g_object_unref(r);
    });
    // The closure's copy of held keeps the request alive however late the core answers; the
    // reference is dropped when the last copy of the closure is destroyed.
    SchemeResponder responder(core.app(), [held](SchemeResponse answer) { finish_request(held.get(), std::move(answer)); });
    core.scheme_request(scheme, std::move(made), body_reader(request), std::move(responder));
}

// Emitted once, on registration in the primary instance and before any activation.
void on_startup(GApplication*, gpointer data)
{
    static_cast<GtkBackend*>(data)->started();
}

// Emitted for the first launch and again for each later launch that a single-instance application
// receives.
void on_activate(GApplication*, gpointer data)
{
    static_cast<GtkBackend*>(data)->activated();
}

// Emitted while the application still holds its bus name: once g_application_run returns, GLib
// has dropped the registration and only sends its own release without waiting for it.
void on_shutdown(GApplication*, gpointer data)
{
    auto* backend = static_cast<GtkBackend*>(data);
    if (backend->core().restart_program())
        backend->release_bus_name();
}

// The caller owns the result and frees it with soup_cookie_free.
SoupCookie* to_soup(Cookie const& cookie)
{
    // A maximum age of -1 makes a session cookie, which it stays unless an expiry is set below. An
    // empty path becomes "/", the whole site.
    SoupCookie* made = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
        cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
    if (cookie.expires) {
        GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
        soup_cookie_set_expires(made, expires);
        g_date_time_unref(expires);
    }
    soup_cookie_set_secure(made, cookie.secure);
    soup_cookie_set_http_only(made, cookie.http_only);
    switch (cookie.same_site) {
    // Leaves the policy that libsoup gave the new cookie.
    case SameSite::Unset:
        break;
    case SameSite::None:
        soup_cookie_set_same_site_policy(made, SOUP_SAME_SITE_POLICY_NONE);
        break;
    case SameSite::Lax:
        soup_cookie_set_same_site_policy(made, SOUP_SAME_SITE_POLICY_LAX);
        break;
    case SameSite::Strict:
        soup_cookie_set_same_site_policy(made, SOUP_SAME_SITE_POLICY_STRICT);
        break;
    }
    return made;
}

// Copies the values out and leaves the cookie with the caller, who may free it right after.
Cookie from_soup(SoupCookie* cookie)
{
    Cookie made;
    made.name = text_or_empty(soup_cookie_get_name(cookie));
    made.value = text_or_empty(soup_cookie_get_value(cookie));
    made.domain = text_or_empty(soup_cookie_get_domain(cookie));
    made.path = text_or_empty(soup_cookie_get_path(cookie));
    // No expiry means a session cookie, and made.expires stays empty, the reverse of to_soup.
    if (GDateTime* expires = soup_cookie_get_expires(cookie))
        made.expires = g_date_time_to_unix(expires);
    made.secure = soup_cookie_get_secure(cookie);
    made.http_only = soup_cookie_get_http_only(cookie);
    // libsoup has no policy for "unset", so a cookie made from SameSite::Unset comes back with one
    // of these three.
    switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_NONE:
        made.same_site = SameSite::None;
        break;
    case SOUP_SAME_SITE_POLICY_LAX:
        made.same_site = SameSite::Lax;
        break;
    case SOUP_SAME_SITE_POLICY_STRICT:
        made.same_site = SameSite::Strict;
        break;
    }
    return made;
}

// Carries a C++ callback through the single pointer of a GLib call: allocated when the call
// starts, and owned and freed by its completion callback.
template<typename Done>
struct Pending {
    Done done;
};

// The label that build_menu uses for a standard item without a text of its own.
char const* standard_text(StandardItem item)
{
    switch (item) {
    case StandardItem::About:
        return "About";
    case StandardItem::Quit:
        return "Quit";
    case StandardItem::CloseWindow:
        return "Close Window";
    case StandardItem::Hide:
        return "Hide";
    case StandardItem::Undo:
        return "Undo";
    case StandardItem::Redo:
        return "Redo";
    case StandardItem::Cut:
        return "Cut";
    case StandardItem::Copy:
        return "Copy";
    case StandardItem::Paste:
        return "Paste";
    case StandardItem::SelectAll:
        return "Select All";
    case StandardItem::Fullscreen:
        return "Toggle Full Screen";
    case StandardItem::Minimize:
        return "Minimize";
    case StandardItem::Maximize:
        return "Maximize";
    }
    return "";
}

// The editing items get no shortcut of their own: the webview handles those keys itself, and
// an application shortcut would take them away from text fields.
char const* standard_accelerator(StandardItem item)
{
    switch (item) {
    case StandardItem::Quit:
        return "<Control>q";
    case StandardItem::CloseWindow:
        return "<Control>w";
    case StandardItem::Hide:
        return "<Control>h";
    case StandardItem::Fullscreen:
        return "F11";
    case StandardItem::Minimize:
        return "<Control>m";
    default:
        // Null makes build_menu register no shortcut for the item.
        return nullptr;
    }
}

// What a menu action needs when it is activated. The signal connection owns it and deletes it when
// the connection goes.
struct ActionTarget {
    GtkBackend* backend;
    // Set for standard items only. on_action looks at it first and uses id when it is empty.
    std::optional<StandardItem> standard;
    std::string id;
};

void on_action(GSimpleAction*, GVariant*, gpointer data)
{
    auto* target = static_cast<ActionTarget*>(data);
    if (target->standard)
        target->backend->core().standard_item_chosen(*target->standard);
    else
        target->backend->core().menu_item_chosen(target->id);
}

// Downloads carry the webview's label instead of a pointer, because the webview may be gone before
// the download ends. The result is null in that case.
std::shared_ptr<detail::WebviewImpl> download_webview(detail::Core& core, WebKitDownload* download)
{
    auto const* label = static_cast<char const*>(g_object_get_data(G_OBJECT(download), "quenderly-label"));
    return label ? core.find_webview(label) : nullptr;
}

std::string download_url(WebKitDownload* download)
{
    return text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(download)));
}

// Returning TRUE tells WebKit that the destination has been decided here, for a cancelled download
// too.
gboolean on_decide_destination(WebKitDownload* download, char const* suggested, gpointer data)
{
    auto& core = static_cast<GtkBackend*>(data)->core();
    auto webview = download_webview(core, download);
    auto const& paths = core.paths();
    // Without a configured downloads folder, files go to Downloads in the home directory.
    auto folder = paths.downloads.value_or(std::filesystem::path(g_get_home_dir()) / "Downloads");
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = download_url(download);
    event.destination = (folder / text_or_empty(suggested)).string();
    // A missing webview counts as a refusal. The destination is read from event after this call,
    // so a path the hook writes into it is the one WebKit gets.
    if (!webview || !webview->download_event(event)) {
        // Cancelling makes WebKit emit "failed" and then "finished", so a refused download is
        // still reported as finished, without success.
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, event.destination.c_str());
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer)
{
    // WebKit emits "finished" after "failed" as well, and that signal does not tell the two
    // outcomes apart. The mark on the download does; any pointer other than null would serve.
    g_object_set_data(G_OBJECT(download), "quenderly-failed", GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data)
{
    auto& core = static_cast<GtkBackend*>(data)->core();
    auto webview = download_webview(core, download);
    // The webview that asked for the file is gone, so there is nobody to tell.
    if (!webview)
        return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = download_url(download);
    event.destination = text_or_empty(webkit_download_get_destination(download));
    event.success = g_object_get_data(G_OBJECT(download), "quenderly-failed") == nullptr;
    (void)webview->download_event(event);
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data)
{
    auto* backend = static_cast<GtkBackend*>(data);
    auto webview = backend->webview_of(webkit_download_get_web_view(download));
    if (!webview)
        return;
    // Never over an existing file: the hook chooses a free name.
    webkit_download_set_allow_overwrite(download, FALSE);
    // A copy of the label that g_free releases together with the download, so it does not depend
    // on the webview's lifetime.
    g_object_set_data_full(G_OBJECT(download), "quenderly-label", g_strdup(webview->label().c_str()), g_free);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), backend);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), backend);
}

} // namespace

BackendPtr backend(Options options)
{
    return BackendPtr(new GtkBackend(options));
}

GtkBackend::GtkBackend(Options options)
    : m_options(options)
{
}

GtkBackend::~GtkBackend()
{
    // Only the backend that is running clears the pointer; destroying another one must not cut off
    // its requests.
    if (running == this)
        running = nullptr;
    // Balances the notify_init of init_notifications, and is skipped if that never succeeded.
    if (m_notifications)
        notify_uninit();
}

// Must come before the other calls, which use m_core and mostly m_application. The core is kept as
// a plain pointer and has to outlive its use here.
Result<void> GtkBackend::attach(detail::Core& core)
{
    m_core = &core;
    // G_APPLICATION_NON_UNIQUE lets every launch be its own instance; the default flags send a
    // second launch to the first.
    auto flags = m_options.uniqueness == Uniqueness::Single ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    std::string id = core.context().identifier;
    // Checked before the GtkApplication is made, so an unusable identifier becomes an ordinary
    // error; m_application stays empty then.
    if (!g_application_id_is_valid(id.c_str()))
        return fail(ErrorCode::Invalid, fmt::format("{} is not a valid application id", id));
    m_application.reset(gtk_application_new(id.c_str(), flags));
    g_signal_connect(m_application.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(m_application.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(m_application.get(), "shutdown", G_CALLBACK(on_shutdown), this);
    return {};
}

Result<void> GtkBackend::install_menu(Menu const& menu)
{
    // Only stored here. build_menu reads it once at startup, so a menu installed later does not
    // appear.
    m_menu = menu;
    return {};
}

int GtkBackend::run()
{
    GError* error = nullptr;
    // Registered by hand before running, so that a failure can be handled. On success in the
    // primary instance, "startup" is emitted inside this call, and so started() has already run
    // when it returns.
    if (!g_application_register(G_APPLICATION(m_application.get()), nullptr, &error)) {
        // Without a session bus there is no single-instance registration; run on our own.
        diag::print("running without single-instance registration: {}", error->message);
        g_clear_error(&error);
        // Flags may change only while the application is unregistered, which it still is after the
        // failure. g_application_run then registers it again, this time without claiming a name.
        g_application_set_flags(G_APPLICATION(m_application.get()), G_APPLICATION_NON_UNIQUE);
    }
    // In a second launch of a single-instance application, this passes the activation to the
    // primary instance and returns without starting the core.
    int status = g_application_run(G_APPLICATION(m_application.get()), 0, nullptr);
    // A code given with an exit request takes precedence over GLib's own status.
    return m_core->exit_requested() ? m_core->exit_code() : status;
}

// The program that replaces this one must become the primary instance, not hand its launch to
// this process as it goes away.
void GtkBackend::release_bus_name()
{
    // There is no connection when the application runs without a session bus, and then no name to
    // give up.
    auto* bus = g_application_get_dbus_connection(G_APPLICATION(m_application.get()));
    if (!bus)
        return;
    GError* error = nullptr;
    // Synchronous on purpose: the bus has dealt with the release before this returns, so it cannot
    // come after the new program's request for the name. The call consumes the floating argument
    // variant.
    auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", m_core->context().identifier.c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    if (error) {
        diag::print("could not give up the application's bus name: {}", error->message);
        g_clear_error(&error);
    }
}

void GtkBackend::started()
{
    // Set first, because scheme_request answers with an error while it is null. The menu needs a
    // registered application, which is the case from startup on.
    running = this;
    register_schemes();
    build_menu();
}

void GtkBackend::activated()
{
    // Only the first activation starts the core; later ones come from further launches and are
    // passed on as such.
    if (m_set_up) {
        m_core->activated_again();
        return;
    }
    m_set_up = true;
    // The application lives until exit(), with or without windows.
    g_application_hold(G_APPLICATION(m_application.get()));
    // If the core does not start, the hold taken above would keep an empty application running, so
    // it is ended here.
    if (!m_core->start())
        g_application_quit(G_APPLICATION(m_application.get()));
}

void GtkBackend::quit()
{
    // Windows go first, because g_application_quit ends the main loop without closing them. It
    // also ignores the hold taken in activated().
    for (auto const& window : m_core->all_windows())
        window->destroy();
    g_application_quit(G_APPLICATION(m_application.get()));
}

void GtkBackend::register_schemes()
{
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto const& scheme : m_core->custom_schemes()) {
        // insert reports false for a scheme that an earlier backend in this process registered.
        // WebKit accepts each scheme once per context, so it is skipped.
        if (!registered.insert(scheme).second)
            continue;
        // No user data is passed: a pointer to this backend could dangle, since the registration
        // outlasts it. The handler uses running instead.
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), scheme_request, nullptr, nullptr);
        // Secure: pages there are secure contexts (microphone, crypto) and may be fetched from
        // secure pages. CORS-enabled: pages of other origins may call the ipc scheme.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
}

// Creates the session on first use and returns the same one afterwards; the backend keeps
// ownership. Cookie storage and the download handler are in place before a caller sees it.
WebKitNetworkSession* GtkBackend::session()
{
    if (!m_session) {
        // With a data path of /d and a cache path of /c, WebKit uses /d/webkit and /c/webkit, and
        // the cookies go to /d/webkit/cookies.sqlite.
        auto data = (m_core->paths().data / "webkit").string();
        auto cache = (m_core->paths().cache / "webkit").string();
        m_session.reset(webkit_network_session_new(data.c_str(), cache.c_str()));
        auto cookies = (m_core->paths().data / "webkit" / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(m_session.get()),
            cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        // Connected once along with the session; a second connection would handle each download
        // twice.
        g_signal_connect(m_session.get(), "download-started", G_CALLBACK(on_download_started), this);
    }
    return m_session.get();
}

std::shared_ptr<NativeWebview> GtkBackend::webview_of(WebKitWebView* view) const
{
    // Null is an expected value: a request or a download need not belong to a view.
    if (!view)
        return nullptr;
    auto const* label = static_cast<char const*>(g_object_get_data(G_OBJECT(view), "quenderly-label"));
    if (!label)
        return nullptr;
    // The lookup goes by label, so a view whose webview the core no longer knows gives null, as
    // does one of another type than NativeWebview.
    return std::dynamic_pointer_cast<NativeWebview>(m_core->find_webview(label));
}

Result<std::shared_ptr<detail::WindowImpl>> GtkBackend::create_window(WindowSpec const& spec)
{
    return std::shared_ptr<detail::WindowImpl>(std::make_shared<NativeWindow>(*this, spec));
}

void GtkBackend::cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done)
{
    // Freed by the completion callback below, which wraps it in a unique_ptr before anything else.
    auto* pending = new Pending<std::function<void(Result<std::vector<Cookie>>)>> { std::move(done) };
    webkit_cookie_manager_get_cookies(webkit_network_session_get_cookie_manager(session()), url.c_str(), nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<std::function<void(Result<std::vector<Cookie>>)>>> pending(
                static_cast<Pending<std::function<void(Result<std::vector<Cookie>>)>>*>(data));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
            // The error decides, not the list: a null list without an error just means that the
            // URL has no cookies, and gives an empty vector.
            if (error) {
                std::string message = error->message;
                g_error_free(error);
                pending->done(fail(ErrorCode::Io, message));
                return;
            }
            std::vector<Cookie> cookies;
            for (GList* each = list; each; each = each->next)
                cookies.push_back(from_soup(static_cast<SoupCookie*>(each->data)));
            // The list and its cookies belong to the caller; from_soup has copied what is needed.
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            pending->done(std::move(cookies));
        },
        pending);
}

// done may be empty for callers that do not care about the outcome.
void GtkBackend::set_cookie(Cookie const& cookie, std::function<void(Result<void>)> done)
{
    SoupCookie* made = to_soup(cookie);
    auto* pending = new Pending<std::function<void(Result<void>)>> { std::move(done) };
    webkit_cookie_manager_add_cookie(webkit_network_session_get_cookie_manager(session()), made, nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<std::function<void(Result<void>)>>> pending(
                static_cast<Pending<std::function<void(Result<void>)>>*>(data));
            GError* error = nullptr;
            bool added = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
            // Checked after the finish call, so the operation is completed and its error freed
            // even when nobody listens.
            if (!pending->done) {
                g_clear_error(&error);
                return;
            }
            if (!added) {
                std::string message = error ? error->message : "the cookie was not stored";
                g_clear_error(&error);
                pending->done(fail(ErrorCode::Io, message));
                return;
            }
            pending->done({});
        },
        pending);
    // WebKit does not take the cookie over, so it is freed here, without waiting for the callback.
    soup_cookie_free(made);
}

// Success means that the desktop's default handler was launched, not that it could open the
// address.
Result<void> GtkBackend::open_url(std::string const& url)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "no handler";
        g_clear_error(&error);
        return fail(ErrorCode::Io, message);
    }
    return {};
}

Result<void> GtkBackend::init_notifications()
{
    if (!notify_init(m_core->context().package.name.c_str()))
        return fail(ErrorCode::Internal, "libnotify could not start");
    // Set on success only. It guards notify() and notifications_available() and tells the
    // destructor to shut libnotify down.
    m_notifications = true;
    return {};
}

bool GtkBackend::notifications_available() const
{
    if (!m_notifications)
        return false;
    // Asks the notification service; fails quickly when none runs.
    GList* caps = notify_get_server_caps();
    // A null list may come from a service without capabilities as well as from no service at all.
    // Asking for the server's information tells the two apart.
    if (!caps) {
        char* name = nullptr;
        bool answered = notify_get_server_info(&name, nullptr, nullptr, nullptr);
        // The name is requested only for the call's sake; g_free accepts the null it holds if no
        // service answered.
        g_free(name);
        return answered;
    }
    g_list_free_full(caps, g_free);
    return true;
}

Result<void> GtkBackend::notify(notifications::Notification const& notification)
{
    if (!m_notifications)
        return fail(ErrorCode::NotFound, "notifications are not set up");
    // An empty body is passed as null, so the notification has only a title.
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(),
        notification.body.empty() ? nullptr : notification.body.c_str(), nullptr);
    // "default" is the action of a click on the notification itself.
    notify_notification_add_action(shown, "default", "Open",
        +[](NotifyNotification*, char*, gpointer data) {
            // A click reaches the core under its own action name instead of libnotify's "default".
            static_cast<GtkBackend*>(data)->core().notification_action(notifications::tap_action);
        },
        this, nullptr);
    // The notification must stay alive for its action to arrive; it goes when it is closed.
    g_signal_connect(shown, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
        std::string message = error ? error->message : "the notification service did not answer";
        g_clear_error(&error);
        // A notification that was never shown emits no "closed", so the handler above will not
        // release it. After a successful show that handler does, and nothing is freed here.
        g_object_unref(shown);
        return fail(ErrorCode::Io, message);
    }
    return {};
}

void GtkBackend::show_about()
{
    auto const& package = m_core->context().package;
    // May be null when the application has no window; the dialog then opens without a parent.
    GtkWindow* parent = gtk_application_get_active_window(m_application.get());
    // The application's icon is the one its windows show; the dialog does not take it by itself.
    gtk_show_about_dialog(parent, "program-name", package.name.c_str(), "version", package.version.c_str(), "comments",
        package.description.c_str(), "logo-icon-name", gtk_window_get_default_icon_name(), nullptr);
}

bool GtkBackend::prefers_reduced_motion() const
{
    // A gboolean rather than a bool, because g_object_get writes an int through the pointer. The
    // setting says that animations are on, so the answer is its opposite.
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

void GtkBackend::build_menu()
{
    if (m_menu.empty())
        return;
    m_menubar.reset(g_menu_new());
    // Numbers the standard items across the whole menu, as fill shares it by reference at every
    // depth: item-0, item-1 and so on. Action names must differ, or a later action would replace
    // an earlier one.
    int next = 0;
    // A std::function, because a lambda needs a name to call itself for submenus. GMenu has no
    // separator item; GTK draws the lines between sections, so each separator ends one section and
    // starts the next.
    std::function<void(GMenu*, Menu const&)> fill = [&](GMenu* parent, Menu const& items) {
        GMenu* section = g_menu_new();
        auto close_section = [&] {
            // Empty sections are dropped, so separators at the start, at the end or in a row add
            // no stray lines. The items Open, Separator, Separator, Quit give two sections, not
            // three.
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(parent, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (auto const& item : items) {
            switch (item.kind) {
            case MenuItem::Kind::Separator:
                close_section();
                break;
            case MenuItem::Kind::Submenu: {
                GMenu* sub = g_menu_new();
                // The nested call has its own section but shares the counter and m_menu_entries.
                fill(sub, item.items);
                g_menu_append_submenu(section, item.text.c_str(), G_MENU_MODEL(sub));
                g_object_unref(sub);
                break;
            }
            case MenuItem::Kind::Standard:
            case MenuItem::Kind::Custom: {
                // Own items' actions carry their ids, so "app.update" can be activated from outside.
                std::string name = item.kind == MenuItem::Kind::Custom ? item.id : fmt::format("item-{}", next++);
                auto* target = new ActionTarget { this, std::nullopt, item.id };
                if (item.kind == MenuItem::Kind::Standard)
                    target->standard = item.standard_item;
                GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
                g_simple_action_set_enabled(action, item.enabled);
                // GLib deletes the target when the connection is destroyed, so it lives as long as
                // the action can fire it.
                g_signal_connect_data(action, "activate", G_CALLBACK(on_action), target,
                    +[](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); }, GConnectFlags(0));
                g_action_map_add_action(G_ACTION_MAP(m_application.get()), G_ACTION(action));
                // The action map knows the bare name, while menus and shortcuts need the "app."
                // prefix: item-0 is added as an action and referred to as app.item-0.
                std::string detailed = "app." + name;
                std::string text = item.kind == MenuItem::Kind::Standard && item.text.empty() ? standard_text(item.standard_item) : item.text;
                g_menu_append(section, text.c_str(), detailed.c_str());
                char const* accelerator = nullptr;
                // Declared outside the branch because accelerator points into it until the
                // shortcut is set below.
                std::string converted;
                if (item.accelerator) {
                    // Checked when the menu was built.
                    converted = *gtk_accelerator(*item.accelerator);
                    accelerator = converted.c_str();
                } else if (item.kind == MenuItem::Kind::Standard) {
                    accelerator = standard_accelerator(item.standard_item);
                }
                if (accelerator) {
                    // GTK expects a null-terminated list. A shortcut set on the item replaces the
                    // standard one, as the two are never combined.
                    char const* accelerators[] = { accelerator, nullptr };
                    gtk_application_set_accels_for_action(m_application.get(), detailed.c_str(), accelerators);
                }
                if (item.kind == MenuItem::Kind::Custom) {
                    // Kept for update_menu_item. The item was just appended, so its position is
                    // the count less one: the third item of a section gets 2. The position counts
                    // within this section, not the whole menu, so the section is stored with it.
                    m_menu_entries[item.id] = MenuEntry {
                        GObjectPtr<GMenu>(G_MENU(g_object_ref(section))),
                        g_menu_model_get_n_items(G_MENU_MODEL(section)) - 1,
                        GObjectPtr<GSimpleAction>(G_SIMPLE_ACTION(g_object_ref(action))),
                        detailed,
                    };
                }
                // The action map and any menu entry hold their own references.
                g_object_unref(action);
                break;
            }
            }
        }
        // Adds what follows the last separator. close_section leaves a new empty section behind,
        // which the next line releases.
        close_section();
        g_object_unref(section);
    };
    // The top level gives the titles on the menu bar; fill handles what lies below each.
    for (auto const& submenu : m_menu) {
        GMenu* sub = g_menu_new();
        fill(sub, submenu.items);
        g_menu_append_submenu(m_menubar.get(), submenu.text.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
    }
    gtk_application_set_menubar(m_application.get(), G_MENU_MODEL(m_menubar.get()));
}

void GtkBackend::update_menu_item(MenuItem const& item)
{
    auto found = m_menu_entries.find(item.id);
    // Only custom items are recorded, so a standard item, an unknown id or a call before the menu
    // is built changes nothing.
    if (found == m_menu_entries.end())
        return;
    auto& entry = found->second;
    g_simple_action_set_enabled(entry.action.get(), item.enabled);
    // Menu models are immutable item by item: the item is replaced by one with the new text.
    GMenuItem* replacement = g_menu_item_new(item.text.c_str(), entry.action_name.c_str());
    // Removed and inserted at the same position, so the positions stored for its neighbours stay
    // right. Replacing item 1 of three moves item 2 to 1 for a moment and then back to 2. The
    // shortcut belongs to the action's name and is not affected.
    g_menu_remove(entry.section.get(), entry.position);
    g_menu_insert_item(entry.section.get(), entry.position, replacement);
    g_object_unref(replacement);
}

} // namespace quenderly::framework::gtk
