#include "wake/wake.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "wake/internal.h"

namespace quenderly::wake {
namespace {

using testing::pump_until;

template<typename T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};
template<typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

TEST(WakeWatch, EveryNetworkChangeReconnects)
{
    // A monitor of our own, so that no report of the system's reaches it. GIO's base monitor
    // has no public type macro; the default monitor registers it.
    (void)g_network_monitor_get_default();
    GType base = g_type_from_name("GNetworkMonitorBase");
    ASSERT_NE(base, G_TYPE_INVALID);
    GError* error = nullptr;
    Owned<GNetworkMonitor> monitor(static_cast<GNetworkMonitor*>(g_initable_new(base, nullptr, &error, nullptr)));
    ASSERT_TRUE(monitor) << (error ? error->message : "");
    int reconnects = 0;
    detail::watch_network(monitor.get(), [&] { ++reconnects; });
    g_signal_emit_by_name(monitor.get(), "network-changed", TRUE);
    EXPECT_EQ(reconnects, 1);
    g_signal_emit_by_name(monitor.get(), "network-changed", FALSE);
    g_signal_emit_by_name(monitor.get(), "network-changed", TRUE);
    EXPECT_EQ(reconnects, 3);
}

// Runs a command in this thread's network namespace, which its child inherits.
bool run(std::vector<char const*> argv)
{
    argv.push_back(nullptr);
    GError* error = nullptr;
    int status = 0;
    bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
        nullptr, nullptr, &status, &error);
    if (!ran) {
        ADD_FAILURE() << argv[0] << ": " << error->message;
        g_error_free(error);
        return false;
    }
    return g_spawn_check_wait_status(status, nullptr);
}

// The system's default monitor, in a network namespace of the test's own, where a route the test
// adds is the only change. No system bus: the monitor is then the netlink one that sees the
// namespace, and no logind of the machine is watched.
TEST(WakeWatch, TheDefaultMonitorsFirstChangeReconnects)
{
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    if (unshare(CLONE_NEWNET) != 0) {
        close(home);
        GTEST_SKIP() << "no network namespace of our own (needs root): " << std::strerror(errno);
    }
    struct Back {
        int home;
        ~Back()
        {
            EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
            close(home);
        }
    } back { home };
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quenderly-test-bus", TRUE);

    auto reconnects = std::make_shared<int>(0);  // the watch outlives the test
    watch([reconnects] { ++*reconnects; });
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    // Connected after the watch, so it runs after the watch's handler for the same report.
    struct Reports {
        std::shared_ptr<int> reconnects;
        int seen = 0;
        int reconnected_before = 0;
    } reports { reconnects };
    gulong handler = g_signal_connect(monitor, "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer data) {
        auto& r = *static_cast<Reports*>(data);
        ++r.seen;
        r.reconnected_before = *r.reconnects;
    }), &reports);

    ASSERT_TRUE(run({ "ip", "link", "set", "lo", "up" }));
    ASSERT_TRUE(run({ "ip", "route", "add", "default", "dev", "lo" }));
    EXPECT_TRUE(pump_until([&] { return reports.seen >= 1; }));
    g_signal_handler_disconnect(monitor, handler);
    // Each report, the first one included, had reached reconnect by the time it was done.
    EXPECT_EQ(reports.reconnected_before, reports.seen);
}

// A private message bus with a stand-in for logind on it.
class SleepSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_bus.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(m_bus.get());
        m_watcher = connect();
        m_logind = connect();
        m_stranger = connect();
        ASSERT_TRUE(m_watcher && m_logind && m_stranger);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_logind.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }

    void TearDown() override
    {
        m_watcher.reset();
        m_logind.reset();
        m_stranger.reset();
        g_test_dbus_down(m_bus.get());
    }

    Owned<GDBusConnection> connect()
    {
        GError* error = nullptr;
        auto* connection = g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(m_bus.get()),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return Owned<GDBusConnection>(connection);
    }

    // Sends a signal and waits until the bus has routed it: a call on the same connection is
    // answered only after the bus has handled everything sent before it.
    static void send(GDBusConnection* from, char const* interface, char const* name, GVariant* parameters)
    {
        GError* error = nullptr;
        ASSERT_TRUE(g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1", interface, name,
            parameters, &error));
        GVariant* reply = g_dbus_connection_call_sync(from, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }

    Owned<GTestDBus> m_bus;
    Owned<GDBusConnection> m_watcher;
    Owned<GDBusConnection> m_logind;
    Owned<GDBusConnection> m_stranger;
};

TEST_F(SleepSignals, OnlyAWakeFromLogindReconnects)
{
    int reconnects = 0;
    detail::watch_sleep(m_watcher.get(), [&] { ++reconnects; });
    char const* manager = "org.freedesktop.login1.Manager";

    send(m_stranger.get(), manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
    send(m_logind.get(), manager, "PrepareForSleep", g_variant_new("(b)", TRUE));
    send(m_logind.get(), "org.example.Other", "PrepareForSleep", g_variant_new("(b)", FALSE));
    send(m_logind.get(), manager, "PrepareForShutdown", g_variant_new("(b)", FALSE));
    send(m_logind.get(), manager, "PrepareForSleep", g_variant_new("(s)", "no"));
    // The wake below comes last from the bus; once it is counted, the ones above were seen.
    send(m_logind.get(), manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
    EXPECT_TRUE(pump_until([&] { return reconnects >= 1; }));
    while (g_main_context_iteration(nullptr, FALSE)) { }
    EXPECT_EQ(reconnects, 1);

    send(m_logind.get(), manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
    EXPECT_TRUE(pump_until([&] { return reconnects >= 2; }));
    while (g_main_context_iteration(nullptr, FALSE)) { }
    EXPECT_EQ(reconnects, 2);
}

TEST(WakeWatch, NoSystemBusStillWatchesTheNetwork)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quenderly-test-bus", TRUE);
    // The watch outlives the test, so its count does too.
    auto reconnects = std::make_shared<int>(0);
    watch([reconnects] { ++*reconnects; });
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    EXPECT_GE(*reconnects, 2);
}

} // namespace
} // namespace quenderly::wake
