/*
 * Shows the connection manager's access events as coloured lines in a text view, with pause, copy,
 * clear and a running count. `connections_dialog_new` first replays the events the manager keeps,
 * then connects to its "access-event" signal, so new events are appended as they come unless the
 * pause toggle is active. Each event becomes a time piece and a remainder piece, tagged by names
 * that `constructed` creates on the buffer from `tag_styles`. The private impl holds the manager,
 * the signal handler ids and the line feed; dispose disconnects the handlers and detaches the
 * feed, and finalize deletes the impl.
 */
#include "connections_dialog.hpp"

#include <memory>
#include <string>
#include <vector>

#include "access_line.hpp"
#include "i18n.hpp"
#include "line_feed.hpp"
#include "object_ref.hpp"
#include "template_check.hpp"

namespace {

// Reached through a raw pointer made in init and deleted in finalize, so members with C++
// constructors and destructors can live beside the C instance struct.
struct ConnectionsDialogImpl {
    velmora::app::ObjectRef<VelmoraConnectionManager> manager;
    std::vector<gulong> handlers;
    std::unique_ptr<velmora::app::LineFeed> feed;
};

}  // namespace

struct _VelmoraConnectionsDialog {
    AdwDialog parent_instance;
    GtkToggleButton* pause_button;
    GtkLabel* counter_label;
    AdwBanner* banner;
    GtkScrolledWindow* scrolled;
    GtkTextView* text_view;
    // Lines appended since creation or the last clear; events dropped while paused are not
    // counted.
    guint64 count;
    ConnectionsDialogImpl* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraConnectionsDialog, velmora_connections_dialog, ADW_TYPE_DIALOG)

namespace {

using velmora::app::LineFeed;

// The verdict tags and the time tag, each a name and the colour it is drawn in.
struct TagStyle {
    const char* name;
    const char* foreground;
    bool strikethrough;
};
// Every name here becomes a buffer tag; a line whose tag matches none of them is drawn as
// "direct".
constexpr TagStyle tag_styles[] = {
    {"proxy", "#3584e4", false},
    {"direct", "#9a9996", false},
    {"block", "#e01b24", true},
    {"time", "#77767b", false},
    {"rejected", "#e5a50a", false},
};

void append_event(VelmoraConnectionsDialog* self, const velmora::access::AccessEvent& event) {
    if (!self->impl->feed) return;
    velmora::app::AccessLine line = velmora::app::format_access_line(event);
    // The tag names live in tag_styles, which outlives every line.
    const char* tag = "direct";
    // The pointer kept comes from the table, not from `line`, so it stays valid after `line.rest`
    // is moved out. A tag of "block" gives `tag_styles[2].name`; an unknown tag leaves "direct".
    for (const TagStyle& style : tag_styles) {
        if (line.tag == style.name) tag = style.name;
    }
    self->impl->feed->append({LineFeed::Piece{std::move(line.time), "time"}, LineFeed::Piece{std::move(line.rest), tag}});
    ++self->count;
}

void update_counter(VelmoraConnectionsDialog* self) {
    const std::string text = velmora::i18n::grouped(self->count);
    gtk_label_set_label(self->counter_label, text.c_str());
}

void on_access_event(VelmoraConnectionManager*, const velmora::access::AccessEvent* event, gpointer data) {
    auto* self = VELMORA_CONNECTIONS_DIALOG(data);
    // While paused, events are dropped, not held back, so they do not appear after resuming.
    if (!event || gtk_toggle_button_get_active(self->pause_button)) return;
    append_event(self, *event);
    update_counter(self);
}

void on_copy_clicked(VelmoraConnectionsDialog* self, GtkButton*) {
    if (!self->impl->feed) return;
    const std::string text = self->impl->feed->text();
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(self)), text.c_str());
}

void on_clear_clicked(VelmoraConnectionsDialog* self, GtkButton*) {
    if (self->impl->feed) self->impl->feed->set_text("");
    // Reset together with the text so the counter matches what is shown.
    self->count = 0;
    update_counter(self);
}

void connections_dialog_constructed(GObject* object) {
    // Tags are created once the template children are bound by init, and before
    // `connections_dialog_new` appends any replayed line, which needs them to exist.
    G_OBJECT_CLASS(velmora_connections_dialog_parent_class)->constructed(object);
    auto* self = VELMORA_CONNECTIONS_DIALOG(object);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(self->text_view);
    for (const TagStyle& style : tag_styles) {
        gtk_text_buffer_create_tag(buffer, style.name, "foreground", style.foreground, "strikethrough", style.strikethrough,
                                   nullptr);
    }
}

void connections_dialog_dispose(GObject* object) {
    auto* self = VELMORA_CONNECTIONS_DIALOG(object);
    // A dialog made without `connections_dialog_new` has no manager and so no handlers to
    // disconnect.
    if (self->impl->manager) {
        // Emptying the list makes a repeated dispose disconnect nothing a second time.
        for (const gulong id : std::exchange(self->impl->handlers, {})) {
            g_signal_handler_disconnect(self->impl->manager.get(), id);
        }
    }
    // The feed object itself lives on until finalize deletes the impl; only its ties to the
    // widgets are cut here.
    if (self->impl->feed) self->impl->feed->detach();
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_CONNECTIONS_DIALOG);
    G_OBJECT_CLASS(velmora_connections_dialog_parent_class)->dispose(object);
}

void connections_dialog_finalize(GObject* object) {
    delete VELMORA_CONNECTIONS_DIALOG(object)->impl;
    G_OBJECT_CLASS(velmora_connections_dialog_parent_class)->finalize(object);
}

}  // namespace

static void velmora_connections_dialog_class_init(VelmoraConnectionsDialogClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = connections_dialog_constructed;
    object_class->dispose = connections_dialog_dispose;
    object_class->finalize = connections_dialog_finalize;
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/connections-dialog.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraConnectionsDialog, pause_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraConnectionsDialog, counter_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraConnectionsDialog, banner);
    gtk_widget_class_bind_template_child(widget_class, VelmoraConnectionsDialog, scrolled);
    gtk_widget_class_bind_template_child(widget_class, VelmoraConnectionsDialog, text_view);
    gtk_widget_class_bind_template_callback(widget_class, on_copy_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_clear_clicked);
}

static void velmora_connections_dialog_init(VelmoraConnectionsDialog* self) {
    self->impl = new ConnectionsDialogImpl{};
    gtk_widget_init_template(GTK_WIDGET(self));
    constexpr const char* ui = "connections-dialog.ui";
    velmora::app::require_child(ui, self->pause_button, GTK_TYPE_TOGGLE_BUTTON, "pause_button");
    velmora::app::require_child(ui, self->counter_label, GTK_TYPE_LABEL, "counter_label");
    velmora::app::require_child(ui, self->banner, ADW_TYPE_BANNER, "banner");
    velmora::app::require_child(ui, self->scrolled, GTK_TYPE_SCROLLED_WINDOW, "scrolled");
    velmora::app::require_child(ui, self->text_view, GTK_TYPE_TEXT_VIEW, "text_view");
    // Made only after every required child has been checked, since it is given the text view and
    // the scrolled window.
    self->impl->feed = std::make_unique<LineFeed>(self->text_view, self->scrolled);
}

namespace velmora::app {

VelmoraConnectionsDialog* connections_dialog_new(VelmoraConnectionManager* manager) {
    auto* self = VELMORA_CONNECTIONS_DIALOG(g_object_new(VELMORA_TYPE_CONNECTIONS_DIALOG, nullptr));
    self->impl->manager = ObjectRef<VelmoraConnectionManager>::share(manager);
    // The replay and the connection happen in one main-thread call: no event is lost or doubled.
    for (const auto& event : ConnectionManager::of(manager).access_events()) append_event(self, event);
    update_counter(self);
    // The banner is revealed while the manager is not connected, and set at once from the current
    // value.
    g_object_bind_property(manager, "connected", self->banner, "revealed",
                           static_cast<GBindingFlags>(G_BINDING_SYNC_CREATE | G_BINDING_INVERT_BOOLEAN));
    self->impl->handlers.push_back(g_signal_connect(manager, "access-event", G_CALLBACK(on_access_event), self));
    return self;
}

// Empty text when there is no feed.
std::string connections_dialog_text(VelmoraConnectionsDialog* dialog) {
    return dialog->impl->feed ? dialog->impl->feed->text() : "";
}

std::uint64_t connections_dialog_count(VelmoraConnectionsDialog* dialog) { return dialog->count; }

}  // namespace velmora::app
