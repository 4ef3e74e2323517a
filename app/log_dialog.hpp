// VelmoraLogDialog: the engine's log lines as plain text, live while the dialog is open, with
// buttons to copy the text and to clear the log. Built from ui/log-dialog.ui.
#pragma once

#include <adwaita.h>

#include "connection.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_LOG_DIALOG (velmora_log_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraLogDialog, velmora_log_dialog, VELMORA, LOG_DIALOG, AdwDialog)

G_END_DECLS

namespace velmora::app {

// A new dialog showing the manager's stored lines (or a placeholder when there are none) and
// following its "log-line" signal until it is disposed. The caller presents it.
VelmoraLogDialog* log_dialog_new(VelmoraConnectionManager* manager);

// The text the dialog shows, lines still waiting for the next frame included.
std::string log_dialog_text(VelmoraLogDialog* dialog);

}  // namespace velmora::app
