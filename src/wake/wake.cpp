#include "wake/wake.h"

#include <utility>

#include "wake/internal.h"

namespace quenderly::wake {

namespace detail {

namespace {

constexpr char login1_name[] = "org.freedesktop.login1";
constexpr char login1_path[] = "/org/freedesktop/login1";
constexpr char login1_manager[] = "org.freedesktop.login1.Manager";

using Reconnect = std::function<void()>;

// logind sends PrepareForSleep(true) before the computer sleeps and PrepareForSleep(false) once
// it has woken.
void on_prepare_for_sleep(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*,
    GVariant* parameters, gpointer data)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (!going_to_sleep)
        (*static_cast<Reconnect*>(data))();
}

void forget_reconnect(gpointer data)
{
    delete static_cast<Reconnect*>(data);
}

void on_network_changed(GNetworkMonitor*, gboolean, gpointer data)
{
    (*static_cast<Reconnect*>(data))();
}

void forget_network_reconnect(gpointer data, GClosure*)
{
    delete static_cast<Reconnect*>(data);
}

} // namespace

void watch_sleep(GDBusConnection* connection, std::function<void()> reconnect)
{
    g_dbus_connection_signal_subscribe(connection, login1_name, login1_manager, "PrepareForSleep", login1_path,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, new Reconnect(std::move(reconnect)),
        forget_reconnect);
}

void watch_network(GNetworkMonitor* monitor, std::function<void()> reconnect)
{
    g_signal_connect_data(monitor, "network-changed", G_CALLBACK(on_network_changed),
        new Reconnect(std::move(reconnect)), forget_network_reconnect,
        GConnectFlags {});
}

} // namespace detail

void watch(std::function<void()> reconnect)
{
    GError* error = nullptr;
    // The shared connection stays referenced for the whole run, and the subscription with it.
    if (GDBusConnection* system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error))
        detail::watch_sleep(system_bus, reconnect);
    else
        g_clear_error(&error);  // No system bus (a container, a minimal session): no wake reports.
    detail::watch_network(g_network_monitor_get_default(), std::move(reconnect));
}

} // namespace quenderly::wake
