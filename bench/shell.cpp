// bench-shell: the shell as quenderly-shell runs it (lib::assemble, the generated context, the
// desktop backend, lib::set_up, lib::on_run_event), with one addition: the set-up hook also
// watches the main window's web view, and once its first page has finished loading the program
// prints the measurements (measure.h) and exits. Exit status: 0 when loaded, 1 when the load
// failed, 2 when it timed out, 101 when the shell could not start.
//
//     bench-shell [--with-chat | --without-chat | --titles]
//
// On a Vantrel's dashboard the shell makes the chat view as the dashboard finishes loading. With
// --with-chat the first page counted is the dashboard, and the measurements wait for the chat
// view's page as well; with --without-chat the chat view is closed as soon as it is made, so the
// dashboard is measured alone. With --titles nothing is measured and the program runs on: from
// the dashboard on, every title change of the dashboard's or the chat view's page is printed as
// "title <TAB> label <TAB> CLOCK_MONOTONIC ns <TAB> title", the one stamp both pages share.
//
// The framework offers no way to observe another hook's page loads, so the watch connects to
// the WebKit view itself, found in the widget tree once set-up has built the main window. Its
// load-changed handler runs after the framework's own, which runs the shell's page-load hook.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <cstdio>

#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include "common/diag.h"
#include "framework/app.h"
#include "framework/gtk/gtk.h"
#include "here/here.h"
#include "lib/run.h"
#include "measure.h"

namespace {

namespace framework = quenderly::framework;
namespace bench = quenderly::bench;
namespace lib = quenderly::lib;

constexpr int failed_start = 101;

enum class Chat { Any, With, Without, Titles };

struct Watch {
    Chat chat { Chat::Any };
    std::optional<framework::App> app;
    double load_ms { 0 };
    guint deadline { 0 };
};

void stop(Watch& watch, int status)
{
    if (watch.deadline != 0)
        g_source_remove(std::exchange(watch.deadline, 0));
    watch.app->exit(status);
}

// The first WebKit view at or below widget; with a label, the first the framework gave that label.
WebKitWebView* find_view(GtkWidget* widget, std::string_view label)
{
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        auto const* named = static_cast<char const*>(g_object_get_data(G_OBJECT(widget), "quenderly-label"));
        if (label.empty() || (named && label == named))
            return WEBKIT_WEB_VIEW(widget);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (auto* view = find_view(child, label))
            return view;
    }
    return nullptr;
}

WebKitWebView* view_of(std::string_view label)
{
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        WebKitWebView* view = find_view(window, label);
        g_object_unref(window);
        if (view)
            return view;
    }
    return nullptr;
}

gboolean sample(gpointer data)
{
    auto& watch = *static_cast<Watch*>(data);
    bench::report(watch.load_ms, bench::resident_tree(getpid()));
    stop(watch, 0);
    return G_SOURCE_REMOVE;
}

void settle(Watch& watch)
{
    g_timeout_add(static_cast<guint>(bench::settle_time.count()), sample, &watch);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* uri, GError* error, gpointer data)
{
    quenderly::diag::print("bench: loading {} failed: {}", uri, error->message);
    g_signal_handlers_disconnect_by_data(view, data);
    stop(*static_cast<Watch*>(data), 1);
    return FALSE;
}

void on_chat_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_data(view, data);
    settle(*static_cast<Watch*>(data));
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto const* label = static_cast<char const*>(g_object_get_data(G_OBJECT(view), "quenderly-label"));
    char const* title = webkit_web_view_get_title(view);
    std::printf("title\t%s\t%lld\t%s\n", label ? label : "", static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec,
        title ? title : "");
    std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto& watch = *static_cast<Watch*>(data);
    // Before a dashboard the shell may show its start page.
    if (watch.chat != Chat::Any && !g_str_has_prefix(webkit_web_view_get_uri(view), "https://"))
        return;
    watch.load_ms = bench::ms_since_launch();
    // Only the first page counts; a failed load has ended the run already.
    g_signal_handlers_disconnect_by_data(view, data);
    if (watch.chat == Chat::Any)
        return settle(watch);
    // The shell's own load hook, which ran before this handler, has made the chat view.
    WebKitWebView* chat = view_of(quenderly::here::label);
    if (!chat) {
        quenderly::diag::line("bench: the dashboard got no chat view");
        return stop(watch, 1);
    }
    if (watch.chat == Chat::Without) {
        quenderly::here::close(*watch.app);
        return settle(watch);
    }
    if (watch.chat == Chat::Titles) {
        g_source_remove(std::exchange(watch.deadline, 0));
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
        g_signal_connect(chat, "notify::title", G_CALLBACK(on_title), nullptr);
        return;
    }
    g_signal_connect(chat, "load-changed", G_CALLBACK(on_chat_loaded), data);
    g_signal_connect(chat, "load-failed", G_CALLBACK(on_load_failed), data);
}

gboolean on_deadline(gpointer data)
{
    auto& watch = *static_cast<Watch*>(data);
    quenderly::diag::line("bench: the first page did not finish loading in time");
    watch.deadline = 0;
    stop(watch, 2);
    return G_SOURCE_REMOVE;
}

quenderly::Result<void> set_up_and_watch(framework::App const& app, Watch& watch)
{
    if (auto done = lib::set_up(app); !done)
        return done;
    // The first load is under way, but its events arrive from the web process through the main
    // loop, which has not turned since the view was made: none has been missed.
    WebKitWebView* view = view_of({});
    if (!view)
        return quenderly::fail(quenderly::ErrorCode::NotFound, "set-up made no web view");
    watch.app = app;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &watch);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &watch);
    watch.deadline = g_timeout_add_seconds(static_cast<guint>(bench::load_deadline.count()), on_deadline, &watch);
    return {};
}

} // namespace

// In sanitizer builds: fontconfig and JavaScriptCore keep allocations until exit by design, so
// leak reports would only be theirs. Address and UB checks stay.
extern "C" char const* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    Watch watch;
    std::string_view const mode = argc > 1 ? argv[1] : "";
    std::pair<std::string_view, Chat> const modes[] = {
        { "", Chat::Any }, { "--with-chat", Chat::With }, { "--without-chat", Chat::Without }, { "--titles", Chat::Titles } };
    auto const chosen = std::find_if(std::begin(modes), std::end(modes), [&](auto const& known) { return known.first == mode; });
    if (argc > 2 || chosen == std::end(modes)) {
        quenderly::diag::line("usage: bench-shell [--with-chat | --without-chat | --titles]");
        return failed_start;
    }
    watch.chat = chosen->second;
    auto builder = lib::assemble();
    builder.setup([&watch](framework::App const& app) { return set_up_and_watch(app, watch); });
    auto context = lib::build_context(framework::context::build);
    if (!context) {
        quenderly::diag::line(context.error().detail);
        return failed_start;
    }
    auto app = builder.build(std::move(*context), framework::gtk::backend());
    if (!app) {
        quenderly::diag::print("bench: the shell could not be built: {}", app.error().detail);
        return failed_start;
    }
    int status = app->run(lib::on_run_event);
    // The watch's copy of the handle would keep the application alive past its run.
    watch.app.reset();
    return status;
}
