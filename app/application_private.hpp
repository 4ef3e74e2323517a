// The application's private state and the operations its files share: application.cpp (class,
// actions, activation, start-up, shut-down), application_dialogs.cpp (notifications, About,
// shortcuts), application_signals.cpp and application_tray.cpp (the bridges).
#pragma once

#include <adwaita.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>


#include "application.hpp"
#include "build_constants.hpp"
#include "connection.hpp"
#include "instance_lock.hpp"
#include "notification.hpp"
#include "notification_markup.hpp"
#include "object_ref.hpp"
#include "runtime.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace velmora::app {

// A hold on the application that is released when the guard goes, if the application still lives.
class HoldGuard {
public:
    explicit HoldGuard(GApplication* application);
    HoldGuard(HoldGuard&&) noexcept = default;
    HoldGuard& operator=(HoldGuard&&) noexcept = default;
    ~HoldGuard();

private:
    struct Release {
        void operator()(GWeakRef* ref) const;
    };
    std::unique_ptr<GWeakRef, Release> application_;
};

struct Application {
    BuildConstants constants;
    std::optional<HoldGuard> tray_hold;
    std::optional<HoldGuard> startup_hold;
    VelmoraConnectionManager* manager = nullptr;
    std::optional<tray::Handle> tray;
    GSettings* settings = nullptr;
    bool proxy_restored = false;
    // What went wrong with a desktop proxy left by an earlier run, for the first window's toast:
    // its short title and its sentence.
    std::optional<std::string> proxy_problem_title;
    std::optional<std::string> proxy_problem;
    bool start_minimized = false;
    bool first_activation_pending = false;
    bool tray_resolved = false;
    // Where a store that could not be read was kept aside, for the first window's toast.
    std::optional<std::string> profiles_kept_aside;
    std::optional<InstanceLock> instance_lock;
    // Whether org.gtk.Notifications has an owner, followed from start-up on.
    guint gtk_notifications_watch = 0;
    bool gtk_notifications_owned = false;
    // The server GLib hands notifications to: it chooses at the first one and keeps that choice
    // for the life of the process, whoever appears on the bus later.
    std::optional<notification::Route> notification_route;
    // Whether the freedesktop server reads markup in bodies, followed from start-up on.
    std::unique_ptr<notification::ServerMarkup> server_markup;
    // A global-shortcut portal session is running.
    bool shortcut_session_running = false;
};

Application& impl(VelmoraApplication* self);

// The manager, which start-up sets before anything else can ask for it.
VelmoraConnectionManager* manager(VelmoraApplication* self);
GSettings* settings(VelmoraApplication* self);

// Notifications and dialogs.
void on_manager_notification(VelmoraApplication* self, const char* title, const char* body, gboolean is_error);
void show_about_dialog(VelmoraApplication* self);
// A new About dialog (floating).
AdwDialog* about_dialog_new(const BuildConstants& constants);
void show_shortcuts_dialog(VelmoraApplication* self);
void watch_notification_route(VelmoraApplication* self);
// The preferences dialog over the active window (app.preferences); an open one is brought forward.
void show_preferences(VelmoraApplication* self);

// The tray and background running.
void start_tray_bridge(VelmoraApplication* self);
void bind_hide_on_close(VelmoraApplication* self, GtkWindow* window);
bool run_in_background(VelmoraApplication* self);
// Stops the tray service, the main thread waiting at most `tray_stop_limit`.
inline constexpr std::chrono::seconds tray_stop_limit{1};
void shutdown_tray(tray::Handle handle);

// The global shortcut.
void setup_global_shortcut(VelmoraApplication* self);

// Disconnects when connected or connecting (which cancels the attempt), else connects.
void toggle_connection(VelmoraApplication* self);

// What waits for the manager's store (application_store.cpp): the due subscription updates, the
// connection at start and the toast about a store that could not be read; the import of the files
// given on the command line.
void start_after_store_loaded(VelmoraApplication* self);
void tell_store_kept_aside(VelmoraApplication* self, VelmoraWindow* window);
void open_import_when_loaded(VelmoraApplication* self, std::string text);


}  // namespace velmora::app
