// Whether a clipboard offers text. Asking a clipboard that holds only an image for text can give
// the image's bytes: some owners answer every request with what they hold, whatever was asked.
#pragma once

#include <gdk/gdk.h>

namespace velmora::app {

inline bool clipboard_offers_text(GdkClipboard* clipboard) {
    GdkContentFormats* types = gdk_content_formats_union_deserialize_gtypes(
        gdk_content_formats_ref(gdk_clipboard_get_formats(clipboard)));
    const bool text = gdk_content_formats_contain_gtype(types, G_TYPE_STRING);
    gdk_content_formats_unref(types);
    return text;
}

}  // namespace velmora::app
