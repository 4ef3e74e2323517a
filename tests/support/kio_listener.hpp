// The KIO "reparseSlaveConfiguration" signals on the session bus, seen from a connection of its
// own. Its filter runs on the bus thread, so it sees them while the main thread is blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace velmora::testing {

// Collects the "reparseSlaveConfiguration" signals that arrive on its own session-bus connection,
// so a test can check they were sent. The constructor opens the connection and installs a filter.
// The filter copies matching incoming signals into a list guarded by the mutex and wakes waiters.
// The constructor then asks the bus for a match rule so those signals reach this connection. wait
// blocks until the list is non-empty or time runs out. The destructor removes the filter before
// closing and then drops the references the filter took.
class KioListener {
public:
    KioListener() {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // On failure connection_ stays null, so the destructor skips the connection and wait
        // simply times out with no signals.
        if (!connection_) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
            return;
        }
        filter_ = g_dbus_connection_add_filter(
            connection_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                auto* self = static_cast<KioListener*>(data);
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
                    g_strcmp0(g_dbus_message_get_member(message), "reparseSlaveConfiguration") == 0) {
                    const std::lock_guard lock(self->mutex_);
                    // GDBus keeps ownership of the message the filter returns, so the list takes
                    // its own reference to keep it after delivery.
                    self->messages_.push_back(G_DBUS_MESSAGE(g_object_ref(message)));
                    self->arrived_.notify_all();
                }
                return message;
            },
            this, nullptr);
        // A plain bus connection gets broadcast signals only for rules it has added, so without
        // this no signal arrives.
        GVariant* added = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
            g_variant_new("(s)", "type='signal',member='reparseSlaveConfiguration'"), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        if (!added) {
            ADD_FAILURE() << "AddMatch: " << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(added);
    }
    ~KioListener() {
        if (connection_) {
            // The filter is removed first, so the bus thread stops calling into this object before
            // its members go away.
            g_dbus_connection_remove_filter(connection_, filter_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        for (GDBusMessage* message : messages_) g_object_unref(message);
    }
    KioListener(const KioListener&) = delete;
    KioListener& operator=(const KioListener&) = delete;

    // Waits until at least one signal came or `limit` passed; every signal seen so far, which the
    // listener keeps.
    std::vector<GDBusMessage*> wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return !messages_.empty(); });
        // These pointers stay owned by the listener, so callers must not unref them or use them
        // after it is destroyed.
        return messages_;
    }

private:
    GDBusConnection* connection_ = nullptr;
    guint filter_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<GDBusMessage*> messages_;
};

}  // namespace velmora::testing
