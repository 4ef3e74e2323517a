/*
 * Runs a fake desktop portal service on its own thread, main context and session-bus connection,
 * exporting the Background, Screenshot and GlobalShortcuts interfaces chosen by a bit mask. Each
 * method handler builds a PortalCall and hands it to answer_request. That function records the
 * call, exports a Request object at the handle path and sends the Response as the PortalAnswer
 * registered for the method says, or with the handler's natural results when none was. Tests read
 * calls, sessions and screenshots under mutex_ and can block on changed_, which is signalled when
 * a call is recorded and when the name is won or lost. Test-thread work on the connection or
 * skeletons goes through run_sync, which runs it on the service thread and waits for it.
 */
#include "portal_stand_in.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "portal-stand-in-dbus.h"

namespace velmora::testing {

namespace {

constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* object_path = "/org/freedesktop/portal/desktop";

// A new, non-floating reference to the value `text` describes.
GVariant* parse(const std::string& text) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    // The message is copied before the GError is freed, since the text lives inside the error.
    if (!value) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::invalid_argument("not GVariant text: " + text + ": " + message);
    }
    return value;
}

// A null options value yields the fallback, so a PortalCall whose options were never set can be
// passed.
std::string lookup_string(GVariant* options, const char* key, const std::string& fallback) {
    const char* value = nullptr;
    if (options && g_variant_lookup(options, key, "&s", &value)) return value;
    return fallback;
}

// A copy shares the GVariant by taking one more reference; ref_sink also takes ownership of a
// floating value.
GVariant* ref_or_null(GVariant* value) { return value ? g_variant_ref_sink(value) : nullptr; }

}  // namespace

// Builds the handle path for requests and sessions: the sender loses a leading colon and its dots
// become underscores. For example, kind "request", sender ":1.42" and token "t" give
// /org/freedesktop/portal/desktop/request/1_42/t.
std::string portal_handle_path(const std::string& kind, const std::string& sender, const std::string& token) {
    std::string name = sender.starts_with(':') ? sender.substr(1) : sender;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return std::string(object_path) + "/" + kind + "/" + name + "/" + token;
}

// ---- recorded calls ----

PortalCall::PortalCall(const PortalCall& other)
    : method(other.method), sender(other.sender), parent_window(other.parent_window),
      session_handle(other.session_handle), shortcuts(ref_or_null(other.shortcuts)), options(ref_or_null(other.options)),
      request_path(other.request_path) {}

// Copy-and-swap: the copy takes new references, and after the swap the old ones sit in copy, whose
// destructor releases them.
PortalCall& PortalCall::operator=(const PortalCall& other) {
    if (this == &other) return *this;
    PortalCall copy(other);
    std::swap(method, copy.method);
    std::swap(sender, copy.sender);
    std::swap(parent_window, copy.parent_window);
    std::swap(session_handle, copy.session_handle);
    std::swap(shortcuts, copy.shortcuts);
    std::swap(options, copy.options);
    std::swap(request_path, copy.request_path);
    return *this;
}

// Releases the references taken by the handlers with g_variant_ref or by copies with ref_or_null;
// null fields are skipped.
PortalCall::~PortalCall() {
    if (shortcuts) g_variant_unref(shortcuts);
    if (options) g_variant_unref(options);
}

// ---- the service ----

PortalStandIn::PortalStandIn(unsigned interfaces) { start(interfaces); }

PortalStandIn::~PortalStandIn() { stop(); }

// Blocks until the service thread has its connection and has requested the name, then waits up to
// five seconds for the bus to grant or refuse it. On refusal or timeout it stops the service and
// throws.
void PortalStandIn::start(unsigned interfaces) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // ready is captured by reference, which holds because start waits on it and every path of the
    // thread sets it exactly once before leaving it alone.
    thread_ = std::thread([this, interfaces, &ready] {
        // With the context pushed, callbacks from the connection, the name ownership and the
        // skeletons dispatch on this thread's loop.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A connection of its own, so that the service has its own unique name like a real one.
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        // Without a connection the thread ends before any loop runs. Neither name flag is ever
        // set, so start waits out the five seconds, stops the service and throws.
        if (!connection_) {
            g_printerr("portal stand-in: no session bus: %s\n", error ? error->message : "?");
            g_clear_error(&error);
            ready.set_value();
            g_main_context_pop_thread_default(context_);
            return;
        }
        export_interfaces(interfaces);
        // DO_NOT_QUEUE makes a taken name end in the lost callback instead of a wait in line, so
        // start fails when another portal already owns it.
        owner_id_ = g_bus_own_name_on_connection(
            connection_, bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            +[](GDBusConnection*, const char*, gpointer data) {
                auto* self = static_cast<PortalStandIn*>(data);
                const std::lock_guard lock(self->mutex_);
                self->name_owned_ = true;
                self->changed_.notify_all();
            },
            +[](GDBusConnection*, const char*, gpointer data) {
                auto* self = static_cast<PortalStandIn*>(data);
                const std::lock_guard lock(self->mutex_);
                self->name_lost_ = true;
                self->changed_.notify_all();
            },
            this, nullptr);
        // Set only after the export and the name request, so start sees connection_ and skeletons_
        // already filled.
        ready.set_value();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
    std::unique_lock lock(mutex_);
    // Fails on timeout, and also when the name was lost even if it had been owned first.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return name_owned_ || name_lost_; }) || name_lost_) {
        lock.unlock();
        stop();
        throw std::runtime_error("portal stand-in: cannot own " + std::string(bus_name));
    }
}

void PortalStandIn::stop() {
    // After the first call the thread has been joined, so any later call returns here.
    if (!thread_.joinable()) return;
    if (connection_) {
        // Teardown runs on the service thread, before the loop quits. skeletons_ also holds
        // session objects and unanswered Request objects added by the handlers.
        run_sync([this] {
            // Releases the name with a synchronous call, so that the next caller finds no portal.
            g_bus_unown_name(owner_id_);
            for (auto* skeleton : skeletons_) {
                g_dbus_interface_skeleton_unexport(skeleton);
                g_object_unref(skeleton);
            }
            skeletons_.clear();
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_clear_object(&connection_);
        });
    }
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Posts job to the service context and blocks until it has run. Work lives on this stack, which
// stays valid because the caller waits. g_main_context_invoke runs the job directly when the
// calling thread already owns the context.
void PortalStandIn::run_sync(const std::function<void()>& job) {
    std::promise<void> done;
    struct Work {
        const std::function<void()>* job;
        std::promise<void>* done;
    } work{&job, &done};
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Work*>(data);
            (*w->job)();
            w->done->set_value();
            return G_SOURCE_REMOVE;
        },
        &work);
    done.get_future().wait();
}

// Replaces any earlier answer for method. answer_request copies the answer without removing it, so
// it applies to every later call of that method.
void PortalStandIn::answer(const std::string& method, PortalAnswer answer) {
    const std::lock_guard lock(mutex_);
    answers_[method] = std::move(answer);
}

std::vector<PortalCall> PortalStandIn::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> PortalStandIn::sessions() const {
    const std::lock_guard lock(mutex_);
    return sessions_;
}

// Counts every recorded call of method, including those made before the wait, so count is a total
// rather than a number of new calls.
bool PortalStandIn::wait_for_calls(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& call : calls_) seen += call.method == method ? 1 : 0;
        return seen >= count;
    });
}

void PortalStandIn::emit_activated(const std::string& session, const std::string& id) {
    run_sync([&] {
        static guint64 timestamp = 1000;
        for (auto* skeleton : skeletons_) {
            if (STAND_IN_IS_GLOBAL_SHORTCUTS(skeleton)) {
                stand_in_global_shortcuts_emit_activated(STAND_IN_GLOBAL_SHORTCUTS(skeleton), session.c_str(), id.c_str(),
                                                         ++timestamp, g_variant_new("a{sv}", nullptr));
            }
        }
    });
}

// Sends the parsed tuple as the whole Activated body without the generated emitter's typed
// arguments. The reference from parse is dropped only after run_sync returns, once the emit has
// taken what it needs.
void PortalStandIn::emit_raw_activated(const std::string& parameters) {
    GVariant* value = parse(parameters);
    run_sync([&] {
        g_dbus_connection_emit_signal(connection_, nullptr, object_path, "org.freedesktop.portal.GlobalShortcuts",
                                      "Activated", value, nullptr);
    });
    g_variant_unref(value);
}

// Exports each chosen skeleton at the one portal object path. add keeps the reference from
// skeleton_new in skeletons_, which stop releases.
void PortalStandIn::export_interfaces(unsigned interfaces) {
    auto add = [this](gpointer skeleton) {
        auto* interface = G_DBUS_INTERFACE_SKELETON(skeleton);
        g_dbus_interface_skeleton_export(interface, connection_, object_path, nullptr);
        skeletons_.push_back(interface);
    };
    if (interfaces & Background) {
        StandInBackground* background = stand_in_background_skeleton_new();
        stand_in_background_set_version(background, 2);
        g_signal_connect(background, "handle-request-background",
                         G_CALLBACK(+[](StandInBackground* object, GDBusMethodInvocation* invocation,
                                        const char* parent_window, GVariant* options, gpointer data) -> gboolean {
                             PortalCall call;
                             call.method = "RequestBackground";
                             call.parent_window = parent_window;
                             call.options = g_variant_ref(options);
                             // autostart stays FALSE when the option is absent. The natural
                             // results grant background and echo autostart, e.g. autostart true
                             // gives {'background': <true>, 'autostart': <true>}.
                             gboolean autostart = FALSE;
                             g_variant_lookup(options, "autostart", "b", &autostart);
                             const std::string natural = std::string("{'background': <true>, 'autostart': <") +
                                                         (autostart ? "true" : "false") + ">}";
                             static_cast<PortalStandIn*>(data)->answer_request(
                                 invocation, std::move(call), natural, [&](const char* handle) {
                                     stand_in_background_complete_request_background(object, invocation, handle);
                                 });
                             return TRUE;
                         }),
                         this);
        add(background);
    }
    if (interfaces & Screenshot) {
        StandInScreenshot* screenshot = stand_in_screenshot_skeleton_new();
        stand_in_screenshot_set_version(screenshot, 2);
        g_signal_connect(screenshot, "handle-screenshot",
                         G_CALLBACK(+[](StandInScreenshot* object, GDBusMethodInvocation* invocation,
                                        const char* parent_window, GVariant* options, gpointer data) -> gboolean {
                             auto* self = static_cast<PortalStandIn*>(data);
                             PortalCall call;
                             call.method = "Screenshot";
                             call.parent_window = parent_window;
                             call.options = g_variant_ref(options);
                             bool natural = true;
                             {
                                 const std::lock_guard lock(self->mutex_);
                                 if (auto found = self->answers_.find("Screenshot"); found != self->answers_.end()) {
                                     // An answer that only changes timing or the handle path still
                                     // counts as natural and captures the screen; one with
                                     // results, a raw response, a nonzero code or never_respond
                                     // does not.
                                     natural = !found->second.results && !found->second.raw_response &&
                                               found->second.code == 0 && !found->second.never_respond;
                                 }
                             }
                             // Captured only when the answer is the natural one, so that a test of
                             // a refusal leaves no file behind.
                             const std::string results = natural ? self->capture_screen() : "@a{sv} {}";
                             self->answer_request(invocation, std::move(call), results, [&](const char* handle) {
                                 stand_in_screenshot_complete_screenshot(object, invocation, handle);
                             });
                             return TRUE;
                         }),
                         this);
        add(screenshot);
    }
    if (interfaces & GlobalShortcuts) {
        StandInGlobalShortcuts* shortcuts = stand_in_global_shortcuts_skeleton_new();
        stand_in_global_shortcuts_set_version(shortcuts, 1);
        g_signal_connect(
            shortcuts, "handle-create-session",
            G_CALLBACK(+[](StandInGlobalShortcuts* object, GDBusMethodInvocation* invocation, GVariant* options,
                           gpointer data) -> gboolean {
                auto* self = static_cast<PortalStandIn*>(data);
                const std::string sender = g_dbus_method_invocation_get_sender(invocation);
                // Built from the caller's unique name and its session_handle_token, with "session"
                // as the default token, so the same sender and token always map to the same path.
                const std::string session =
                    portal_handle_path("session", sender, lookup_string(options, "session_handle_token", "session"));
                // A real Session object for the portal session's life.
                StandInSession* session_object = stand_in_session_skeleton_new();
                stand_in_session_set_version(session_object, 1);
                g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(session_object), self->connection_,
                                                 session.c_str(), nullptr);
                // skeletons_ is changed without the lock; it is touched only on the service
                // thread, in handlers and run_sync jobs.
                self->skeletons_.push_back(G_DBUS_INTERFACE_SKELETON(session_object));
                {
                    const std::lock_guard lock(self->mutex_);
                    self->sessions_.push_back(session);
                }
                PortalCall call;
                call.method = "CreateSession";
                call.session_handle = session;
                call.options = g_variant_ref(options);
                self->answer_request(invocation, std::move(call), "{'session_handle': <'" + session + "'>}",
                                     [&](const char* handle) {
                                         stand_in_global_shortcuts_complete_create_session(object, invocation, handle);
                                     });
                return TRUE;
            }),
            this);
        g_signal_connect(
            shortcuts, "handle-bind-shortcuts",
            G_CALLBACK(+[](StandInGlobalShortcuts* object, GDBusMethodInvocation* invocation, const char* session_handle,
                           GVariant* list, const char* parent_window, GVariant* options, gpointer data) -> gboolean {
                PortalCall call;
                call.method = "BindShortcuts";
                call.session_handle = session_handle;
                call.shortcuts = g_variant_ref(list);
                call.parent_window = parent_window;
                call.options = g_variant_ref(options);
                // Printed with type annotations so that parse in answer_request rebuilds the list
                // with its original signature.
                char* printed = g_variant_print(list, TRUE);
                const std::string natural = std::string("{'shortcuts': <") + printed + ">}";
                g_free(printed);
                static_cast<PortalStandIn*>(data)->answer_request(
                    invocation, std::move(call), natural, [&](const char* handle) {
                        stand_in_global_shortcuts_complete_bind_shortcuts(object, invocation, handle);
                    });
                return TRUE;
            }),
            this);
        add(shortcuts);
    }
}

void PortalStandIn::set_screenshot_folder(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    screenshot_folder_ = folder;
}

std::vector<std::string> PortalStandIn::screenshots() const {
    const std::lock_guard lock(mutex_);
    return screenshots_;
}

// Numbers the file from the count of successful captures, so a failed capture leaves its number
// for the next one. The image is written by the external import command into the chosen folder, or
// the GLib temporary directory when none is set.
std::string PortalStandIn::capture_screen() {
    std::string folder;
    std::size_t number = 0;
    {
        const std::lock_guard lock(mutex_);
        folder = screenshot_folder_.empty() ? g_get_tmp_dir() : screenshot_folder_;
        number = screenshots_.size() + 1;
    }
    const std::string path = folder + "/Screenshot " + std::to_string(number) + ".png";
    const char* argv[] = {"import", "-window", "root", path.c_str(), nullptr};
    int status = 0;
    GError* error = nullptr;
    // A spawn failure or a nonzero exit falls back to empty results and adds nothing to
    // screenshots_.
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, &error) ||
        !g_spawn_check_wait_status(status, &error)) {
        g_printerr("portal stand-in: screen capture failed: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return "@a{sv} {}";
    }
    {
        const std::lock_guard lock(mutex_);
        screenshots_.push_back(path);
    }
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // Goes through a GVariant so the URI is quoted as GVariant text that parse in answer_request
    // reads back; ref_sink then unref frees the floating value.
    GVariant* results = g_variant_new_parsed("{'uri': <%s>}", uri);
    g_free(uri);
    char* printed = g_variant_print(results, TRUE);
    g_variant_unref(g_variant_ref_sink(results));
    std::string text = printed;
    g_free(printed);
    return text;
}

// Uses a copy of the test's answer for the method, or a default one when none is set. It fills in
// sender and request path, records the call, exports a Request object there, builds the Response
// body and orders the reply and the Response as the answer asks. reply must complete the D-Bus
// method with the handle it is given.
void PortalStandIn::answer_request(GDBusMethodInvocation* invocation, PortalCall call, const std::string& natural_results,
                                   const std::function<void(const char* handle)>& reply) {
    PortalAnswer answer;
    {
        const std::lock_guard lock(mutex_);
        if (auto found = answers_.find(call.method); found != answers_.end()) answer = found->second;
    }
    call.sender = g_dbus_method_invocation_get_sender(invocation);
    const std::string token = lookup_string(call.options, "handle_token", "t");
    // moved_handle puts the Request at a path the caller cannot predict from its handle_token,
    // counted per service: moved1, moved2 and so on.
    call.request_path = answer.moved_handle ? portal_handle_path("request", call.sender, "moved" + std::to_string(++moved_count_))
                                            : portal_handle_path("request", call.sender, token);

    {
        // Recorded before the answer, which may let the caller look at once.
        const std::lock_guard lock(mutex_);
        calls_.push_back(call);
        changed_.notify_all();
    }

    StandInRequest* request = stand_in_request_skeleton_new();
    g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(request), connection_, call.request_path.c_str(), nullptr);

    if (answer.results) {
        // Every @SESSION@ becomes the call's session handle, which is empty for methods without
        // one; 9 is the marker's length.
        for (std::size_t at; (at = answer.results->find("@SESSION@")) != std::string::npos;) {
            answer.results->replace(at, 9, call.session_handle);
        }
    }
    GVariant* response = nullptr;
    // A raw response is sent as the entire Response body. Otherwise code is paired with the
    // results, or the natural ones, e.g. code 1 with no results gives (1, natural results).
    if (answer.raw_response) {
        response = parse(*answer.raw_response);
    } else {
        GVariant* results = parse(answer.results.value_or(natural_results));
        response = g_variant_ref_sink(g_variant_new("(u@a{sv})", answer.code, results));
        g_variant_unref(results);
    }
    // The Response goes to the caller alone, as the portal sends it; the Request object goes with it.
    struct Delivery {
        GDBusConnection* connection;
        std::string destination;
        std::string path;
        GVariant* response;
        StandInRequest* request;
    };
    // Holds one reference each to response and request. deliver releases both and deletes the
    // Delivery, whether it runs now or from the timer.
    auto* delivery = new Delivery{connection_, call.sender, call.request_path, response, request};
    auto deliver = +[](gpointer data) -> gboolean {
        auto* d = static_cast<Delivery*>(data);
        g_dbus_connection_emit_signal(d->connection, d->destination.c_str(), d->path.c_str(),
                                      "org.freedesktop.portal.Request", "Response", d->response, nullptr);
        g_dbus_connection_flush_sync(d->connection, nullptr, nullptr);
        g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(d->request));
        g_object_unref(d->request);
        g_variant_unref(d->response);
        delete d;
        return G_SOURCE_REMOVE;
    };
    // The caller gets its handle but never a Response; the Request skeleton goes into skeletons_
    // so that stop unexports it.
    if (answer.never_respond) {
        reply(call.request_path.c_str());
        // The Request object stays exported until the service stops, unanswered.
        skeletons_.push_back(G_DBUS_INTERFACE_SKELETON(request));
        g_variant_unref(response);
        delete delivery;
    } else if (answer.before_reply) {
        deliver(delivery);
        reply(call.request_path.c_str());
    } else if (answer.moved_handle || answer.delay.count() > 0) {
        // A caller learns a moved path only from the reply, and needs a moment to listen there.
        reply(call.request_path.c_str());
        // A moved handle waits at least 200 ms: a delay of 50 ms becomes 200 ms, and 500 ms stays
        // 500 ms. The timer runs deliver on the service context.
        const auto delay = answer.moved_handle ? std::max(answer.delay, std::chrono::milliseconds(200)) : answer.delay;
        GSource* later = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(later, deliver, delivery, nullptr);
        g_source_attach(later, context_);
        g_source_unref(later);
    } else {
        // With no override, the reply goes out first and the Response right after, both on the
        // service thread.
        reply(call.request_path.c_str());
        deliver(delivery);
    }

}

}  // namespace velmora::testing
