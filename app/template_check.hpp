// Checks the children a template gave a widget: GTK only warns about a missing or mistyped one,
// and the code that uses it would crash later, far from the cause.
#pragma once

#include <gtk/gtk.h>

namespace velmora::app {

// Stops the program with a message naming the template, the child and the expected type when
// `child` is missing or not of `type`.
inline void require_child(const char* template_name, gpointer child, GType type, const char* name) {
    if (!child) g_error("template %s: child %s is missing", template_name, name);
    if (!G_TYPE_CHECK_INSTANCE_TYPE(child, type)) {
        g_error("template %s: child %s is a %s, not a %s", template_name, name, G_OBJECT_TYPE_NAME(child),
                g_type_name(type));
    }
}

}  // namespace velmora::app
