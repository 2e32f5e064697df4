/*
 * Keeps the band that pages draw and the native buttons above it in step with the window. Pages
 * get the band's height, inset and zoom through a script, while the buttons are placed directly
 * from the same height; both paths first ask whether the window is full screen. The zoom factor is
 * application state behind a mutex, read afresh each time a page is marked.
 */
#include "lib/titlebar.h"

#include <array>
#include <charconv>
#include <string_view>

#include <fmt/format.h>
#include <glib.h>

#include <app_config/app_config.h>

#include "common/verify.h"

namespace quenderly::lib {

namespace {

// Left edge of the close button, and the gap between neighbouring buttons.
constexpr double close_button_x = 20;
constexpr double button_gap = 6;

bool is_full_screen(framework::Window const& window)
{
    // A failed query counts as not full screen, so the band and the buttons are still set up.
    auto full_screen = window.is_fullscreen();
    return full_screen && *full_screen;
}

// Whether text has nothing but Unicode white space. Invalid UTF-8 is not white space.
bool is_blank(std::string const& text)
{
    // Must come before the loop, since the GLib calls there need valid UTF-8. An empty text
    // passes, skips the loop and counts as blank.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    for (char const* at = text.data(); at < text.data() + text.size(); at = g_utf8_next_char(at)) {
        gunichar c = g_utf8_get_char(at);
        // g_unichar_isspace covers the separators and ASCII controls; U+0085 is the one
        // White_Space character it leaves out.
        if (!g_unichar_isspace(c) && c != 0x85)
            return false;
    }
    return true;
}

} // namespace

double Zoom::factor() const
{
    std::lock_guard lock(m_mutex);
    return m_factor;
}

double Zoom::update(std::function<double(double current)> const& change)
{
    std::lock_guard lock(m_mutex);
    // If change throws, the assignment never happens and the old factor stays.
    m_factor = change(m_factor);
    return m_factor;
}

double zoom_level(framework::App const& app)
{
    return app.state<Zoom>().factor();
}

std::string format_number(double value)
{
    // Fixed notation without a precision is the shortest text that reads back as value.
    std::array<char, 400> buffer {};
    // The buffer holds any finite double: the largest has 309 digits and the smallest takes about
    // 326 characters. to_chars adds no terminating NUL, hence the use of end below.
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    QUENDERLY_VERIFY(error == std::errc());
    return std::string(buffer.data(), end);
}

std::string titlebar_script(FullScreen full_screen, double zoom)
{
    // Page lengths are scaled by the zoom but the native buttons are not, so the inset is divided
    // by it: at 0.75 the page gets 92 / 0.75 = 122.67px, which shows as 92 points. The zoom must
    // not be zero.
    return fmt::format("document.documentElement.toggleAttribute('data-desktop-titlebar', {});"
                       "document.documentElement.style.setProperty('--desktop-titlebar-height', '{}px');"
                       "document.documentElement.style.setProperty('--desktop-titlebar-inset', '{}px');"
                       "document.documentElement.style.setProperty('--desktop-zoom', '{}')",
        full_screen == FullScreen::Yes ? "false" : "true", format_number(titlebar_height),
        format_number(titlebar_inset / zoom), format_number(zoom));
}

void mark_titlebar(framework::App const& app, framework::Window const& window)
{
    auto full_screen = is_full_screen(window) ? FullScreen::Yes : FullScreen::No;
    double zoom = zoom_level(app);
    auto webview = app.webview(window.label());
    if (!webview)
        return;
    (void)webview->eval(titlebar_script(full_screen, zoom));
}

void place_window_buttons(framework::Window const& window)
{
    if (is_full_screen(window))
        return;
    auto size = window.window_button_size();
    if (!size)
        return;
    // A button 24 points high gets y = (60 - 24) / 2 = 18.
    double y = (titlebar_height - size->height) / 2;
    // The distance between neighbouring left edges. Buttons 12 points wide give a step of 18, so
    // they start at 20, 38, 56 and 74, and the last ends at 86, inside the inset of 92.
    double step = size->width + button_gap;
    (void)window.place_window_buttons(framework::WindowButtonPlacement {
        .close = { close_button_x, y },
        .minimize = { close_button_x + step, y },
        .maximize = { close_button_x + 2 * step, y },
        .menu = { close_button_x + 3 * step, y },
    });
}

void keep_window_buttons_placed(framework::Window const& window)
{
    place_window_buttons(window);
}

void set_window_title(framework::Window const& window, std::string const& title)
{
    (void)window.set_title(is_blank(title) ? std::string(app_config::product_name) : title);
    place_window_buttons(window);
}

} // namespace quenderly::lib
