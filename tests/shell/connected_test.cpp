// The program as a process, connected through the stand-in engine in system-proxy mode: a signal
// gives the desktop its proxy settings back (GNOME through a dconf service of its own, KDE
// through the real kwriteconfig6) and leaves no engine behind, also when the engine is slow to
// stop; and the connection-state notification as the desktop's notification servers receive it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connected_user.hpp"
#include "lib.hpp"
#include "notification_server.hpp"
#include "program_fixture.hpp"
#include "tray_host.hpp"
#include "x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::count;
using velmora::testing::exited_with;
using velmora::testing::NotificationServer;
using velmora::testing::Program;
using velmora::testing::ProgramTest;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;
using velmora::testing::TrayHost;
using velmora::testing::X11Windows;

using velmora::testing::connected_server_name;
using velmora::testing::ConnectedUser;
using velmora::testing::GnomeKeys;

// A user whose engine folder is ready (the stand-in engine, nothing to download) and whose store
// holds one server; each fixture writes that server in the mode its tests connect in.
class OneServerUser : public ProgramTest {
protected:
    void SetUp() override { user.emplace(home_.path()); }

    static bool tool_tip_reads(const TrayHost& host, const Program& program, const std::string& status) {
        return velmora::testing::tool_tip_reads(host, program, status, 20s);
    }

    std::optional<ConnectedUser> user;
};

// Connected at start in system-proxy mode: the user's dconf service holds the desktop's proxy
// keys that the program changes and must give back.
class ConnectedProgram : public OneServerUser {
protected:
    void SetUp() override {
        OneServerUser::SetUp();
        ASSERT_TRUE(user->write_profiles());
        ASSERT_TRUE(user->start_settings(connected_environment()));
    }

    std::map<std::string, std::string> connected_environment() const {
        auto env = environment();
        user->adjust(env);
        env["VELMORA_NO_TRAY"] = "<unset>";
        return env;
    }

    static bool connected(const TrayHost& host, const Program& program) {
        return tool_tip_reads(host, program, "Connected · system proxy active");
    }

    // The desktop as it was before Velmora connected, nothing left to restore, no engine.
    void expect_desktop_given_back(const Program& program) const {
        EXPECT_EQ(user->gnome(), velmora::testing::users_gnome_keys) << program.output();
        const std::string kde = user->kde();
        EXPECT_NE(kde.find(velmora::testing::users_kde_lines), std::string::npos) << kde;
        EXPECT_EQ(kde.find("127.0.0.1"), std::string::npos) << kde;
        EXPECT_FALSE(user->backup_pending());
        EXPECT_EQ(user->engines(), 0);
    }
};

TEST_F(ConnectedProgram, EachTerminatingSignalGivesTheDesktopItsProxyBack) {
    g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        TrayHost host(connection);
        Program program({}, connected_environment(), log("connected.log"));
        ASSERT_TRUE(connected(host, program)) << program.output();
        // Velmora's proxy is what the desktop uses now, with the user's own kept aside.
        EXPECT_EQ(user->gnome().mode, "'manual'") << program.output();
        EXPECT_EQ(user->gnome().host, "'127.0.0.1'") << program.output();
        EXPECT_NE(user->kde().find("ProxyType=1"), std::string::npos) << user->kde();
        EXPECT_TRUE(user->backup_pending());
        EXPECT_EQ(user->engines(), 1);

        ::kill(program.pid(), number);
        EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << number << "\n" << program.output();
        EXPECT_TRUE(program.wrote("signal " + std::to_string(number) + " received, shutting down cleanly"))
            << program.output();
        expect_desktop_given_back(program);
    }
}

TEST_F(ConnectedProgram, ASecondSignalDuringASlowStopIsAbsorbed) {
    // The engine ignores SIGTERM: the session waits for it, then kills it, then restores the
    // desktop, which takes seconds.
    ASSERT_TRUE(user->write_profiles(nlohmann::json{{"run", {{"ignore_sigterm", true}}}}));
    g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    TrayHost host(connection);
    Program program({}, connected_environment(), log("slow.log"));
    ASSERT_TRUE(connected(host, program)) << program.output();
    const auto start = std::chrono::steady_clock::now();
    ::kill(program.pid(), SIGTERM);
    run_main_for(1s);
    ::kill(program.pid(), SIGINT);
    EXPECT_TRUE(exited_with(program.wait_exit(15s), 0)) << program.output();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "the stop was not slow: the case shows nothing";
    EXPECT_EQ(count(program.output(), "received, shutting down cleanly"), 1u) << program.output();
    EXPECT_TRUE(program.wrote("xray did not exit after SIGTERM, killing")) << program.output();
    expect_desktop_given_back(program);
}

TEST_F(ConnectedProgram, ASignalWhileTheEngineStartsNeverLeavesTheDesktopPointedAtIt) {
    // The session gets the stop while its engine's start waits: the start must end there, so
    // that the program exits at once and nothing points the desktop at the engine afterwards
    // (before the shut-down had given up on the session, or while the process was ending).
    struct Case {
        const char* name;
        nlohmann::json standin;
        const char* moment;  // the stand-in's record line after which the signal goes
    };
    const std::vector<Case> cases = {
        {"engine slow to listen", {{"run", {{"listen_delay_ms", 7000}}}}, "phase run"},
        {"configuration check that hangs", {{"test", {{"hang", true}}}}, "phase test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = home_.path() / "record.txt";
        std::filesystem::remove(record);
        nlohmann::json standin = c.standin;
        standin["record"] = record.string();
        ASSERT_TRUE(user->write_profiles(standin));
        Program program({}, connected_environment(), log("starting.log"));
        ASSERT_TRUE(run_main_until([&] {
            return velmora::testing::read_file(record).find(c.moment) != std::string::npos;
        }, 20s)) << program.output();
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(program.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(program.wait_exit(15s), 0)) << program.output();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s) << "the shut-down waited for the start";
        // Long enough for the engine's late start to have shown.
        run_main_for(3s);
        expect_desktop_given_back(program);
    }
}

TEST_F(ConnectedProgram, ASignalAtThePermissionPromptEndsItAndExitsAtOnce) {
    // Tunnel mode on an engine without its capabilities: the pkexec stand-in waits as with its
    // password dialog open, until the program ends it.
    ASSERT_TRUE(user->write_profiles(std::nullopt, velmora::ApplyMode::Tunnel));
    const auto prompt = home_.path() / "prompt";
    velmora::testing::write_file(prompt, "");
    auto env = connected_environment();
    env["VELMORA_PKEXEC"] = velmora::testing::env_or("VELMORA_PKEXEC_STAND_INS", "") + "/stand-in";
    env["STAND_IN_PROMPT"] = prompt.string();
    env["STAND_IN_EXIT"] = "126";
    Program program({}, env, log("prompt.log"));
    pid_t pkexec = 0;
    ASSERT_TRUE(run_main_until([&] {
        const std::string text = velmora::testing::read_file(prompt);
        if (text.find('\n') != std::string::npos) pkexec = std::stoi(text);
        return pkexec > 0;
    }, 20s)) << program.output();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(15s), 0)) << program.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s) << "the shut-down waited for the prompt";
    // pkexec went with the program, not to init with its dialog still up.
    EXPECT_NE(velmora::testing::read_file(prompt).find("SIGTERM"), std::string::npos);
    EXPECT_TRUE(run_main_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pkexec)); }, 1s))
        << "pkexec " << pkexec << " outlived the program";
    std::filesystem::remove(prompt);
    expect_desktop_given_back(program);
}

// A kwriteconfig6 first on the program's PATH: the real tool, each run after SLOW seconds, or one
// that hangs (its pid noted in "hung.pids") on Velmora's own values while HANG is set. While a file
// "hang-later" lies in the home, its first run takes 2 s and every later one hangs.
class SlowDesktopTool : public ConnectedProgram {
protected:
    void SetUp() override {
        ConnectedProgram::SetUp();
        const auto real = velmora::lib::find_program("kwriteconfig6");
        ASSERT_TRUE(real);
        bin = home_.path() / "bin";
        std::filesystem::create_directories(bin);
        velmora::testing::write_file(
            bin / "kwriteconfig6",
            "#!/bin/sh\n"
            "if [ -e \"$HOME/hang-later\" ]; then\n"
            "  if [ -e \"$HOME/hang-later.first\" ]; then echo $$ >> \"" + (home_.path() / "hung.pids").string() +
                "\"; exec sleep 30; fi\n"
                "  : > \"$HOME/hang-later.first\"; sleep 2\n"
                "fi\n"
                "case \"$HANG:$*\" in 1:*127.0.0.1*) echo $$ >> \"" + (home_.path() / "hung.pids").string() +
                "\"; exec sleep 30;; esac\n"
                "[ -n \"$SLOW\" ] && sleep \"$SLOW\"\n"
                "exec " + real->string() + " \"$@\"\n");
        std::filesystem::permissions(bin / "kwriteconfig6", std::filesystem::perms::owner_all);
    }

    std::map<std::string, std::string> tool_environment(const char* hang, const char* slow) const {
        auto env = connected_environment();
        env["PATH"] = bin.string() + ":" + velmora::testing::env_or("PATH", "/usr/bin:/bin");
        env["HANG"] = hang;
        env["SLOW"] = slow;
        return env;
    }

    std::vector<pid_t> hung_tools() const {
        std::vector<pid_t> pids;
        std::ifstream in(home_.path() / "hung.pids");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }

    static bool running(pid_t pid) {
        const std::string stat = velmora::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(") ");
        return close != std::string::npos && stat[close + 2] != 'Z';
    }

    std::filesystem::path bin;
};

TEST_F(SlowDesktopTool, QuitWhileTheApplyWaitsOnAHungToolGivesTheDesktopBackAtOnce) {
    Program program({}, tool_environment("1", ""), log("hung-apply.log"));
    ASSERT_TRUE(run_main_until([&] { return !hung_tools().empty(); }, 20s)) << program.output();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(15s), 0)) << program.output();
    // Not the shut-down's whole wait: the apply gave way to the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s) << program.output();
    expect_desktop_given_back(program);
    for (const pid_t pid : hung_tools()) EXPECT_FALSE(running(pid)) << pid;
}

TEST_F(SlowDesktopTool, QuitWhileTheWayOutsRestoreHangsEndsTheToolAndKeepsTheBackup) {
    g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    TrayHost host(connection);
    Program program({}, tool_environment("", ""), log("hung-restore.log"));
    ASSERT_TRUE(connected(host, program)) << program.output();
    // From now on the restore's first tool run is slow and the next one hangs: the tool the
    // shut-down finds running at its limit started after the shut-down did.
    velmora::testing::write_file(home_.path() / "hang-later", "");
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(20s), 0)) << program.output();
    ASSERT_FALSE(hung_tools().empty()) << program.output();
    for (const pid_t pid : hung_tools()) {
        EXPECT_TRUE(run_main_until([&] { return !running(pid); }, 500ms)) << "tool " << pid << " outlived the program";
        if (running(pid)) ::kill(pid, SIGKILL);
    }
    // The backup waits for the next start; the engine went with the program.
    EXPECT_TRUE(user->backup_pending());
    EXPECT_EQ(user->engines(), 0);
}

TEST_F(SlowDesktopTool, ASignalDuringTheStartUpRestoreQuitsOnceTheDesktopIsBack) {
    // A run killed while connected leaves the desktop on Velmora's proxy and the backup pending.
    {
        g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        TrayHost host(connection);
        Program killed({}, connected_environment(), log("killed.log"));
        ASSERT_TRUE(connected(host, killed)) << killed.output();
        ::kill(killed.pid(), SIGKILL);
        killed.wait_exit();
    }
    ASSERT_TRUE(user->backup_pending());
    ASSERT_NE(user->kde().find("127.0.0.1"), std::string::npos);
    ASSERT_TRUE(user->set_setting("connect-on-start", "false"));

    // Each of the restore's tool runs takes a while; the signal comes in the middle of them.
    Program program({}, tool_environment("", "0.3"), log("restoring.log"));
    ASSERT_TRUE(run_main_until([&] { return program.wrote("previous session left the system proxy applied"); }, 20s))
        << program.output();
    run_main_for(400ms);
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(15s), 0)) << program.output();
    expect_desktop_given_back(program);
}

// Connections only for the local proxy, started from the tray: the desktop's settings play no
// part here, so the program keeps the plain user's memory backend and no dconf service runs.
class Notifications : public OneServerUser {
protected:
    void SetUp() override {
        OneServerUser::SetUp();
        ASSERT_TRUE(user->write_profiles(std::nullopt, velmora::ApplyMode::LocalOnly));
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
    }
    // Connected from the tray while the window is hidden there: the notification is always sent.
    void start_hidden() {
        host.emplace(connection);
        auto env = environment();
        env["VELMORA_NO_TRAY"] = "<unset>";
        program.emplace(std::vector<std::string>{"--start-minimized"}, env, log("notify.log"));
        // The store is read in the background; until its server is known the tip reads only the
        // state and Connect is greyed out, so a click then would do nothing.
        ASSERT_TRUE(tool_tip_reads(*host, *program, " · Disconnected")) << program->output();
        toggle_connection();
        ASSERT_TRUE(tool_tip_reads(*host, *program, "Connected · local proxy only")) << program->output();
    }
    void TearDown() override {
        if (program) {
            ::kill(program->pid(), SIGTERM);
            EXPECT_TRUE(exited_with(program->wait_exit(), 0)) << program->output();
        }
        program.reset();
        host.reset();
        g_clear_object(&connection);
    }
    // Clicks "Disconnect" or "Connect" in the tray menu.
    void toggle_connection() const {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = host->call_menu(
            host->items().front(), "Event", g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u), &error);
        ASSERT_NE(reply, nullptr) << error->message;
    }

    GDBusConnection* connection = nullptr;
    std::optional<TrayHost> host;
    std::optional<Program> program;
};

TEST_F(Notifications, FreedesktopServerGetsAnEscapedBodyReplacementsAndTheClick) {
    NotificationServer server(connection);
    start_hidden();
    ASSERT_TRUE(run_main_until([&] { return server.notified().size() == 1; })) << program->output();
    const auto first = server.notified().front();
    EXPECT_EQ(first.summary, "Connected");
    EXPECT_EQ(first.body, "A &amp; &lt;b&gt;B&lt;/b&gt;");
    EXPECT_EQ(first.replaces_id, 0u);
    EXPECT_EQ(first.desktop_entry, "org.korvath.Velmora");
    ASSERT_GE(first.actions.size(), 2u);
    EXPECT_EQ(first.actions[0], "default");

    // A second connection state takes the place of the first on the desktop.
    toggle_connection();
    ASSERT_TRUE(tool_tip_reads(*host, *program, "Disconnected")) << program->output();
    toggle_connection();
    ASSERT_TRUE(run_main_until([&] { return server.notified().size() == 2; }, 20s)) << program->output();
    EXPECT_EQ(server.notified()[1].replaces_id, first.id);
    EXPECT_EQ(server.notified()[1].body, first.body);

    // A click on it brings the hidden window up.
    X11Windows display;
    ASSERT_TRUE(display.open());
    EXPECT_EQ(display.viewable(program->pid()), 0);
    server.click(first.id);
    EXPECT_TRUE(run_main_until([&] { return display.viewable(program->pid()) == 1; })) << program->output();
}

// A freedesktop server gets the body escaped only when its capabilities say that it reads markup;
// one that shows plain text gets the name as it is, and one that never tells is sent the escaped
// body once the program stops waiting for its answer.
TEST_F(Notifications, AFreedesktopServerGetsTheBodyAsItsCapabilitiesSay) {
    using Capabilities = NotificationServer::Capabilities;
    const struct {
        const char* name;
        Capabilities capabilities;
        std::string body;
    } cases[] = {
        {"plain text", Capabilities::PlainText, connected_server_name},
        {"no answer", Capabilities::NoAnswer, "A &amp; &lt;b&gt;B&lt;/b&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationServer server(connection, c.capabilities);
        start_hidden();
        ASSERT_TRUE(run_main_until([&] { return server.notified().size() == 1; }, 20s)) << program->output();
        EXPECT_EQ(server.notified().front().summary, "Connected");
        EXPECT_EQ(server.notified().front().body, c.body);
        ::kill(program->pid(), SIGTERM);
        EXPECT_TRUE(exited_with(program->wait_exit(), 0)) << program->output();
        program.reset();
        host.reset();
    }
}

TEST_F(Notifications, GnomeServerGetsThePlainBody) {
    NotificationServer server(connection);
    server.own_gtk_name();
    start_hidden();
    ASSERT_TRUE(run_main_until([&] { return server.gtk_added().size() == 1; })) << program->output();
    const auto& added = server.gtk_added().front();
    EXPECT_EQ(added.app_id, "org.korvath.Velmora");
    EXPECT_EQ(added.id, "connection-state");
    EXPECT_EQ(added.title, "Connected");
    EXPECT_EQ(added.body, connected_server_name);
    EXPECT_EQ(added.default_action, "app.activate-window");
    EXPECT_TRUE(server.notified().empty());
}

TEST_F(Notifications, AGnomeServerArrivingLaterDoesNotChangeTheRouteGLibKeeps) {
    NotificationServer server(connection);
    start_hidden();
    ASSERT_TRUE(run_main_until([&] { return server.notified().size() == 1; })) << program->output();
    server.own_gtk_name();
    toggle_connection();
    ASSERT_TRUE(tool_tip_reads(*host, *program, "Disconnected")) << program->output();
    toggle_connection();
    ASSERT_TRUE(run_main_until([&] { return server.notified().size() + server.gtk_added().size() == 2; }, 20s))
        << program->output();
    // GLib chose its server at the first notification; the body is still escaped for it.
    ASSERT_EQ(server.notified().size(), 2u);
    EXPECT_EQ(server.notified()[1].body, "A &amp; &lt;b&gt;B&lt;/b&gt;");
}

}  // namespace
