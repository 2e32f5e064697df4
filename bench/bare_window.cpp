// bench-bare-window: the baseline of the start-up benchmark. A bare GTK window with one WebKit
// web view that loads the start page from a custom scheme serving the built-in content table,
// so it shows the same bytes the shell shows, at the shell's window size. The page asks the
// native side for its state first and stays empty without an answer, so a stand-in for the
// command object answers that one call as the shell does on a first launch: the page then draws
// the same chooser in both programs. Once the page has
// finished loading it prints the measurements (measure.h) and exits: 0 when loaded, 1 when the
// load failed, 2 when it timed out.
#include <string>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <app_config/app_config.h>

#include "framework/context/content.h"
#include "measure.h"

namespace {

namespace context = quenderly::framework::context;
namespace bench = quenderly::bench;

// The shell's main window.
constexpr int window_width = 1280;
constexpr int window_height = 820;

struct Run {
    GMainLoop* loop { nullptr };
    double load_ms { 0 };
    int status { 2 };
};

void finish(Run& run, int status)
{
    run.status = status;
    g_main_loop_quit(run.loop);
}

void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string key = webkit_uri_scheme_request_get_path(request);
    if (key == "/")
        key = "/index.html";
    auto body = context::lookup(key);
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not in the content table", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto type = context::content_type_for(key, *body);
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The shell's answer to "start_state" with no Vantrel remembered.
std::string command_stand_in()
{
    return "window.quenderlyShell = { invoke: (command) => command === 'start_state'"
           " ? Promise.resolve({ last: null, findVantrel: 'https://app" + std::string(quenderly::app_config::service_domains[0])
        + "/', phone: false }) : Promise.reject('Not in the bare window.') };";
}

gboolean sample(gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    bench::report(run.load_ms, bench::resident_tree(getpid()));
    finish(run, 0);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    // A failed load also ends with FINISHED, after load-failed has stopped the loop.
    if (event != WEBKIT_LOAD_FINISHED || !g_main_loop_is_running(run.loop) || run.load_ms > 0)
        return;
    run.load_ms = bench::ms_since_launch();
    g_timeout_add(static_cast<guint>(bench::settle_time.count()), sample, &run);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data)
{
    g_printerr("bench-bare-window: loading %s failed: %s\n", uri, error->message);
    finish(*static_cast<Run*>(data), 1);
    return TRUE;
}

gboolean on_deadline(gpointer data)
{
    g_printerr("bench-bare-window: the page did not finish loading in time\n");
    finish(*static_cast<Run*>(data), 2);
    return G_SOURCE_REMOVE;
}

} // namespace

// In sanitizer builds: fontconfig and JavaScriptCore keep allocations until exit by design, so
// leak reports would only be theirs. Address and UB checks stay.
extern "C" char const* __asan_default_options()
{
    return "detect_leaks=0";
}

int main()
{
    gtk_init();
    std::string scheme(quenderly::app_config::app_scheme);
    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve, nullptr, nullptr);
    // As the shell's app origin is: a secure context, so the page takes the same paths.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context), scheme.c_str());

    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    WebKitUserScript* stand_in = webkit_user_script_new(command_stand_in().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), stand_in);
    webkit_user_script_unref(stand_in);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &run);
    g_timeout_add_seconds(static_cast<guint>(bench::load_deadline.count()), on_deadline, &run);
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(view, (scheme + "://localhost/index.html").c_str());

    g_main_loop_run(run.loop);
    gtk_window_destroy(GTK_WINDOW(window));
    g_main_loop_unref(run.loop);
    return run.status;
}
