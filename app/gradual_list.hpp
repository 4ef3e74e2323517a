#pragma once

#include <gtk/gtk.h>

namespace velmora::app::gradual_list {

// A list view makes and measures a row widget for each of about two hundred items around what it
// shows, and it makes all of them in the turn of the main loop in which a long list arrives: on a
// large store that holds the window for the better part of a hundred milliseconds. The model to give
// the view is therefore a slice of `model` that starts with `rows_first` items, enough to fill a
// window, and grows by `rows_per_frame` items a frame until it reaches `rows_kept`, which is more
// than the view keeps; past that it shows the whole list, whose further items the view only makes
// rows for as they are scrolled to. The rows made while it grows are off screen, so few a frame
// keep those frames short at the cost of a few more of them. A list that shrinks below `rows_kept`
// is let in gradually again when it grows. Returns a new reference.
GListModel* attach(GListModel* model, GtkWidget* view, guint rows_per_frame = 10, guint rows_kept = 256,
                   guint rows_first = 20);

}  // namespace velmora::app::gradual_list
