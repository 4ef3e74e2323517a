/*
 * Runs desktop-portal requests on a thread with its own GLib main context and resolves each one as
 * an asio awaitable. request posts a job to that thread. start opens the session bus connection,
 * subscribes to Response at the predicted handle path, and then calls the portal method with a
 * handle_token option. A PendingRequest, shared by the signal subscription and the call's reply,
 * completes once with the results, a cancellation, a failure code, a malformed answer or a call
 * error, and unsubscribes when it does. All GDBus work runs on the client thread, so that thread
 * alone touches the request's state.
 */
#include "portal_request.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime.hpp"
#include "text.hpp"

namespace velmora::portal {

namespace asio = boost::asio;

namespace {

constexpr const char* request_interface = "org.freedesktop.portal.Request";

}  // namespace

// ---- the client thread ----

struct Client::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Opened lazily by connection() on the client thread and released there when the loop stops.
    GDBusConnection* connection = nullptr;
    std::thread thread;
};

Client::Client() : impl_(new Impl) {
    // A thread of its own with its context as the thread-default one: GDBus delivers replies and
    // signals on the context that was thread-default when the call was made or the signal
    // subscribed, and the runtime's workers iterate no GLib context at all.
    std::promise<void> running;
    auto started = running.get_future();
    // The constructor blocks on `started` until the idle source has fired, so `running` is still
    // alive when it is set, and the loop is iterating before any invoke.
    impl_->thread = std::thread([impl = impl_, &running] {
        g_main_context_push_thread_default(impl->context);
        GSource* ready = g_idle_source_new();
        g_source_set_callback(
            ready, +[](gpointer data) -> gboolean {
                static_cast<std::promise<void>*>(data)->set_value();
                return G_SOURCE_REMOVE;
            },
            &running, nullptr);
        g_source_attach(ready, impl->context);
        g_source_unref(ready);
        g_main_loop_run(impl->loop);
        // The connection is dropped on the thread that used it, after the loop has stopped.
        g_clear_object(&impl->connection);
        g_main_context_pop_thread_default(impl->context);
    });
    started.wait();
}

Client::~Client() {
    // Quitting lets g_main_loop_run return on the client thread, and join waits for its cleanup
    // before the loop and context are freed.
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    delete impl_;
}

void Client::invoke(std::move_only_function<void()> job) {
    using Job = std::move_only_function<void()>;
    // The job is boxed on the heap and freed by the destroy notify. GLib runs it at once if the
    // calling thread already owns the context, and otherwise queues it there.
    g_main_context_invoke_full(
        impl_->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), +[](gpointer data) { delete static_cast<Job*>(data); });
}

GDBusConnection* Client::connection(GError** error) {
    // Called only from jobs on the client thread. After a failure the field stays null, so the
    // next request tries again.
    if (!impl_->connection) impl_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    return impl_->connection;
}

Client& client() {
    // Never destroyed: portal requests may still be under way while the process exits.
    static Client* const instance = new Client;
    return *instance;
}

// ---- tokens and paths ----

std::string new_token() {
    // The token is "velmora_" followed by the UUID's 32 characters without dashes: only letters,
    // digits and '_', which fits an object path element.
    std::string token = "velmora_";
    for (char c : text::uuid_v4()) {
        if (c != '-') token.push_back(c);
    }
    return token;
}

std::string handle_path(std::string_view kind, std::string_view unique_name, std::string_view token) {
    // The unique name loses its leading ':' and has its dots turned into '_', so ":1.42" becomes
    // "1_42" in the path.
    std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("{}/{}/{}/{}", object_path, kind, sender, token);
}

Error call_error(const GError* error) {
    Error out{Error::Kind::Call, {}, error ? error->message : "unknown error"};
    // A remote error carries its D-Bus name as a prefix of the message. Stripping it from a copy
    // leaves the message text alone, and the name goes in `name`.
    if (error && g_dbus_error_is_remote_error(error)) {
        char* name = g_dbus_error_get_remote_error(error);
        out.name = name;
        g_free(name);
        GError* copy = g_error_copy(error);
        g_dbus_error_strip_remote_error(copy);
        out.message = copy->message;
        g_error_free(copy);
    }
    return out;
}

// ---- one request ----

namespace {

using Completion = runtime::PendingHandler<void(Result<Variant>)>;

// Lives on the client thread from the call until the first of: the Response, a failed call.
struct PendingRequest {
    explicit PendingRequest(Completion completion) : completion(std::move(completion)) {}

    GDBusConnection* connection = nullptr;  // borrowed from the client, which keeps it
    std::string path;
    guint subscription = 0;
    // Engaged until finish; finish empties it.
    std::optional<Completion> completion;

    // Only the first finish acts. A late Response or reply finds `completion` empty and does
    // nothing.
    void finish(Result<Variant> result) {
        if (!completion) return;
        unsubscribe();
        std::move(*completion).complete(std::move(result));
        completion.reset();
    }

    void unsubscribe() {
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
        subscription = 0;
    }

    // Each subscription owns a heap copy of the shared_ptr, which GDBus frees when the
    // subscription is removed, so the request lives while its signal may still arrive. A
    // subscription made earlier is dropped first.
    void subscribe(const std::shared_ptr<PendingRequest>& self, std::string request_path) {
        unsubscribe();
        path = std::move(request_path);
        subscription = g_dbus_connection_signal_subscribe(
            connection, bus_name, request_interface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &on_response, new std::shared_ptr<PendingRequest>(self),
            +[](gpointer data) { delete static_cast<std::shared_ptr<PendingRequest>*>(data); });
    }

    static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, gpointer data) {
        // A copy: unsubscribing below may free the subscription's own reference.
        const std::shared_ptr<PendingRequest> keep = *static_cast<std::shared_ptr<PendingRequest>*>(data);
        PendingRequest& self = *keep;
        // A Response of any shape other than (ua{sv}) finishes with BadAnswer, naming the type it
        // had.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            self.finish(std::unexpected(Error{Error::Kind::BadAnswer, {},
                                              fmt::format("Response of type {}, not (ua{{sv}})",
                                                          g_variant_get_type_string(parameters))}));
            return;
        }
        guint32 code = 0;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        Variant owned(results);
        g_variant_unref(results);  // `owned` holds its own reference
        // Code 0 gives the results, 1 gives Cancelled, and any other code, such as 2, gives Failed
        // with "2" as its message.
        if (code == 0) {
            self.finish(std::move(owned));
        } else if (code == 1) {
            self.finish(std::unexpected(Error{Error::Kind::Cancelled, {}, {}}));
        } else {
            self.finish(std::unexpected(Error{Error::Kind::Failed, {}, std::to_string(code)}));
        }
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        // The box takes over the reference the call held and frees it on return; a resubscription
        // has already copied it.
        std::unique_ptr<std::shared_ptr<PendingRequest>> box(static_cast<std::shared_ptr<PendingRequest>*>(data));
        auto& self = **box;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A failed call finishes the request with the D-Bus error. If a Response came first,
        // finish does nothing.
        if (!reply) {
            self.finish(std::unexpected(call_error(error)));
            g_error_free(error);
            return;
        }
        const char* handle = nullptr;
        // "&o" borrows the path from the reply, so the reply is released only after the
        // comparison.
        g_variant_get(reply, "(&o)", &handle);
        // An older portal may put the request elsewhere than predicted; its Response comes there.
        if (self.completion && handle != self.path) self.subscribe(*box, handle);
        g_variant_unref(reply);
    }
};

// Subscribing before the call means a Response emitted before the reply is handled still matches
// the predicted path.
void start(const std::shared_ptr<PendingRequest>& request, Call call) {
    GError* error = nullptr;
    GDBusConnection* connection = client().connection(&error);
    // Without a connection the request fails before anything is subscribed.
    if (!connection) {
        request->finish(std::unexpected(call_error(error)));
        g_error_free(error);
        return;
    }
    request->connection = connection;
    const std::string token = new_token();
    request->subscribe(request, handle_path("request", g_dbus_connection_get_unique_name(connection), token));

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The caller's options come first, then handle_token. The options dictionary goes last, after
    // the caller's arguments.
    for (const auto& [key, value] : call.options) g_variant_builder_add(&options, "{sv}", key.c_str(), value.get());
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
    for (const auto& argument : call.arguments) g_variant_builder_add_value(&arguments, argument.get());
    g_variant_builder_add_value(&arguments, g_variant_builder_end(&options));

    // -1 means GDBus's default timeout. GDBus checks the reply type (o), and a mismatch reaches
    // on_reply as an error. The pending call holds its own shared_ptr copy.
    g_dbus_connection_call(connection, bus_name, object_path, call.interface.c_str(), call.method.c_str(),
                           g_variant_builder_end(&arguments), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, &PendingRequest::on_reply, new std::shared_ptr<PendingRequest>(request));
}

}  // namespace

asio::awaitable<Result<Variant>> request(Call call) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Variant>)>(
        [&call](auto handler) {
            auto pending = std::make_shared<PendingRequest>(Completion(std::move(handler)));
            // Everything after this point runs on the client thread; the call is moved into the
            // job.
            client().invoke([pending, call = std::move(call)]() mutable { start(pending, std::move(call)); });
        },
        asio::use_awaitable);
}

}  // namespace velmora::portal
