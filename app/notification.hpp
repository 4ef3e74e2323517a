// The rules of the connection-state notification, kept apart from GTK so tests can state them.
#pragma once

#include <string>
#include <string_view>

namespace velmora::app::notification {

inline constexpr const char* id = "connection-state";

// A notification is skipped only when it reports no error and the main window is shown and focused:
// the user is looking at the same news already.
bool is_skipped(bool is_error, bool window_shown_and_focused);

// Which server GLib hands a notification to.
enum class Route { Portal, Gtk, Freedesktop };

// GLib's own choice, made when the application sends its first notification: the backend
// GNOTIFICATION_BACKEND names, else the GTK server when org.gtk.Notifications has an owner, else
// the freedesktop one (the portal only in a sandbox).
Route route(const char* backend_variable, bool in_sandbox, bool gtk_server_present);

// The body as the route's server reads it: GLib passes it on raw to a freedesktop server, so it
// is escaped for one that reads markup (`reads_markup`, as its capabilities say) and left as it is
// for one that shows plain text; the other routes show plain text.
std::string body_for(Route route, bool reads_markup, std::string_view body);

}  // namespace velmora::app::notification
