// The title-bar band that shell windows and their pages share: the zoom factor of all pages,
// the window buttons laid over the band, the marks that tell a page how the band looks, and the
// window title. Main thread, except Zoom and zoom_level, which any thread may use.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "framework/app.h"
#include "framework/window.h"

namespace quenderly::lib {

// Height of the band the pages draw under the window buttons, in logical points.
inline constexpr double titlebar_height = 60;
// How far the window buttons reach into the band from its left edge.
inline constexpr double titlebar_inset = 92;

// The zoom factor of all pages: 1.0 at every launch, never stored.
class Zoom {
public:
    explicit Zoom(double factor = 1.0)
        : m_factor(factor)
    {
    }

    double factor() const;
    // Replaces the factor with change(current) under the lock, so a step and the checks it
    // makes see one value; returns the new factor. change must not touch Zoom again.
    double update(std::function<double(double current)> const& change);

private:
    mutable std::mutex m_mutex;
    double m_factor;
};

// The current zoom factor. Zoom must be registered.
double zoom_level(framework::App const& app);

// The shortest decimal text that reads back as the same double, without an exponent or a
// trailing ".0": 60, 1, 1.15, 122.66666666666667.
std::string format_number(double value);

// The script that marks a page with the band's state: the "data-desktop-titlebar" attribute
// (absent in full screen), the band height, the buttons' inset at this zoom, and the zoom.
enum class FullScreen { No, Yes };
std::string titlebar_script(FullScreen full_screen, double zoom);

// Sends titlebar_script to the webview that has the window's label; failures are ignored.
void mark_titlebar(framework::App const& app, framework::Window const& window);

// Lays the window buttons out in the band: the close button 20 points from the left, then
// minimise, maximise and the menu button, all centred vertically and within the inset the pages
// leave free. Nothing happens in full screen, where there is no band.
void place_window_buttons(framework::Window const& window);

// Lays the buttons out for the rest of the window's life. The framework keeps them where they
// were put, measured from the window's top-left corner, so one layout holds through resizes;
// the run-event handler lays them out again on every resize all the same.
void keep_window_buttons_placed(framework::Window const& window);

// The window title from a page title: the title as given, or the product name when it is
// empty after trimming white space. Lays the buttons out again.
void set_window_title(framework::Window const& window, std::string const& title);

} // namespace quenderly::lib
