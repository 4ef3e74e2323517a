#include "window.hpp"

#include <string>

#include "log.hpp"

struct _VelmoraWindow {
    AdwApplicationWindow parent_instance;
    AdwToolbarView* toolbar_view;
    AdwToastOverlay* toast_overlay;
    AdwStatusPage* status_page;
    // Set once by window_new, released in dispose.
    GObject* manager;
};

G_DEFINE_FINAL_TYPE(VelmoraWindow, velmora_window, ADW_TYPE_APPLICATION_WINDOW)

namespace {

std::shared_ptr<spdlog::logger> logger() { return velmora::log::get("velmora::window"); }

void velmora_window_constructed(GObject* object) {
    G_OBJECT_CLASS(velmora_window_parent_class)->constructed(object);
    auto* self = VELMORA_WINDOW(object);
    GApplication* application = g_application_get_default();
    const char* id = application ? g_application_get_application_id(application) : nullptr;
    const std::string icon = std::string(id ? id : "org.korvath.Velmora") + "-symbolic";
    adw_status_page_set_icon_name(self->status_page, icon.c_str());
}

void velmora_window_dispose(GObject* object) {
    auto* self = VELMORA_WINDOW(object);
    g_clear_object(&self->manager);
    gtk_widget_dispose_template(GTK_WIDGET(self), VELMORA_TYPE_WINDOW);
    G_OBJECT_CLASS(velmora_window_parent_class)->dispose(object);
}

}  // namespace

static void velmora_window_class_init(VelmoraWindowClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = velmora_window_constructed;
    object_class->dispose = velmora_window_dispose;

    auto* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/window.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, toolbar_view);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, toast_overlay);
    gtk_widget_class_bind_template_child(widget_class, VelmoraWindow, status_page);
}

static void velmora_window_init(VelmoraWindow* self) {
    gtk_widget_init_template(GTK_WIDGET(self));
    // A missing or mistyped child leaves its field empty; the window cannot work without them.
    if (!ADW_IS_TOOLBAR_VIEW(self->toolbar_view) || !ADW_IS_TOAST_OVERLAY(self->toast_overlay) ||
        !ADW_IS_STATUS_PAGE(self->status_page)) {
        g_error("ui/window.ui lacks a template child of the main window");
    }
}

namespace velmora::app {

VelmoraWindow* window_new(GtkApplication* application, GObject* manager) {
    auto* window = VELMORA_WINDOW(g_object_new(VELMORA_TYPE_WINDOW, "application", application, nullptr));
    g_return_val_if_fail(window->manager == nullptr, window);
    window->manager = manager ? G_OBJECT(g_object_ref(manager)) : nullptr;
    return window;
}

GObject* window_manager(VelmoraWindow* window) { return window->manager; }

AdwToastOverlay* window_toast_overlay(VelmoraWindow* window) { return window->toast_overlay; }

AdwStatusPage* window_status_page(VelmoraWindow* window) { return window->status_page; }

void window_show_toast(VelmoraWindow* window, std::string_view text) {
    const std::string title(text);
    AdwToast* toast = adw_toast_new("");
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_set_title(toast, title.c_str());
    adw_toast_overlay_add_toast(window->toast_overlay, toast);
}

void window_open_import_dialog(VelmoraWindow* window, std::optional<std::string_view> text) {
    g_return_if_fail(VELMORA_IS_WINDOW(window));
    logger()->debug("opening import dialog (prefilled: {})", text.has_value());
}

}  // namespace velmora::app
