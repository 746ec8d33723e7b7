// A stand-in tray host: owns "org.kde.StatusNotifierWatcher" on the session bus, says it has a
// host, and prints "registered <bus name> <object path>" for every item that registers, so a
// test can read the item's properties and drive its menu with gdbus. Prints "watcher ready" once
// it owns the name; SIGTERM or SIGINT end it with 0, losing the name with 1.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Host {
    GMainLoop* loop = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::vector<std::string> items;
    int status = 0;
};

void method_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                 const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                 gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // An item names either its object path (on the caller's connection) or a bus name.
        std::string name = service[0] == '/' ? sender : service;
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        host->items.push_back(name + path);
        std::printf("registered %s %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", host->items.back().c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const char*, const char*, const char*,
                       const char* property, GError**, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& item : host->items) g_variant_builder_add(&b, "s", item.c_str());
        return g_variant_builder_end(&b);
    }
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return nullptr;
}

const GDBusInterfaceVTable VTABLE = {method_call, get_property, nullptr, {}};

void bus_acquired(GDBusConnection* bus, const char*, gpointer data) {
    auto* host = static_cast<Host*>(data);
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                           host->node->interfaces[0], &VTABLE, host, nullptr,
                                           &error)) {
        std::fprintf(stderr, "cannot export the watcher: %s\n", error->message);
        g_error_free(error);
        host->status = 1;
        g_main_loop_quit(host->loop);
    }
}

void name_acquired(GDBusConnection*, const char*, gpointer) {
    std::printf("watcher ready\n");
    std::fflush(stdout);
}

void name_lost(GDBusConnection*, const char* name, gpointer data) {
    auto* host = static_cast<Host*>(data);
    std::fprintf(stderr, "lost or could not own %s\n", name);
    host->status = 1;
    g_main_loop_quit(host->loop);
}

gboolean stop(gpointer data) {
    g_main_loop_quit(static_cast<Host*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    Host host;
    host.loop = g_main_loop_new(nullptr, FALSE);
    host.node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    g_unix_signal_add(SIGTERM, stop, &host);
    g_unix_signal_add(SIGINT, stop, &host);
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, bus_acquired, name_acquired,
                                 name_lost, &host, nullptr);
    g_main_loop_run(host.loop);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(host.node);
    g_main_loop_unref(host.loop);
    return host.status;
}
