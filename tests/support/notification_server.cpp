/*
 * Serves the notification D-Bus interfaces described in one introspection document. The
 * constructor registers the freedesktop object and requests its bus name, and own_gtk_name does
 * the same for the GTK interface. One shared method table sends every incoming call, by method
 * name, to the server given as user data. Notify and AddNotification calls are copied into the
 * server's vectors as they arrive, while GetCapabilities is answered from the chosen Capabilities
 * or held in unanswered_. The destructor answers held calls with an error, unregisters every
 * object and releases both names before dropping its connection reference.
 */
#include "notification_server.hpp"

namespace velmora::testing {

namespace {

// Parsed by node(), where interfaces[0] is the freedesktop interface and interfaces[1] the GTK
// one; the constructor and own_gtk_name index by that order.
constexpr const char* interfaces_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg name="app_id" type="s" direction="in"/>
      <arg name="id" type="s" direction="in"/>
      <arg name="notification" type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification">
      <arg name="app_id" type="s" direction="in"/>
      <arg name="id" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// Parsed once on first use and kept for the process. The parse error is not collected, so the XML
// must stay valid: callers index its interfaces without a check.
GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interfaces_xml, nullptr);
    return info;
}

// Returns the string under `key` in an a{sv} dictionary, or an empty string when the key is absent
// or not a string. The "&s" format borrows the text, which is copied into the returned
// std::string.
std::string string_in(GVariant* dict, const char* key) {
    const char* value = nullptr;
    return g_variant_lookup(dict, key, "&s", &value) ? value : "";
}

}  // namespace

// Takes a reference of its own to the connection, dropped last in the destructor, so the caller
// may release theirs.
NotificationServer::NotificationServer(GDBusConnection* connection, Capabilities capabilities)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), capabilities_(capabilities) {
    own("org.freedesktop.Notifications", "/org/freedesktop/Notifications", node()->interfaces[0]);
}

NotificationServer::~NotificationServer() {
    // Calls held under NoAnswer get an error reply here, so no caller is left waiting on an
    // invocation that nothing else would answer.
    for (GDBusMethodInvocation* invocation : unanswered_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    }
    for (const guint registration : registrations_) g_dbus_connection_unregister_object(connection_, registration);
    // ReleaseName is sent for both names even when own_gtk_name was never called; each reply is
    // dropped with `released`.
    for (const char* name : {"org.freedesktop.Notifications", "org.gtk.Notifications"}) {
        g_autoptr(GVariant) released = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    }
    g_object_unref(connection_);
}

void NotificationServer::own_gtk_name() {
    own("org.gtk.Notifications", "/org/gtk/Notifications", node()->interfaces[1]);
}

// Registers `interface` at `path` with this server as user data, then asks the bus for `name`
// synchronously, so the name is held once this returns. The vtable is static and shared by every
// registration, and it tells servers apart only by the user-data pointer.
void NotificationServer::own(const char* name, const char* path, GDBusInterfaceInfo* interface) {
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<NotificationServer*>(data);
            const std::string_view called = method;
            if (called == "GetCapabilities") {
                // Both lists end in nullptr because the ^as format reads a null-terminated string
                // array.
                const char* markup[] = {"actions", "body", "body-markup", "body-hyperlinks", nullptr};
                const char* plain[] = {"actions", "body", "persistence", nullptr};
                switch (self->capabilities_) {
                    case Capabilities::Markup:
                        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", markup));
                        break;
                    case Capabilities::PlainText:
                        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", plain));
                        break;
                    // The invocation is kept unanswered, so the caller's GetCapabilities stays
                    // pending until the destructor replies with an error.
                    case Capabilities::NoAnswer: self->unanswered_.push_back(invocation); break;
                }
            } else if (called == "GetServerInformation") {
                g_dbus_method_invocation_return_value(invocation,
                                                      g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
            } else if (called == "Notify") {
                const char *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                guint32 replaces = 0;
                gint32 timeout = 0;
                g_autoptr(GVariant) actions = nullptr;
                g_autoptr(GVariant) hints = nullptr;
                // The &s formats borrow strings from parameters, while @as and @a{sv} return new
                // references that g_autoptr releases at the end of the branch.
                g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body,
                              &actions, &hints, &timeout);
                // A nonzero replaces_id is echoed back as the id; otherwise ids count up from 1.
                // For example, two fresh calls get 1 and 2, and a third that replaces 1 gets 1
                // without advancing next_id_.
                FreedesktopNotification n{.id = replaces != 0 ? replaces : self->next_id_++,
                                          .app_name = app_name,
                                          .replaces_id = replaces,
                                          .summary = summary,
                                          .body = body,
                                          .desktop_entry = string_in(hints, "desktop-entry")};
                // The array is freed but its strings are borrowed from actions, so each one is
                // copied into n.actions while actions is still alive.
                g_autofree const char** keys = g_variant_get_strv(actions, nullptr);
                for (const char** key = keys; *key; ++key) n.actions.emplace_back(*key);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
                self->notified_.push_back(std::move(n));
            } else if (called == "AddNotification") {
                const char *app_id = nullptr, *id = nullptr;
                g_autoptr(GVariant) fields = nullptr;
                g_variant_get(parameters, "(&s&s@a{sv})", &app_id, &id, &fields);
                // Only title, body and default-action are kept from the notification dictionary,
                // and missing keys become empty strings.
                self->gtk_added_.push_back(GtkNotification{.app_id = app_id,
                                                           .id = id,
                                                           .title = string_in(fields, "title"),
                                                           .body = string_in(fields, "body"),
                                                           .default_action = string_in(fields, "default-action")});
                g_dbus_method_invocation_return_value(invocation, nullptr);
            } else {
                // CloseNotification, RemoveNotification and any other method get an empty reply
                // and are not recorded.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            }
        },
        nullptr, nullptr, {}};
    registrations_.push_back(
        g_dbus_connection_register_object(connection_, path, interface, &vtable, this, nullptr, nullptr));
    // Flag 4: fail rather than queue when the name is taken; the reply comes once it is owned.
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// Emitted with no destination, so every matching listener on the bus receives it; the flush waits
// until the message is written out before click returns.
void NotificationServer::click(std::uint32_t id) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, "default"),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace velmora::testing
