// The running application started after a run that was killed while connected in system-proxy
// mode: the leftover proxy settings are put back before any window exists, and the first window
// says so. The application runs once per process, hence a program of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "application.hpp"
#include "build_constants.hpp"
#include "dialog_harness.hpp"
#include "paths.hpp"
#include "running_application.hpp"
#include "runtime.hpp"
#include "sysproxy.hpp"
#include "sysproxy_kde.hpp"
#include "window.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using app::MainTask;
using testing::until;

// The toast's short title; the sentence is behind its Details button.
const std::string restored_toast = "System proxy restored";

MainTask<> read_first_window(GApplication* application, std::vector<std::string>* toasts) {
    GtkWindow* window = nullptr;
    const bool up = co_await until([&] {
        window = gtk_application_get_active_window(GTK_APPLICATION(application));
        return window && gtk_widget_get_mapped(GTK_WIDGET(window));
    });
    if (up && VELMORA_IS_WINDOW(window)) {
        co_await until([&] { return !app::window_toasts(VELMORA_WINDOW(window)).empty(); }, 2s);
        *toasts = app::window_toasts(VELMORA_WINDOW(window));
    } else {
        ADD_FAILURE() << "the main window did not open";
    }
    g_application_quit(application);
}

TEST(RunningApplication, TheFirstWindowSaysThatALeftoverProxyWasRestored) {
    // Before any thread exists: the environment of a private home.
    testing::PrivateHome home;
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("VELMORA_NO_TRAY", "1", 1);
    testing::init_gui();

    // KDE still points at the killed run's port (the real kwriteconfig6 puts it back); the user's
    // own settings wait in the backup.
    const sysproxy::KdeBackup users{"2", "http://corp.example 3128", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(sysproxy::State::save(sysproxy::State{sysproxy::ProxyBackup{std::nullopt, users, 2080}},
                                      paths::state_file()));
    const SystemProxy proxy(paths::state_file());
    testing::write_file(proxy.kioslaverc(), "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 2080\n"
                                            "httpsProxy=http://127.0.0.1 2080\nsocksProxy=socks://127.0.0.1 2080\n"
                                            "NoProxyFor=localhost,127.0.0.0/8,::1\n");

    std::vector<std::string> toasts;
    VelmoraApplication* application = app::application_new(app::installed_constants());
    g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication* running, gpointer data) {
                         app::spawn(read_first_window(running, static_cast<std::vector<std::string>*>(data)));
                     }),
                     &toasts);
    char name[] = "velmora";
    char* args[] = {name, nullptr};
    EXPECT_EQ(g_application_run(G_APPLICATION(application), 1, args), 0);
    g_object_unref(application);

    EXPECT_EQ(std::ranges::count(toasts, restored_toast), 1) << ::testing::PrintToString(toasts);
    EXPECT_FALSE(proxy.has_pending_backup());
    EXPECT_EQ(sysproxy::Kde::read_backup(proxy.kioslaverc()), users);
}

}  // namespace
}  // namespace velmora
