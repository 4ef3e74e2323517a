/*
 * Defines the AdwApplication subclass, whose instance points to a C++ Application state created in
 * init and deleted in finalize. Class init wires the virtual operations. Constructed adds the
 * actions and accelerators, and handle_local_options records start-minimized. Startup takes the
 * instance lock, checks the schema, restores a leftover proxy, then makes the manager and settings
 * and starts the bridges. Activate presents or builds the window and shows pending toasts, open
 * queues an import, and shutdown stops the session, saves and stops the tray before dispose drops
 * the objects.
 */
#include "application.hpp"

#include <glib/gi18n.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_private.hpp"
#include "leftover_engine.hpp"
#include "log.hpp"
#include "window.hpp"

using velmora::ConnectionManager;
namespace connection = velmora::connection;

// impl is owned by the instance: made in velmora_application_init and deleted in finalize, after
// dispose has cleared its GObjects.
struct _VelmoraApplication {
    AdwApplication parent_instance;
    velmora::app::Application* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraApplication, velmora_application, ADW_TYPE_APPLICATION)

namespace velmora::app {

namespace {

std::shared_ptr<spdlog::logger> imp_logger() { return log::get("velmora::application::imp"); }

// ---- holds ----

}  // namespace

// The weak reference lets the guard outlive the application: the hold taken here is released only
// if the object still resolves.
HoldGuard::HoldGuard(GApplication* application) : application_(new GWeakRef) {
    g_weak_ref_init(application_.get(), application);
    g_application_hold(application);
}

HoldGuard::~HoldGuard() = default;

void HoldGuard::Release::operator()(GWeakRef* ref) const {
    // g_weak_ref_get returns a strong reference, which is why an unref follows the release.
    if (auto* application = static_cast<GApplication*>(g_weak_ref_get(ref))) {
        g_application_release(application);
        g_object_unref(application);
    }
    // The weak ref is cleared before the delete, so the object no longer points at the freed
    // memory.
    g_weak_ref_clear(ref);
    delete ref;
}

Application& impl(VelmoraApplication* self) { return *self->impl; }

// Aborts instead of returning null: a caller asking before startup has set the manager breaks the
// start-up order.
VelmoraConnectionManager* manager(VelmoraApplication* self) {
    VelmoraConnectionManager* manager = self->impl->manager;
    if (!manager) {
        std::fputs("manager exists after startup\n", stderr);
        std::abort();
    }
    return manager;
}

GSettings* settings(VelmoraApplication* self) {
    GSettings* settings = self->impl->settings;
    if (!settings) {
        std::fputs("settings exist after startup\n", stderr);
        std::abort();
    }
    return settings;
}

namespace {

// ---- actions ----

void action_quit(GSimpleAction*, GVariant*, gpointer self) { g_application_quit(G_APPLICATION(self)); }

void action_activate_window(GSimpleAction*, GVariant*, gpointer self) { g_application_activate(G_APPLICATION(self)); }

void action_shortcuts(GSimpleAction*, GVariant*, gpointer self) { show_shortcuts_dialog(VELMORA_APPLICATION(self)); }

void action_about(GSimpleAction*, GVariant*, gpointer self) { show_about_dialog(VELMORA_APPLICATION(self)); }

void action_preferences(GSimpleAction*, GVariant*, gpointer self) { show_preferences(VELMORA_APPLICATION(self)); }

void add_action(GActionMap* map, const char* name, void (*handler)(GSimpleAction*, GVariant*, gpointer),
                gpointer self) {
    // The map takes its own reference; g_autoptr drops this one at the end of the scope.
    g_autoptr(GSimpleAction) action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(handler), self);
    g_action_map_add_action(map, G_ACTION(action));
}

// ---- start-up checks that stop the program ----

// GLib aborts with a message about a schema when GSettings is made without it; say what to do instead.
bool schema_installed(const std::string& id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    return schema != nullptr;
}

// ---- virtual operations ----

void velmora_application_constructed(GObject* object) {
    G_OBJECT_CLASS(velmora_application_parent_class)->constructed(object);
    auto* self = VELMORA_APPLICATION(object);
    auto* map = G_ACTION_MAP(self);
    add_action(map, "quit", action_quit, self);
    add_action(map, "preferences", action_preferences, self);
    add_action(map, "shortcuts", action_shortcuts, self);
    add_action(map, "about", action_about, self);
    auto* app = GTK_APPLICATION(self);
    // The last two entries name window actions, not actions on this map; each binds wherever a
    // window provides that action.
    const struct {
        const char* action;
        const char* accelerator;
    } accelerators[] = {
        {"app.quit", "<primary>q"},
        {"app.preferences", "<primary>comma"},
        {"app.shortcuts", "<primary>question"},
        {"win.show-connections", "<primary>l"},
        {"window.close", "<primary>w"},
    };
    for (const auto& [action, accelerator] : accelerators) {
        // The call wants a null-terminated list, hence one accelerator followed by nullptr.
        const char* list[] = {accelerator, nullptr};
        gtk_application_set_accels_for_action(app, action, list);
    }
}

// Only records the flag for the first activation; the parent's result decides whether the run goes
// on.
gint velmora_application_handle_local_options(GApplication* application, GVariantDict* options) {
    auto* self = VELMORA_APPLICATION(application);
    if (g_variant_dict_contains(options, "start-minimized")) self->impl->start_minimized = true;
    return G_APPLICATION_CLASS(velmora_application_parent_class)->handle_local_options(application, options);
}

void velmora_application_startup(GApplication* application) {
    G_APPLICATION_CLASS(velmora_application_parent_class)->startup(application);
    auto* self = VELMORA_APPLICATION(application);
    Application& state = *self->impl;

    // A second start that did not find this instance on its bus stops here, before it could
    // touch the store, the engine or the desktop's proxy settings.
    auto lock = InstanceLock::acquire(instance_lock_file());
    // Held and any other failure both end with status 1, before the store, the engine or the proxy
    // settings are touched.
    if (!lock) {
        if (lock.error().first == InstanceLock::Failure::Held) {
            std::fputs("Velmora is already running\n", stderr);
        } else {
            std::fprintf(stderr, "cannot lock the instance file: %s\n", lock.error().second.c_str());
        }
        std::exit(1);
    }
    // A lock that succeeded without holding a file lock still lets start-up go on, with only a
    // warning.
    if (!lock->held()) {
        log::get("velmora::application")
            ->warn("files are not locked in {}: its file system has no lock service; only the session bus keeps "
                   "a second start out",
                   instance_lock_file().parent_path().string());
    }
    // Kept in the state until finalize deletes it, so the lock lasts as long as the application.
    state.instance_lock.emplace(std::move(*lock));

    // Checked before anything is started: without the schema the settings cannot be made.
    if (!schema_installed(state.constants.app_id)) {
        std::fprintf(stderr,
                     "the settings schema %s is not installed (was the build system's install step run? "
                     "`meson install` places it and compiles the schemas)\n",
                     state.constants.app_id.c_str());
        std::exit(1);
    }

    // Signals are caught since the program's entry: a SIGTERM during the restore below quits once
    // the desktop has its settings back, instead of ending the process with the backup pending.
    connection::stop_leftover_engine_soon();
    // The manager is made before the restore, which needs its proxy_turns.
    VelmoraConnectionManager* created = ConnectionManager::create_loading();
    auto leftover = connection::restore_leftover_proxy(ConnectionManager::of(created).proxy_turns());
    state.proxy_restored = leftover.restored;
    if (leftover.problem) {
        // Success and failure read differently at a glance: the failure says what the desktop
        // holds now.
        state.proxy_problem_title = leftover.pending ? _("Proxy not restored")
                                                     : _("Proxy file unreadable");
    }
    state.proxy_problem = std::move(leftover.problem);
    // Startup must run once per instance: a second run would overwrite and leak the first manager
    // and settings.
    if (state.manager) {
        std::fputs("manager set once\n", stderr);
        std::abort();
    }
    state.manager = created;
    if (state.settings) {
        std::fputs("settings set once\n", stderr);
        std::abort();
    }
    state.settings = g_settings_new(state.constants.app_id.c_str());

    start_tray_bridge(self);
    watch_notification_route(self);
    // Swapped connection: self arrives as the first argument of on_manager_notification.
    g_signal_connect_swapped(created, "notification", G_CALLBACK(on_manager_notification), self);
    if (state.proxy_problem) {
        // Said in the status and as a notification now (the window may stay hidden), and as a toast
        // on the first window. A backup still pending is tried again later in this run, and the
        // status says that the system proxy is Velmora's until then.
        auto& manager = ConnectionManager::of(created);
        // A pending backup is retried by the manager later in this run; otherwise the problem text
        // becomes the status.
        if (leftover.pending) {
            manager.restore_leftover_later();
        } else {
            manager.set_status_text(*state.proxy_problem);
        }
        // The title is set in the same branch as proxy_problem, so dereferencing it here holds.
        // Sent as an error.
        on_manager_notification(self, state.proxy_problem_title->c_str(), state.proxy_problem->c_str(), TRUE);
    }
    // Added in startup, and named as the default action of every notification this application
    // sends.
    add_action(G_ACTION_MAP(self), "activate-window", action_activate_window, self);
    setup_global_shortcut(self);
    // This handler only starts a session when the setting turns on. Turning it off is handled by
    // the shortcut loop, which ignores presses while the setting is off.
    g_signal_connect_swapped(state.settings, "changed::global-shortcut", G_CALLBACK(+[](VelmoraApplication* app) {
                                 if (g_settings_get_boolean(settings(app), "global-shortcut")) setup_global_shortcut(app);
                             }),
                             self);

    // Only the next activation counts as first, so start-minimized can keep only that one window
    // hidden.
    state.first_activation_pending = true;
    start_after_store_loaded(self);
}

void velmora_application_activate(GApplication* application) {
    auto* self = VELMORA_APPLICATION(application);
    Application& state = *self->impl;
    // exchange clears the flag, so every later activation shows a window even when started
    // minimized.
    const bool first = std::exchange(state.first_activation_pending, false);
    if (first && state.start_minimized) {
        // The window stays hidden while the tray is still unresolved or present; only a resolved
        // missing tray shows it. The hold keeps the application running with no window, and it is
        // taken once.
        if (!state.tray_resolved || state.tray) {
            imp_logger()->info("started minimized: window stays hidden");
            if (!state.startup_hold) state.startup_hold.emplace(application);
            return;
        }
        imp_logger()->info("started minimized but no tray: showing the window");
    }
    // An existing window is brought forward rather than a second one being built.
    GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(self));
    if (active) {
        gtk_window_present(active);
        return;
    }
    VelmoraWindow* window = window_new(GTK_APPLICATION(self), manager(self));
    bind_hide_on_close(self, GTK_WINDOW(window));
    // Short titles, as toasts are cut at the window's narrowest; the sentence is behind Details.
    if (std::exchange(state.proxy_restored, false)) {
        window_show_success(window, _("System proxy restored"),
                            _("The system proxy settings from a previous session were restored."));
    }
    if (auto problem = std::exchange(state.proxy_problem, std::nullopt)) {
        // A missing title shows as an empty string.
        window_show_problem(window, std::exchange(state.proxy_problem_title, std::nullopt).value_or(""), *problem);
    }
    if (auto notice = ConnectionManager::of(manager(self)).take_store_notice()) {
        window_show_problem(window, notice->title, notice->message);
    }
    tell_store_kept_aside(self, window);
    gtk_window_present(GTK_WINDOW(window));
}

// Activation comes first so that a window exists. If the active window is not a VelmoraWindow,
// nothing is imported.
void velmora_application_open(GApplication* application, GFile** files, gint n_files, const gchar*) {
    g_application_activate(application);
    GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(application));
    if (!VELMORA_IS_WINDOW(active)) return;
    std::string text;
    for (gint i = 0; i < n_files; ++i) {
        g_autofree char* uri = g_file_get_uri(files[i]);
        if (i > 0) text += '\n';
        text += uri;
    }
    open_import_when_loaded(VELMORA_APPLICATION(application), std::move(text));
}

void velmora_application_shutdown(GApplication* application) {
    auto* self = VELMORA_APPLICATION(application);
    Application& state = *self->impl;
    // The manager is null only if startup never reached the point where it is set.
    if (state.manager) {
        auto& manager = ConnectionManager::of(state.manager);
        // A stop sender is returned only while a session runs; block_on waits on the main thread
        // for the shut-down to finish.
        if (auto stops = manager.take_stop_sender()) {
            block_on(ConnectionManager::shutdown_session(std::move(*stops)));
            // The session gave the desktop its proxy settings back; GNOME's reach dconf
            // asynchronously, and an exit right after could lose them.
            g_settings_sync();
        }
        // What the user changed while the store was still being read is saved with it.
        manager.finish_read_before_quit();
        manager.finish_saving();
    }
    // The tray stops first, waiting at most tray_stop_limit, and only then is its hold released.
    if (auto tray = std::exchange(state.tray, std::nullopt)) shutdown_tray(std::move(*tray));
    state.tray_hold.reset();
    // A last sync so settings written during shut-down reach the backend before exit.
    g_settings_sync();
    G_APPLICATION_CLASS(velmora_application_parent_class)->shutdown(application);
}

// dispose may run more than once: each step resets its field, so a repeat does nothing.
void velmora_application_dispose(GObject* object) {
    auto* self = VELMORA_APPLICATION(object);
    self->impl->server_markup.reset();
    if (self->impl->gtk_notifications_watch) {
        g_bus_unwatch_name(self->impl->gtk_notifications_watch);
        self->impl->gtk_notifications_watch = 0;
    }
    g_clear_object(&self->impl->settings);
    g_clear_object(&self->impl->manager);
    G_OBJECT_CLASS(velmora_application_parent_class)->dispose(object);
}

void velmora_application_finalize(GObject* object) {
    // Deleting the state destroys the instance lock and any remaining holds; dispose has already
    // dropped its GObjects.
    delete VELMORA_APPLICATION(object)->impl;
    G_OBJECT_CLASS(velmora_application_parent_class)->finalize(object);
}

}  // namespace

}  // namespace velmora::app

static void velmora_application_class_init(VelmoraApplicationClass* klass) {
    using namespace velmora::app;
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = velmora_application_constructed;
    object_class->dispose = velmora_application_dispose;
    object_class->finalize = velmora_application_finalize;
    auto* app_class = G_APPLICATION_CLASS(klass);
    app_class->startup = velmora_application_startup;
    app_class->activate = velmora_application_activate;
    app_class->open = velmora_application_open;
    app_class->shutdown = velmora_application_shutdown;
    app_class->handle_local_options = velmora_application_handle_local_options;
}

// The state exists before constructed runs; its constants are filled in only after g_object_new
// returns.
static void velmora_application_init(VelmoraApplication* self) { self->impl = new velmora::app::Application{}; }

namespace velmora::app {

// HANDLES_OPEN routes file arguments to the open handler. The constants are copied after
// construction, so nothing that runs during g_object_new can read them.
VelmoraApplication* application_new(const BuildConstants& constants) {
    auto* self = VELMORA_APPLICATION(g_object_new(VELMORA_TYPE_APPLICATION,                     //
                                                  "application-id", constants.app_id.c_str(),  //
                                                  "flags", G_APPLICATION_HANDLES_OPEN,         //
                                                  "resource-base-path", constants.resource_base_path.c_str(),
                                                  nullptr));
    self->impl->constants = constants;
    return self;
}

}  // namespace velmora::app
