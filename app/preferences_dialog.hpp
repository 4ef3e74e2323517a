// VelmoraPreferencesDialog: the behaviour switches stored in GSettings, starting at login through
// the Background portal, the local port, the DNS address, the custom routing rules and the way to
// the custom configuration. Built from ui/preferences-dialog.ui.
#pragma once

#include <adwaita.h>

#include <vector>

#include "connection.hpp"
#include "profile.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_PREFERENCES_DIALOG (velmora_preferences_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraPreferencesDialog, velmora_preferences_dialog, VELMORA, PREFERENCES_DIALOG,
                     AdwPreferencesDialog)

G_END_DECLS

namespace velmora::app {

// A dialog filled from the manager's profile and `settings`; "run in background" can be chosen only
// when `tray_present`. Opening it changes nothing. The caller presents it.
VelmoraPreferencesDialog* preferences_dialog_new(VelmoraConnectionManager* manager, GSettings* settings,
                                                 bool tray_present);

// Presents the open preferences dialog again when there is one (each dialog edits its own copy of
// the rules, so a second one would drop the first one's changes), else a new one, over `parent`
// (none: without a parent).
VelmoraPreferencesDialog* show_preferences(GtkWidget* parent, VelmoraConnectionManager* manager, GSettings* settings,
                                           bool tray_present);

// The row label of a rule target: "Through the server", "Direct" or "Block", translated.
std::string rule_target_label(RuleTarget target);

// The dialog's working list of rules (tests).
const std::vector<RouteRule>& preferences_dialog_rules(VelmoraPreferencesDialog* dialog);

}  // namespace velmora::app
