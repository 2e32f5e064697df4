// Running the default GLib main context from a test until something has happened.
#pragma once

#include <chrono>
#include <functional>

#include <glib.h>

namespace quenderly::testing {

// Runs the default main context until done() holds, for at most timeout. Returns done().
// Blocks in the loop, so work posted from other threads is run as it arrives.
inline bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A ticking source keeps the blocking iteration from waiting past the deadline.
    guint ticker = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(ticker);
    return done();
}

} // namespace quenderly::testing
