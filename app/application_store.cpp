// What start-up and the files given on the command line do with the store, once the manager has
// read it: the store is read on the runtime so that the first window does not wait for it.
#include <glib/gi18n.h>

#include <string>
#include <utility>

#include "application_private.hpp"
#include "window.hpp"

namespace velmora::app {

namespace {

void show_kept_aside_toast(VelmoraWindow* window, const std::string& path) {
    g_autofree char* text = g_strdup_printf(_("Your saved servers could not be read. The file was kept as %s."), path.c_str());
    window_show_problem(window, _("Servers not loaded"), text);
}

void after_store_loaded(VelmoraApplication* self) {
    Application& state = impl(self);
    ConnectionManager& manager = ConnectionManager::of(app::manager(self));
    // The first window tells what became of the store; when it is up already, it tells now.
    GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(self));
    VelmoraWindow* window = VELMORA_IS_WINDOW(active) ? VELMORA_WINDOW(active) : nullptr;
    if (const auto& kept = manager.set_aside_store()) {
        if (window != nullptr) {
            show_kept_aside_toast(window, kept->string());
        } else {
            state.profiles_kept_aside = kept->string();
        }
    }
    // Without a window the notice waits in the manager for the first one.
    if (window != nullptr) {
        if (auto notice = manager.take_store_notice()) window_show_problem(window, notice->title, notice->message);
    }
    manager.update_due_subscriptions();
}

}  // namespace

void start_after_store_loaded(VelmoraApplication* self) {
    ConnectionManager& manager = ConnectionManager::of(app::manager(self));
    manager.when_loaded([self] { after_store_loaded(self); });
    // Asked for now: the first window shows the connection on its way while the store is read, and
    // its Cancel stops it. It is made once the due subscription updates have begun.
    if (g_settings_get_boolean(settings(self), "connect-on-start")) manager.connect();
}

void tell_store_kept_aside(VelmoraApplication* self, VelmoraWindow* window) {
    if (auto path = std::exchange(impl(self).profiles_kept_aside, std::nullopt)) show_kept_aside_toast(window, *path);
}

void open_import_when_loaded(VelmoraApplication* self, std::string text) {
    ConnectionManager::of(manager(self)).when_loaded([self, text = std::move(text)] {
        GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(self));
        if (VELMORA_IS_WINDOW(active)) window_open_import_dialog(VELMORA_WINDOW(active), text);
    });
}

}  // namespace velmora::app
