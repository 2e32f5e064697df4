// The wake watch: tells the computer link to reconnect when the computer wakes from sleep or
// its network changes.
#pragma once

#include <functional>

namespace quenderly::wake {

// Calls reconnect on the main thread after every wake (logind's PrepareForSleep(false) on the
// system bus; without a system bus there are no wake reports) and after every network change.
// The watch lasts for the whole run. Main thread.
void watch(std::function<void()> reconnect);

} // namespace quenderly::wake
