/*
 * Pure rules behind the connection-state notification: when to skip it, which server GLib routes
 * it to, and how its body is prepared for that server.
 */
#include "notification.hpp"

#include <glib.h>

namespace velmora::app::notification {

bool is_skipped(bool is_error, bool window_shown_and_focused) { return !is_error && window_shown_and_focused; }

// A named backend wins even inside a sandbox. An unknown name, or none, falls through to the
// sandbox and bus checks.
Route route(const char* backend_variable, bool in_sandbox, bool gtk_server_present) {
    const std::string_view named = backend_variable ? backend_variable : "";
    if (named == "portal") return Route::Portal;
    if (named == "gtk") return Route::Gtk;
    if (named == "freedesktop") return Route::Freedesktop;
    if (in_sandbox) return Route::Portal;
    return gtk_server_present ? Route::Gtk : Route::Freedesktop;
}

std::string body_for(Route route, bool reads_markup, std::string_view body) {
    // Only a freedesktop server that reads markup gets escaped text, so "a<b" becomes "a&lt;b".
    if (route != Route::Freedesktop || !reads_markup) return std::string(body);
    g_autofree char* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    return escaped;
}

}  // namespace velmora::app::notification
