/*
 * Acts as the status-notifier watcher on a D-Bus connection so tests can observe tray items. The
 * constructor exports the watcher interface at /StatusNotifierWatcher with this object as user
 * data, requests the watcher bus name and subscribes to every signal. It keeps only signals from
 * the item and menu interfaces. The exported callbacks read and append to the members holding
 * registered item names, the host flag and seen signal names. The remaining methods make
 * synchronous calls to an item's /StatusNotifierItem or /MenuBar objects and hand back the reply.
 */
#include "tray_host.hpp"

namespace velmora::testing {

namespace {

// Introspection data; only the methods and properties listed here are exported on the watcher
// object.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

}  // namespace

TrayHost::TrayHost(GDBusConnection* connection, bool host_registered)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), host_registered_(host_registered) {
    // Parsed once and kept for the life of the process, shared by every TrayHost.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // A static table of captureless lambdas turned into plain function pointers with +; they reach
    // the TrayHost only through the user data, which is this.
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<TrayHost*>(data);
            // Only item registration is recorded; RegisterStatusNotifierHost and any other method
            // get an empty success reply.
            if (g_str_equal(method, "RegisterStatusNotifierItem")) {
                const char* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                self->items_.emplace_back(service);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
            gpointer data) -> GVariant* {
            auto* self = static_cast<TrayHost*>(data);
            // Any property other than these two is answered as RegisteredStatusNotifierItems: the
            // item names in registration order.
            if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(self->host_registered_);
            if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& item : self->items_) g_variant_builder_add(&list, "s", item.c_str());
            return g_variant_builder_end(&list);
        },
        nullptr,
        {}};
    // Exported before the name is requested, so a caller reaching the name finds the object
    // already there.
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // The RequestName reply is only held until scope end by g_autoptr.
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    // Match rules left null subscribe to every signal on the connection; the callback keeps the
    // item and menu interfaces.
    item_signals_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char* path, const char* interface, const char* signal, GVariant*,
            gpointer data) {
            const std::string_view i = interface;
            if (i == "org.kde.StatusNotifierItem" || i == "com.canonical.dbusmenu") {
                static_cast<TrayHost*>(data)->signals_.emplace_back(signal);
            }
            (void)path;
        },
        this, nullptr);
}

// Undoes the constructor in reverse order: stop signals, unexport, release the name, then drop the
// reference taken at construction.
TrayHost::~TrayHost() {
    g_dbus_connection_signal_unsubscribe(connection_, item_signals_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(connection_);
}

// Properties.Get with a five-second timeout. The inner value is unpacked from the (v) reply as a
// new reference the caller owns, and any failed call gives null.
GVariant* TrayHost::get(const std::string& item, const char* path, const char* interface, const char* name) const {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return value;
}

GVariant* TrayHost::item_property(const std::string& item, const char* name) const {
    return get(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
}

GVariant* TrayHost::menu_property(const std::string& item, const char* name) const {
    return get(item, "/MenuBar", "com.canonical.dbusmenu", name);
}

// No reply type is passed, so a reply of any signature is returned as is.
GVariant* TrayHost::call_menu(const std::string& item, const char* method, GVariant* parameters, GError** error) const {
    return g_dbus_connection_call_sync(connection_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

GVariant* TrayHost::call_item(const std::string& item, const char* method, GVariant* parameters, GError** error) const {
    return g_dbus_connection_call_sync(connection_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                       method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

bool TrayHost::name_has_owner(const std::string& name) const {
    return velmora::testing::name_has_owner(connection_, name);
}

// Asks the bus daemon directly; a failed call leaves owned FALSE, so the answer is false.
bool name_has_owner(GDBusConnection* connection, const std::string& name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned;
}

}  // namespace velmora::testing
