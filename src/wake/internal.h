// Internal to the wake watch: its two halves, each on a source the caller gives, for tests.
#pragma once

#include <atomic>
#include <functional>

#include <gio/gio.h>

namespace quenderly::wake::detail {

// The network monitor reports once when it starts; only the reports after it are changes.
class FirstReport {
public:
    // True for the first call only. Any thread.
    bool is_first() { return !m_seen.exchange(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_seen { false };
};

// Calls reconnect whenever logind, on connection, says the computer has woken. The subscription
// lasts as long as the connection.
void watch_sleep(GDBusConnection* connection, std::function<void()> reconnect);

// Calls reconnect on every "network-changed" of monitor but the first. Lasts as long as the monitor.
void watch_network(GNetworkMonitor* monitor, std::function<void()> reconnect);

} // namespace quenderly::wake::detail
