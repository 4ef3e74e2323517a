// VelmoraWindow: the main window, built from ui/window.ui and holding the connection manager.
#pragma once

#include <adwaita.h>

#include <optional>
#include <string_view>

G_BEGIN_DECLS

#define VELMORA_TYPE_WINDOW (velmora_window_get_type())
G_DECLARE_FINAL_TYPE(VelmoraWindow, velmora_window, VELMORA, WINDOW, AdwApplicationWindow)

G_END_DECLS

namespace velmora::app {

// The main window of `application`, holding `manager` for its whole life.
VelmoraWindow* window_new(GtkApplication* application, GObject* manager);

GObject* window_manager(VelmoraWindow* window);
AdwToastOverlay* window_toast_overlay(VelmoraWindow* window);
AdwStatusPage* window_status_page(VelmoraWindow* window);

// Shows `text` as a toast on the window; the text is shown as it is, never read as markup.
void window_show_toast(VelmoraWindow* window, std::string_view text);

// Opens the import dialog, prefilled with `text` when one is given.
void window_open_import_dialog(VelmoraWindow* window, std::optional<std::string_view> text);

}  // namespace velmora::app
