// Shared by the window's source files: its instance layout and the functions one file gives the
// others.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "object_ref.hpp"
#include "runtime.hpp"
#include "window.hpp"

namespace velmora::app {

// A problem told with a short title and its whole sentence.
struct ToldProblem {
    std::string title;
    std::string message;
};

struct WindowImpl {
    ObjectRef<VelmoraConnectionManager> manager;
    ObjectRef<GSettings> settings;
    ObjectTasks tasks;
    std::deque<std::string> toasts;
    // The subscription adds under way when the window last showed them.
    guint adds_shown = 0;
    // The last problem told on a toast: while the status line shows its sentence, cut to one line,
    // the line's Details opens it.
    std::optional<ToldProblem> problem;
};

}  // namespace velmora::app

struct _VelmoraWindow {
    AdwApplicationWindow parent_instance;

    AdwToolbarView* toolbar_view;
    AdwToastOverlay* toast_overlay;
    GtkStack* stack;
    AdwStatusPage* status_page;
    GtkImage* status_icon;
    GtkLabel* server_label;
    GtkLabel* flag_label;
    GtkLabel* status_label;
    GtkButton* status_details_button;
    GtkLabel* traffic_label;
    GtkProgressBar* progress_bar;
    GtkButton* connect_button;
    AdwButtonContent* connect_content;
    AdwToggleGroup* mode_group;
    AdwToggleGroup* route_group;
    GtkListView* servers_list;
    AdwPreferencesGroup* subscriptions_group;
    GtkWidget* subscriptions_scroller;
    GtkListBox* subscriptions_list;
    AdwSpinner* adding_spinner;
    AdwViewStack* narrow_pages;
    GtkButton* test_all_button;
    GtkSwitch* auto_switch;

    velmora::app::WindowImpl* impl;
};

namespace velmora::app::window {

ConnectionManager& manager_of(VelmoraWindow* window);

// A toast showing `title` as plain text, not added anywhere yet.
AdwToast* plain_toast(const std::string& title);
// Shows `toast` (taking it) on the window's overlay and keeps `title` for window_toasts.
void add_toast(VelmoraWindow* window, AdwToast* toast, const std::string& title);
// A toast of a short `title` with `message` behind its Details button; `warning` colours the title.
void add_detailed_toast(VelmoraWindow* window, const std::string& title, const std::string& message, bool warning);

// ---- rows (window_rows.cpp) ----

// The factory of the server list view.
GtkListItemFactory* server_row_factory(VelmoraWindow* window);
// The row of one subscription (the list box's factory).
GtkWidget* build_subscription_row(gpointer item, gpointer window);

// What a latency label shows for a value.
struct LatencyView {
    bool visible = false;
    std::string text;
    const char* css_class = nullptr;
};
LatencyView latency_view(std::int32_t latency_ms);
void update_latency_label(GtkLabel* label, std::int32_t latency_ms);
void update_flag_label(GtkLabel* label, const std::string& country);

// ---- import and clipboard (window_import.cpp) ----

// The window's <Control>v: opens the import dialog from the clipboard unless a text widget has
// the focus. True when handled.
gboolean on_paste_shortcut(GtkWidget* widget, GVariant* args, gpointer data);
// Whether a clipboard text is worth an import dialog.
bool clipboard_has_link(std::string_view text);
void action_import_file(GtkWidget* widget, const char* action, GVariant* parameter);
void action_copy_env(GtkWidget* widget, const char* action, GVariant* parameter);
void action_add_server(GtkWidget* widget, const char* action, GVariant* parameter);
void on_manager_failed(VelmoraConnectionManager* manager, gpointer window);
// The manager's last problem with its title; none before the first.
std::optional<ToldProblem> manager_problem(const ConnectionManager& manager);

// Asks with `heading` and `body` whether to remove; "Remove" calls `remove` with the window's
// manager and `id`, anything else does nothing.
void ask_to_remove(VelmoraWindow* window, const std::string& heading, const std::string& body, const std::string& id,
                   void (*remove)(ConnectionManager& manager, const std::string& id));

// ---- the dialogs (window_dialogs.cpp) ----

void open_server_dialog(VelmoraWindow* window, const std::string& id);
void action_show_log(GtkWidget* widget, const char* action, GVariant* parameter);
void action_show_connections(GtkWidget* widget, const char* action, GVariant* parameter);

}  // namespace velmora::app::window

namespace velmora::app::window {

// What the connect button and the status icon show for a manager state.
struct ConnectView {
    const char* label;        // untranslated
    const char* icon;
    const char* status_icon;
    const char* button_class;  // added; the other action class is removed
    bool success;              // the status icon is coloured as a success
};
ConnectView connect_view(bool connected, bool busy);

}  // namespace velmora::app::window
