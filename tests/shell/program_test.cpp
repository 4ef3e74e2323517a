// The program as a process on a private bus: start-up failures, Unix signals, a second start on
// the same bus and on another one, the minimized start, and the tray's Quit.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "child.hpp"
#include "portal_stand_in.hpp"
#include "program_fixture.hpp"
#include "sysproxy.hpp"
#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::count;
using velmora::testing::exited_with;
using velmora::testing::Program;
using velmora::testing::ProgramTest;
using velmora::testing::PortalAnswer;
using velmora::testing::PortalStandIn;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;

// Start-up is far enough for signals once the tray task has answered (it starts after them).
constexpr const char* ready_line = "tray disabled by VELMORA_NO_TRAY";

TEST_F(ProgramTest, EachTerminatingSignalShutsDownCleanly) {
    const struct {
        int number;
    } cases[] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
    for (const auto& c : cases) {
        Program program({}, environment(), log("signal.log"));
        ASSERT_TRUE(program.wait_for(ready_line)) << program.output();
        ::kill(program.pid(), c.number);
        const auto status = program.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << c.number << " ended with " << status.value_or(-1) << "\n"
                                            << program.output();
        EXPECT_TRUE(program.wrote(" INFO velmora::application: signal " + std::to_string(c.number) +
                                  " received, shutting down cleanly"))
            << program.output();
    }
}

// A run killed while connected left KDE on Velmora's proxy and the backup pending; the tool first
// on PATH gives the settings back at once. The environment to start the program with.
class LeftBackup : public ProgramTest {
protected:
    std::map<std::string, std::string> leave_backup() const {
        velmora::sysproxy::State left;
        left.proxy_backup =
            velmora::sysproxy::ProxyBackup{.kde = velmora::sysproxy::KdeBackup{.proxy_type = "0"}, .port = 2080};
        std::filesystem::create_directories(state().parent_path());
        EXPECT_TRUE(velmora::sysproxy::State::save(left, state()));
        std::filesystem::create_directories(home_ / ".config");
        velmora::testing::write_file(home_ / ".config/kioslaverc", "[Proxy Settings]\nProxyType=1\n");
        std::filesystem::create_directories(home_ / "bin");
        velmora::testing::write_file(home_ / "bin/kwriteconfig6", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(home_ / "bin/kwriteconfig6", std::filesystem::perms::owner_all);
        auto env = environment();
        env["PATH"] = (home_ / "bin").string() + ":" + velmora::testing::env_or("PATH", "/usr/bin:/bin");
        return env;
    }
    std::filesystem::path state() const { return home_ / ".local/share/velmora/state.json"; }
    bool pending() const { return velmora::SystemProxy(state()).has_pending_backup(); }
};

TEST_F(LeftBackup, ASignalRightAfterTheStartIsCaughtAndTheLeftoverBackupStillGivenBack) {
    Program program({}, leave_backup(), log("early-signal.log"));
    // The first line the program writes, long before its start-up: the signal comes right then.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!program.wrote("Velmora ") && std::chrono::steady_clock::now() < deadline) ::usleep(500);
    ASSERT_TRUE(program.wrote("Velmora ")) << program.output();
    ::kill(program.pid(), SIGTERM);
    const auto status = program.wait_exit(20s);
    EXPECT_TRUE(exited_with(status, 0)) << "ended with " << status.value_or(-1) << "\n" << program.output();
    EXPECT_TRUE(program.wrote("signal 15 received, shutting down cleanly")) << program.output();
    EXPECT_FALSE(pending()) << program.output();
}

// Sent while the program is still being loaded, before main: the libraries' constructors run
// while a library preloaded for the test holds the program there.
TEST_F(LeftBackup, ASignalBeforeMainWaitsForTheMainLoopAndTheLeftoverBackupIsGivenBack) {
    const auto hold = home_ / "hold";
    std::filesystem::create_directories(hold);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        std::filesystem::remove(hold / "held");
        std::filesystem::remove(hold / "release");
        auto env = leave_backup();
        env["LD_PRELOAD"] = velmora::testing::env_or("VELMORA_START_HOLD", "");
        env["VELMORA_HOLD_DIR"] = hold.string();
        // The sanitizer's runtime is not first among the libraries any more, which it would refuse.
        env["ASAN_OPTIONS"] = velmora::testing::env_or("ASAN_OPTIONS", "") + ":verify_asan_link_order=0";
        Program program({}, env, log("before-main.log"));
        ASSERT_TRUE(run_main_until([&] { return std::filesystem::exists(hold / "held"); }, 20s)) << program.output();
        ::kill(program.pid(), number);
        velmora::testing::write_file(hold / "release", "");
        const auto status = program.wait_exit(20s);
        EXPECT_TRUE(exited_with(status, 0)) << number << " ended with " << status.value_or(-1) << "\n"
                                            << program.output();
        EXPECT_TRUE(program.wrote("signal " + std::to_string(number) + " received, shutting down cleanly"))
            << program.output();
        EXPECT_FALSE(pending()) << number << "\n" << program.output();
    }
}

TEST_F(ProgramTest, AHomeWithoutLocksStillStartsAndSaysSo) {
    // flock with LOCK_EX fails as on NFS without a lock service.
    Program program({}, environment(), log("no-locks.log"), false, {}, [] {
        if (!velmora::testing::fail_system_call(SYS_flock, 1, LOCK_EX, ENOLCK)) ::_exit(122);
    });
    ASSERT_TRUE(program.wait_for(ready_line, 20s)) << program.output();
    EXPECT_TRUE(program.wrote("files are not locked in " + (home_ / ".local/share/velmora").string()))
        << program.output();
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
}

TEST_F(ProgramTest, LaterSignalsAndACtrlCToTheWholeGroupGiveOneOrderlyStop) {
    // Twice in a row to the process, and once to its whole process group as a terminal does.
    for (const bool group : {false, true}) {
        Program program({}, environment(), log("twice.log"), group);
        ASSERT_TRUE(program.wait_for(ready_line)) << program.output();
        if (group) {
            ::kill(-program.pid(), SIGINT);
        } else {
            ::kill(program.pid(), SIGINT);
            ::kill(program.pid(), SIGINT);
            ::kill(program.pid(), SIGTERM);
        }
        const auto status = program.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << program.output();
        EXPECT_EQ(count(program.output(), "received, shutting down cleanly"), 1u) << program.output();
    }
}

TEST_F(ProgramTest, ASecondStartHandsOverAndExits) {
    Program first({}, environment(), log("first.log"));
    ASSERT_TRUE(first.wait_for(ready_line)) << first.output();
    {
        Program second({}, environment(), log("second.log"));
        EXPECT_TRUE(exited_with(second.wait_exit(), 0)) << second.output();
        // No start-up of its own: it never reached the tray or the store.
        EXPECT_FALSE(second.wrote(ready_line)) << second.output();
    }
    {
        // Links given to a second start open the import dialog of the first, prefilled.
        Program links({"vless://a", "vless://b"}, environment(), log("links.log"));
        EXPECT_TRUE(exited_with(links.wait_exit(), 0)) << links.output();
        EXPECT_TRUE(first.wait_for("opening import dialog (prefilled: true)")) << first.output();
    }
    {
        // A start that cannot reach this bus runs on its own, finds the lock held and stops
        // before it touches anything.
        auto env = environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
        Program other({}, env, log("other.log"));
        EXPECT_TRUE(exited_with(other.wait_exit(), 1)) << other.output();
        EXPECT_TRUE(other.wrote("Velmora is already running")) << other.output();
        EXPECT_FALSE(other.wrote(ready_line)) << other.output();
    }
    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(first.wait_exit(), 0)) << first.output();
}

// The data folder later holds the engine, which may carry network capabilities: a first start
// must not leave it, or the folders above it that it makes, open to other users.
TEST_F(ProgramTest, AFirstStartMakesItsFoldersPrivate) {
    const mode_t old_mask = ::umask(022);
    Program program({}, environment(), log("first-start.log"));
    ::umask(old_mask);
    ASSERT_TRUE(program.wait_for(ready_line)) << program.output();
    for (const auto& folder : {home_ / ".local", home_ / ".local/share", home_ / ".local/share/velmora"}) {
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
}

TEST_F(ProgramTest, StartUpStopsWithAClearMessageWhenItsFilesAreMissing) {
    const auto broken = home_ / "broken";
    std::filesystem::create_directories(broken);
    velmora::testing::write_file(broken / "velmora.gresource", "not a bundle");
    const struct {
        const char* what;
        std::map<std::string, std::string> change;
        std::string message;
    } cases[] = {
        {"bundle missing", {{"VELMORA_TEST_DATA_DIR", "/nonexistent"}},
         "could not find velmora.gresource in /nonexistent/velmora.gresource (was the build system's install step run?)"},
        {"bundle corrupt", {{"VELMORA_TEST_DATA_DIR", broken.string()}}, "could not load installed resources: "},
        {"schema missing", {{"GSETTINGS_SCHEMA_DIR", "<unset>"}, {"XDG_DATA_DIRS", "/nonexistent"}},
         "the settings schema org.korvath.Velmora is not installed"},
    };
    for (const auto& c : cases) {
        auto env = environment();
        for (const auto& [name, value] : c.change) env[name] = value;
        Program program({}, env, log("failed.log"));
        EXPECT_TRUE(exited_with(program.wait_exit(), 1)) << c.what << "\n" << program.output();
        EXPECT_TRUE(program.wrote(c.message)) << c.what << "\n" << program.output();
        // The first line comes before the bundle is looked for.
        EXPECT_TRUE(program.wrote("INFO velmora: Velmora 0.1.0 (default), app id org.korvath.Velmora")) << c.what;
        EXPECT_FALSE(program.wrote(ready_line)) << c.what;
    }
}

TEST_F(ProgramTest, AMinimizedStartWithoutTrayShowsTheWindow) {
    Program program({"--start-minimized"}, environment(), log("minimized.log"));
    // Depending on which comes first, the tray's answer or the first activation:
    ASSERT_TRUE(run_main_until([&] {
        return program.wrote("no tray available: showing the window") ||
               program.wrote("started minimized but no tray: showing the window");
    })) << program.output();
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
}

TEST_F(ProgramTest, WithATrayAMinimizedStartStaysHiddenAndQuitFromTheMenuEndsIt) {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    velmora::testing::TrayHost host(connection);
    auto env = environment();
    env.erase("VELMORA_NO_TRAY");
    env["VELMORA_NO_TRAY"] = "<unset>";
    Program program({"--start-minimized"}, env, log("tray.log"));
    ASSERT_TRUE(program.wait_for("tray icon registered")) << program.output();
    ASSERT_EQ(host.items().size(), 1u);
    EXPECT_FALSE(program.wrote("showing the window")) << program.output();
    const std::string item = host.items().front();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        host.call_menu(item, "Event", g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
    EXPECT_FALSE(host.name_has_owner(item));
    g_object_unref(connection);
}

TEST_F(ProgramTest, TurningTheShortcutOffAndOnStartsNoSecondPortalSessionWhileOneRuns) {
    PortalStandIn portal;
    // The first attempt fails, so the off-and-on that follows must start a new one: that shows
    // the program has read each change by the time the test looks.
    portal.answer("CreateSession", PortalAnswer{.code = 2});
    const auto keyfile = home_ / ".config/glib-2.0/settings/keyfile";
    std::filesystem::create_directories(keyfile.parent_path());
    auto set_shortcut = [&](bool on) {
        // Replaced in one step, as GLib writes it; the settings backend notices the file on its
        // own, and changes that follow each other too closely can pass unseen.
        const std::string text = std::string("[org/korvath/Velmora]\nglobal-shortcut=") + (on ? "true" : "false") + "\n";
        ASSERT_TRUE(g_file_set_contents(keyfile.c_str(), text.c_str(), -1, nullptr));
        run_main_for(1s);
    };
    set_shortcut(true);
    auto env = environment();
    env["GSETTINGS_BACKEND"] = "keyfile";
    Program program({}, env, log("shortcut.log"));
    ASSERT_TRUE(program.wait_for("global shortcut unavailable")) << program.output();
    ASSERT_TRUE(portal.wait_for_calls("CreateSession", 1));
    // A change to the file right after start-up can pass unseen by the settings backend.
    run_main_for(1500ms);

    portal.answer("CreateSession", PortalAnswer{});
    set_shortcut(false);
    set_shortcut(true);
    ASSERT_TRUE(portal.wait_for_calls("BindShortcuts", 1)) << program.output();

    // That session runs on: turning the key off and on again leaves it the only one.
    set_shortcut(false);
    set_shortcut(true);
    run_main_for(500ms);
    std::size_t sessions = 0;
    for (const auto& call : portal.calls()) sessions += call.method == "CreateSession";
    EXPECT_EQ(sessions, 2u) << program.output();

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
}

}  // namespace
