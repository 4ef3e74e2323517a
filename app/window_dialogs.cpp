// The dialogs the main window opens: a server's details, the engine log and the live
// connections. Each is built anew at every opening.
#include <string>

#include "connections_dialog.hpp"
#include "log.hpp"
#include "log_dialog.hpp"
#include "server_dialog.hpp"
#include "window_private.hpp"

namespace velmora::app::window {
namespace {

// Asks the window to confirm removing the server the dialog names; a null id asks nothing.
void on_remove_requested(VelmoraServerDialog*, const char* id, gpointer window) {
    if (id) window_confirm_remove_server(VELMORA_WINDOW(window), id);
}

// A null text still shows a toast, with empty text.
void on_server_dialog_toast(VelmoraServerDialog*, const char* text, gpointer window) {
    window_show_toast(VELMORA_WINDOW(window), text ? text : "");
}

}  // namespace

void open_server_dialog(VelmoraWindow* window, const std::string& id) {
    ConnectionManager& manager = manager_of(window);
    // A copy of the stored entry whose id matches, so the dialog gets its own values.
    std::optional<ServerEntry> entry;
    for (const ServerEntry& stored : manager.stored().servers) {
        if (stored.id == id) {
            entry = stored;
            break;
        }
    }
    // An id that is no longer stored opens no dialog and tells nothing.
    if (!entry) return;
    VelmoraServerDialog* dialog = server_dialog_new(window->impl->manager.get(), *entry);
    // Connected with the window as the object, so GLib drops these handlers once the window is
    // finalized.
    g_signal_connect_object(dialog, "remove-requested", G_CALLBACK(on_remove_requested), window, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog, "toast", G_CALLBACK(on_server_dialog_toast), window, G_CONNECT_DEFAULT);
    adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(window));
}

// Builds a new log dialog on the window's manager at each call, presented over the window.
void action_show_log(GtkWidget* widget, const char*, GVariant*) {
    auto* window = VELMORA_WINDOW(widget);
    adw_dialog_present(ADW_DIALOG(log_dialog_new(window->impl->manager.get())), widget);
}

// Builds a new connections dialog on the window's manager at each call.
void action_show_connections(GtkWidget* widget, const char*, GVariant*) {
    auto* window = VELMORA_WINDOW(widget);
    adw_dialog_present(ADW_DIALOG(connections_dialog_new(window->impl->manager.get())), widget);
}

}  // namespace velmora::app::window
