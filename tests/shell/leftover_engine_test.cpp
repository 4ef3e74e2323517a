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
// capabilities, whose program the kernel then hides from that user; there an odd record in the
// place of the engine's is kept aside, nothing is signalled, and the taken port is explained.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

    // Starts the program, waits until it is connected in `mode` and kills it with SIGKILL: `left` is
    // the one engine it left behind.
    void kill_while_connected(ApplyMode mode, const std::string& log_name, pid_t& left) {
        TrayHost host(connection);
        Program program({}, program_environment(), log(log_name.c_str()));
        ASSERT_TRUE(connected(host, program, mode, 0)) << program.output();
        const auto engines = user->engine_pids();
        ASSERT_EQ(engines.size(), 1u);
        left = engines.front();
        ::kill(program.pid(), SIGKILL);
        ASSERT_TRUE(program.wait_exit().has_value());
    }

    // The program runs as the unprivileged uid from here: the home and everything in it are the
    // user's, the engine carries the capabilities the helper grants, and the program has a bus of
    // its own. The user's tunnel mode, its engine dying with the program only by the kernel's rules.
    void become_normal_user() {
        namespace vt = velmora::testing;
        write_profiles(ApplyMode::Tunnel, /*outlive_parent=*/false);
        // The display's cookie where the user can read it.
        const fs::path cookie = home_ / ".Xauthority";
        if (const char* xauthority = std::getenv("XAUTHORITY"); xauthority && fs::exists(xauthority)) {
            fs::copy_file(xauthority, cookie);
        }
        ASSERT_EQ(::chown(home_.path().c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0) << entry.path();
        }
        // As the helper grants it; after the change of owner, which would take the capabilities away.
        const auto granted = vt::run_program({"/usr/sbin/setcap", "cap_net_admin,cap_net_raw=ep", user->xray().string()});
        ASSERT_TRUE(granted.exited_with(0)) << granted.error_output;

        user_env_ = program_environment();
        user_env_["DBUS_SESSION_BUS_ADDRESS"] = "<unset>";
        user_env_["VELMORA_NO_TRAY"] = "1";
        if (fs::exists(cookie)) user_env_["XAUTHORITY"] = cookie.string();
        program_file_ = vt::env_or("VELMORA_PROGRAM", "");
        // setpriv leaves no capability on the way down: the program starts without one, so the
        // engine gains its own at exec, as for any normal user.
        as_user_ = {"--reuid=" + std::to_string(vt::unprivileged_uid), "--regid=" + std::to_string(vt::unprivileged_gid),
                    "--clear-groups", "--inh-caps=-all", "--", "/usr/bin/dbus-run-session", "--", program_file_};
    }

    // Other suites run the same program as root at the same time: the user's runs are those of the
    // user's uid, and only they are looked at or ended here.
    std::vector<pid_t> user_runs() const {
        namespace vt = velmora::testing;
        std::vector<pid_t> found;
        for (const pid_t pid : vt::engine_pids(program_file_)) {
            struct stat st{};
            if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == vt::unprivileged_uid) {
                found.push_back(pid);
            }
        }
        return found;
    }
    pid_t program_pid() const {
        const auto found = user_runs();
        return found.size() == 1 ? found.front() : 0;
    }
    // A run that a failed case left behind goes with it (the program runs below its bus's session).
    struct LeftRuns {
        const LeftoverEngine* test;
        ~LeftRuns() {
            for (const pid_t pid : test->user_runs()) ::kill(pid, SIGKILL);
        }
    };

    // The engine of the user's program, connected in tunnel mode and killed with SIGKILL; 0 when
    // the case cannot go on.
    pid_t users_leftover_engine() {
        Program program(as_user_, user_env_, log("user-killed.log"), true, "/usr/bin/setpriv");
        EXPECT_TRUE(run_main_until([&] { return engines_listening() > 0; }, 20s)) << program.output();
        const auto engines = user->engine_pids();
        EXPECT_EQ(engines.size(), 1u);
        if (engines.size() != 1) return 0;
        const pid_t left = engines.front();
        const std::string exe = "/proc/" + std::to_string(left) + "/exe";
        const int hidden = velmora::testing::run_unprivileged([&] {
            char target[4096];
            return ::readlink(exe.c_str(), target, sizeof target) < 0 && errno == EACCES ? 0 : 1;
        });
        EXPECT_EQ(hidden, 0) << "the engine's program is not hidden from its user; the case shows nothing";
        const pid_t velmora = program_pid();
        EXPECT_GT(velmora, 0);
        if (hidden != 0 || velmora <= 0) return 0;
        ::kill(velmora, SIGKILL);
        EXPECT_TRUE(program.wait_exit(15s).has_value()) << program.output();
        run_main_for(300ms);
        EXPECT_TRUE(running(left)) << "the engine died with the program; the case shows nothing";
        return running(left) ? left : 0;
    }

    std::optional<ConnectedUser> user;
    GDBusConnection* connection = nullptr;
    std::map<std::string, std::string> user_env_;
    std::vector<std::string> as_user_;
    std::string program_file_;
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
        SCOPED_TRACE(c.what);
        pid_t left = 0;
        ASSERT_NO_FATAL_FAILURE(kill_while_connected(c.mode, "killed.log", left));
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
// A record elsewhere than in its place: where earlier versions kept it (in the cache folder, without
// the engine file's identity), or set aside when a later engine was recorded in its place.
TEST_F(LeftoverEngine, AnEngineRecordedBesideItsPlaceIsStopped) {
    write_profiles(ApplyMode::LocalOnly);
    const fs::path record = home_ / ".local/state/velmora/engine-process";
    const struct {
        const char* what;
        fs::path where;
        bool without_file;
    } cases[] = {
        {"where earlier versions kept it", home_ / ".cache/velmora/engine-process", true},
        {"set aside for a later engine", velmora::engine_record::kept_path(record), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.without_file ? "earlier" : "set-aside";
        pid_t left = 0;
        ASSERT_NO_FATAL_FAILURE(kill_while_connected(ApplyMode::LocalOnly, name + "-killed.log", left));
        auto recorded = velmora::engine_record::read(record);
        ASSERT_TRUE(recorded.has_value());
        if (c.without_file) recorded->file.reset();
        ASSERT_TRUE(velmora::engine_record::write(c.where, *recorded));
        fs::remove(record);
        ASSERT_TRUE(running(left));

        TrayHost host(connection);
        Program again({}, program_environment(), log((name + "-again.log").c_str()));
        EXPECT_TRUE(connected(host, again, ApplyMode::LocalOnly, 1)) << again.output();
        EXPECT_FALSE(running(left)) << again.output();
        EXPECT_TRUE(again.wrote("an engine left running by an earlier run was stopped")) << again.output();
        EXPECT_FALSE(fs::exists(c.where));
        const auto now = velmora::engine_record::read(record);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(std::vector<pid_t>{now->engine.pid}, user->engine_pids());

        ::kill(again.pid(), SIGTERM);
        EXPECT_TRUE(exited_with(again.wait_exit(15s), 0)) << again.output();
        EXPECT_EQ(user->engines(), 0);
    }
}

// Tunnel mode as a normal user runs it: the program as the unprivileged uid, its engine with the
// capabilities the helper gave it. Killed with SIGKILL, the program leaves the engine running (the
// kernel took its parent-death signal); the next start, by the same user, stops it.
TEST_F(LeftoverEngine, InTunnelModeTheEngineOfANormalUserIsStoppedByTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(become_normal_user());
    const LeftRuns left_runs{this};
    const pid_t left = users_leftover_engine();
    ASSERT_GT(left, 0);

    Program again(as_user_, user_env_, log("user-again.log"), true, "/usr/bin/setpriv");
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

// The normal user's engine left running, and in its record's place something that cannot be read
// as a record: one the user cannot read, bytes of no record, an empty file, a link (to the good
// record, which is not followed). The next start signals nothing and drops nothing: it keeps what
// it found aside and says so in its log, and the connection that finds the port taken says that
// the earlier run's engine may hold it, instead of sending the user to change the port.
TEST_F(LeftoverEngine, InTunnelModeAnOddRecordIsKeptAsideAndTheTakenPortIsExplained) {
    ASSERT_NO_FATAL_FAILURE(become_normal_user());
    const LeftRuns left_runs{this};
    const pid_t left = users_leftover_engine();
    ASSERT_GT(left, 0);
    const fs::path record = home_ / ".local/state/velmora/engine-process";
    const fs::path aside = velmora::engine_record::unreadable_path(record);
    const std::string good = velmora::testing::read_file(record);
    ASSERT_TRUE(velmora::engine_record::read(record).has_value());
    const fs::path good_copy = home_ / "good-record";
    velmora::testing::write_file(good_copy, good);

    const struct {
        const char* what;
        std::function<void()> place;
    } cases[] = {
        {"unreadable",
         [&] {
             velmora::testing::write_file(record, good);
             fs::permissions(record, fs::perms::none);
         }},
        {"garbage", [&] { velmora::testing::write_file(record, "\x01\x02 not a record \xff\n"); }},
        {"empty", [&] { velmora::testing::write_file(record, ""); }},
        {"a link", [&] { fs::create_symlink(good_copy, record); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(record, ignored);
        fs::remove(aside, ignored);
        c.place();
        ASSERT_EQ(::lchown(record.c_str(), velmora::testing::unprivileged_uid, velmora::testing::unprivileged_gid), 0);

        Program again(as_user_, user_env_, log("user-odd.log"), true, "/usr/bin/setpriv");
        EXPECT_TRUE(again.wait_for("connection failed", 20s)) << again.output();
        // Said by whichever of the start's two stops found it: maybe after the failure.
        EXPECT_TRUE(again.wait_for("the engine record could not be read (i/o error at " + record.string(), 10s))
            << again.output();
        EXPECT_TRUE(again.wrote("it was kept as " + aside.string())) << again.output();
        // The failure the user's message is made from: the supervisor's line about the engine.
        EXPECT_TRUE(again.wrote("address already in use\nan engine that an earlier run left running may hold the "
                                "port"))
            << again.output();
        EXPECT_TRUE(running(left)) << again.output();
        EXPECT_EQ(fs::symlink_status(record, ignored).type(), fs::file_type::not_found);
        EXPECT_NE(fs::symlink_status(aside, ignored).type(), fs::file_type::not_found);

        const pid_t velmora = program_pid();
        ASSERT_GT(velmora, 0);
        ::kill(velmora, SIGTERM);
        EXPECT_TRUE(again.wait_exit(15s).has_value()) << again.output();
    }
    EXPECT_EQ(velmora::testing::read_file(good_copy), good);
    EXPECT_TRUE(running(left));
}

// What the user reads when the record of the engine left running could not be read: the taken
// port is put down to that engine, not to another program to be moved away from in Preferences.
TEST_F(LeftoverEngine, ATakenPortWhoseEngineCouldNotBeIdentifiedIsExplainedToTheUser) {
    write_profiles(ApplyMode::LocalOnly);
    pid_t left = 0;
    ASSERT_NO_FATAL_FAILURE(kill_while_connected(ApplyMode::LocalOnly, "killed.log", left));
    run_main_for(300ms);
    ASSERT_TRUE(running(left)) << "the engine died with the program; the case shows nothing";
    const fs::path record = home_ / ".local/state/velmora/engine-process";
    velmora::testing::write_file(record, "not a record\n");

    TrayHost host(connection);
    Program again({}, program_environment(), log("again.log"));
    EXPECT_TRUE(velmora::testing::tool_tip_reads(
        host, again,
        "The local port may be held by a connection engine that an earlier run of Velmora left running; its record "
        "could not be read. Restart the computer to end it.",
        20s))
        << again.output();
    EXPECT_TRUE(running(left)) << again.output();
    EXPECT_EQ(velmora::testing::read_file(velmora::engine_record::unreadable_path(record)), "not a record\n");

    ::kill(again.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(again.wait_exit(15s), 0)) << again.output();
}

// The engine whose record could not be read has ended since, and another program holds the port:
// the user is sent to change the port, not to restart the computer for an engine that is gone.
TEST_F(LeftoverEngine, ATakenPortIsPutDownToAnEarlierEngineOnlyWhileOneMayRun) {
    write_profiles(ApplyMode::LocalOnly);
    pid_t left = 0;
    ASSERT_NO_FATAL_FAILURE(kill_while_connected(ApplyMode::LocalOnly, "killed.log", left));
    const fs::path record = home_ / ".local/state/velmora/engine-process";
    velmora::testing::write_file(record, "not a record\n");
    ::kill(left, SIGKILL);
    ASSERT_TRUE(run_main_until([&] { return !running(left); }, 5s));

    // Another program listens on the local port.
    const auto profiles = nlohmann::json::parse(velmora::testing::read_file(home_ / ".config/velmora/profiles.json"));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The engine's own connections on the port may still wait out their close.
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(profiles.at("local_port").get<std::uint16_t>());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    TrayHost host(connection);
    Program again({}, program_environment(), log("again.log"));
    EXPECT_TRUE(velmora::testing::tool_tip_reads(
        host, again, "The local port is already in use by another program. Change it in Preferences.", 20s))
        << again.output();
    // The unreadable record was set aside by this start, as before.
    EXPECT_EQ(velmora::testing::read_file(velmora::engine_record::unreadable_path(record)), "not a record\n");

    ::kill(again.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(again.wait_exit(15s), 0)) << again.output();
    ::close(listener);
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
