/*
 * Watches the session bus name org.freedesktop.Notifications and, each time it gains an owner,
 * asks that owner through GetCapabilities whether bodies may carry markup. The appeared and
 * vanished callbacks, the call's reply and the destructor share the asking_ cancellable. A new
 * owner, a vanished name or teardown cancels the call under way, and its callback then returns
 * without touching the object. learned stores the answer and hands it to the one waiting callback,
 * which when_known replaces while no answer is known.
 */
#include "notification_markup.hpp"

#include <string_view>
#include <utility>

#include "log.hpp"

namespace velmora::app::notification {

ServerMarkup::ServerMarkup() {
    // `this` is the data of every bus callback, so the object must stay at this address until it
    // is destroyed.
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* connection, const char*, const char* owner, gpointer data) {
            static_cast<ServerMarkup*>(data)->ask(connection, owner);
        },
        +[](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<ServerMarkup*>(data);
            // A name without an owner counts as reading markup, and a question still out to the
            // old owner is dropped.
            if (self->asking_) g_cancellable_cancel(self->asking_);
            g_clear_object(&self->asking_);
            self->learned(true);
        },
        this, nullptr);
}

ServerMarkup::~ServerMarkup() {
    // Unwatching first means no appeared or vanished callback runs after this point.
    g_bus_unwatch_name(watch_);
    // The call's callback sees the cancellation and leaves this object alone.
    if (asking_) g_cancellable_cancel(asking_);
    g_clear_object(&asking_);
}

void ServerMarkup::when_known(std::move_only_function<void(bool)> then) {
    if (known_) {
        then(reads_markup_);
        return;
    }
    // Replaces an earlier waiting callback, which is destroyed without being called.
    waiting_ = std::move(then);
}

void ServerMarkup::ask(GDBusConnection* connection, const char* owner) {
    // Asked of the owner by its unique name: the answer is that server's, whichever takes the name
    // meanwhile.
    known_ = false;
    // A call still out to an earlier owner is cancelled, so only the newest owner's answer sets
    // reads_markup_.
    if (asking_) g_cancellable_cancel(asking_);
    g_clear_object(&asking_);
    asking_ = g_cancellable_new();
    g_dbus_connection_call(
        connection, owner, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "GetCapabilities",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_limit_ms, asking_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // A cancelled call returns before touching `data`, which may already be destroyed.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            auto* self = static_cast<ServerMarkup*>(data);
            g_clear_object(&self->asking_);
            // A failure or timeout leaves this true. A reply counts only if it lists
            // "body-markup".
            bool markup = true;
            if (reply) {
                g_autofree const char** capabilities = nullptr;
                g_variant_get(reply, "(^a&s)", &capabilities);
                markup = false;
                for (const char** c = capabilities; c && *c; ++c) {
                    if (std::string_view(*c) == "body-markup") markup = true;
                }
            } else {
                log::get("velmora::application")
                    ->warn("the notification server did not tell its capabilities ({}); bodies are sent escaped",
                           error ? error->message : "no answer");
            }
            self->learned(markup);
        },
        this);
}

void ServerMarkup::learned(bool reads_markup) {
    reads_markup_ = reads_markup;
    known_ = true;
    // exchange empties waiting_ before the call, so each callback runs at most once.
    if (auto then = std::exchange(waiting_, nullptr)) then(reads_markup_);
}

}  // namespace velmora::app::notification
