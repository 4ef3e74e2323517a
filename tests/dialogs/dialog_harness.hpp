// The dialogs' tests: GTK and libadwaita on the virtual display, the resource bundle of the build,
// a real manager in a private home, and ways to find widgets and wait for the main loop.
#pragma once

#include <adwaita.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../manager/harness.hpp"

namespace velmora::testing {

// Once per process: GTK, libadwaita and the templates of the build's resource bundle.
inline void init_gui() {
    static const bool done = [] {
        gtk_init();
        adw_init();
        const char* bundle = std::getenv("VELMORA_BUNDLE");
        GError* error = nullptr;
        GResource* resource = bundle ? g_resource_load(bundle, &error) : nullptr;
        if (!resource) {
            ADD_FAILURE() << "resource bundle: " << (error ? error->message : "VELMORA_BUNDLE not set");
            return false;
        }
        g_resources_register(resource);
        return true;
    }();
    (void)done;
}

// The first descendant of `root` (itself included) for which `match` holds.
inline GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root)) return root;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = find_widget(child, match)) return found;
    }
    return nullptr;
}

// A button by its label or tooltip.
inline GtkButton* find_button(GtkWidget* root, const std::string& text) {
    return GTK_BUTTON(find_widget(root, [&](GtkWidget* w) {
        if (!GTK_IS_BUTTON(w)) return false;
        const char* label = gtk_button_get_label(GTK_BUTTON(w));
        const char* tooltip = gtk_widget_get_tooltip_text(w);
        return (label && text == label) || (tooltip && text == tooltip);
    }));
}

template <typename T>
T* template_child(gpointer widget, GType type, const char* name) {
    return reinterpret_cast<T*>(gtk_widget_get_template_child(GTK_WIDGET(widget), type, name));
}

inline std::string buffer_text(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    return text;
}

// The text put on the display's clipboard by this process.
inline std::string clipboard_text(GtkWidget* widget) {
    GdkContentProvider* content = gdk_clipboard_get_content(gtk_widget_get_clipboard(widget));
    if (!content) return "(none)";
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    std::string text = gdk_content_provider_get_value(content, &value, nullptr) ? g_value_get_string(&value) : "(none)";
    g_value_unset(&value);
    return text;
}

// A window to present dialogs over, on the virtual display.
class DialogWindow {
public:
    DialogWindow() {
        init_gui();
        window_ = ADW_WINDOW(adw_window_new());
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        gtk_window_present(GTK_WINDOW(window_));
    }
    ~DialogWindow() { gtk_window_destroy(GTK_WINDOW(window_)); }
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(window_); }
    AdwDialog* visible_dialog() const { return adw_window_get_visible_dialog(window_); }

    // Presents `dialog` and waits until it is on screen.
    void present(gpointer dialog) {
        adw_dialog_present(ADW_DIALOG(dialog), widget());
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); }));
    }

private:
    AdwWindow* window_;
};

// A test with a private home, a clean log record and a window to present dialogs over.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { LogRecorder::instance().clear(); }
    PrivateHome home;
    DialogWindow window;
};

}  // namespace velmora::testing
