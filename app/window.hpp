// The main window: a view of the connection manager. Connection state on screen is bound to the
// manager's properties; user input reaches the manager through template callbacks and the
// window's actions (win.add-server, win.copy-env, win.show-log, win.show-connections,
// win.import-file). It implements the manager's toast interface.
#pragma once

#include <adwaita.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_WINDOW (velmora_window_get_type())
G_DECLARE_FINAL_TYPE(VelmoraWindow, velmora_window, VELMORA, WINDOW, AdwApplicationWindow)

G_END_DECLS

namespace velmora::app {

// A new window of `application` showing `manager`.
VelmoraWindow* window_new(GtkApplication* application, VelmoraConnectionManager* manager);

// The manager the window shows.
VelmoraConnectionManager* window_manager(VelmoraWindow* window);

// Every toast of the window goes through here: plain text, never markup.
void window_show_toast(VelmoraWindow* window, std::string_view title);

// Every problem told in the window goes through here: its short `title` as a toast that reads
// as a failure, and `message`, the whole sentence, behind its Details button.
void window_show_problem(VelmoraWindow* window, const std::string& title, const std::string& message);
// The same for news worth its whole sentence that is no problem: the title in the plain colour.
void window_show_success(VelmoraWindow* window, const std::string& title, const std::string& message);

// The dialog behind a problem's Details button.
void window_show_problem_details(VelmoraWindow* window, const char* title, const char* message);

// The latest toasts the window showed, oldest first (at most 32), for tests.
std::vector<std::string> window_toasts(VelmoraWindow* window);

// Opens a new import dialog, prefilled with `text` when one is given.
void window_open_import_dialog(VelmoraWindow* window, std::optional<std::string> text);

// Opens the import dialog with a file's text, or shows a toast when the file cannot be used.
void window_load_import_file(VelmoraWindow* window, GFile* file);

// Asks before removing a subscription and its servers; `name` is the one its row showed.
void window_confirm_remove_subscription(VelmoraWindow* window, const std::string& id, const std::string& name);

// Asks before removing a stored server.
void window_confirm_remove_server(VelmoraWindow* window, const std::string& id);

}  // namespace velmora::app
