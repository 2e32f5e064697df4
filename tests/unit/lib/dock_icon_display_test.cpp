// The window icon on a real display: an X server of the test's own (Xvfb), GTK's settings
// changed as the desktop would change them, and the icon read back from the window's
// _NET_WM_ICON property, which is what a window manager shows.
#include "dock_icon/dock_icon.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell_fixture.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

// Leak checks in sanitizer builds: fontconfig keeps its caches until the process ends.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace quenderly::dock_icon {
namespace {

// An Xvfb server started for this process; -displayfd lets it pick a free display number.
class OwnDisplay {
public:
    OwnDisplay()
    {
        char const* argv[] = { "Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr };
        int out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                nullptr, &m_pid, nullptr, &out, nullptr, &error)) {
            ADD_FAILURE() << "cannot start Xvfb: " << error->message;
            g_clear_error(&error);
            return;
        }
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready { out, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[16];
            auto got = ::read(out, buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, std::size_t(got));
        }
        ::close(out);
        if (number.find('\n') == std::string::npos) {
            ADD_FAILURE() << "Xvfb named no display";
            return;
        }
        m_name = ":" + number.substr(0, number.find('\n'));
    }
    ~OwnDisplay()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    OwnDisplay(OwnDisplay const&) = delete;
    OwnDisplay& operator=(OwnDisplay const&) = delete;

    std::optional<std::string> const& name() const { return m_name; }

private:
    GPid m_pid { 0 };
    std::optional<std::string> m_name;
};

void set_preference(gboolean prefer_dark, char const* theme)
{
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", prefer_dark, "gtk-theme-name", theme,
        nullptr);
}

std::string default_icon()
{
    char const* name = gtk_window_get_default_icon_name();
    return name ? name : "";
}

// The brightness (0 to 765) of the first icon in the window's _NET_WM_ICON, at a point of the
// tile above the mark; none while the window has no icon.
std::optional<int> icon_brightness(GtkWindow* window)
{
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    ::Window xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, xid, XInternAtom(display, "_NET_WM_ICON", False), 0, LONG_MAX, False, XA_CARDINAL,
        &type, &format, &count, &left, &data);
    std::optional<int> brightness;
    // Each icon is its width, its height and then one ARGB word per pixel, held in longs.
    auto const* words = reinterpret_cast<unsigned long const*>(data);
    if (data && count > 2) {
        unsigned long width = words[0];
        unsigned long height = words[1];
        unsigned long at = 2 + (height * 90 / 512) * width + width / 2;
        if (at < count) {
            unsigned long argb = words[at];
            brightness = int(argb >> 16 & 0xff) + int(argb >> 8 & 0xff) + int(argb & 0xff);
        }
    }
    if (data)
        XFree(data);
    return brightness;
}

// The display outlives the test's end, whose last turns of the main loop still talk to it.
class DockIconDisplay : public quenderly::testing::ShellTest {
protected:
    OwnDisplay m_display;
};

// A window shown and mapped, as the shell's windows are.
GtkWindow* open_window()
{
    auto* window = GTK_WINDOW(gtk_window_new());
    gtk_window_present(window);
    EXPECT_TRUE(quenderly::testing::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    return window;
}

constexpr int light_tile = 3 * 200;  // brighter than this
constexpr int dark_tile = 3 * 60;    // darker than this

bool shows_light_tile(GtkWindow* window)
{
    return quenderly::testing::pump_until([&] { return icon_brightness(window).value_or(0) > light_tile; });
}

bool shows_dark_tile(GtkWindow* window)
{
    return quenderly::testing::pump_until([&] { return icon_brightness(window).value_or(765) < dark_tile; });
}

TEST_F(DockIconDisplay, WindowIconFollowsTheDarkPreference)
{
    ASSERT_TRUE(m_display.name().has_value());
    g_setenv("DISPLAY", m_display.name()->c_str(), TRUE);
    g_setenv("GDK_BACKEND", "x11", TRUE);
    // Without OpenGL: nothing here needs it, and Mesa's set-up keeps memory that leak checks report.
    g_setenv("GDK_DEBUG", "gl-disable", TRUE);
    g_setenv("GSK_RENDERER", "cairo", TRUE);
    ASSERT_TRUE(gtk_init_check());
    set_preference(FALSE, "Adwaita");
    build();
    // The main window is on screen before the set-up hook lets the icon follow the appearance.
    auto* first = open_window();
    EXPECT_FALSE(icon_brightness(first).has_value());

    // Off the main thread it does nothing, not even later.
    std::thread([&] { follow_appearance(app()); }).join();
    EXPECT_EQ(default_icon(), "");

    follow_appearance(app());
    EXPECT_EQ(default_icon(), "quenderly-light");
    // Themed icons, as window icons must be.
    auto* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    EXPECT_TRUE(gtk_icon_theme_has_icon(theme, "quenderly-light"));
    EXPECT_TRUE(gtk_icon_theme_has_icon(theme, "quenderly-dark"));
    EXPECT_TRUE(shows_light_tile(first));

    set_preference(TRUE, "Adwaita");
    EXPECT_EQ(default_icon(), "quenderly-dark");
    EXPECT_TRUE(shows_dark_tile(first));
    auto* second = open_window();
    EXPECT_TRUE(shows_dark_tile(second));

    set_preference(FALSE, "Adwaita");
    EXPECT_TRUE(shows_light_tile(first));
    EXPECT_TRUE(shows_light_tile(second));
    set_preference(FALSE, "Adwaita-dark");
    EXPECT_TRUE(shows_dark_tile(first));
    EXPECT_TRUE(shows_dark_tile(second));

    // A second call adds no second watch and changes nothing.
    follow_appearance(app());
    EXPECT_EQ(default_icon(), "quenderly-dark");

    gtk_window_destroy(second);
    gtk_window_destroy(first);
}

} // namespace
} // namespace quenderly::dock_icon
