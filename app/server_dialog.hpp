// VelmoraServerDialog: one stored server's details: its name (editable), address and port, chips
// naming its protocol, transport and security, and the QR code of its share link, with buttons to
// copy the link and to ask for the server's removal. Built from ui/server-dialog.ui.
//
// Signals: "remove-requested" (the server's id; the dialog closes right after it) and "toast" (a
// translated text for the window to show).
#pragma once

#include <adwaita.h>

#include <string_view>

#include "connection.hpp"
#include "server.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_SERVER_DIALOG (velmora_server_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraServerDialog, velmora_server_dialog, VELMORA, SERVER_DIALOG, AdwDialog)

G_END_DECLS

namespace velmora::app {

// A dialog filled from a copy of `entry` as it is now; the caller connects the signals and
// presents it.
VelmoraServerDialog* server_dialog_new(VelmoraConnectionManager* manager, const ServerEntry& entry);

// The chip text of a transport kind ("WebSocket", "mKCP", ...), not translated.
std::string_view transport_display_name(const Transport& transport);

}  // namespace velmora::app
