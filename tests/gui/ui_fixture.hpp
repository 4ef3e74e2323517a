// Shared by the window and dialog tests: GTK on the virtual display with the real resource bundle
// and style sheet, animations off, and clipboards owned by another process (xclip), so that reads cross X
// selections as they do between applications.
#pragma once

#include <adwaita.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../manager/harness.hpp"

namespace velmora::testing {

// Once per program: GTK, libadwaita and the bundle the build made.
inline void start_gtk() {
    static const bool started = [] {
        LogRecorder::instance();
        gtk_init();
        adw_init();
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        GError* error = nullptr;
        const char* bundle = std::getenv("VELMORA_TEST_BUNDLE");
        GResource* resource = g_resource_load(bundle ? bundle : "velmora.gresource", &error);
        if (!resource) {
            ADD_FAILURE() << "cannot load the bundle: " << error->message;
            g_error_free(error);
            return false;
        }
        g_resources_register(resource);
        // The style sheet the application loads from its bundle, so that sizes are those users see.
        GtkCssProvider* style = gtk_css_provider_new();
        gtk_css_provider_load_from_resource(style, "/org/korvath/Velmora/style.css");
        gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(style),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(style);
        return true;
    }();
    ASSERT_TRUE(started);
}

// The widget of `type` under `root` whose accessible label or tooltip is `name`; null when none.
inline GtkWidget* find_named(GtkWidget* root, GType type, const std::string& name) {
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(child, type)) {
            const char* tooltip = gtk_widget_get_tooltip_text(child);
            if (tooltip && name == tooltip) return child;
        }
        if (GtkWidget* found = find_named(child, type, name)) return found;
    }
    return nullptr;
}

// Every widget of `type` under `root`, in tree order.
inline std::vector<GtkWidget*> find_all(GtkWidget* root, GType type) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(child, type)) out.push_back(child);
        auto more = find_all(child, type);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// Makes another process own the CLIPBOARD selection with `file` as the X target `target`, until
// destroyed; returns once GDK lists `mime` (the MIME type GDK gives that target).
class ForeignClipboard {
public:
    ForeignClipboard(const std::string& file, const std::string& target, const std::string& mime) {
        std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv.data(), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                    G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &pid_, &error)) {
            ADD_FAILURE() << "cannot start xclip: " << error->message;
            g_error_free(error);
            return;
        }
        // The display's clipboard follows the new owner once X has told it.
        GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
        const bool owned = pump_until([&] {
            GdkContentFormats* formats = gdk_clipboard_get_formats(clipboard);
            return !gdk_clipboard_is_local(clipboard) && gdk_content_formats_contain_mime_type(formats, mime.c_str());
        });
        EXPECT_TRUE(owned) << "xclip did not take the clipboard";
    }
    ~ForeignClipboard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
    ForeignClipboard(const ForeignClipboard&) = delete;
    ForeignClipboard& operator=(const ForeignClipboard&) = delete;

private:
    GPid pid_ = 0;
};

}  // namespace velmora::testing
