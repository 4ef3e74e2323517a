// The least a libadwaita program does before its first window is mapped: an application, a window
// with a header bar and a status page, and nothing else. It quits once the window is mapped. The
// shell benchmark starts it beside the program to see how much of the program's start is its own.
#include <adwaita.h>

namespace {

void quit_when_mapped(GtkWidget*, gpointer application) {
    // After this turn: the map has reached the display server by then.
    g_idle_add_once([](gpointer app) { g_application_quit(G_APPLICATION(app)); }, application);
}

void activate(GApplication* application) {
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application));
    gtk_window_set_title(GTK_WINDOW(window), "Bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);  // the program's default
    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
    GtkWidget* page = adw_status_page_new();
    adw_status_page_set_title(ADW_STATUS_PAGE(page), "Bare window");
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(page), "network-vpn-symbolic");
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), page);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), view);
    g_signal_connect(window, "map", G_CALLBACK(quit_when_mapped), application);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    AdwApplication* application = adw_application_new("org.korvath.Velmora.BareWindow", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}
