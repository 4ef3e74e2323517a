// What the user sees when the engine misbehaves: an engine that keeps exiting (restarted with
// growing delays, then given up with the desktop's proxy put back), an engine whose own
// configuration check fails, tunnel mode on an engine that already has its capabilities (no
// permission request), and a permission request given up. The stand-in engine is run by the real
// session.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <ranges>

#include <gio/gio.h>

#include "engine_home.hpp"
#include "gnome_proxy.hpp"
#include "sysproxy.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::GnomeProxy;
using testing::loopback_entry;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::pump_until;
using testing::read_gnome;
using testing::SignalRecorder;
using testing::users_own;
using testing::write_gnome;

// The pkexec stand-in (tests/pkexec/stand-in), put in place before any thread exists: it writes
// its arguments to `pkexec_record` and answers as a user who dismissed the request; while the file
// `pkexec_prompt` exists it waits first, as with its password dialog open.
const std::filesystem::path pkexec_folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-pkexec-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const char* stand_ins = std::getenv("VELMORA_PKEXEC_STAND_INS");
    if (stand_ins) ::setenv("VELMORA_PKEXEC", (std::filesystem::path(stand_ins) / "stand-in").c_str(), 1);
    ::setenv("STAND_IN_RECORD", (folder / "record").c_str(), 1);
    ::setenv("STAND_IN_EXIT", "126", 1);
    ::setenv("STAND_IN_PROMPT", (folder / "prompt").c_str(), 1);
    return folder;
}();
const std::filesystem::path pkexec_record = pkexec_folder / "record";
const std::filesystem::path pkexec_prompt = pkexec_folder / "prompt";

std::vector<std::string> notifications_and_failures(const SignalRecorder& signals) {
    std::vector<std::string> out;
    for (const auto& e : signals.events) {
        if (e == "failed" || e.starts_with("notification:")) out.push_back(e);
    }
    return out;
}

// Lines of the manager's engine log that contain `part`.
std::vector<std::string> log_matching(ManagerHandle& manager, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& line : manager->log_lines()) {
        if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
}

class Supervision : public testing::EngineHome {};

TEST_F(Supervision, AnEngineThatKeepsExitingIsRestartedWithGrowingDelaysThenGivenUpWithTheDesktopGivenBack) {
    write_gnome(users_own);
    ASSERT_TRUE(profiles_with({loopback_entry("local", 1001)}, "local", ApplyMode::SystemProxy).save(home.profiles_file()));
    ManagerHandle manager(options());
    // Each run listens, then says its last words and exits once connected, when the test tells it
    // to: ended on a timer of its own, a run could end before the start saw it listen.
    struct Runs {
        std::filesystem::path record;
        std::vector<GnomeProxy> while_connected;
    } runs{home.path() / "record.txt", {}};
    misbehave(manager, {{"record", runs.record.string()},
                        {"run", {{"exit", 3}, {"exit_on_signal", SIGUSR1}, {"final", {{{"err", "boom: tunnel gone"}}}}}}});
    NotifyRecorder notes(manager.object());
    SignalRecorder signals(manager.object());
    const gulong watch = g_signal_connect(manager.object(), "notify::connected",
                                          G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                                              gboolean connected = FALSE;
                                              g_object_get(object, "connected", &connected, nullptr);
                                              if (!connected) return;
                                              auto* seen = static_cast<Runs*>(data);
                                              seen->while_connected.push_back(read_gnome());
                                              // The run that is connected noted its pid last.
                                              pid_t pid = 0;
                                              std::ifstream record(seen->record);
                                              for (std::string line; std::getline(record, line);) {
                                                  if (line.starts_with("pid ")) pid = std::stoi(line.substr(4));
                                              }
                                              if (pid > 0) ::kill(pid, SIGUSR1);
                                          }),
                                          &runs);

    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager->last_error().has_value(); }, 30s)) << manager.text("status-text");
    g_signal_handler_disconnect(manager.object(), watch);

    const std::string sentence = "The connection engine stopped unexpectedly.";
    EXPECT_EQ(manager.text("status-text"), sentence);
    EXPECT_FALSE(manager.flag("busy"));
    EXPECT_FALSE(manager.flag("connected"));
    const std::string up = "Connected · system proxy active";
    EXPECT_EQ(notes.values("status-text"), (std::vector<std::string>{"Connecting…", up, "Connecting…", up, "Connecting…", up,
                                                                      "Connecting…", up, sentence}));
    // The delays double from the base: 50 ms, 100 ms, 200 ms.
    EXPECT_EQ(log_matching(manager, "restarting"),
              (std::vector<std::string>{"core exited (exit code 3); restarting in 50ms", "restarting core (attempt 1)",
                                        "core exited (exit code 3); restarting in 100ms", "restarting core (attempt 2)",
                                        "core exited (exit code 3); restarting in 200ms", "restarting core (attempt 3)"}));
    const auto errors = log_matching(manager, "error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("boom: tunnel gone"), std::string::npos) << "the engine's last words reach the log: " << errors[0];
    EXPECT_EQ(notifications_and_failures(signals),
              (std::vector<std::string>{"notification:Connected|local|ok", "notification:Connected|local|ok",
                                        "notification:Connected|local|ok", "notification:Connected|local|ok", "failed",
                                        "notification:Connection failed|" + sentence + "|error"}));

    // Velmora's proxy stayed in place through the restarts and is gone with the session.
    ASSERT_EQ(runs.while_connected.size(), 4u);
    for (const auto& seen : runs.while_connected) EXPECT_EQ(seen, (GnomeProxy{"manual", "127.0.0.1", port}));
    EXPECT_EQ(read_gnome(), users_own);
    EXPECT_FALSE(SystemProxy(paths::state_file()).has_pending_backup());
}

TEST_F(Supervision, AFailedEngineCheckShowsItsSentenceAndStartsNothing) {
    struct Case {
        std::string name;
        nlohmann::json test_phase;
        std::string sentence;
        // How long the check may take before it counts as hung; the engine's own limit unless set.
        std::optional<std::chrono::milliseconds> test_limit = std::nullopt;
    };
    const std::string refused = "This server has a configuration the engine did not accept. ";
    const std::vector<Case> cases = {
        {"public key", {{"before", {{{"err", "Failed to build REALITY config: invalid \"publicKey\""}}}}, {"exit", 1}},
         refused + "Check the server's public key."},
        {"identifier", {{"before", {{{"out", "infra/conf: failed to parse UUID: bad"}}}}, {"exit", 23}},
         refused + "The server identifier is not valid."},
        {"other words", {{"before", {{{"err", "unknown field \"outbounds.0.mux\""}}}}, {"exit", 1}},
         refused + "Check the server details."},
        {"killed", {{"kill_signal", 9}}, refused + "Check the server details."},
        // A check that never ends is the engine not answering, not a configuration it refused.
        {"hung", {{"hang", true}}, "The connection engine did not respond in time.", 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_gnome(users_own);
        const auto record = home.path() / "record.txt";
        std::filesystem::remove(record);
        ASSERT_TRUE(profiles_with({loopback_entry("local", 1001)}, "local", ApplyMode::SystemProxy).save(home.profiles_file()));
        ManagerOptions o = options();
        if (c.test_limit) o.session.supervisor.test_limit = *c.test_limit;
        ManagerHandle manager(std::move(o));
        misbehave(manager, {{"record", record.string()}, {"test", c.test_phase}});
        NotifyRecorder notes(manager.object());
        SignalRecorder signals(manager.object());

        manager->connect();
        ASSERT_TRUE(pump_until([&] { return manager->last_error().has_value(); }, 15s)) << manager.text("status-text");
        EXPECT_EQ(manager.text("status-text"), c.sentence) << ::testing::PrintToString(manager->log_lines());
        EXPECT_EQ(notes.values("status-text"), (std::vector<std::string>{"Connecting…", c.sentence}));
        EXPECT_FALSE(std::ranges::contains(notes.values("connected"), "true"));
        EXPECT_FALSE(manager.flag("busy"));
        EXPECT_EQ(notifications_and_failures(signals),
                  (std::vector<std::string>{"failed", "notification:Connection failed|" + c.sentence + "|error"}));
        // Only the check ran: no engine, and the desktop was never touched.
        const std::string recorded = testing::read_file(record);
        EXPECT_NE(recorded.find("phase test"), std::string::npos) << recorded;
        EXPECT_EQ(recorded.find("phase run"), std::string::npos) << recorded;
        EXPECT_EQ(read_gnome(), users_own);
        EXPECT_FALSE(SystemProxy(paths::state_file()).has_pending_backup());
    }
}

// Gives the engine the tunnel capabilities as the helper would (the tests run as root).
bool grant_capabilities(const std::filesystem::path& engine) {
    const std::string command = "setcap cap_net_admin,cap_net_raw=ep '" + engine.string() + "'";
    return std::system(command.c_str()) == 0;
}

TEST_F(Supervision, TunnelModeAsksForPermissionOnlyWhenTheEngineLacksItsCapabilities) {
    struct Case {
        std::string name;
        bool granted;
        bool asked;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        // The route never comes on a test machine: the session ends after its (short) wait.
        {"capabilities there", true, false, "The tunnel came up but no traffic passes through it. Check the connection log."},
        {"capabilities missing", false, true, "Tunnel mode needs your permission to route all traffic."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pkexec_record);
        xray = testing::make_engine_folder(home.core_dir(), {.version = "v26.7.28\n"});
        if (c.granted) {
            ASSERT_TRUE(grant_capabilities(xray));
        }
        ASSERT_TRUE(profiles_with({loopback_entry("local", 1001)}, "local", ApplyMode::Tunnel).save(home.profiles_file()));
        ManagerHandle manager(options());
        NotifyRecorder notes(manager.object());

        manager->connect();
        ASSERT_TRUE(pump_until([&] { return manager->last_error().has_value(); }, 15s)) << manager.text("status-text");
        EXPECT_EQ(manager.text("status-text"), c.sentence);
        EXPECT_EQ(std::filesystem::exists(pkexec_record), c.asked);
        if (c.asked) {
            const std::string args = testing::read_file(pkexec_record);
            EXPECT_NE(args.find("grant-tun\n" + xray.string()), std::string::npos) << args;
        }
        const bool waiting =
            std::ranges::contains(notes.values("status-text"), "Waiting for your permission to use tunnel mode…");
        EXPECT_EQ(waiting, c.asked) << "the status says so only while the system asks";
        EXPECT_FALSE(std::ranges::contains(notes.values("status-text"), "Preparing the connection engine…"))
            << "nothing is prepared while the system asks";
        EXPECT_EQ(log_matching(manager, "tunnel: capabilities").empty(), !c.asked);
        EXPECT_EQ(log_matching(manager, "tunnel: waiting for the route").empty(), c.asked);
    }
}

// Sets an environment variable (none: unsets it) for the life of the object.
class EnvFor {
public:
    EnvFor(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvFor() { set(old_); }
    EnvFor(const EnvFor&) = delete;
    EnvFor& operator=(const EnvFor&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Run where pkexec cannot ask for the permission (a build root without pkexec or without the
// system bus), tunnel mode says that it needs Velmora installed and why, not a file error, and
// asks nobody.
TEST_F(Supervision, TunnelModeWherePkexecCannotAskSaysVelmoraMustBeInstalled) {
    const std::filesystem::path empty = home.path() / "empty-bin";
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(bin);
    const char* stand_ins = std::getenv("VELMORA_PKEXEC_STAND_INS");
    ASSERT_NE(stand_ins, nullptr);
    std::filesystem::create_symlink(std::filesystem::path(stand_ins) / "stand-in", bin / "pkexec");
    struct Case {
        std::string name;
        std::filesystem::path search_path;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"no pkexec", empty,
         "Tunnel mode needs Velmora installed on the system: pkexec, which asks for your permission, is not available "
         "where Velmora runs now."},
        {"pkexec without a system bus", bin,
         "Tunnel mode needs Velmora installed on the system: the system bus, through which pkexec asks for your "
         "permission, is not available where Velmora runs now."},
    };
    EnvFor no_stand_in("VELMORA_PKEXEC", std::nullopt);
    EnvFor no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-system-bus").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pkexec_record);
        EnvFor search_path("PATH", c.search_path.string());
        ASSERT_TRUE(profiles_with({loopback_entry("local", 1001)}, "local", ApplyMode::Tunnel).save(home.profiles_file()));
        ManagerHandle manager(options());
        SignalRecorder signals(manager.object());

        manager->connect();
        ASSERT_TRUE(pump_until([&] { return manager->last_error().has_value(); }, 15s)) << manager.text("status-text");
        EXPECT_EQ(manager.text("status-text"), c.sentence);
        EXPECT_EQ(notifications_and_failures(signals),
                  (std::vector<std::string>{"failed", "notification:Connection failed|" + c.sentence + "|error"}));
        EXPECT_FALSE(std::filesystem::exists(pkexec_record)) << "pkexec was run";
        EXPECT_FALSE(manager.flag("busy"));
    }
}

// The stand-in's pid once its dialog is up, else 0.
pid_t prompt_pid() {
    const std::string text = testing::read_file(pkexec_prompt);
    const auto end = text.find('\n');
    return end == std::string::npos ? 0 : std::stoi(text.substr(0, end));
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST_F(Supervision, CancelOrQuitAtThePermissionPromptEndsItAtOnceAndIsNoFailure) {
    struct Case {
        std::string name;
        bool quit;  // the application's shut-down, else Disconnect
    };
    const std::vector<Case> cases = {{"Cancel", false}, {"Quit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(pkexec_prompt, "");
        ASSERT_TRUE(profiles_with({loopback_entry("local", 1001)}, "local", ApplyMode::Tunnel).save(home.profiles_file()));
        ManagerHandle manager(options());
        NotifyRecorder notes(manager.object());
        SignalRecorder signals(manager.object());

        manager->connect();
        pid_t pid = 0;
        ASSERT_TRUE(pump_until([&] { return (pid = prompt_pid()) > 0; }, 15s)) << manager.text("status-text");
        const auto given_up = std::chrono::steady_clock::now();
        if (c.quit) {
            // As the application's shut-down does; it would give up on the session after 5 s.
            auto stops = manager->take_stop_sender();
            ASSERT_TRUE(stops);
            app::block_on(ConnectionManager::shutdown_session(std::move(*stops)));
            EXPECT_LT(std::chrono::steady_clock::now() - given_up, 3s) << "the shut-down waited for the prompt";
            testing::pump_for(200ms);
        } else {
            manager->disconnect();
            EXPECT_TRUE(pump_until([&] { return !manager.flag("busy"); }, 3s)) << "the Cancel waited for the prompt";
            EXPECT_EQ(notes.values("status-text"),
                      (std::vector<std::string>{"Connecting…", "Waiting for your permission to use tunnel mode…",
                                                "Disconnecting…", "Disconnected"}));
            EXPECT_FALSE(manager->last_error().has_value());
        }
        // pkexec was asked to end, and was reaped: nothing is left to init.
        EXPECT_NE(testing::read_file(pkexec_prompt).find("SIGTERM"), std::string::npos);
        EXPECT_FALSE(process_exists(pid)) << "pkexec " << pid << " is still there";
        EXPECT_EQ(notifications_and_failures(signals), std::vector<std::string>{});
        EXPECT_EQ(log_matching(manager, "tunnel: capabilities granted"), std::vector<std::string>{});

        // A case that failed ends its stand-in here.
        std::filesystem::remove(pkexec_prompt);
        if (process_exists(pid)) ::kill(pid, SIGKILL);
        if (!c.quit) end_connection(manager);
    }
}

}  // namespace
}  // namespace velmora
