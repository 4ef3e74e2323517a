// Every keyboard shortcut of the running application and its main window, pressed as the window's
// shortcut controllers would handle the key: each one's trigger is looked up among the controllers
// the window carries and its action run there, and what the user would see is checked. The
// application runs once per process, so one test walks through them all and ends with Ctrl+Q.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "application.hpp"
#include "build_constants.hpp"
#include "connections_dialog.hpp"
#include "dialog_harness.hpp"
#include "import_dialog.hpp"
#include "preferences_dialog.hpp"
#include "profile.hpp"
#include "running_application.hpp"
#include "runtime.hpp"
#include "shortcuts_dialog.hpp"
#include "window.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using app::MainTask;
using testing::until;
using testing::visible_dialog;

// Runs the action of the shortcut that `accelerator` triggers among the window's shortcut
// controllers (its own and the application's), as a key press there would. False when no
// controller of the window has a shortcut for it.
bool press(GtkWindow* window, const char* accelerator) {
    GtkShortcutTrigger* wanted = gtk_shortcut_trigger_parse_string(accelerator);
    bool found = false;
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window));
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !found; ++i) {
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            GListModel* shortcuts = G_LIST_MODEL(controller);
            for (guint j = 0; j < g_list_model_get_n_items(shortcuts) && !found; ++j) {
                auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, j));
                if (gtk_shortcut_trigger_equal(gtk_shortcut_get_trigger(shortcut), wanted)) {
                    found = true;
                    EXPECT_TRUE(gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                                             GTK_WIDGET(window), gtk_shortcut_get_arguments(shortcut)))
                        << accelerator << " did nothing";
                }
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    g_object_unref(wanted);
    EXPECT_TRUE(found) << "no shortcut for " << accelerator;
    return found;
}

// Presses `accelerator` and waits for a dialog of `type` over the window, then closes it.
MainTask<> opens(GtkWindow* window, const char* accelerator, GType type) {
    if (!press(window, accelerator)) co_return;
    AdwDialog* dialog = nullptr;
    const bool shown = co_await until([&] {
        dialog = visible_dialog(window);
        return dialog && gtk_widget_get_mapped(GTK_WIDGET(dialog));
    });
    if (!shown) {
        ADD_FAILURE() << accelerator << ": no dialog came up";
        co_return;
    }
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(dialog, type))
        << accelerator << " opened " << G_OBJECT_TYPE_NAME(dialog) << " instead of " << g_type_name(type);
    adw_dialog_force_close(dialog);
    EXPECT_TRUE(co_await until([&] { return visible_dialog(window) == nullptr; })) << accelerator;
}

MainTask<GtkWindow*> main_window(GApplication* application) {
    GtkWindow* window = nullptr;
    const bool up = co_await until([&] {
        window = gtk_application_get_active_window(GTK_APPLICATION(application));
        return window && VELMORA_IS_WINDOW(window) && gtk_widget_get_mapped(GTK_WIDGET(window));
    });
    co_return up ? window : nullptr;
}

bool* walk_ended = nullptr;
bool guard_fired = false;

MainTask<> walk_through(GApplication* application) {
    GtkWindow* window = co_await main_window(application);
    if (!window) {
        ADD_FAILURE() << "the main window did not open";
        g_application_quit(application);
        co_return;
    }

    co_await opens(window, "<Control>comma", VELMORA_TYPE_PREFERENCES_DIALOG);
    co_await opens(window, "<Control>question", VELMORA_TYPE_SHORTCUTS_DIALOG);
    co_await opens(window, "<Control>l", VELMORA_TYPE_CONNECTIONS_DIALOG);
    // The window's own paste: this display's clipboard holds nothing, which the window says.
    if (press(window, "<Control>v")) {
        EXPECT_TRUE(co_await until([&] { return !app::window_toasts(VELMORA_WINDOW(window)).empty(); }));
        EXPECT_EQ(app::window_toasts(VELMORA_WINDOW(window)),
                  std::vector<std::string>{"No server link copied"});
    }

    // Ctrl+W closes the window; without a tray nothing hides it, so it is gone. A hold keeps the
    // application for the rest of the walk.
    g_application_hold(application);
    GtkWindow* closed = window;
    g_object_add_weak_pointer(G_OBJECT(closed), reinterpret_cast<gpointer*>(&closed));
    press(window, "<Control>w");
    EXPECT_TRUE(co_await until([&] { return closed == nullptr; })) << "Ctrl+W left the window";
    if (closed) g_object_remove_weak_pointer(G_OBJECT(closed), reinterpret_cast<gpointer*>(&closed));

    // A new activation builds a new window; Ctrl+Q there ends the application.
    g_application_activate(application);
    window = co_await main_window(application);
    g_application_release(application);
    if (!window) {
        ADD_FAILURE() << "no window after the second activation";
        g_application_quit(application);
        co_return;
    }
    *walk_ended = true;
    if (!press(window, "<Control>q")) g_application_quit(application);
}

TEST(RunningApplication, EveryShortcutOfTheApplicationAndTheWindowDoesItsWork) {
    // Before any thread exists: the environment of a private home.
    testing::PrivateHome home;
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("VELMORA_NO_TRAY", "1", 1);
    testing::init_gui();

    Profiles profiles = testing::one_server_store();
    std::filesystem::create_directories(home.profiles_file().parent_path());
    ASSERT_TRUE(profiles.save(home.profiles_file()));

    bool ended = false;
    walk_ended = &ended;
    VelmoraApplication* application = app::application_new(app::installed_constants());
    g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication* running, gpointer) {
                         app::spawn(walk_through(running));
                     }),
                     nullptr);
    // A walk that hangs ends the run rather than the test program's time.
    const guint guard = g_timeout_add_seconds(
        60,
        +[](gpointer running) -> gboolean {
            ADD_FAILURE() << "the walk did not end the application";
            guard_fired = true;
            g_application_quit(G_APPLICATION(running));
            return G_SOURCE_REMOVE;
        },
        application);
    char name[] = "velmora";
    char* args[] = {name, nullptr};
    EXPECT_EQ(g_application_run(G_APPLICATION(application), 1, args), 0);
    EXPECT_TRUE(ended) << "Ctrl+Q was not the end of the walk";
    if (!guard_fired) g_source_remove(guard);
    g_object_unref(application);
}

}  // namespace
}  // namespace velmora
