// Proves that the GUI stack of the build environment works: an Adwaita application opens a window
// holding a toggle group under the virtual X server and closes it again.
#include <adwaita.h>
#include <gtest/gtest.h>

namespace {

// Filled in by on_activate, and read after g_application_run returns.
struct SmokeState {
    bool mapped = false;
    guint toggles = 0;
};

void on_activate(GtkApplication* app, gpointer user_data) {
    auto* state = static_cast<SmokeState*>(user_data);
    GtkWidget* window = adw_application_window_new(app);
    AdwToggleGroup* group = ADW_TOGGLE_GROUP(adw_toggle_group_new());
    for (const char* label : {"Local", "System", "Tunnel"}) {
        AdwToggle* toggle = adw_toggle_new();
        adw_toggle_set_label(toggle, label);
        adw_toggle_group_add(group, toggle);
    }
    adw_toggle_group_set_active(group, 1);
    // Counts the toggles the group reports after adding them; the test expects 3.
    state->toggles = adw_toggle_group_get_n_toggles(group);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), GTK_WIDGET(group));
    // Closing on "map" removes the application's only window, which ends g_application_run.
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         static_cast<SmokeState*>(data)->mapped = true;
                         gtk_window_close(GTK_WINDOW(w));
                     }),
                     state);
    gtk_window_present(GTK_WINDOW(window));
}

TEST(GuiSmoke, AdwaitaWindowWithToggleGroupOpensAndCloses) {
    // NON_UNIQUE lets the run go ahead even if another instance with this ID is running.
    AdwApplication* app = adw_application_new("org.korvath.Velmora.Smoke", G_APPLICATION_NON_UNIQUE);
    SmokeState state;
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &state);
    const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(state.mapped);
    EXPECT_EQ(state.toggles, 3u);
}

}  // namespace
