// The consent question as a real GTK dialog under X11: asked from a worker thread while the main
// loop goes on, read back from the X server, answered with keys typed through the X server and
// closed the way a window manager closes a window.

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "consent/consent.h"
#include "framework/window.h"
#include "support.h"

// After our own headers: Xlib's macros (None, Status, ...) would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace quenderly::consent {
namespace {

using framework::App;
using framework::testing::run_app;
using framework::testing::TemporaryFolder;

constexpr char main_title[] = "Quenderly consent test";
constexpr char other_title[] = "Another window";

// Polls from the worker thread; the main loop runs meanwhile.
bool wait_until(std::function<bool()> const& done, std::chrono::seconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

GtkWindow* toplevel(std::function<bool(GtkWindow*)> const& matches)
{
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* each = windows; each && !found; each = each->next) {
        auto* window = GTK_WINDOW(each->data);
        if (gtk_widget_get_mapped(GTK_WIDGET(window)) && matches(window))
            found = window;
    }
    g_list_free(windows);
    return found;
}

GtkWindow* titled(char const* title)
{
    return toplevel([title](GtkWindow* window) { return g_strcmp0(gtk_window_get_title(window), title) == 0; });
}

GtkWindow* open_dialog()
{
    return toplevel([](GtkWindow* window) { return GTK_IS_MESSAGE_DIALOG(window); });
}

::Window xid(GtkWindow* window)
{
    return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
}

// What the dialog shows, read on the main thread.
struct ShownDialog {
    ::Window xid { 0 };
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // by response index
    bool left_to_right { true };       // the buttons sit in that order on screen
    bool modal { false };
    bool sensitive { true };           // every button takes clicks
    bool button_focused { false };     // a button has the keyboard focus
};

// None until a dialog is on screen and laid out.
std::optional<ShownDialog> read_dialog()
{
    GtkWindow* dialog = open_dialog();
    if (!dialog)
        return std::nullopt;
    ShownDialog shown;
    shown.xid = xid(dialog);
    shown.modal = gtk_window_get_modal(dialog);
    char* text = nullptr;
    char* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    shown.title = text ? text : "";
    shown.message = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    double last_x = -1;
    for (int i = 0;; ++i) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
        if (!button)
            break;
        // Not laid out yet: read it again later.
        if (gtk_widget_get_width(button) == 0)
            return std::nullopt;
        shown.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
        shown.sensitive = shown.sensitive && gtk_widget_is_sensitive(button);
        shown.button_focused = shown.button_focused || gtk_window_get_focus(dialog) == button;
        graphene_point_t at;
        graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
        if (gtk_widget_compute_point(button, GTK_WIDGET(dialog), &origin, &at)) {
            shown.left_to_right = shown.left_to_right && at.x > last_x;
            last_x = at.x;
        }
    }
    return shown;
}

// What the X server holds about the windows, read over its own connection.
class XServer {
public:
    XServer()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~XServer()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool urgent(::Window window) const
    {
        XWMHints* hints = XGetWMHints(m_display, window);
        bool urgent = hints && (hints->flags & XUrgencyHint);
        if (hints)
            XFree(hints);
        return urgent;
    }

    ::Window transient_for(::Window window) const
    {
        ::Window parent = 0;
        if (!XGetTransientForHint(m_display, window, &parent))
            return 0;
        return parent;
    }

private:
    Display* m_display;
};

// Typed through the X server (XTEST) into the window that gets the focus first.
void type_into(::Window window, char const* key)
{
    auto command = fmt::format("xdotool windowfocus --sync {} key {}", window, key);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Sends what a window manager sends when the user closes a window.
void close_as_window_manager(::Window window)
{
    auto command = fmt::format("{}/tests/e2e/e2e-close-window {}", QUENDERLY_BINARY_DIR, window);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

void focus(::Window window)
{
    auto command = fmt::format("xdotool windowfocus --sync {}", window);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs the program's windows "main" and another one, and the scenario on a worker thread once
// both are on screen; the scenario ends the run.
void run_with_windows(std::function<void(App const&, ::Window main, ::Window other)> scenario)
{
    TemporaryFolder folder;
    std::thread worker;
    framework::Builder builder;
    builder.manage<Consent>();
    builder.setup([&](App const& app) -> Result<void> {
        for (auto [label, title] : { std::pair { "main", main_title }, std::pair { "other", other_title } }) {
            auto window = framework::WindowBuilder(label, framework::Page::url("about:blank")).title(title).inner_size({ 480, 320 }).build(app);
            if (!window)
                return tl::unexpected(window.error());
        }
        worker = std::thread([&scenario, app] {
            std::pair<::Window, ::Window> windows { 0, 0 };
            bool shown = wait_until([&] {
                auto mapped = framework::post_and_wait(app, [] {
                    GtkWindow* main = titled(main_title);
                    GtkWindow* other = titled(other_title);
                    return main && other ? std::pair { xid(main), xid(other) } : std::pair<::Window, ::Window> { 0, 0 };
                });
                if (mapped)
                    windows = *mapped;
                return windows.first != 0;
            });
            if (shown)
                scenario(app, windows.first, windows.second);
            else
                ADD_FAILURE() << "the windows did not come on screen";
            app.exit(0);
        });
        return {};
    });
    EXPECT_EQ(run_app(builder, folder), 0);
    worker.join();
}

std::optional<ShownDialog> wait_for_dialog(App const& app)
{
    std::optional<ShownDialog> shown;
    wait_until([&] {
        auto read = framework::post_and_wait(app, read_dialog);
        shown = read ? *read : std::nullopt;
        return shown.has_value();
    });
    return shown;
}

// Waits until the dialog takes answers, a second after it came on screen.
bool wait_ready(App const& app)
{
    return wait_until([&] {
        auto read = framework::post_and_wait(app, read_dialog);
        return read && *read && (*read)->sensitive;
    });
}

template<typename T>
bool answered(std::future<T>& asked)
{
    return asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(ConsentDialog, ReturnAllowsAfterAskingForAttention)
{
    run_with_windows([](App const& app, ::Window main, ::Window other) {
        XServer x;
        focus(other);
        ASSERT_TRUE(wait_until([&] { return !framework::post_and_wait(app, [] { return gtk_window_is_active(titled(main_title)); }).value_or(true); }));
        EXPECT_FALSE(x.urgent(main));

        auto url = url::parse("https://web.acme.example/");
        auto asked = std::async(std::launch::async, [&] {
            return allows(app, *url, "local", { { "access", "anywhere" }, { "harnesses", { { "codex", true } } } }, AskedBy::Vantrel);
        });
        auto shown = wait_for_dialog(app);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->title, "Let agents on this Mac take work from anywhere?");
        EXPECT_EQ(shown->message,
            "web.acme.example asks to pass work from your other devices to the agents on this Mac. They run here with your files and "
            "your accounts.\n\nIt also turns on Codex.\n\nAllow it only if you just chose it.");
        EXPECT_EQ(shown->buttons, (std::vector<std::string> { "Allow", "Keep Only on This Mac" }));
        EXPECT_TRUE(shown->left_to_right);
        EXPECT_TRUE(shown->modal);
        EXPECT_EQ(x.transient_for(shown->xid), main);
        EXPECT_TRUE(x.urgent(main));

        // Return chooses the first button even with the focus on the last.
        ASSERT_TRUE(wait_ready(app));
        type_into(shown->xid, "Tab Tab Return");
        ASSERT_TRUE(answered(asked));
        EXPECT_TRUE(asked.get());
        EXPECT_TRUE(wait_until([&] { return !framework::post_and_wait(app, read_dialog).value_or(std::nullopt); }));

        // The hint lasts until the window is active.
        EXPECT_TRUE(x.urgent(main));
        focus(main);
        EXPECT_TRUE(wait_until([&] { return !x.urgent(main); }));
    });
}

TEST(ConsentDialog, EscapeChoosesTheLastButton)
{
    run_with_windows([](App const& app, ::Window main, ::Window) {
        std::optional<framework::Window> parent = app.window("main");
        auto asked = std::async(std::launch::async, [&] {
            return dialog(app, parent, { .title = "Three ways", .message = "Pick one.", .buttons = { "First", "Second", "Third" } });
        });
        auto shown = wait_for_dialog(app);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->buttons, (std::vector<std::string> { "First", "Second", "Third" }));
        EXPECT_TRUE(shown->left_to_right);
        EXPECT_EQ(XServer().transient_for(shown->xid), main);
        ASSERT_TRUE(wait_ready(app));
        type_into(shown->xid, "Escape");
        ASSERT_TRUE(answered(asked));
        EXPECT_EQ(asked.get(), std::optional<std::size_t>(2));
    });
}

TEST(ConsentDialog, TakesNoKeyOrClickForItsFirstSecond)
{
    run_with_windows([](App const& app, ::Window, ::Window) {
        std::optional<framework::Window> parent = app.window("main");
        auto started = std::chrono::steady_clock::now();
        auto asked = std::async(std::launch::async, [&] {
            return dialog(app, parent, { .title = "Typed through?", .message = "Keys in flight.", .buttons = { "Allow", "Keep" } });
        });
        auto shown = wait_for_dialog(app);
        ASSERT_TRUE(shown);
        EXPECT_FALSE(shown->sensitive);
        EXPECT_FALSE(shown->button_focused);
        // What a page's field would have got next: none of it answers.
        type_into(shown->xid, "space Return Escape KP_Enter");
        EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

        ASSERT_TRUE(wait_ready(app));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        auto ready = framework::post_and_wait(app, read_dialog).value_or(std::nullopt);
        ASSERT_TRUE(ready);
        EXPECT_FALSE(ready->button_focused);
        // Space presses no button even now; Return chooses the first.
        type_into(shown->xid, "space");
        EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        type_into(shown->xid, "Return");
        ASSERT_TRUE(answered(asked));
        EXPECT_EQ(asked.get(), std::optional<std::size_t>(0));
    });
}

TEST(ConsentDialog, ClosedByTheWindowManagerIsNoAnswer)
{
    run_with_windows([](App const& app, ::Window, ::Window) {
        auto asked = std::async(std::launch::async, [&] {
            return dialog(app, std::nullopt, { .title = "Close me", .message = "Without a button.", .buttons = { "Yes", "No" } });
        });
        auto shown = wait_for_dialog(app);
        ASSERT_TRUE(shown);
        EXPECT_EQ(XServer().transient_for(shown->xid), 0u);
        close_as_window_manager(shown->xid);
        ASSERT_TRUE(answered(asked));
        EXPECT_EQ(asked.get(), std::nullopt);
    });
}

TEST(ConsentDialog, GoesWithItsParentWithoutAnAnswer)
{
    run_with_windows([](App const& app, ::Window, ::Window) {
        std::optional<framework::Window> parent = app.window("main");
        auto asked = std::async(std::launch::async, [&] {
            return dialog(app, parent, { .title = "Over main", .message = "Main goes away.", .buttons = { "Yes", "No" } });
        });
        ASSERT_TRUE(wait_for_dialog(app));
        ASSERT_TRUE(parent->close());
        ASSERT_TRUE(answered(asked));
        EXPECT_EQ(asked.get(), std::nullopt);
        EXPECT_TRUE(wait_until([&] { return !framework::post_and_wait(app, read_dialog).value_or(std::nullopt); }));
    });
}

} // namespace
} // namespace quenderly::consent
