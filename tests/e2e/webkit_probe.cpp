// e2e-webkit-probe URL [SECONDS]: loads one page in a WebKitGTK view and reports how it went.
// WebKit checks certificates with its own TLS stack (glib-networking, GnuTLS, the system store)
// and resolves names in its network process, so only a real load proves that the end-to-end
// set-up's trusted CA and host names work for the program too.
//
// Prints "loaded: TITLE" and exits 0, or prints why not and exits 1 (TLS refused, load failed)
// or 2 (usage, time-out).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace {

struct Probe {
    GMainLoop* loop = nullptr;
    int status = 2;
};

void finish(Probe& probe, int status)
{
    probe.status = status;
    g_main_loop_quit(probe.loop);
}

void on_title(GObject* view, GAsyncResult* result, gpointer data)
{
    auto& probe = *static_cast<Probe*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::printf("loaded, but reading its title failed: %s\n", error->message);
        g_error_free(error);
        finish(probe, 1);
        return;
    }
    char* title = jsc_value_to_string(value);
    std::printf("loaded: %s\n", title);
    g_free(title);
    g_object_unref(value);
    finish(probe, 0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto& probe = *static_cast<Probe*>(data);
    // A failed load also ends with FINISHED; the failure handlers have stopped the loop by then.
    if (event != WEBKIT_LOAD_FINISHED || !g_main_loop_is_running(probe.loop))
        return;
    // The view's title property may still be on its way from the web process; the page has it.
    webkit_web_view_evaluate_javascript(view, "document.title", -1, nullptr, nullptr, nullptr, on_title, &probe);
}

gboolean on_tls_errors(WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data)
{
    std::printf("TLS refused for %s (GTlsCertificateFlags 0x%x)\n", uri, static_cast<unsigned>(errors));
    finish(*static_cast<Probe*>(data), 1);
    return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data)
{
    std::printf("load failed for %s: %s\n", uri, error->message);
    finish(*static_cast<Probe*>(data), 1);
    return TRUE;
}

gboolean on_deadline(gpointer data)
{
    std::printf("timed out\n");
    finish(*static_cast<Probe*>(data), 2);
    return G_SOURCE_REMOVE;
}

} // namespace

// In sanitizer builds: fontconfig and JavaScriptCore keep allocations until exit by design and
// outweigh this probe's own code, so leak reports would only be theirs. Address and UB checks stay.
extern "C" char const* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: e2e-webkit-probe URL [SECONDS]\n");
        return 2;
    }
    unsigned seconds = 30;
    if (argc == 3) {
        std::string_view text = argv[2];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc {} || end != text.data() + text.size() || seconds == 0) {
            std::fprintf(stderr, "e2e-webkit-probe: SECONDS must be a positive number\n");
            return 2;
        }
    }
    gtk_init();

    Probe probe;
    probe.loop = g_main_loop_new(nullptr, FALSE);
    auto* window = gtk_window_new();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &probe);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), &probe);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &probe);
    g_timeout_add_seconds(seconds, on_deadline, &probe);
    webkit_web_view_load_uri(view, argv[1]);

    g_main_loop_run(probe.loop);
    gtk_window_destroy(GTK_WINDOW(window));
    g_main_loop_unref(probe.loop);
    std::fflush(stdout);
    return probe.status;
}
