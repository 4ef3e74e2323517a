/*
 * Builds the details dialog for one stored server and reacts to its buttons. `server_dialog_new`
 * fills the template's widgets from a server entry (title, name field, address, chips, QR code of
 * the share link) and keeps a copy of the server, its id and a shared reference to the connection
 * manager in a heap-allocated Impl. Template callbacks rename the server through the manager, copy
 * the link and emit "toast", or emit "remove-requested" and close. From the first map until a key
 * press or click, any focus landing inside the dialog is moved to Copy Link; dispose ends that
 * watch and drops the manager, and finalize frees the Impl.
 */
#include "server_dialog.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "i18n.hpp"
#include "links.hpp"
#include "log.hpp"
#include "object_ref.hpp"
#include "qr_code.hpp"
#include "template_check.hpp"

namespace {

// `server` stays empty until `server_dialog_new` has filled the widgets, and `manager` is emptied
// in dispose; the callbacks check both before using them.
struct ServerDialogImpl {
    std::optional<velmora::Server> server;
    std::string server_id;
    velmora::app::ObjectRef<VelmoraConnectionManager> manager;
    // Zero means no idle is pending; a nonzero id stops further focus changes from queueing a
    // second one.
    guint focus_idle = 0;  // a pending move of the focus to Copy Link
};

enum { SIGNAL_REMOVE_REQUESTED, SIGNAL_TOAST, N_SIGNALS };
guint signals[N_SIGNALS];

}  // namespace

struct _VelmoraServerDialog {
    AdwDialog parent_instance;
    GtkPicture* qr_picture;
    AdwWrapBox* chips;
    AdwEntryRow* name_row;
    AdwActionRow* address_row;
    GtkButton* copy_link_button;
    ServerDialogImpl* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraServerDialog, velmora_server_dialog, ADW_TYPE_DIALOG)

namespace {

// Does nothing once dispose has dropped the manager. The title follows the field only when
// `rename_server` reports success, so a refused name leaves the old title in place.
void on_name_applied(VelmoraServerDialog* self, AdwEntryRow* row) {
    if (!self->impl->manager) return;
    const char* text = gtk_editable_get_text(GTK_EDITABLE(row));
    auto& manager = velmora::ConnectionManager::of(self->impl->manager.get());
    if (!manager.rename_server(self->impl->server_id, text)) return;
    // The title shows the text as typed; the store keeps it trimmed.
    adw_dialog_set_title(ADW_DIALOG(self), gtk_editable_get_text(GTK_EDITABLE(row)));
}

// Opening the details selects nothing for editing: the keyboard starts on Copy Link. The template's
// focus widget covers the floating dialog; a bottom sheet (a narrow window) puts the focus on its
// first field once it has opened, at a moment that depends on its animation and on the machine's
// load. So until the user presses a key or clicks in the dialog, every focus that lands in it
// elsewhere than on Copy Link is moved there on the next idle turn (after the sheet's own focus
// change has run its course, and before the next frame shows the name selected); the user's own
// moves are never undone.
gboolean focus_copy_link(gpointer data) {
    auto* self = static_cast<VelmoraServerDialog*>(data);
    // Cleared first, so that a later focus change inside the dialog can queue a new move.
    self->impl->focus_idle = 0;
    adw_dialog_set_focus(ADW_DIALOG(self), GTK_WIDGET(self->copy_link_button));
    // The field selected its whole text when it took the focus; left so, the name looks highlighted.
    gtk_editable_select_region(GTK_EDITABLE(self->name_row), 0, 0);
    return G_SOURCE_REMOVE;
}

// Connected to the whole window's focus, so focus changes outside the dialog are ignored. Passing
// `self` without a reference relies on `stop_watching_focus` removing the idle in dispose.
void on_opening_focus(GtkWindow* root, GParamSpec*, VelmoraServerDialog* self) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(root));
    if (!focus || !gtk_widget_is_ancestor(focus, GTK_WIDGET(self))) return;
    if (focus == GTK_WIDGET(self->copy_link_button) || self->impl->focus_idle != 0) return;
    // At high-idle priority the move runs before lower-priority idle work, including default-idle
    // sources such as the main-context queue.
    self->impl->focus_idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, focus_copy_link, self, nullptr);
}

// Safe to call repeatedly: the id is zeroed once removed, and a second disconnect finds no
// handler. The root is null while the dialog is not in a window, and then there is nothing
// connected to remove.
void stop_watching_focus(VelmoraServerDialog* self) {
    g_clear_handle_id(&self->impl->focus_idle, g_source_remove);
    if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(self))) {
        g_signal_handlers_disconnect_by_func(root, reinterpret_cast<gpointer>(on_opening_focus), self);
    }
}

// Runs in the capture phase, before any child sees the key, and lets the key through so typing
// still works.
gboolean on_key_pressed(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer self) {
    stop_watching_focus(VELMORA_SERVER_DIALOG(self));
    return GDK_EVENT_PROPAGATE;
}

// Button 0 makes the gesture react to every mouse button, not only the primary one.
void on_pressed(GtkGestureClick*, int, double, double, gpointer self) { stop_watching_focus(VELMORA_SERVER_DIALOG(self)); }

// Disconnects itself so the watch starts only at the first map, once the dialog has a root.
// `g_signal_connect_object` drops the connection when the dialog goes away.
void on_map(VelmoraServerDialog* self) {
    g_signal_handlers_disconnect_by_func(self, reinterpret_cast<gpointer>(on_map), nullptr);
    if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(self))) {
        g_signal_connect_object(root, "notify::focus-widget", G_CALLBACK(on_opening_focus), self, G_CONNECT_DEFAULT);
    }
}

// Both controllers sit on the dialog itself, so any key or click inside it ends the focus watch.
void watch_user_input(VelmoraServerDialog* self) {
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), self);
    gtk_widget_add_controller(GTK_WIDGET(self), keys);
    GtkGesture* clicks = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(clicks), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(clicks), GTK_PHASE_CAPTURE);
    g_signal_connect(clicks, "pressed", G_CALLBACK(on_pressed), self);
    gtk_widget_add_controller(GTK_WIDGET(self), GTK_EVENT_CONTROLLER(clicks));
}

// The id travels as a C string; `close` runs only after every handler of the signal has returned.
void on_remove_clicked(VelmoraServerDialog* self, GtkButton*) {
    const std::string id = self->impl->server_id;
    g_signal_emit(self, signals[SIGNAL_REMOVE_REQUESTED], 0, id.c_str());
    adw_dialog_close(ADW_DIALOG(self));
}

// Without a share link for the server, nothing is copied and no toast is emitted.
void on_copy_link_clicked(VelmoraServerDialog* self, GtkButton*) {
    if (!self->impl->server) return;
    const auto link = velmora::links::to_link(*self->impl->server);
    if (!link) return;
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(self)), link->c_str());
    const std::string toast = velmora::i18n::tr("Link copied.");
    g_signal_emit(self, signals[SIGNAL_TOAST], 0, toast.c_str());
}

void add_chip(VelmoraServerDialog* self, std::string_view text) {
    // Copied because a `string_view` need not end in a null character, which `gtk_label_new`
    // requires.
    const std::string label(text);
    GtkWidget* chip = gtk_label_new(label.c_str());
    const char* classes[] = {"velmora-chip", nullptr};
    gtk_widget_set_css_classes(chip, classes);
    adw_wrap_box_append(self->chips, chip);
}

// The focus watch stops before the template children are disposed, so a pending idle cannot reach
// a disposed button or field.
void server_dialog_dispose(GObject* object) {
    auto* self = VELMORA_SERVER_DIALOG(object);
    stop_watching_focus(self);
    self->impl->manager.reset();
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_SERVER_DIALOG);
    G_OBJECT_CLASS(velmora_server_dialog_parent_class)->dispose(object);
}

void server_dialog_finalize(GObject* object) {
    // Impl lives until finalize, so callbacks still running during dispose find it.
    delete VELMORA_SERVER_DIALOG(object)->impl;
    G_OBJECT_CLASS(velmora_server_dialog_parent_class)->finalize(object);
}

}  // namespace

// Both signals carry one string argument and have no class handler.
static void velmora_server_dialog_class_init(VelmoraServerDialogClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = server_dialog_dispose;
    object_class->finalize = server_dialog_finalize;
    signals[SIGNAL_REMOVE_REQUESTED] = g_signal_new("remove-requested", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                                    nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    signals[SIGNAL_TOAST] = g_signal_new("toast", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                         nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/server-dialog.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraServerDialog, qr_picture);
    gtk_widget_class_bind_template_child(widget_class, VelmoraServerDialog, chips);
    gtk_widget_class_bind_template_child(widget_class, VelmoraServerDialog, name_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraServerDialog, address_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraServerDialog, copy_link_button);
    gtk_widget_class_bind_template_callback(widget_class, on_name_applied);
    gtk_widget_class_bind_template_callback(widget_class, on_copy_link_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_remove_clicked);
}

static void velmora_server_dialog_init(VelmoraServerDialog* self) {
    self->impl = new ServerDialogImpl{};
    gtk_widget_init_template(GTK_WIDGET(self));
    constexpr const char* ui = "server-dialog.ui";
    // Each bound child is checked for presence and type against the named ui file.
    velmora::app::require_child(ui, self->qr_picture, GTK_TYPE_PICTURE, "qr_picture");
    velmora::app::require_child(ui, self->chips, ADW_TYPE_WRAP_BOX, "chips");
    velmora::app::require_child(ui, self->name_row, ADW_TYPE_ENTRY_ROW, "name_row");
    velmora::app::require_child(ui, self->address_row, ADW_TYPE_ACTION_ROW, "address_row");
    velmora::app::require_child(ui, self->copy_link_button, GTK_TYPE_BUTTON, "copy_link_button");
    // Connected with no data; the handler receives the dialog as the emitting instance.
    g_signal_connect(self, "map", G_CALLBACK(on_map), nullptr);
    watch_user_input(self);
}

namespace velmora::app {

std::string_view transport_display_name(const Transport& transport) {
    static constexpr std::string_view names[] = {"TCP", "WebSocket", "gRPC", "XHTTP", "HTTPUpgrade", "mKCP"};
    // Keeps the array's length equal to the number of transport kinds; its order must also match
    // the variant's alternatives, since the variant's index picks the name.
    static_assert(std::size(names) == Transport::tags.size());
    return names[transport.index()];
}

// For a server named "Home" at example.org port 443, the title and name field show "Home" and the
// address row shows "example.org:443".
VelmoraServerDialog* server_dialog_new(VelmoraConnectionManager* manager, const ServerEntry& entry) {
    auto* self = VELMORA_SERVER_DIALOG(g_object_new(VELMORA_TYPE_SERVER_DIALOG, nullptr));
    self->impl->manager = ObjectRef<VelmoraConnectionManager>::share(manager);
    self->impl->server_id = entry.id;
    const Server& server = entry.server;
    adw_dialog_set_title(ADW_DIALOG(self), server.name.c_str());
    gtk_editable_set_text(GTK_EDITABLE(self->name_row), server.name.c_str());
    const std::string address = fmt::format("{}:{}", server.address, server.port);
    adw_action_row_set_subtitle(self->address_row, address.c_str());

    add_chip(self, connection::protocol_display_name(server.protocol));
    add_chip(self, transport_display_name(server.transport));
    add_chip(self, connection::security_display_name(server.security));

    const auto link = links::to_link(server);
    // When there is no link, the same error path is taken as for a failed render: the message is
    // logged and the picture hidden.
    auto texture = link ? qr_texture(*link) : std::unexpected(std::string("no share link for this server"));
    if (texture) {
        gtk_picture_set_paintable(self->qr_picture, GDK_PAINTABLE(*texture));
        // The picture holds its own reference, so the one returned by `qr_texture` is released
        // here.
        g_object_unref(*texture);
    } else {
        log::get("velmora::server_dialog")->warn("cannot render QR: {}", texture.error());
        gtk_widget_set_visible(GTK_WIDGET(self->qr_picture), FALSE);
    }
    // Stored last, so Copy Link works only once the dialog is fully built.
    self->impl->server = server;
    return self;
}

}  // namespace velmora::app
