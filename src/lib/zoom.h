// Stepping the zoom of every page through a fixed list of levels, and the smallest window that
// still fits a page at a given zoom.
#pragma once

#include <array>

#include "common/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace quenderly::lib {

// The zoom levels, in ascending order.
inline constexpr std::array<double, 9> zoom_levels { 0.5, 0.75, 0.85, 1.0, 1.15, 1.25, 1.5, 1.75, 2.0 };

// The level one step from current: the next one up for a positive step, the next one down for a
// negative step (current itself at either end), 1.0 for zero.
double next_zoom_level(double current, int step);

// The smallest a shell window may get at zoom: 768 points scaled by the zoom but never below
// 432, by 560.
framework::LogicalSize min_window_size(double zoom);

// Applies a step to Zoom, to every webview but the local chat's and to every window's minimum
// size and page marks. Zooming in is refused (the factor stays) when a window's monitor is too
// narrow for the new minimum width; the pages and windows are still told the factor. Fails with
// the framework's error for the first webview or window that could not be told; the new factor
// is kept and the rest is left undone. Main thread.
Result<void> zoom(framework::App const& app, int step);

} // namespace quenderly::lib
