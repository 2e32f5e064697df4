// e2e-notification-log FILE: the notification service of a test's session bus. Owns
// org.freedesktop.Notifications and appends one JSON line per Notify to FILE:
//     {"actions": ["default", "Open"], "app_name": "...", "body": "...", "id": 1, "summary": "..."}
// Prints "ready" on standard output once the name is its own; exits 1 when it cannot have the
// name or loses it, 0 on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

namespace {

// Runs one GLib main loop that answers D-Bus calls until a signal comes, set-up fails or the name
// is lost. Once the bus is connected, this XML is parsed and registered as an object, and only
// then is the name requested, so a client that finds the name finds the object too. Calls arrive
// in method_call, which has log_notify write a Notify down before it replies. The callbacks share
// main's one Service and run on the loop's thread, so it needs no lock.
constexpr char const* interface_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct Service {
    std::string log_path;
    GMainLoop* loop { nullptr };
    guint32 last_id { 0 };
    // The exit code: a signal leaves it as it is, while bus_acquired and name_lost set 1 before
    // they quit the loop.
    int status { 0 };
};

// Notify's texts arrive as D-Bus strings, which are valid UTF-8; nlohmann takes them as they are.
bool log_notify(Service& service, GVariant* parameters, guint32 id)
{
    char const* app_name = nullptr;
    guint32 replaces = 0;
    char const* icon = nullptr;
    char const* summary = nullptr;
    char const* body = nullptr;
    GVariantIter* actions = nullptr;
    // The "&s" strings are borrowed from parameters and must not be freed. GDBus has checked the
    // arguments against the XML, so the format fits; the two null pointers skip the hints and the
    // time-out.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, nullptr, nullptr);
    nlohmann::json record { { "id", id }, { "app_name", app_name }, { "summary", summary }, { "body", body },
        { "actions", nlohmann::json::array() } };
    char const* action = nullptr;
    // Keys and labels come as one flat list and stay so: "default", "Open" becomes two elements.
    while (g_variant_iter_loop(actions, "&s", &action))
        record["actions"].push_back(action);
    g_variant_iter_free(actions);
    std::ofstream log(service.log_path, std::ios::app);
    // Without an indent dump writes no line breaks and escapes those in the texts, so a body of
    // two lines still takes one line of the log.
    log << record.dump() << '\n';
    // Flushed before the check, so that a failed write shows in the result and the line is in the
    // file before the caller has its reply.
    log.flush();
    return log.good();
}

void method_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto& service = *static_cast<Service*>(data);
    std::string name = method;
    if (name == "GetCapabilities") {
        char const* capabilities[] = { "actions", "body", nullptr };
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "Notify") {
        // Counted up first, so ids begin at 1. A failed write uses up its id: if 2 fails, the next
        // is 3.
        guint32 id = ++service.last_id;
        if (!log_notify(service, parameters, id)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "can't write the log");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // Only GetServerInformation is left here, because GDBus itself refuses methods that the
        // XML does not declare.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "e2e-notification-log", "quenderly", "1", "1.2"));
    }
}

GDBusInterfaceVTable const vtable { method_call, nullptr, nullptr, { nullptr } };

void bus_acquired(GDBusConnection* connection, char const*, gpointer data)
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, &error);
    if (node)
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, data, nullptr, &error);
    if (error) {
        std::fprintf(stderr, "e2e-notification-log: %s\n", error->message);
        g_error_free(error);
        auto& service = *static_cast<Service*>(data);
        service.status = 1;
        g_main_loop_quit(service.loop);
    }
    // The registration holds its own reference to the interface description.
    if (node)
        g_dbus_node_info_unref(node);
}

void name_acquired(GDBusConnection*, char const*, gpointer)
{
    std::printf("ready\n");
    // Standard output to a pipe is buffered, so a waiting test would not see the line without
    // this.
    std::fflush(stdout);
}

// Also called, with a null connection, when the session bus can't be reached.
void name_lost(GDBusConnection*, char const*, gpointer data)
{
    auto& service = *static_cast<Service*>(data);
    std::fprintf(stderr, "e2e-notification-log: org.freedesktop.Notifications is not ours (is another service running?)\n");
    service.status = 1;
    g_main_loop_quit(service.loop);
}

// GLib calls this from the main loop, not inside the signal handler, so it may use the loop
// freely.
gboolean stop(gpointer data)
{
    g_main_loop_quit(static_cast<Service*>(data)->loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e-notification-log FILE\n");
        return 2;
    }
    Service service;
    service.log_path = argv[1];
    service.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, stop, &service);
    g_unix_signal_add(SIGINT, stop, &service);
    // Without queueing, a name that is already taken ends in name_lost at once. The callbacks come
    // only while the loop runs.
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        bus_acquired, name_acquired, name_lost, &service, nullptr);
    g_main_loop_run(service.loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(service.loop);
    return service.status;
}
