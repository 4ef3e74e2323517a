#include "shortcuts.hpp"

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "i18n.hpp"
#include "portal_request.hpp"

namespace velmora::shortcuts {

namespace asio = boost::asio;

namespace {

constexpr const char* interface_name = "org.freedesktop.portal.GlobalShortcuts";

using Ended = runtime::PendingHandler<void(portal::Result<void>)>;

// Forwards the presses of one portal session's shortcut. Lives on the portal client's thread
// from its subscription until listening ends; owns the channel's sender for that time.
struct Listener {
    Listener(std::string session, runtime::Sender<Activation> sender)
        : session(std::move(session)), sender(std::move(sender)) {}

    std::string session;
    std::optional<runtime::Sender<Activation>> sender;
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    guint owner_subscription = 0;
    std::optional<portal::Result<void>> outcome;  // set once listening has ended
    std::optional<Ended> waiting;                 // the run, once it awaits the end

    void start(const std::shared_ptr<Listener>& self) {
        GError* error = nullptr;
        connection = portal::client().connection(&error);
        if (!connection) {
            end(std::unexpected(portal::call_error(error)));
            g_error_free(error);
            return;
        }
        subscription = g_dbus_connection_signal_subscribe(
            connection, portal::bus_name, interface_name, "Activated", portal::object_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &on_activated, new std::shared_ptr<Listener>(self),
            +[](gpointer data) { delete static_cast<std::shared_ptr<Listener>*>(data); });
        // The portal leaving the bus ends its signals and the session with them.
        owner_subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            portal::bus_name, G_DBUS_SIGNAL_FLAGS_NONE, &on_owner_changed, new std::shared_ptr<Listener>(self),
            +[](gpointer data) { delete static_cast<std::shared_ptr<Listener>*>(data); });
    }

    // Stops listening and closes the channel; the first outcome counts.
    void end(portal::Result<void> result) {
        for (guint* id : {&subscription, &owner_subscription}) {
            if (*id != 0) g_dbus_connection_signal_unsubscribe(connection, *id);
            *id = 0;
        }
        sender.reset();
        if (!outcome) outcome = std::move(result);
        deliver();
    }

    void deliver() {
        if (!outcome || !waiting) return;
        std::move(*waiting).complete(std::move(*outcome));
        waiting.reset();
    }

    static void on_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GVariant* parameters, gpointer data) {
        const std::shared_ptr<Listener> self = *static_cast<std::shared_ptr<Listener>*>(data);
        if (self->outcome || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        const char* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        if (*new_owner == '\0') self->end({});
    }

    static void on_activated(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant* parameters, gpointer data) {
        const std::shared_ptr<Listener> self = *static_cast<std::shared_ptr<Listener>*>(data);
        if (self->outcome) return;
        // Arguments of another shape cannot be read: skipped.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const char* session = nullptr;
        const char* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        // Another run on this connection has a session of its own and forwards its own presses.
        if (self->session != session || shortcut_id != id) return;
        if (!self->sender->send(Activation{})) self->end({});
    }
};

portal::Error bad_answer(std::string what) { return {portal::Error::Kind::BadAnswer, {}, std::move(what)}; }

// The session handle of a CreateSession answer: a string by the interface, an object path from
// portals that implemented it so.
portal::Result<std::string> session_handle(const portal::Variant& results) {
    GVariant* value = g_variant_lookup_value(results.get(), "session_handle", nullptr);
    if (!value) return std::unexpected(bad_answer("no \"session_handle\" result"));
    const portal::Variant owned(value);
    g_variant_unref(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) && !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        return std::unexpected(bad_answer(std::string("\"session_handle\" of type ") + g_variant_get_type_string(value)));
    }
    const char* handle = g_variant_get_string(value, nullptr);
    if (!g_variant_is_object_path(handle)) return std::unexpected(bad_answer("\"session_handle\" is no object path"));
    return std::string(handle);
}

GVariant* shortcut_list() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(i18n::tr("Connect or disconnect Velmora").c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(std::string(preferred_trigger).c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", std::string(shortcut_id).c_str(), &properties);
    return g_variant_builder_end(&list);
}

// Completes once the listener has ended, at once when it already has.
asio::awaitable<portal::Result<void>> listening_ended(std::shared_ptr<Listener> listener) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(portal::Result<void>)>(
        [&listener](auto handler) {
            portal::client().invoke([listener, ended = Ended(std::move(handler))]() mutable {
                listener->waiting.emplace(std::move(ended));
                listener->deliver();
            });
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<portal::Result<void>> run_global_shortcut(runtime::Sender<Activation> sender) {
    auto created = co_await portal::request(portal::Call{
        .interface = interface_name,
        .method = "CreateSession",
        .arguments = {},
        .options = {{"session_handle_token", portal::Variant(g_variant_new_string(portal::new_token().c_str()))}},
    });
    if (!created) co_return std::unexpected(std::move(created.error()));
    auto session = session_handle(*created);
    if (!session) co_return std::unexpected(std::move(session.error()));

    // Subscribed before the binding is asked for: the subscription then reaches the bus ahead of
    // the call, and a press right after the portal's answer is not lost.
    auto listener = std::make_shared<Listener>(*session, std::move(sender));
    portal::client().invoke([listener] { listener->start(listener); });

    auto bound = co_await portal::request(portal::Call{
        .interface = interface_name,
        .method = "BindShortcuts",
        // No parent window: the request is not attached to any window.
        .arguments = {portal::Variant(g_variant_new_object_path(session->c_str())), portal::Variant(shortcut_list()),
                      portal::Variant(g_variant_new_string(""))},
        .options = {},
    });
    if (!bound) {
        portal::client().invoke([listener, error = bound.error()]() mutable { listener->end(std::unexpected(std::move(error))); });
        co_return co_await listening_ended(listener);
    }
    co_return co_await listening_ended(std::move(listener));
}

}  // namespace velmora::shortcuts
