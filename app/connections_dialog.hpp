// VelmoraConnectionsDialog: the connections the engine reports in its access log, one coloured line
// each, with a pause switch, a counter and buttons to copy and clear. Built from
// ui/connections-dialog.ui.
#pragma once

#include <adwaita.h>

#include <cstdint>
#include <string>

#include "connection.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_CONNECTIONS_DIALOG (velmora_connections_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraConnectionsDialog, velmora_connections_dialog, VELMORA, CONNECTIONS_DIALOG, AdwDialog)

G_END_DECLS

namespace velmora::app {

// A new dialog replaying the manager's stored access events and following its "access-event"
// signal until it is disposed; its banner shows while the manager is not connected. The caller
// presents it.
VelmoraConnectionsDialog* connections_dialog_new(VelmoraConnectionManager* manager);

// The text the dialog shows, lines still waiting for the next frame included.
std::string connections_dialog_text(VelmoraConnectionsDialog* dialog);
// Events shown since the dialog opened or was last cleared.
std::uint64_t connections_dialog_count(VelmoraConnectionsDialog* dialog);

}  // namespace velmora::app
