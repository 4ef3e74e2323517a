// Notification servers for tests, on the given bus connection: the freedesktop one
// (org.freedesktop.Notifications: records each Notify, answers with a new id, advertises
// "body-markup" as servers that read markup do unless told otherwise, and sends ActionInvoked when
// a test clicks) and,
// when asked, GNOME's org.gtk.Notifications (records AddNotification). Like TrayHost, its D-Bus work
// is dispatched on the thread-default main context of the thread that made it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

// One Notify call as the freedesktop server received it.
struct FreedesktopNotification {
    std::uint32_t id = 0;  // the id the server answered with
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, ...
    std::string desktop_entry;         // the "desktop-entry" hint
};

// One AddNotification call as the GTK server received it.
struct GtkNotification {
    std::string app_id;
    std::string id;
    std::string title;
    std::string body;
    std::string default_action;
};

class NotificationServer {
public:
    // What GetCapabilities answers: the list of a server that reads markup in bodies, that of one
    // that shows them as plain text (no "body-markup"), or nothing at all.
    enum class Capabilities { Markup, PlainText, NoAnswer };

    // Owns org.freedesktop.Notifications; returns once the name is owned.
    explicit NotificationServer(GDBusConnection* connection, Capabilities capabilities = Capabilities::Markup);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Owns org.gtk.Notifications as well, from now on; returns once the name is owned.
    void own_gtk_name();

    const std::vector<FreedesktopNotification>& notified() const { return notified_; }
    const std::vector<GtkNotification>& gtk_added() const { return gtk_added_; }

    // A click on the notification `id`: ActionInvoked(id, "default").
    void click(std::uint32_t id);

private:
    void own(const char* name, const char* path, GDBusInterfaceInfo* interface);

    GDBusConnection* connection_;
    Capabilities capabilities_;
    std::vector<GDBusMethodInvocation*> unanswered_;  // GetCapabilities calls left waiting
    std::vector<guint> registrations_;
    std::vector<FreedesktopNotification> notified_;
    std::vector<GtkNotification> gtk_added_;
    std::uint32_t next_id_ = 1;
};

}  // namespace velmora::testing
