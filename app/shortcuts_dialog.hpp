// VelmoraShortcutsDialog: the keyboard shortcuts, in sections of items, each item a title and the
// label of its accelerator. The builder file ui/shortcuts-dialog.ui defines it as
// "shortcuts_dialog"; its vocabulary (dialog, section, item with title and accelerator) follows
// libadwaita's own shortcuts dialog, which arrives with libadwaita 1.8.
#pragma once

#include <adwaita.h>

G_BEGIN_DECLS

#define VELMORA_TYPE_SHORTCUTS_DIALOG (velmora_shortcuts_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraShortcutsDialog, velmora_shortcuts_dialog, VELMORA, SHORTCUTS_DIALOG, AdwDialog)

#define VELMORA_TYPE_SHORTCUTS_SECTION (velmora_shortcuts_section_get_type())
G_DECLARE_FINAL_TYPE(VelmoraShortcutsSection, velmora_shortcuts_section, VELMORA, SHORTCUTS_SECTION,
                     AdwPreferencesGroup)

#define VELMORA_TYPE_SHORTCUTS_ITEM (velmora_shortcuts_item_get_type())
G_DECLARE_FINAL_TYPE(VelmoraShortcutsItem, velmora_shortcuts_item, VELMORA, SHORTCUTS_ITEM, AdwActionRow)

G_END_DECLS

namespace velmora::app {

// Builds the dialog from the resource at `resource_path`; the process stops when the file does not
// define "shortcuts_dialog" as a VelmoraShortcutsDialog.
VelmoraShortcutsDialog* shortcuts_dialog_from_resource(const char* resource_path);

// The label shown for an accelerator ("<Control>q" → "Ctrl+Q"); empty when it does not parse.
const char* shortcuts_item_label(VelmoraShortcutsItem* item);

}  // namespace velmora::app
