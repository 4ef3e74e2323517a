// What the connection manager needs of a window: showing a toast. The main window implements this
// interface; the manager holds windows only weakly, so a closed window simply gets no toast.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define VELMORA_TYPE_TOASTER (velmora_toaster_get_type())
G_DECLARE_INTERFACE(VelmoraToaster, velmora_toaster, VELMORA, TOASTER, GObject)

struct _VelmoraToasterInterface {
    GTypeInterface parent_iface;
    // Shows `title` (translated already) as a toast.
    void (*add_toast)(VelmoraToaster* self, const char* title);
    // Shows a problem: its short `title` as a toast that reads as a failure, with the whole
    // `message` behind the toast's button.
    void (*add_problem)(VelmoraToaster* self, const char* title, const char* message);
};

void velmora_toaster_add_toast(VelmoraToaster* self, const char* title);
void velmora_toaster_add_problem(VelmoraToaster* self, const char* title, const char* message);

G_END_DECLS
