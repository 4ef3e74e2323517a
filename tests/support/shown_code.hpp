// A window of the test program that shows a QR code on the display, for the tests that read the
// screen back through the Screenshot portal.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "qr_images.hpp"

namespace velmora::testing {

// Shows `link` as a QR code in an undecorated window; returns once two frames were painted and the
// X server had a moment to take them, so that a capture made then holds the code.
class ShownCode {
public:
    explicit ShownCode(const std::string& link) {
        GdkPixbuf* pixbuf = qr_pixbuf(link, 8);
        GdkTexture* texture = gdk_texture_new_for_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_decorated(window_, FALSE);
        GtkWidget* picture = gtk_picture_new_for_paintable(GDK_PAINTABLE(texture));
        g_object_unref(texture);
        gtk_picture_set_can_shrink(GTK_PICTURE(picture), FALSE);
        gtk_window_set_child(window_, picture);
        gtk_window_present(window_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!gtk_widget_get_mapped(GTK_WIDGET(window_)) && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
        }
        int painted = 0;
        GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
        const gulong id = g_signal_connect(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer count) { ++*static_cast<int*>(count); }),
            &painted);
        while (painted < 2 && std::chrono::steady_clock::now() < deadline) {
            gtk_widget_queue_draw(GTK_WIDGET(window_));
            g_main_context_iteration(nullptr, TRUE);
        }
        g_signal_handler_disconnect(clock, id);
        shown_ = gtk_widget_get_mapped(GTK_WIDGET(window_)) && painted >= 2;
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    }
    ~ShownCode() { gtk_window_destroy(window_); }
    ShownCode(const ShownCode&) = delete;
    ShownCode& operator=(const ShownCode&) = delete;

    // Whether the window was mapped and painted twice within five seconds.
    bool shown() const { return shown_; }

private:
    GtkWindow* window_ = nullptr;
    bool shown_ = false;
};

}  // namespace velmora::testing
