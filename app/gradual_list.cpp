#include "gradual_list.hpp"

#include <algorithm>

namespace velmora::app::gradual_list {

namespace {

constexpr const char* state_key = "velmora-gradual-list";

struct State {
    State(GListModel* model, GtkWidget* view, guint rows_per_frame, guint rows_kept, guint rows_first)
        : model(model),
          view(view),
          rows_per_frame(std::max(rows_per_frame, 1u)),
          rows_kept(rows_kept),
          rows_first(rows_first) {
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&this->view));
    }
    ~State() {
        if (view != nullptr) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    GListModel* model;  // the slice holds it
    GtkWidget* view;    // weak: the view holds the slice through its selection model
    guint rows_per_frame;
    guint rows_kept;
    guint rows_first;
    guint tick = 0;
};

State& state_of(GtkSliceListModel* slice) { return *static_cast<State*>(g_object_get_data(G_OBJECT(slice), state_key)); }

constexpr guint whole = G_MAXUINT;

gboolean on_tick(GtkWidget*, GdkFrameClock*, gpointer data) {
    auto* slice = GTK_SLICE_LIST_MODEL(data);
    State& state = state_of(slice);
    const guint items = g_list_model_get_n_items(state.model);
    const guint shown = gtk_slice_list_model_get_size(slice);
    if (shown == whole || shown >= items) {
        state.tick = 0;
        return G_SOURCE_REMOVE;
    }
    // A list that grows from nothing fills the window in its first frame.
    const guint next = std::max(shown + state.rows_per_frame, state.rows_first);
    gtk_slice_list_model_set_size(slice, next >= state.rows_kept ? whole : next);
    if (next >= state.rows_kept || next >= items) {
        state.tick = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Runs after the slice has passed the change on: the slice's size is changed only between changes.
void on_items_changed(GListModel* model, guint, guint, guint, gpointer data) {
    auto* slice = GTK_SLICE_LIST_MODEL(data);
    State& state = state_of(slice);
    const guint items = g_list_model_get_n_items(model);
    const guint shown = gtk_slice_list_model_get_size(slice);
    // A list that shrank is held to what it shows now, so that when it grows again the view meets
    // the new items a few at a time. The view sees no change: the slice shows every item either way.
    if (shown == whole ? items < state.rows_kept : items < shown) {
        gtk_slice_list_model_set_size(slice, items);
        return;
    }
    if (shown != whole && items > shown && state.tick == 0 && state.view != nullptr) {
        state.tick = gtk_widget_add_tick_callback(state.view, on_tick, g_object_ref(slice), g_object_unref);
    }
}

}  // namespace

GListModel* attach(GListModel* model, GtkWidget* view, guint rows_per_frame, guint rows_kept, guint rows_first) {
    const guint first = std::min(g_list_model_get_n_items(model), std::max({rows_first, rows_per_frame, 1u}));
    GtkSliceListModel* slice =
        gtk_slice_list_model_new(G_LIST_MODEL(g_object_ref(model)), 0, first >= rows_kept ? whole : first);
    auto* state = new State(model, view, rows_per_frame, rows_kept, rows_first);
    g_object_set_data_full(G_OBJECT(slice), state_key, state, [](gpointer data) { delete static_cast<State*>(data); });
    g_signal_connect_object(model, "items-changed", G_CALLBACK(on_items_changed), slice, G_CONNECT_AFTER);
    on_items_changed(model, 0, 0, 0, slice);
    return G_LIST_MODEL(slice);
}

}  // namespace velmora::app::gradual_list
