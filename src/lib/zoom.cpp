#include "lib/zoom.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "here/here.h"
#include "lib/titlebar.h"

namespace quenderly::lib {

namespace {

// Keeps a factor that equals a level from choosing that same level again.
constexpr double level_epsilon = 0.000001;

constexpr double min_width = 768;
constexpr double min_height = 560;
// The narrowest a window may get however far the pages are zoomed out.
constexpr double min_zoomed_width = 432;

// Whether every window's monitor leaves room for the minimum width at zoom. A window whose
// monitor the platform cannot name is not held against the step.
bool monitors_fit(framework::App const& app, double zoom)
{
    double needed = min_window_size(zoom).width;
    for (auto const& window : app.windows()) {
        auto monitor = window.current_monitor();
        if (!monitor || !*monitor)
            continue;
        double work_area_width = (*monitor)->work_area.width / (*monitor)->scale_factor;
        if (work_area_width < needed)
            return false;
    }
    return true;
}

} // namespace

double next_zoom_level(double current, int step)
{
    if (step == 0)
        return 1.0;
    if (step > 0) {
        auto above = std::find_if(zoom_levels.begin(), zoom_levels.end(),
            [&](double level) { return level > current + level_epsilon; });
        return above == zoom_levels.end() ? current : *above;
    }
    auto below = std::find_if(zoom_levels.rbegin(), zoom_levels.rend(),
        [&](double level) { return level < current - level_epsilon; });
    return below == zoom_levels.rend() ? current : *below;
}

framework::LogicalSize min_window_size(double zoom)
{
    return { std::max(min_width * zoom, min_zoomed_width), min_height };
}

Result<void> zoom(framework::App const& app, int step)
{
    // The monitors are asked under the lock, so a step is decided against one factor.
    double factor = app.state<Zoom>().update([&](double current) {
        double wanted = next_zoom_level(current, step);
        if (wanted > current && !monitors_fit(app, wanted))
            return current;
        return wanted;
    });

    for (auto const& webview : app.webviews()) {
        // The local chat follows through its own step, which tells its page as well.
        if (webview.label() == here::label)
            continue;
        if (auto zoomed = webview.set_zoom(factor); !zoomed)
            return zoomed;
    }
    here::zoomed(app, factor);
    for (auto const& window : app.windows()) {
        if (auto sized = window.set_min_size(min_window_size(factor)); !sized)
            return sized;
        mark_titlebar(app, window);
    }
    return {};
}

} // namespace quenderly::lib
