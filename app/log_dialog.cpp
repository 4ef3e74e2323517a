/*
 * Builds the log dialog from its template, fills a LineFeed with the manager's stored lines or a
 * placeholder, and then appends each line that the manager's "log-line" signal reports. The dialog
 * keeps a strong reference to the manager in an impl struct that init creates and finalize
 * deletes, so dispose can still reach both the manager and the feed. Dispose disconnects the
 * signal and detaches the feed before the template children are disposed. The copy and clear
 * buttons act on that same feed and manager.
 */
#include "log_dialog.hpp"

#include <memory>
#include <string>

#include "i18n.hpp"
#include "line_feed.hpp"
#include "object_ref.hpp"
#include "template_check.hpp"

namespace {

// Held through a pointer so that its C++ members are really constructed and destroyed: init news
// it, and finalize deletes it after dispose has used it.
struct LogDialogImpl {
    velmora::app::ObjectRef<VelmoraConnectionManager> manager;
    std::unique_ptr<velmora::app::LineFeed> feed;
};

}  // namespace

struct _VelmoraLogDialog {
    AdwDialog parent_instance;
    GtkScrolledWindow* scrolled;
    GtkTextView* text_view;
    gulong handler;
    LogDialogImpl* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraLogDialog, velmora_log_dialog, ADW_TYPE_DIALOG)

namespace {

using velmora::app::LineFeed;

// A null line is appended as an empty one. The call only queues the line, and the feed writes it
// on the view's next frame.
void on_log_line(VelmoraConnectionManager*, const char* line, gpointer data) {
    auto* self = VELMORA_LOG_DIALOG(data);
    if (!self->impl->feed) return;
    self->impl->feed->append({LineFeed::Piece{line ? line : ""}});
}

// Takes the feed's text with the waiting lines included, so the clipboard holds what the next
// frame will show.
void on_copy_clicked(VelmoraLogDialog* self, GtkButton*) {
    if (!self->impl->feed) return;
    const std::string text = self->impl->feed->text();
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(self)), text.c_str());
}

// Clears the manager's stored lines as well as the view, so a dialog opened later does not show
// them again. set_text("") also drops lines still waiting.
void on_clear_clicked(VelmoraLogDialog* self, GtkButton*) {
    if (self->impl->manager) velmora::ConnectionManager::of(self->impl->manager.get()).clear_log();
    if (self->impl->feed) self->impl->feed->set_text("");
}

void log_dialog_dispose(GObject* object) {
    auto* self = VELMORA_LOG_DIALOG(object);
    // The handler is zero for a dialog that log_dialog_new never connected. Resetting it to zero
    // lets a second dispose run skip the disconnect.
    if (self->handler != 0 && self->impl->manager) g_signal_handler_disconnect(self->impl->manager.get(), self->handler);
    self->handler = 0;
    // Runs before the template children are disposed, because detach needs the view to still
    // exist.
    if (self->impl->feed) self->impl->feed->detach();
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_LOG_DIALOG);
    G_OBJECT_CLASS(velmora_log_dialog_parent_class)->dispose(object);
}

void log_dialog_finalize(GObject* object) {
    // Releases the manager reference and destroys the LineFeed; dispose has already detached it.
    delete VELMORA_LOG_DIALOG(object)->impl;
    G_OBJECT_CLASS(velmora_log_dialog_parent_class)->finalize(object);
}

}  // namespace

static void velmora_log_dialog_class_init(VelmoraLogDialogClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = log_dialog_dispose;
    object_class->finalize = log_dialog_finalize;
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/log-dialog.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraLogDialog, scrolled);
    gtk_widget_class_bind_template_child(widget_class, VelmoraLogDialog, text_view);
    gtk_widget_class_bind_template_callback(widget_class, on_copy_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_clear_clicked);
}

static void velmora_log_dialog_init(VelmoraLogDialog* self) {
    self->impl = new LogDialogImpl{};
    gtk_widget_init_template(GTK_WIDGET(self));
    // Checks that the template bound both children with the expected types before the feed takes
    // them.
    velmora::app::require_child("log-dialog.ui", self->scrolled, GTK_TYPE_SCROLLED_WINDOW, "scrolled");
    velmora::app::require_child("log-dialog.ui", self->text_view, GTK_TYPE_TEXT_VIEW, "text_view");
    self->impl->feed = std::make_unique<LineFeed>(self->text_view, self->scrolled);
}

namespace velmora::app {

VelmoraLogDialog* log_dialog_new(VelmoraConnectionManager* manager) {
    auto* self = VELMORA_LOG_DIALOG(g_object_new(VELMORA_TYPE_LOG_DIALOG, nullptr));
    self->impl->manager = ObjectRef<VelmoraConnectionManager>::share(manager);
    // The copy and the connection happen in one main-thread call: no line is lost or doubled.
    const auto lines = ConnectionManager::of(manager).log_lines();
    std::string text;
    if (lines.empty()) {
        text = i18n::tr("Nothing logged yet. Connect to see what the engine reports.");
    } else {
        for (const auto& line : lines) {
            // Lines are joined with a newline between them and none after the last, so {"a","b"}
            // gives "a\nb". The next append then adds its own leading newline.
            if (&line != &lines.front()) text += '\n';
            text += line;
        }
    }
    self->impl->feed->set_text(text);
    // Connected only after set_text has shown the stored lines, so every new line lands below
    // them.
    self->handler = g_signal_connect(manager, "log-line", G_CALLBACK(on_log_line), self);
    return self;
}

// Includes lines still waiting for the next frame.
std::string log_dialog_text(VelmoraLogDialog* dialog) { return dialog->impl->feed ? dialog->impl->feed->text() : ""; }

}  // namespace velmora::app
