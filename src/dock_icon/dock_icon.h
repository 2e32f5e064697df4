// The application's icon on the desktop: every shell window shows the product mark on a light
// or a dark tile, after the desktop's light or dark preference, and swaps it when that changes.
#pragma once

#include "framework/app.h"

namespace quenderly::dock_icon {

// Sets the icon of every window, present and future, for the current preference and again at
// every change, for the rest of the run. Main thread: called anywhere else, or again, it does
// nothing; so it does without a display (the headless backend opens none).
void follow_appearance(framework::App const& app);

} // namespace quenderly::dock_icon
