// The application's small handlers: the connection-state notification, the About dialog and the
// shortcuts dialog.
#include <glib/gi18n.h>

#include <string>

#include "application_private.hpp"
#include "notification.hpp"
#include "shortcuts_dialog.hpp"

namespace velmora::app {

namespace {

// g_markup_escape_text returns a new allocation; it is copied into the std::string and then freed
// by g_autofree.
std::string escaped(const char* text) {
    g_autofree char* result = g_markup_escape_text(text, -1);
    return result;
}

// Null when the application has no window, for example while it runs hidden in the tray.
GtkWidget* active_window(VelmoraApplication* self) {
    return GTK_WIDGET(gtk_application_get_active_window(GTK_APPLICATION(self)));
}

}  // namespace

// The name watcher's two callbacks keep gtk_notifications_owned current, and the markup probe
// starts here as well, so both answers are ready before the first notification needs them.
void watch_notification_route(VelmoraApplication* self) {
    // Followed from start-up on, so the first notification can tell GLib's choice without
    // asking the bus on the main thread.
    impl(self).gtk_notifications_watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.gtk.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer data) {
            impl(VELMORA_APPLICATION(data)).gtk_notifications_owned = true;
        },
        +[](GDBusConnection*, const char*, gpointer data) {
            impl(VELMORA_APPLICATION(data)).gtk_notifications_owned = false;
        },
        self, nullptr);
    impl(self).server_markup = std::make_unique<notification::ServerMarkup>();
}

void on_manager_notification(VelmoraApplication* self, const char* title, const char* body, gboolean is_error) {
    GtkWidget* window = active_window(self);
    const bool focused = window && gtk_widget_get_visible(window) && gtk_window_is_active(GTK_WINDOW(window));
    // Skipped notifications are decided before any route work, so a skip costs nothing.
    if (notification::is_skipped(is_error, focused)) return;
    Application& state = impl(self);
    if (!state.notification_route) {
        // Computed at the first notification that is not skipped and cached after that, from the
        // backend environment variable, the flatpak marker file and the bus ownership seen so far.
        state.notification_route = notification::route(g_getenv("GNOTIFICATION_BACKEND"),
                                                       g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS),
                                                       state.gtk_notifications_owned);
    }
    const notification::Route route = *state.notification_route;
    // The lambda owns copies of the title and body, since it may run later than this call. It also
    // shares a reference to the application, so the object is still alive when the notification
    // goes out.
    auto send = [application = ObjectRef<VelmoraApplication>::share(self), route, title = std::string(title),
                 body = std::string(body ? body : "")](bool reads_markup) {
        g_autoptr(GNotification) message = g_notification_new(title.c_str());
        // The body is shaped for the route and for whether the server reads markup.
        g_notification_set_body(message, notification::body_for(route, reads_markup, body).c_str());
        g_autoptr(GIcon) icon = g_themed_icon_new(impl(application.get()).constants.app_id.c_str());
        g_notification_set_icon(message, icon);
        g_notification_set_default_action(message, "app.activate-window");
        // The same notification id is used every time, so each new notification replaces the one
        // before it.
        g_application_send_notification(G_APPLICATION(application.get()), notification::id, message);
    };
    // Only a freedesktop server's capabilities decide the body; the first notification may wait
    // for its answer, for a moment at most.
    if (route == notification::Route::Freedesktop && state.server_markup) {
        // May hold send until the server's capabilities are known, then call it with that answer.
        state.server_markup->when_known(std::move(send));
    } else {
        send(true);
    }
}

AdwDialog* about_dialog_new(const BuildConstants& constants) {
    // The comments are markup: each translated piece is escaped, so that an "&" in a
    // translation cannot blank the text.
    const std::string comments = escaped(_("Connect. That's it.")) + "\n\n" +
                                 escaped(_("Velmora uses Xray-core, downloaded separately on first run."));
    const char* developers[] = {"Korvath", nullptr};
    AdwDialog* about = adw_about_dialog_new();
    g_object_set(about,                                                  //
                 "application-name", constants.app_name.c_str(),        //
                 "application-icon", constants.app_id.c_str(),          //
                 "developer-name", "Korvath",                           //
                 "version", constants.version.c_str(),                  //
                 "website", "https://korvath.org/velmora",              //
                 "issue-url", "https://korvath.org/velmora/issues",     //
                 "license-type", GTK_LICENSE_GPL_3_0,                   //
                 "developers", developers,                              //
                 "translator-credits", _("translator-credits"),         //
                 "comments", comments.c_str(),                          //
                 nullptr);
    return about;
}

void show_about_dialog(VelmoraApplication* self) {
    // The new dialog is floating, and presenting it takes that reference.
    adw_dialog_present(about_dialog_new(impl(self).constants), active_window(self));
}

void show_shortcuts_dialog(VelmoraApplication* self) {
    const std::string path = impl(self).constants.resource_base_path + "/ui/shortcuts-dialog.ui";
    VelmoraShortcutsDialog* dialog = shortcuts_dialog_from_resource(path.c_str());
    adw_dialog_present(ADW_DIALOG(dialog), active_window(self));
    // The function's own reference is dropped after presenting.
    g_object_unref(dialog);
}

}  // namespace velmora::app
