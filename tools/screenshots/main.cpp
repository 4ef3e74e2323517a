// Writes a PNG of each window and dialog of the application, rendered by GTK itself:
//   velmora-screenshots DATA_DIR OUT_DIR
// DATA_DIR holds the compiled resource bundle of the build tree; tools/steps runs this under a
// virtual X server with a temporary HOME and stand-in data.
#include <adwaita.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "application.hpp"
#include "build_constants.hpp"
#include "runtime.hpp"
#include "dialog_shots.hpp"
#include "window_shots.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::app::MainTask;

constexpr int shot_width = 800;
constexpr int shot_height = 640;

int failures = 0;

// Renders the window with its renderer into a texture and saves it.
void save(GtkWindow* window, const std::filesystem::path& out_dir, const char* name) {
    GtkWidget* widget = GTK_WIDGET(window);
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    g_autoptr(GdkPaintable) paintable = gtk_widget_paintable_new(widget);
    // The picture is the one the window last drew. A part that asked to be drawn again (a blinking
    // cursor, a spinner) leaves the window without one until its next frame, which on a busy
    // machine may be a while: wait for that frame rather than save nothing.
    GskRenderNode* node = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, width, height);
        node = gtk_snapshot_free_to_node(snapshot);
        if (node || std::chrono::steady_clock::now() > deadline) break;
        g_main_context_iteration(nullptr, TRUE);
    }
    const std::string path = (out_dir / (std::string(name) + ".png")).string();
    if (!node || width <= 0 || height <= 0) {
        std::fprintf(stderr, "screenshots: %s: nothing drawn\n", name);
        ++failures;
        if (node) gsk_render_node_unref(node);
        return;
    }
    const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    g_autoptr(GdkTexture) texture = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)), node, &viewport);
    gsk_render_node_unref(node);
    if (!gdk_texture_save_to_png(texture, path.c_str())) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", path.c_str());
        ++failures;
        return;
    }
    std::printf("screenshots: wrote %s (%dx%d)\n", path.c_str(), width, height);
}

MainTask<> wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) co_await velmora::app::sleep(25ms);
}

MainTask<> take_shots(GApplication* app, std::filesystem::path out_dir) {
    GtkWindow* window = nullptr;
    co_await wait_for([&] {
        window = gtk_application_get_active_window(GTK_APPLICATION(app));
        return window && gtk_widget_get_mapped(GTK_WIDGET(window));
    });
    if (!window) {
        std::fputs("screenshots: the main window did not open\n", stderr);
        ++failures;
        g_application_quit(app);
        co_return;
    }
    co_await velmora::screenshots::resize(window, shot_width, shot_height);
    // Animations finish and fonts settle before the first picture.
    co_await velmora::app::sleep(600ms);
    save(window, out_dir, "main-window");

    const struct {
        const char* action;
        const char* name;
    } dialogs[] = {{"about", "about"}, {"shortcuts", "shortcuts"}};
    for (const auto& [action, name] : dialogs) {
        g_action_group_activate_action(G_ACTION_GROUP(app), action, nullptr);
        AdwDialog* dialog = nullptr;
        co_await wait_for([&] {
            dialog = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
            return dialog != nullptr;
        });
        if (!dialog) {
            std::fprintf(stderr, "screenshots: %s did not open\n", name);
            ++failures;
            continue;
        }
        co_await velmora::app::sleep(800ms);
        save(window, out_dir, name);
        adw_dialog_force_close(dialog);
        co_await velmora::app::sleep(400ms);
    }
    co_await velmora::screenshots::window_scenes(
        window, [&](GtkWindow* shown, const char* name) { save(shown, out_dir, name); });
    g_autoptr(GSettings) settings = g_settings_new("org.korvath.Velmora");
    co_await velmora::screenshots::dialog_scenes(
        window, settings, [&](GtkWindow* shown, const char* name) { save(shown, out_dir, name); });
    g_application_quit(app);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: velmora-screenshots DATA_DIR OUT_DIR\n", stderr);
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    const std::filesystem::path out_dir = argv[2];
    std::filesystem::create_directories(out_dir);
    g_autoptr(GError) error = nullptr;
    GResource* bundle = g_resource_load((data_dir / "velmora.gresource").c_str(), &error);
    if (!bundle) {
        std::fprintf(stderr, "screenshots: %s\n", error->message);
        return 1;
    }
    g_resources_register(bundle);
    velmora::app::BuildConstants constants = velmora::app::installed_constants();
    constants.data_dir = data_dir.string();
    VelmoraApplication* app = velmora::app::application_new(constants);
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* application, gpointer out) {
                         velmora::app::spawn(take_shots(application, *static_cast<std::filesystem::path*>(out)));
                     }),
                     const_cast<std::filesystem::path*>(&out_dir));
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status != 0 ? status : (failures > 0 ? 1 : 0);
}
