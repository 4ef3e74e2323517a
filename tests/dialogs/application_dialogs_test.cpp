// The running application: VelmoraApplication with its main window, on a bus of its own and the
// virtual display. Its actions and the window's open the dialogs with the stored content, and each
// dialog closes again. The application runs once per process, so one test walks through them all.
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
#include "log_dialog.hpp"
#include "preferences_dialog.hpp"
#include "profile.hpp"
#include "running_application.hpp"
#include "runtime.hpp"
#include "server_dialog.hpp"
#include "window.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using app::MainTask;
using testing::until;
using testing::visible_dialog;
using testing::template_child;

const std::string started_line = "2026/08/19 12:34:55.100201 [Warning] core: Xray 26.7.28 started";
const std::string access_line =
    "2026/08/19 12:34:57.223456 from tcp:127.0.0.1:51544 accepted tcp:www.example.com:443 [mixed-in -> proxy]";

// Runs `open`, waits for a dialog of `type` on screen over the window and returns it (null when
// none came).
MainTask<AdwDialog*> opened(GtkWindow* window, GType type, const std::function<void()>& open) {
    open();
    AdwDialog* dialog = nullptr;
    const bool shown = co_await until([&] {
        dialog = visible_dialog(window);
        return dialog && gtk_widget_get_mapped(GTK_WIDGET(dialog));
    });
    if (!shown) {
        ADD_FAILURE() << "no dialog of type " << g_type_name(type) << " came up";
        co_return nullptr;
    }
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(dialog, type)) << G_OBJECT_TYPE_NAME(dialog) << " instead of " << g_type_name(type);
    co_return G_TYPE_CHECK_INSTANCE_TYPE(dialog, type) ? dialog : nullptr;
}

// Closes `dialog` as its close button does and waits until the window shows no dialog.
MainTask<> closed(GtkWindow* window, AdwDialog* dialog) {
    if (!dialog) co_return;
    EXPECT_TRUE(adw_dialog_close(dialog));
    EXPECT_TRUE(co_await until([&] { return visible_dialog(window) == nullptr; })) << G_OBJECT_TYPE_NAME(dialog);
}

MainTask<> walk_through(GApplication* application) {
    GtkWindow* window = nullptr;
    const bool up = co_await until([&] {
        window = gtk_application_get_active_window(GTK_APPLICATION(application));
        return window && gtk_widget_get_mapped(GTK_WIDGET(window));
    });
    if (!up || !VELMORA_IS_WINDOW(window)) {
        ADD_FAILURE() << "the main window did not open";
        g_application_quit(application);
        co_return;
    }
    ConnectionManager& manager = ConnectionManager::of(app::window_manager(VELMORA_WINDOW(window)));
    // The store is read off the main thread at start-up; the rows and the preferences show it once read.
    EXPECT_TRUE(co_await until([&] { return manager.loaded(); })) << "the store was never read";
    manager.push_log_line(started_line);
    manager.push_log_line(access_line);

    // The engine log from its window action.
    if (AdwDialog* dialog = co_await opened(window, VELMORA_TYPE_LOG_DIALOG, [&] {
            EXPECT_TRUE(gtk_widget_activate_action(GTK_WIDGET(window), "win.show-log", nullptr));
        })) {
        EXPECT_EQ(app::log_dialog_text(VELMORA_LOG_DIALOG(dialog)), started_line + "\n" + access_line);
        co_await closed(window, dialog);
    }

    // The live connections from theirs: the stored event, counted.
    if (AdwDialog* dialog = co_await opened(window, VELMORA_TYPE_CONNECTIONS_DIALOG, [&] {
            EXPECT_TRUE(gtk_widget_activate_action(GTK_WIDGET(window), "win.show-connections", nullptr));
        })) {
        auto* connections = VELMORA_CONNECTIONS_DIALOG(dialog);
        EXPECT_EQ(app::connections_dialog_text(connections), "12:34:57  tcp www.example.com:443  \u2192 via server");
        EXPECT_STREQ(gtk_label_get_label(template_child<GtkLabel>(dialog, VELMORA_TYPE_CONNECTIONS_DIALOG, "counter_label")), "1");
        co_await closed(window, dialog);
    }

    // A server's details from the button on its row.
    GtkButton* details = nullptr;
    co_await until([&] { return (details = testing::find_button(GTK_WIDGET(window), "Server details")) != nullptr; });
    EXPECT_NE(details, nullptr) << "the server row has no details button";
    if (details) {
        if (AdwDialog* dialog = co_await opened(window, VELMORA_TYPE_SERVER_DIALOG, [&] {
                gtk_widget_activate(GTK_WIDGET(details));
            })) {
            EXPECT_STREQ(adw_dialog_get_title(dialog), "Lisbon relay");
            EXPECT_STREQ(gtk_editable_get_text(template_child<GtkEditable>(dialog, VELMORA_TYPE_SERVER_DIALOG, "name_row")),
                         "Lisbon relay");
            co_await closed(window, dialog);
        }
    }

    // The preferences from the application's action, with the stored port and rules; the action
    // again brings the same dialog forward.
    auto open_preferences = [&] { g_action_group_activate_action(G_ACTION_GROUP(application), "preferences", nullptr); };
    if (AdwDialog* dialog = co_await opened(window, VELMORA_TYPE_PREFERENCES_DIALOG, open_preferences)) {
        auto* preferences = VELMORA_PREFERENCES_DIALOG(dialog);
        EXPECT_EQ(adw_spin_row_get_value(template_child<AdwSpinRow>(dialog, VELMORA_TYPE_PREFERENCES_DIALOG, "port_row")), 20999);
        EXPECT_EQ(app::preferences_dialog_rules(preferences), (std::vector<RouteRule>{{"example.org", RuleTarget::Direct}}));
        open_preferences();
        co_await app::sleep(100ms);
        EXPECT_EQ(visible_dialog(window), dialog);
        co_await closed(window, dialog);
    }
    g_application_quit(application);
}

TEST(RunningApplication, ActionsAndTheRowButtonOpenTheirDialogs) {
    // Before any thread exists: the environment of a private home.
    testing::PrivateHome home;
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("VELMORA_NO_TRAY", "1", 1);
    testing::init_gui();

    Profiles profiles = testing::one_server_store();
    profiles.local_port = 20999;
    profiles.custom_rules = {{"example.org", RuleTarget::Direct}};
    std::filesystem::create_directories(home.profiles_file().parent_path());
    ASSERT_TRUE(profiles.save(home.profiles_file()));

    VelmoraApplication* application = app::application_new(app::installed_constants());
    g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication* running, gpointer) {
                         app::spawn(walk_through(running));
                     }),
                     nullptr);
    char name[] = "velmora";
    char* args[] = {name, nullptr};
    EXPECT_EQ(g_application_run(G_APPLICATION(application), 1, args), 0);
    g_object_unref(application);
}

}  // namespace
}  // namespace velmora
