// The dashboard's commands that show and hide the chat. A showing waits for the Vantrel to say
// where its chat opens without holding a thread: the surface cell calls back, or a timer of the
// main loop ends the wait.
#include <atomic>
#include <memory>
#include <utility>

#include <glib.h>

#include "here/here.h"
#include "lib/shell_window.h"

namespace quenderly::here {

namespace {

constexpr char const* not_shown_text = "Only the Vantrel the window shows opens its chat here.";
constexpr char const* dashboard_text = "This Vantrel's Chat opens on the dashboard.";
constexpr char const* moved_text = "The window now shows a different Vantrel.";

struct Showing {
    Showing(framework::App app, std::optional<Link> link, framework::Resolver resolver)
        : app(std::move(app))
        , link(std::move(link))
        , resolver(std::move(resolver))
    {
    }

    framework::App app;
    std::optional<url::URL> root;  // read on the main thread
    std::shared_ptr<Surface> cell;
    std::optional<Link> link;
    framework::Resolver resolver;
    std::atomic<bool> decided { false };
    guint timer { 0 };  // main thread only
    std::uint64_t watch { 0 };
};

// Main thread: the chat is set to show, unless the window or the chat moved on meanwhile.
void settle(Showing const& showing)
{
    auto now = shown_vantrel(showing.app);
    if (!now || now->serialize() != showing.root->serialize())
        return showing.resolver.reject(moved_text);
    std::optional<framework::Webview> view;
    {
        auto [hold, chat] = showing.app.state<Here>().lock();
        if (chat.surface != showing.cell)
            return showing.resolver.reject(moved_text);
        if (auto link = bounded(showing.link))
            chat.link = std::move(link);
        if (!chat.visible) {
            chat.visible = true;
            if (chat.link)
                ++chat.shown;
        }
        sync(showing.app, chat);
        view = showing.app.webview(label);
    }
    if (view)
        tell(*view);
    showing.resolver.resolve(nullptr);
}

// Any thread, once per showing: the first of the cell's outcome and the timer decides.
void decided(std::shared_ptr<Showing> const& showing, Surface::Outcome outcome)
{
    if (showing->decided.exchange(true))
        return;
    auto posted = showing->app.post([showing, outcome] {
        if (showing->timer != 0) {
            g_source_remove(showing->timer);
            showing->timer = 0;
        }
        if (outcome != Surface::Outcome::Local)
            return showing->resolver.reject(dashboard_text);
        settle(*showing);
    });
    if (!posted)
        showing->resolver.reject(posted.error().detail);
}

gboolean wait_over(gpointer data)
{
    auto& showing = *static_cast<std::shared_ptr<Showing>*>(data);
    showing->timer = 0;
    showing->cell->unwatch(showing->watch);
    decided(showing, Surface::Outcome::Ended);
    return G_SOURCE_REMOVE;
}

// Main thread.
void begin(std::shared_ptr<Showing> showing, framework::Webview const& caller)
{
    auto root = caller.label() == lib::main_label ? shown_vantrel(showing->app) : std::nullopt;
    if (!root)
        return showing->resolver.reject(not_shown_text);
    showing->root = root;
    claim(showing->app, *root);
    {
        auto [hold, chat] = showing->app.state<Here>().lock();
        showing->cell = chat.surface;
    }
    make(showing->app);
    auto wait = showing->app.state<Here>().show_wait();
    showing->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), wait_over,
        new std::shared_ptr<Showing>(showing), [](gpointer data) { delete static_cast<std::shared_ptr<Showing>*>(data); });
    showing->watch = showing->cell->watch([showing](Surface::Outcome outcome) { decided(showing, outcome); });
}

} // namespace

void show(framework::App const& app, framework::Webview const& caller, std::optional<Link> link,
    framework::Resolver resolver)
{
    auto showing = std::make_shared<Showing>(app, std::move(link), resolver);
    auto posted = app.post([showing, caller] { begin(showing, caller); });
    if (!posted)
        resolver.reject(posted.error().detail);
}

Result<void> hide(framework::App const& app, framework::Webview const& caller)
{
    if (caller.label() != lib::main_label)
        return fail(ErrorCode::Refused, "Only the main window's page has the chat.");
    conceal(app);
    return {};
}

} // namespace quenderly::here
