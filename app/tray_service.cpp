// The D-Bus side of the tray icon: the StatusNotifierItem at /StatusNotifierItem and its dbusmenu
// menu at /MenuBar, served from the interface XML built into the program, on a thread that runs a
// GMainContext of its own. Everything that touches the item runs on that thread, one piece of
// work at a time, in the order it was handed over: that is the item's lock.
#include <gio/gio.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log.hpp"
extern "C" {
#include "tray-interfaces.h"
}
#include "tray.hpp"

namespace velmora::app::tray {

namespace {

namespace asio = boost::asio;

// Object paths and interface names of the item and menu protocols. The watcher is reached by its
// well-known bus name, and that name doubles as its interface name.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

GDBusInterfaceInfo* interface_info(const char* resource, const char* name) {
    // Looked up in the built-in bundle itself: a static library's constructor that would register
    // it is not linked when nothing names it.
    g_autoptr(GBytes) bytes =
        g_resource_lookup_data(velmora_tray_interfaces_get_resource(), resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // A missing resource means the program was built without the interface XML, so g_error ends
    // the process.
    if (!bytes) g_error("the tray's interface description %s is not built in", resource);
    g_autoptr(GError) error = nullptr;
    // Copied into a std::string to get a NUL-terminated string of exactly the resource's size for
    // the parser.
    const std::string xml(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)), g_bytes_get_size(bytes));
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node) g_error("%s: %s", resource, error->message);
    // Kept for the life of the process, like GDBus's own static interface data.
    return g_dbus_node_info_lookup_interface(node, name);
}

// An empty a(iiay) array. The item publishes icons by name only, so every pixmap property and the
// tool tip's image are empty.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Builds an entry's a{sv} property map, keeping only the names in `wanted` when that list is
// non-empty. The root (id 0) carries only children-display. Separators carry type and visible.
// Standard entries carry type, label, enabled, visible and disposition. For example, wanted
// {"label"} on entry 4 gives just its translated "Quit" label.
GVariant* entry_properties(const MenuEntry& entry, const std::vector<std::string>& wanted) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
        if (!wanted.empty() && std::ranges::find(wanted, name) == wanted.end()) {
            // A skipped value is still floating; sinking and then unreffing it frees it rather
            // than leaking it.
            g_variant_unref(g_variant_ref_sink(value));
            return;
        }
        g_variant_builder_add(&builder, "{sv}", name, value);
    };
    if (entry.id == 0) {
        add("children-display", g_variant_new_string("submenu"));
    } else if (entry.separator) {
        add("type", g_variant_new_string("separator"));
        add("visible", g_variant_new_boolean(TRUE));
    } else {
        add("type", g_variant_new_string("standard"));
        add("label", g_variant_new_string(entry.label.c_str()));
        add("enabled", g_variant_new_boolean(entry.enabled));
        add("visible", g_variant_new_boolean(TRUE));
        add("disposition", g_variant_new_string("normal"));
    }
    // The result is floating and is taken over by the caller's "@a{sv}" format or by ref_sink.
    return g_variant_builder_end(&builder);
}

std::vector<std::string> string_list(GVariant* strv) {
    std::vector<std::string> out;
    gsize n = 0;
    // g_variant_get_strv returns pointers into the variant's own data, so only the container array
    // is freed here.
    g_autofree const char** items = g_variant_get_strv(strv, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
    return out;
}

}  // namespace

// Owns the item and everything it has on the bus. The mutex guards only stopping_, stopped_ and
// stop_waiters_, which post and stop read from other threads. Once the thread runs, all other
// members are touched only on the service thread.
class Service : public std::enable_shared_from_this<Service> {
public:
    // A private GMainContext, so D-Bus callbacks and posted work for this item run only on the
    // service thread, never on the application's main loop.
    explicit Service(TrayIcon item) : item_(std::move(item)), context_(g_main_context_new()) {}
    // Runs when the last shared_ptr goes, which can be a queued job's copy released on the service
    // thread.
    ~Service() { g_main_context_unref(context_); }

    // Starts the thread and waits (the caller is on the blocking pool) for the item to be served
    // and registered with the watcher.
    static std::expected<std::shared_ptr<Service>, std::string> start(TrayIcon item) {
        auto service = std::make_shared<Service>(std::move(item));
        std::promise<std::expected<void, std::string>> started;
        auto result = started.get_future();
        // The thread holds its own shared_ptr, so the service lives as long as the thread.
        // `started` is captured by reference, which holds only because this function blocks on the
        // future until thread_main has set it.
        std::thread([service, &started] { service->thread_main(started); }).detach();
        // On an open failure the thread has already closed everything and goes on to drain and
        // exit by itself; only the message reaches the caller.
        if (auto outcome = result.get(); !outcome) return std::unexpected(outcome.error());
        return service;
    }

    // Runs `work` on the service's thread after the work handed over before it. False, and
    // nothing run, once the service has stopped.
    bool post(std::move_only_function<void(Service&)> work) {
        const std::lock_guard lock(mutex_);
        // The check and the queueing share the lock that stop and close take, so once stopping_ is
        // set no new job can enter the context.
        if (stopping_) return false;
        // Each job keeps the service alive until it has run. The destroy notify deletes the job
        // whether or not it ran.
        auto* job = new Job{shared_from_this(), std::move(work)};
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* queued = static_cast<Job*>(data);
                queued->work(*queued->service);
                return G_SOURCE_REMOVE;
            },
            job, +[](gpointer data) { delete static_cast<Job*>(data); });
        return true;
    }

    // Runs on the service thread. Once close has dropped the item, later states are ignored.
    void apply(const State& state) {
        if (!item_) return;
        item_->state = state;
        republish();
    }

    // Asks the thread to stop; `done` runs once it has (at once when it has already).
    void stop(std::move_only_function<void()> done) {
        {
            const std::lock_guard lock(mutex_);
            // When the thread has already finished, done runs right away on the calling thread.
            if (stopped_) {
                done();
                return;
            }
            // Every caller's done is recorded, but only the first call queues the close; later
            // calls just wait for the same stop.
            stop_waiters_.push_back(std::move(done));
            if (stopping_) return;
            stopping_ = true;
        }
        // A heap copy of the shared_ptr keeps the service alive until the close callback has run;
        // the destroy notify frees it.
        auto* self = new std::shared_ptr<Service>(shared_from_this());
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<Service>*>(data))->close();
                return G_SOURCE_REMOVE;
            },
            self, +[](gpointer data) { delete static_cast<std::shared_ptr<Service>*>(data); });
    }

private:
    struct Job {
        std::shared_ptr<Service> service;
        std::move_only_function<void(Service&)> work;
    };

    void thread_main(std::promise<std::expected<void, std::string>>& started) {
        // Pushing the private context as thread default before the connection is made makes GDBus
        // dispatch this connection's method calls and property reads on this thread.
        g_main_context_push_thread_default(context_);
        auto outcome = open();
        const bool ok = outcome.has_value();
        // Closing at once on failure tears down any partial registration and the connection before
        // start() reports the error.
        if (!ok) close();
        // Setting the value releases start()'s wait. `started` must not be touched after this,
        // since start() may already have returned.
        started.set_value(std::move(outcome));
        if (ok) {
            loop_ = g_main_loop_new(context_, FALSE);
            // Blocks until close quits the loop.
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            loop_ = nullptr;
        }
        // Work handed over before the stop still runs, finding no item.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        // Flags are set and the waiters taken under the lock, but the waiters run after it is
        // released. A waiter can therefore call post or stop, which take the same lock, without
        // deadlocking.
        std::vector<std::move_only_function<void()>> waiters;
        {
            const std::lock_guard lock(mutex_);
            // stopped_ makes later stop calls complete at once, and stopping_ makes post refuse
            // work.
            stopping_ = stopped_ = true;
            waiters.swap(stop_waiters_);
        }
        for (auto& waiter : waiters) waiter();
    }

    std::expected<void, std::string> open() {
        g_autoptr(GError) error = nullptr;
        // A private connection to the session bus rather than the shared one. Closing it in close
        // takes the item's name off the bus without touching the application's own connection.
        g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        // error was set either by the address lookup or by the connection attempt, whichever
        // failed first.
        if (!connection_) return std::unexpected(fmt::format("D-Bus connection error: {}", error->message));
        // A connection that drops will then not end the whole process.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);

        // Static because GDBus keeps pointers to the vtable and interface info for as long as the
        // objects are registered. The XML is also parsed only once per process.
        static const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable{menu_method, menu_property, nullptr, {}};
        static GDBusInterfaceInfo* item_info =
            interface_info("/org/korvath/Velmora/dbus/org.kde.StatusNotifierItem.xml", item_interface);
        static GDBusInterfaceInfo* menu_info =
            interface_info("/org/korvath/Velmora/dbus/com.canonical.dbusmenu.xml", menu_interface);
        // `this` is the user data of every callback. close unregisters both objects on this thread
        // before thread_main returns and the thread drops its reference.
        item_registration_ =
            g_dbus_connection_register_object(connection_, item_path, item_info, &item_vtable, this, nullptr, &error);
        // The menu is registered only if the item succeeded. When either fails, error holds the
        // reason and menu_registration_ stays zero.
        if (item_registration_) {
            menu_registration_ =
                g_dbus_connection_register_object(connection_, menu_path, menu_info, &menu_vtable, this, nullptr, &error);
        }
        if (!menu_registration_) return std::unexpected(fmt::format("D-Bus connection error: {}", error->message));

        // The name embeds the process id, so each running instance gets its own; for example, pid
        // 4242 gives the item interface name followed by "-4242-1".
        name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
        g_autoptr(GVariant) requested = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!requested) return std::unexpected(fmt::format("D-Bus connection error: {}", error->message));

        // Registers the bus name with the watcher, so hosts look the item up at item_path on that
        // name.
        g_autoptr(GVariant) registered = g_dbus_connection_call_sync(
            connection_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!registered) {
            return std::unexpected(fmt::format("failed to register to the StatusNotifierWatcher: {}", error->message));
        }
        // A watcher with no registered host means nothing would draw the item, so start fails and
        // the program runs without a tray. A failed Get, or a value that is not a boolean, counts
        // as no host.
        g_autoptr(GVariant) host = g_dbus_connection_call_sync(
            connection_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        bool host_present = false;
        if (host) {
            g_autoptr(GVariant) value = nullptr;
            g_variant_get(host, "(v)", &value);
            host_present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        }
        if (!host_present) return std::unexpected(std::string("no StatusNotifierHost exists"));
        // Seeds the published values with what open now serves, so the first republish emits only
        // real changes.
        published_icon_ = item_->icon_name();
        published_tool_tip_ = item_->tool_tip_description();
        published_menu_ = item_->menu();
        return {};
    }

    // On the thread: stop serving, take the name off the bus and drop the item.
    void close() {
        // Each step checks what exists, so close also tears down after a partial open.
        if (connection_) {
            if (item_registration_) g_dbus_connection_unregister_object(connection_, item_registration_);
            if (menu_registration_) g_dbus_connection_unregister_object(connection_, menu_registration_);
            // A reply queued just before (a Quit clicked in the menu) must leave before the close.
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_clear_object(&connection_);
        }
        // Dropping the item drops its command sender, which closes the commands channel. Callbacks
        // that arrive later find no item.
        item_.reset();
        {
            const std::lock_guard lock(mutex_);
            // Also set here for the failure path in thread_main, so post refuses work after any
            // close.
            stopping_ = true;
        }
        // loop_ is still null when close follows a failed open, so there is no loop to quit then.
        if (loop_) g_main_loop_quit(loop_);
    }

    void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
        // A null destination sends the signal to every listener on the bus, and null parameters
        // send it with no arguments.
        g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, parameters, nullptr);
    }

    // Emits the change signals of exactly the values that differ from the ones last published.
    void republish() {
        if (!item_ || !connection_) return;
        // NewIcon and NewToolTip carry no values; hosts re-read the IconName and ToolTip
        // properties.
        if (auto icon = item_->icon_name(); icon != published_icon_) {
            published_icon_ = std::move(icon);
            emit(item_path, item_interface, "NewIcon", nullptr);
        }
        if (auto tip = item_->tool_tip_description(); tip != published_tool_tip_) {
            published_tool_tip_ = std::move(tip);
            emit(item_path, item_interface, "NewToolTip", nullptr);
        }
        // Builds the update from entries whose content changed at the same position, plus any
        // beyond the old list's length. For example, going from Connect to Disconnect changes only
        // entry 2, so one (2, props) pair is sent.
        auto menu = item_->menu();
        if (menu == published_menu_) return;
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        for (std::size_t i = 0; i < menu.size(); ++i) {
            if (i < published_menu_.size() && menu[i] == published_menu_[i]) continue;
            g_variant_builder_add(&updated, "(i@a{sv})", menu[i].id, entry_properties(menu[i], {}));
        }
        published_menu_ = std::move(menu);
        // Every menu change raises the revision. LayoutUpdated for parent 0 then tells hosts to
        // fetch the layout again at that revision.
        ++revision_;
        emit(menu_path, menu_interface, "ItemsPropertiesUpdated",
             g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
        emit(menu_path, menu_interface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    }

    // Fields are icon name, pixmaps, title and description: no icon name and no pixmaps, the fixed
    // title and the escaped status line. It dereferences item_, so it is called only after
    // item_property has checked that the item exists.
    GVariant* tool_tip() const {
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), TrayIcon::title().c_str(),
                             item_->tool_tip_description().c_str());
    }

    static GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer data) {
        auto& self = *static_cast<Service*>(data);
        // After close has dropped the item, every property read fails rather than answering with
        // stale values.
        if (!self.item_) {
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the tray item is gone");
            return nullptr;
        }
        const TrayIcon& item = *self.item_;
        const std::string_view n = name;
        // Only Id, IconThemePath, IconName and ToolTip depend on the item; the other properties
        // answer fixed values.
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(item.id().c_str());
        if (n == "Title") return g_variant_new_string(TrayIcon::title().c_str());
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconThemePath") return g_variant_new_string(item.icon_theme_path().c_str());
        if (n == "Menu") return g_variant_new_object_path(menu_path);
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "IconName") return g_variant_new_string(item.icon_name().c_str());
        if (n == "IconPixmap" || n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
        if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (n == "ToolTip") return self.tool_tip();
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    static void item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<Service*>(data);
        // Activate is ignored once the item is gone, but still answered. Every method gets an
        // empty reply, so callers never wait on a missing answer.
        if (g_str_equal(method, "Activate") && self.item_) {
            gint32 x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            self.item_->activate(x, y);
        }
        // The secondary click, scrolling and the context-menu request do nothing.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer) {
        const std::string_view n = name;
        // The menu interface's own properties are fixed and need no item.
        if (n == "Version") return g_variant_new_uint32(3);
        if (n == "TextDirection") return g_variant_new_string("ltr");
        if (n == "Status") return g_variant_new_string("normal");
        if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // The root (id 0) and its entries, as the menu stands now.
    std::vector<MenuEntry> entries() const {
        // Rebuilt from the item on each call, so the root is always present. Once the item is
        // gone, the root has no children.
        std::vector<MenuEntry> all{{.id = 0}};
        if (item_) std::ranges::copy(item_->menu(), std::back_inserter(all));
        return all;
    }

    std::optional<MenuEntry> entry(std::int32_t id) const {
        // A linear search over that fresh list; id 0 always finds the root.
        for (auto& e : entries()) {
            if (e.id == id) return e;
        }
        return std::nullopt;
    }

    GVariant* layout(const MenuEntry& node, std::int32_t depth, const std::vector<std::string>& wanted) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // Only the root has children, and any depth other than 0 lists them, -1 included.
        // GetLayout(0, -1, []) therefore gives the root with its four entries, which have no
        // children of their own.
        if (node.id == 0 && depth != 0) {
            for (const auto& child : entries()) {
                // The root is skipped so that it does not appear as its own child.
                if (child.id == 0) continue;
                g_variant_builder_add(&children, "v", layout(child, depth - 1, wanted));
            }
        }
        return g_variant_new("(i@a{sv}av)", node.id, entry_properties(node, wanted), &children);
    }

    // A click on an enabled standard entry sends its command; anything else sends nothing.
    bool event(std::int32_t id, const char* kind) {
        // Returns false only for an unknown id. A known id answers true even when nothing is sent,
        // for example clicking the separator (id 3) or a greyed-out Connect.
        auto found = entry(id);
        if (!found) return false;
        // The command only goes onto the channel; the application acts on it on its own loop, not
        // on this thread.
        if (g_str_equal(kind, "clicked") && found->enabled && found->action && item_) item_->send(*found->action);
        return true;
    }

    static void menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<Service*>(data);
        const std::string_view m = method;
        // An id that is not in the menu is answered with InvalidArgs.
        auto unknown = [&](std::int32_t id) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu entry %d", id);
        };
        if (m == "GetLayout") {
            gint32 parent = 0, depth = 0;
            g_autoptr(GVariant) names = nullptr;
            // names is taken as a variant that g_autoptr frees; an empty list asks for every
            // property.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            auto node = self.entry(parent);
            if (!node) return unknown(parent);
            // The reply carries the current revision, so hosts can tell whether the layout they
            // hold is up to date.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", self.revision_, self.layout(*node, depth, string_list(names))));
        } else if (m == "GetGroupProperties") {
            g_autoptr(GVariant) ids = nullptr;
            g_autoptr(GVariant) names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            gsize n = 0;
            // Views the variant's data without copying; wanted_ids stays valid while ids lives in
            // this scope.
            const auto* wanted_ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
            const auto wanted = string_list(names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            for (const auto& e : self.entries()) {
                // An empty id list asks for every entry, the root included.
                if (n > 0 && std::find(wanted_ids, wanted_ids + n, e.id) == wanted_ids + n) continue;
                g_variant_builder_add(&out, "(i@a{sv})", e.id, entry_properties(e, wanted));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const char* name = nullptr;
            // "&s" borrows the string from parameters, which lives for the whole call.
            g_variant_get(parameters, "(i&s)", &id, &name);
            auto node = self.entry(id);
            if (!node) return unknown(id);
            // Filters the map down to the one property and then looks it up. The root has only
            // children-display, so GetProperty(0, "label") fails with InvalidArgs.
            g_autoptr(GVariant) props = g_variant_ref_sink(entry_properties(*node, {name}));
            g_autoptr(GVariant) value = g_variant_lookup_value(props, name, nullptr);
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "entry %d has no property %s", id, name);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        } else if (m == "Event") {
            gint32 id = 0;
            const char* kind = nullptr;
            g_autoptr(GVariant) payload = nullptr;
            guint32 timestamp = 0;
            // The payload and timestamp are read only to unpack the arguments; event uses just the
            // id and kind.
            g_variant_get(parameters, "(i&svu)", &id, &kind, &payload, &timestamp);
            if (!self.event(id, kind)) return unknown(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const char* kind = nullptr;
            GVariant* payload = nullptr;
            guint32 timestamp = 0;
            // g_variant_iter_loop frees the previous payload on each step and the last one when it
            // returns false, so no payload leaks.
            while (g_variant_iter_loop(events, "(i&svu)", &id, &kind, &payload, &timestamp)) {
                // Events are handled in order, and the ids the menu does not have are collected
                // for the reply.
                if (!self.event(id, kind)) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        } else if (m == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (!self.entry(id)) return unknown(id);
            // Always answers FALSE: the menu never needs refreshing before it is shown.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_autoptr(GVariant) ids = nullptr;
            g_variant_get(parameters, "(@ai)", &ids);
            gsize n = 0;
            const auto* asked = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            for (gsize i = 0; i < n; ++i) {
                if (!self.entry(asked[i])) g_variant_builder_add(&errors, "i", asked[i]);
            }
            // Answers with an empty updates-needed list and the unknown ids as the error list.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
        }
    }

    // Empty after close; every callback checks it before touching the item.
    std::optional<TrayIcon> item_;
    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint item_registration_ = 0;
    guint menu_registration_ = 0;
    std::string name_;
    // The last values sent to hosts, compared in republish so that only differences are signalled.
    std::string published_icon_;
    std::string published_tool_tip_;
    std::vector<MenuEntry> published_menu_;
    std::uint32_t revision_ = 1;

    // Guards only the three members below; the others belong to the service thread.
    std::mutex mutex_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::vector<std::move_only_function<void()>> stop_waiters_;
};

namespace {

// The end of one change: the service marks it done; an awaiting coroutine is resumed then, or at
// once when it comes late.
struct Completion {
    std::mutex mutex;
    bool done = false;
    std::optional<runtime::PendingHandler<void()>> waiter;

    void finish() {
        // Releases the lock before completing, so resuming the coroutine never happens under the
        // mutex.
        std::unique_lock lock(mutex);
        done = true;
        if (!waiter) return;
        auto handler = std::move(*waiter);
        waiter.reset();
        lock.unlock();
        std::move(handler).complete();
    }
};

asio::awaitable<void> wait_for(std::shared_ptr<Completion> completion) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [completion](auto handler) {
            // Checked under the same mutex as finish, so either the handler is stored before
            // finish reads it, or done is already true and it is completed here. Either way, no
            // wake-up is lost.
            std::unique_lock lock(completion->mutex);
            if (completion->done) {
                lock.unlock();
                runtime::PendingHandler<void()>(std::move(handler)).complete();
                return;
            }
            completion->waiter.emplace(std::move(handler));
        },
        asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: post runs during the call, and only the returned wait_for suspends.
asio::awaitable<void> Handle::update(State state) const {
    // Handed to the service here, in the caller, so that changes arrive in the order of the
    // calls; only the wait for the outcome is left to the coroutine.
    auto completion = std::make_shared<Completion>();
    const bool queued = service_->post([completion, state = std::move(state)](Service& s) {
        s.apply(state);
        completion->finish();
    });
    // A stopped service runs nothing, so the completion is marked done at once and the wait
    // returns immediately.
    if (!queued) completion->finish();
    return wait_for(std::move(completion));
}

asio::awaitable<void> Handle::shutdown() const {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [service = service_](auto handler) {
            auto pending = std::make_shared<std::optional<runtime::PendingHandler<void()>>>(std::move(handler));
            // The coroutine resumes on whichever thread runs stop's callback: the service thread
            // after it has drained, or the caller's own thread when the service had already
            // stopped.
            service->stop([pending] { std::move(**pending).complete(); });
        },
        asio::use_awaitable);
}

asio::awaitable<std::optional<Handle>> run(runtime::Sender<std::uint8_t> commands, std::string app_id,
                                           std::string icon_dir) {
    const auto log = log::get("velmora::tray");
    if (g_getenv("VELMORA_NO_TRAY") != nullptr) {
        log->info("tray disabled by VELMORA_NO_TRAY");
        co_return std::nullopt;
    }
    // Service::start blocks until the bus setup is finished, so it runs on the blocking pool
    // rather than on this coroutine's executor.
    auto started = co_await runtime::run_blocking(
        [item = std::optional<TrayIcon>(std::in_place, std::move(app_id), icon_dir, std::move(commands))]() mutable {
            return Service::start(std::move(*item));
        });
    // Any open failure, including no host, gives no handle and only an INFO log, so the
    // application goes on without a tray.
    if (!started) {
        log->info("tray not available: {}", started.error());
        co_return std::nullopt;
    }
    co_return Handle(std::move(*started));
}

}  // namespace velmora::app::tray
