// The program killed with SIGKILL while connected, in each mode, and started again: the engine it
// left behind is stopped and the next connection gets its port. A recorded pid that now belongs to
// another program is left alone.
//
// An engine with file capabilities run by a normal user loses its parent-death signal, so it
// outlives a killed Velmora (tunnel mode). These tests run as root, where a capability-carrying copy
// keeps the signal and dies with its parent; the stand-in engine gives the signal up itself
// ("outlive_parent") and is in a process group of its own, as the supervisor starts it, so the kill
// of the program does not reach it either. The tunnel case is also run for real as a normal user:
// the program started as the unprivileged uid on a bus of its own, its engine given the
// capabilities, whose program the kernel then hides from that user.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "connected_user.hpp"
#include "engine_record.hpp"
#include "paths.hpp"
#include "program_fixture.hpp"
#include "tray_host.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::ApplyMode;
using velmora::testing::ConnectedUser;
using velmora::testing::count;
using velmora::testing::exited_with;
using velmora::testing::Program;
using velmora::testing::ProgramTest;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;
using velmora::testing::TrayHost;

bool running(pid_t pid) {
    const std::string stat = velmora::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class LeftoverEngine : public ProgramTest {
protected:
    void SetUp() override {
        user.emplace(home_.path());
        ASSERT_TRUE(user->start_settings(program_environment()));
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
    }
    void TearDown() override {
        // An engine a failed case left running goes with the case.
        for (const pid_t pid : user->engine_pids()) ::kill(pid, SIGKILL);
        g_clear_object(&connection);
    }

    // Connects at start (the user's dconf holds connect-on-start), with a tray to read the state from;
    // tunnel mode asks for the engine's capabilities through the pkexec stand-in that runs the helper.
    std::map<std::string, std::string> program_environment() const {
        auto env = environment();
        user->adjust(env);
        env["VELMORA_NO_TRAY"] = "<unset>";
        env["VELMORA_PKEXEC"] = velmora::testing::env_or("VELMORA_PKEXEC_STAND_INS", "") + "/as-pkexec";
        return env;
    }

    // One server in `mode`, the stand-in recording its runs and (unless told) outliving its parent.
    void write_profiles(ApplyMode mode, bool outlive_parent = true) const {
        const nlohmann::json standin{{"record", standin_record().string()},
                                     {"run", {{"outlive_parent", outlive_parent}}}};
        ASSERT_TRUE(user->write_profiles(standin, mode));
    }
    fs::path standin_record() const { return home_ / "standin.txt"; }
    std::size_t engines_listening() const {
        return count(velmora::testing::read_file(standin_record()), "\nlistening ");
    }

    // The program's run connected in `mode`: the tray says so, or in tunnel mode (where the route
    // never comes here) the engine listens.
    bool connected(const TrayHost& host, const Program& program, ApplyMode mode, std::size_t engines_before) const {
        if (mode == ApplyMode::Tunnel) {
            return run_main_until([&] { return engines_listening() > engines_before; }, 20s);
        }
        const std::string status = mode == ApplyMode::LocalOnly ? "Connected · local proxy only"
                                                                : "Connected · system proxy active";
        return velmora::testing::tool_tip_reads(host, program, status, 20s);
    }

    std::optional<ConnectedUser> user;
    GDBusConnection* connection = nullptr;
};

TEST_F(LeftoverEngine, AnEngineLeftByAKilledProgramIsStoppedAndTheNextConnectionGetsItsPort) {
    const struct {
        const char* what;
        ApplyMode mode;
    } cases[] = {
        {"local only", ApplyMode::LocalOnly},
        {"system proxy", ApplyMode::SystemProxy},
        {"tunnel", ApplyMode::Tunnel},
    };
    for (const auto& c : cases) {
        write_profiles(c.mode);
        fs::remove(standin_record());
        pid_t left = 0;
        {
            TrayHost host(connection);
            Program program({}, program_environment(), log("killed.log"));
            ASSERT_TRUE(connected(host, program, c.mode, 0)) << c.what << "\n" << program.output();
            const auto engines = user->engine_pids();
            ASSERT_EQ(engines.size(), 1u) << c.what;
            left = engines.front();
            ::kill(program.pid(), SIGKILL);
            ASSERT_TRUE(program.wait_exit().has_value()) << c.what;
        }
        run_main_for(300ms);
        ASSERT_TRUE(running(left)) << c.what << ": the engine died with the program; the case shows nothing";

        TrayHost host(connection);
        Program again({}, program_environment(), log("again.log"));
        EXPECT_TRUE(connected(host, again, c.mode, 1)) << c.what << "\n" << again.output();
        EXPECT_FALSE(running(left)) << c.what << "\n" << again.output();
        const auto engines = user->engine_pids();
        EXPECT_EQ(engines.size(), 1u) << c.what;
        EXPECT_TRUE(std::ranges::find(engines, left) == engines.end()) << c.what;
        EXPECT_TRUE(again.wrote("an engine left running by an earlier run was stopped")) << c.what << "\n" << again.output();
        EXPECT_FALSE(again.wrote("address already in use")) << c.what << "\n" << again.output();

        ::kill(again.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(again.wait_exit(15s), 0)) << c.what << "\n" << again.output();
        EXPECT_EQ(user->engines(), 0) << c.what;
        EXPECT_FALSE(user->backup_pending()) << c.what;
    }
}

// A Velmora of an earlier version kept the record in the cache folder: a start of this one still
// stops the engine it names, and the record there is gone for good.
TEST_F(LeftoverEngine, AnEngineRecordedWhereEarlierVersionsKeptItIsStopped) {
    write_profiles(ApplyMode::LocalOnly);
    const fs::path record = home_ / ".local/state/velmora/engine-process";
    const fs::path earlier = home_ / ".cache/velmora/engine-process";
    pid_t left = 0;
    {
        TrayHost host(connection);
        Program program({}, program_environment(), log("killed.log"));
        ASSERT_TRUE(connected(host, program, ApplyMode::LocalOnly, 0)) << program.output();
        const auto engines = user->engine_pids();
        ASSERT_EQ(engines.size(), 1u);
        left = engines.front();
        ::kill(program.pid(), SIGKILL);
        ASSERT_TRUE(program.wait_exit().has_value());
    }
    // As an earlier version left it: in the cache folder, without the engine file's identity.
    auto recorded = velmora::engine_record::read(record);
    ASSERT_TRUE(recorded.has_value());
    recorded->file.reset();
    ASSERT_TRUE(velmora::engine_record::write(earlier, *recorded));
    fs::remove(record);
    ASSERT_TRUE(running(left));

    TrayHost host(connection);
    Program again({}, program_environment(), log("again.log"));
    EXPECT_TRUE(connected(host, again, ApplyMode::LocalOnly, 1)) << again.output();
    EXPECT_FALSE(running(left)) << again.output();
    EXPECT_TRUE(again.wrote("an engine left running by an earlier run was stopped")) << again.output();
    EXPECT_FALSE(fs::exists(earlier));
    const auto now = velmora::engine_record::read(record);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(std::vector<pid_t>{now->engine.pid}, user->engine_pids());

    ::kill(again.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(again.wait_exit(15s), 0)) << again.output();
    EXPECT_EQ(user->engines(), 0);
}

// Tunnel mode as a normal user runs it: the program as the unprivileged uid, its engine with the
// capabilities the helper gave it. Killed with SIGKILL, the program leaves the engine running (the
// kernel took its parent-death signal); the next start, by the same user, stops it.
TEST_F(LeftoverEngine, InTunnelModeTheEngineOfANormalUserIsStoppedByTheNextStart) {
    namespace vt = velmora::testing;
    write_profiles(ApplyMode::Tunnel, /*outlive_parent=*/false);
    // The display's cookie where the user can read it.
    const fs::path cookie = home_ / ".Xauthority";
    if (const char* xauthority = std::getenv("XAUTHORITY"); xauthority && fs::exists(xauthority)) {
        fs::copy_file(xauthority, cookie);
    }
    // The user's home and everything in it are the user's.
    ASSERT_EQ(::chown(home_.path().c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0) << entry.path();
    }
    // As the helper grants it; after the change of owner, which would take the capabilities away.
    const auto granted = vt::run_program({"/usr/sbin/setcap", "cap_net_admin,cap_net_raw=ep", user->xray().string()});
    ASSERT_TRUE(granted.exited_with(0)) << granted.error_output;

    auto env = program_environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = "<unset>";
    env["VELMORA_NO_TRAY"] = "1";
    if (fs::exists(cookie)) env["XAUTHORITY"] = cookie.string();
    const std::string program_file = vt::env_or("VELMORA_PROGRAM", "");
    // setpriv leaves no capability on the way down: the program starts without one, so the engine
    // gains its own at exec, as for any normal user.
    const std::vector<std::string> as_user{"--reuid=" + std::to_string(vt::unprivileged_uid),
                                           "--regid=" + std::to_string(vt::unprivileged_gid),
                                           "--clear-groups", "--inh-caps=-all", "--",
                                           "/usr/bin/dbus-run-session", "--", program_file};
    // Other suites run the same program as root at the same time: the user's runs are those of
    // the user's uid, and only they are looked at or ended here.
    const auto user_runs = [](const std::string& file) {
        std::vector<pid_t> found;
        for (const pid_t pid : vt::engine_pids(file)) {
            struct stat st{};
            if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == vt::unprivileged_uid) {
                found.push_back(pid);
            }
        }
        return found;
    };
    const auto program_pid = [&] {
        const auto found = user_runs(program_file);
        return found.size() == 1 ? found.front() : 0;
    };
    // A run that a failed case left behind goes with it (the program runs below its bus's session).
    const struct LeftRuns {
        std::string file;
        decltype(user_runs)& runs;
        ~LeftRuns() {
            for (const pid_t pid : runs(file)) ::kill(pid, SIGKILL);
        }
    } left_runs{program_file, user_runs};

    pid_t left = 0;
    {
        Program program(as_user, env, log("user-killed.log"), true, "/usr/bin/setpriv");
        ASSERT_TRUE(run_main_until([&] { return engines_listening() > 0; }, 20s)) << program.output();
        const auto engines = user->engine_pids();
        ASSERT_EQ(engines.size(), 1u);
        left = engines.front();
        const std::string exe = "/proc/" + std::to_string(left) + "/exe";
        const int hidden = vt::run_unprivileged([&] {
            char target[4096];
            return ::readlink(exe.c_str(), target, sizeof target) < 0 && errno == EACCES ? 0 : 1;
        });
        ASSERT_EQ(hidden, 0) << "the engine's program is not hidden from its user; the case shows nothing";
        const pid_t velmora = program_pid();
        ASSERT_GT(velmora, 0);
        ::kill(velmora, SIGKILL);
        ASSERT_TRUE(program.wait_exit(15s).has_value()) << program.output();
    }
    run_main_for(300ms);
    ASSERT_TRUE(running(left)) << "the engine died with the program; the case shows nothing";

    Program again(as_user, env, log("user-again.log"), true, "/usr/bin/setpriv");
    EXPECT_TRUE(run_main_until([&] { return engines_listening() > 1; }, 20s)) << again.output();
    EXPECT_FALSE(running(left)) << again.output();
    EXPECT_TRUE(again.wrote("an engine left running by an earlier run was stopped")) << again.output();
    EXPECT_FALSE(again.wrote("address already in use")) << again.output();
    const auto engines = user->engine_pids();
    EXPECT_EQ(engines.size(), 1u);
    EXPECT_TRUE(std::ranges::find(engines, left) == engines.end());

    const pid_t velmora = program_pid();
    ASSERT_GT(velmora, 0);
    ::kill(velmora, SIGTERM);
    EXPECT_TRUE(again.wait_exit(15s).has_value()) << again.output();
    EXPECT_TRUE(run_main_until([&] { return user->engines() == 0; }, 5s));
}

TEST_F(LeftoverEngine, ARecordedPidOfAnotherProgramIsLeftAlone) {
    // A record that outlived a reboot or an engine that ended long ago: its pid now runs another program.
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_t other = 0;
    ASSERT_EQ(::posix_spawn(&other, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const auto id = velmora::engine_record::process_id(other);
    ASSERT_TRUE(id.has_value());
    const fs::path record = home_ / ".local/state/velmora/engine-process";
    ASSERT_TRUE(velmora::engine_record::write(record, {.engine = *id,
                                                       .boot_id = velmora::engine_record::boot_id(),
                                                       .owner = {.pid = 1, .start_time = 1},
                                                       .executable = user->xray()}));

    write_profiles(ApplyMode::LocalOnly);
    TrayHost host(connection);
    Program program({}, program_environment(), log("other.log"));
    EXPECT_TRUE(connected(host, program, ApplyMode::LocalOnly, 0)) << program.output();
    EXPECT_TRUE(running(other));
    EXPECT_TRUE(program.wrote("the recorded engine process is no longer ours; left alone")) << program.output();
    // The engine of this run is recorded in its place.
    const auto now = velmora::engine_record::read(record);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(std::vector<pid_t>{now->engine.pid}, user->engine_pids());

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(15s), 0)) << program.output();
    EXPECT_TRUE(running(other));
    EXPECT_FALSE(fs::exists(record));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
