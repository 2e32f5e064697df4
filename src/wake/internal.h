// Internal to the wake watch: its two halves, each on a source the caller gives, for tests.
#pragma once

#include <functional>

#include <gio/gio.h>

namespace quenderly::wake::detail {

// Calls reconnect whenever logind, on connection, says the computer has woken. The subscription
// lasts as long as the connection.
void watch_sleep(GDBusConnection* connection, std::function<void()> reconnect);

// Calls reconnect on every "network-changed" of monitor: GLib's monitors send none when they
// start, so each one is a change. Lasts as long as the monitor.
void watch_network(GNetworkMonitor* monitor, std::function<void()> reconnect);

} // namespace quenderly::wake::detail
