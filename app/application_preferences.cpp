// The application's preferences action: the dialog over the active window.
#include "application_private.hpp"
#include "connection.hpp"
#include "preferences_dialog.hpp"

namespace velmora::app {

void show_preferences(VelmoraApplication* self) {
    GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(self));
    const bool tray_present = impl(self).tray.has_value();
    show_preferences(window ? GTK_WIDGET(window) : nullptr, manager(self), settings(self),
                     tray_present);
}

}  // namespace velmora::app
