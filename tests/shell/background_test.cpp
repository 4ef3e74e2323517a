// The program as a process, connected without its window: closing the window while connected
// (hidden with a tray and background running, ended without a tray), and the desktop's global
// shortcut through the stand-in GlobalShortcuts portal connecting and disconnecting.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "connected_user.hpp"
#include "portal_stand_in.hpp"
#include "program_fixture.hpp"
#include "tray_host.hpp"
#include "x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::ConnectedUser;
using velmora::testing::exited_with;
using velmora::testing::PortalStandIn;
using velmora::testing::Program;
using velmora::testing::ProgramTest;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;
using velmora::testing::TrayHost;
using velmora::testing::X11Windows;

// The busy machine's wait for the item's tool tip.
bool tool_tip_reads(const TrayHost& host, const Program& program, const std::string& status) {
    return velmora::testing::tool_tip_reads(host, program, status, 45s);
}

// Connected at start in system-proxy mode, with the user's dconf service holding the desktop's keys.
class ClosingTheWindow : public ProgramTest {
protected:
    void SetUp() override {
        user.emplace(home_.path());
        ASSERT_TRUE(user->write_profiles());
        ASSERT_TRUE(user->start_settings(program_environment(true)));
        ASSERT_TRUE(display.open());
    }

    std::map<std::string, std::string> program_environment(bool tray) const {
        auto env = environment();
        user->adjust(env);
        env["VELMORA_NO_TRAY"] = tray ? "<unset>" : "1";
        return env;
    }

    // Velmora's proxy is what the desktop uses, and its engine runs.
    bool proxy_applied() const {
        return run_main_until([&] { return user->gnome().mode == "'manual'" && user->engines() == 1; }, 45s);
    }

    void expect_desktop_given_back(const Program& program) const {
        EXPECT_EQ(user->gnome(), velmora::testing::users_gnome_keys) << program.output();
        EXPECT_EQ(user->kde().find("127.0.0.1"), std::string::npos) << user->kde();
        EXPECT_FALSE(user->backup_pending());
        EXPECT_EQ(user->engines(), 0);
    }

    // Closes the program's window as a window manager would and waits until none is viewable.
    bool close_window(const Program& program) const {
        if (!run_main_until([&] { return display.viewable(program.pid()) == 1; }, 45s)) return false;
        if (display.request_close(program.pid()) != 1) return false;
        return run_main_until([&] { return display.viewable(program.pid()) == 0; }, 30s);
    }

    std::optional<ConnectedUser> user;
    X11Windows display;
};

TEST_F(ClosingTheWindow, WithATrayAndBackgroundRunningTheWindowHidesAndTheConnectionStays) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    TrayHost host(bus);
    Program program({}, program_environment(true), log("background.log"));
    ASSERT_TRUE(tool_tip_reads(host, program, "Connected · system proxy active")) << program.output();
    ASSERT_TRUE(close_window(program)) << program.output();

    run_main_for(1s);
    EXPECT_FALSE(program.wait_exit(0ms).has_value()) << "the program keeps running\n" << program.output();
    EXPECT_TRUE(tool_tip_reads(host, program, "Connected · system proxy active"));
    EXPECT_EQ(user->gnome().mode, "'manual'");
    EXPECT_EQ(user->engines(), 1);

    // The tray brings the same window back.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        host.call_item(host.items().front(), "Activate", g_variant_new("(ii)", 0, 0), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_TRUE(run_main_until([&] { return display.viewable(program.pid()) == 1; }, 30s)) << program.output();

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(30s), 0)) << program.output();
    expect_desktop_given_back(program);
}

TEST_F(ClosingTheWindow, WithoutATrayTheProgramEndsAndGivesTheDesktopItsProxyBack) {
    // Background running is on, but there is no tray to come back from.
    Program program({}, program_environment(false), log("no-tray.log"));
    ASSERT_TRUE(proxy_applied()) << program.output();
    ASSERT_TRUE(close_window(program)) << program.output();
    EXPECT_TRUE(exited_with(program.wait_exit(30s), 0)) << program.output();
    expect_desktop_given_back(program);
}

TEST_F(ClosingTheWindow, WithATrayAndBackgroundRunningOffTheWindowGoesAndTheTrayKeepsTheProgram) {
    ASSERT_TRUE(user->set_setting("run-in-background", "false"));
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    TrayHost host(bus);
    Program program({}, program_environment(true), log("foreground.log"));
    ASSERT_TRUE(tool_tip_reads(host, program, "Connected · system proxy active")) << program.output();
    ASSERT_TRUE(close_window(program)) << program.output();

    // The tray's hold keeps the process, and with it the connection, until Quit.
    run_main_for(1s);
    EXPECT_FALSE(program.wait_exit(0ms).has_value()) << program.output();
    EXPECT_EQ(user->engines(), 1);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        host.call_menu(host.items().front(), "Event", g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_TRUE(exited_with(program.wait_exit(30s), 0)) << program.output();
    expect_desktop_given_back(program);
}

// The shortcut's portal session, connections for the local proxy only, seen through the tray.
TEST_F(ProgramTest, EachPressOfTheGlobalShortcutTogglesTheConnection) {
    ConnectedUser user(home_.path());
    ASSERT_TRUE(user.write_profiles(std::nullopt, velmora::ApplyMode::LocalOnly));
    PortalStandIn portal;
    const auto keyfile = home_ / ".config/glib-2.0/settings/keyfile";
    std::filesystem::create_directories(keyfile.parent_path());
    ASSERT_TRUE(g_file_set_contents(keyfile.c_str(), "[org/korvath/Velmora]\nglobal-shortcut=true\n", -1, nullptr));
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    TrayHost host(bus);
    auto env = environment();
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["VELMORA_NO_TRAY"] = "<unset>";
    Program program({"--start-minimized"}, env, log("shortcut.log"));
    ASSERT_TRUE(tool_tip_reads(host, program, "Disconnected")) << program.output();
    ASSERT_TRUE(portal.wait_for_calls("BindShortcuts", 1, 45s)) << program.output();
    ASSERT_EQ(portal.sessions().size(), 1u);
    const std::string session = portal.sessions().front();

    portal.emit_activated(session, "toggle-connection");
    ASSERT_TRUE(tool_tip_reads(host, program, "Connected · local proxy only")) << program.output();
    EXPECT_EQ(user.engines(), 1);

    portal.emit_activated(session, "toggle-connection");
    ASSERT_TRUE(tool_tip_reads(host, program, "Disconnected")) << program.output();
    EXPECT_TRUE(run_main_until([&] { return user.engines() == 0; }, 30s));

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(30s), 0)) << program.output();
}

}  // namespace
