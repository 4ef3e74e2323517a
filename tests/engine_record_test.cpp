// The record of the running engine and the stop of an engine that an earlier run left behind.
// "Earlier runs" are real processes: engine_parent starts the stand-in engine through the
// supervisor and is killed with SIGKILL. The stand-in then gives up its parent-death signal
// ("outlive_parent"), as the kernel does for an engine with file capabilities run by a normal user;
// the tests run as root, where a capability-carrying copy would still die with its parent.
#include "engine_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "supervisor.hpp"
#include "temp_dir.hpp"

extern char** environ;

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vt = velmora::testing;
using engine_record::EngineRecord;
using engine_record::Leftover;
using Json = nlohmann::json;

namespace {

// Whether `pid` runs: it exists and has not ended (an ended child of this process stays until it is
// reaped).
bool running(pid_t pid) {
    const std::string stat = vt::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t spawn(const std::vector<std::string>& args, int out = -1) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The wait status of `pid` (a child or an orphan this process reaps), once it ended within `limit`.
std::optional<int> reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

class EngineRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Engines left behind by killed parents come to this process, so their end can be seen.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    static void TearDownTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    void SetUp() override {
        xray = vt::make_engine_folder(home / "core");
        port = latency::free_port().value();
    }
    void TearDown() override {
        // An engine a failed case left running goes with the case.
        for (const pid_t pid : strays) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void write_config(Json run_phase) {
        config::EngineConfigInput input;
        input.server = Server{"Loopback", Protocol::Socks, "127.0.0.1", 9, Auth::UserPass{}};
        input.local_port = port;
        auto document = config::build(input);
        ASSERT_TRUE(document.has_value());
        (*document)["standin"] = {{"record", (home / "standin.txt").string()}, {"run", run_phase}};
        ASSERT_TRUE(config::write_json(home / "config.json", *document).has_value());
    }

    // An engine that an earlier Velmora started and recorded, that Velmora killed with SIGKILL.
    pid_t leftover_engine(Json run_phase = Json::object()) {
        run_phase["outlive_parent"] = true;
        write_config(run_phase);
        int out[2];
        if (::pipe(out) != 0) return -1;
        const pid_t parent = spawn({std::getenv("VELMORA_ENGINE_PARENT"), (home / "core").string(),
                                    (home / "config.json").string(), std::to_string(port), record.string()},
                                   out[1]);
        ::close(out[1]);
        std::string pid_text;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') pid_text.push_back(c);
        ::close(out[0]);
        if (parent <= 0 || pid_text.empty()) return -1;
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        const pid_t engine = std::stoi(pid_text);
        strays.push_back(engine);
        return engine;
    }

    // The record as it stands, changed by `change`.
    void rewrite_record(const std::function<void(EngineRecord&)>& change) {
        auto current = engine_record::read(record);
        ASSERT_TRUE(current.has_value());
        change(*current);
        ASSERT_TRUE(engine_record::write(record, *current).has_value());
    }

    vt::TempDir home;
    fs::path xray;
    fs::path record = home / "cache/engine-process";
    std::uint16_t port = 0;
    std::vector<pid_t> strays;
};

TEST_F(EngineRecordTest, TheSupervisorRecordsARunningEngineUntilItIsStopped) {
    write_config(Json::object());
    const supervisor::EnginePaths paths{xray, xray.parent_path(), record};
    auto started = runtime::runtime().block_on(supervisor::start(paths, home / "config.json", port));
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto written = engine_record::read(record);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->engine.pid, started->pid());
    EXPECT_EQ(written->engine, engine_record::process_id(started->pid()));
    EXPECT_EQ(written->owner, engine_record::process_id(::getpid()));
    EXPECT_EQ(written->executable, xray);
    EXPECT_FALSE(written->boot_id.empty());

    // This run's own engine is no leftover, whoever asks.
    EXPECT_EQ(engine_record::stop_leftover(record, xray, 300ms), Leftover::Current);
    EXPECT_TRUE(running(started->pid()));
    EXPECT_TRUE(fs::exists(record));

    runtime::runtime().block_on(supervisor::EngineProcess::stop(std::move(*started)));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(EngineRecordTest, ADroppedOrFailedEngineLeavesNoRecord) {
    const supervisor::EnginePaths paths{xray, xray.parent_path(), record};
    {
        write_config(Json::object());
        auto started = runtime::runtime().block_on(supervisor::start(paths, home / "config.json", port));
        ASSERT_TRUE(started.has_value()) << started.error();
        ASSERT_TRUE(fs::exists(record));
    }
    EXPECT_FALSE(fs::exists(record)) << "dropping the handle";

    write_config({{"exit", 3}});
    auto failed = runtime::runtime().block_on(supervisor::start(paths, home / "config.json", port));
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(record)) << "an engine that ended while starting";
}

TEST_F(EngineRecordTest, AnEngineLeftByAKilledRunIsStopped) {
    const struct {
        const char* what;
        Json run_phase;
        Leftover outcome;
        int signal;
    } cases[] = {
        {"it ends on SIGTERM", Json::object(), Leftover::Stopped, SIGTERM},
        {"it ignores SIGTERM", {{"ignore_sigterm", true}}, Leftover::Killed, SIGKILL},
    };
    for (const auto& c : cases) {
        const pid_t engine = leftover_engine(c.run_phase);
        ASSERT_GT(engine, 0) << c.what;
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(running(engine)) << c.what << ": the engine did not outlive its parent; the case shows nothing";
        ASSERT_TRUE(fs::exists(record)) << c.what;

        EXPECT_EQ(engine_record::stop_leftover(record, xray, 300ms), c.outcome) << c.what;
        const auto status = reaped_within(engine, 2s);
        ASSERT_TRUE(status.has_value()) << c.what;
        if (c.signal == SIGTERM) {
            // The stand-in ends cleanly on SIGTERM, as the engine does.
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.what;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << c.what;
        }
        EXPECT_FALSE(fs::exists(record)) << c.what;
        // The port is free again for the next connection.
        EXPECT_TRUE(latency::free_port().has_value());
        std::erase(strays, engine);
    }
}

TEST_F(EngineRecordTest, AProcessThatIsNotTheRecordedEngineIsLeftAlone) {
    const pid_t other = spawn({"/bin/sleep", "60"});
    ASSERT_GT(other, 0);
    strays.push_back(other);
    const fs::path other_engine = home / "elsewhere/xray";
    vt::make_engine_folder(other_engine.parent_path());

    const struct {
        const char* what;
        std::function<void(EngineRecord&)> change;
        const fs::path* expected_engine;
        Leftover outcome;
        bool names_other_program;
    } cases[] = {
        {"the pid now runs another program", [&](EngineRecord& r) { r.engine = *engine_record::process_id(other); },
         &xray, Leftover::NotOurs, true},
        {"the pid was reused by a later run of the same file", [](EngineRecord& r) { ++r.engine.start_time; }, &xray,
         Leftover::NotOurs, false},
        {"the record is from another boot", [](EngineRecord& r) { r.boot_id = "00000000-0000-0000-0000-000000000000"; },
         &xray, Leftover::None, false},
        {"the record names another engine file", [](EngineRecord&) {}, &other_engine, Leftover::NotOurs, false},
        {"another program recorded as another engine file",
         [&](EngineRecord& r) {
             r.engine = *engine_record::process_id(other);
             r.executable = "/bin/sleep";
         },
         &xray, Leftover::NotOurs, true},
    };
    for (const auto& c : cases) {
        const pid_t engine = leftover_engine();
        ASSERT_GT(engine, 0) << c.what;
        rewrite_record(c.change);

        EXPECT_EQ(engine_record::stop_leftover(record, *c.expected_engine, 300ms), c.outcome) << c.what;
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(running(other)) << c.what;
        EXPECT_TRUE(running(engine)) << c.what;
        // Nothing to act on any more: the next start does not look again.
        EXPECT_FALSE(fs::exists(record)) << c.what;

        ::kill(engine, SIGKILL);
        ::waitpid(engine, nullptr, 0);
        std::erase(strays, engine);
    }
}

TEST_F(EngineRecordTest, RecordsThatCannotBeReadAreDroppedWithoutASignal) {
    const struct {
        const char* what;
        std::optional<std::string> content;
    } cases[] = {
        {"no record", std::nullopt},
        {"empty", ""},
        {"another format", "{\"pid\": 1}\n"},
        {"no executable", "velmora engine record 1\npid 1 1\nboot x\nowner 2 2\n"},
        {"pid zero", "velmora engine record 1\npid 0 5\nboot x\nowner 2 2\nexecutable /x\n"},
        {"pid not a number", "velmora engine record 1\npid 1a 5\nboot x\nowner 2 2\nexecutable /x\n"},
    };
    for (const auto& c : cases) {
        fs::create_directories(record.parent_path());
        fs::remove(record);
        if (c.content) vt::write_file(record, *c.content);
        EXPECT_FALSE(engine_record::read(record).has_value()) << c.what;
        EXPECT_EQ(engine_record::stop_leftover(record, xray, 300ms), Leftover::None) << c.what;
        EXPECT_FALSE(fs::exists(record)) << c.what;
    }
}

TEST_F(EngineRecordTest, ARecordReadsBackAsWritten) {
    // Any byte but NUL may be in a path, a line end too.
    const EngineRecord written{.engine = {.pid = 4242, .start_time = 123456789},
                               .boot_id = "3f1c6a52-1b7e-4c38-9d2b-6c1f0e7a9d11",
                               .owner = {.pid = 77, .start_time = 1},
                               .executable = "/home/a user/odd\nname \xff/velmora/core/xray"};
    ASSERT_TRUE(engine_record::write(record, written).has_value());
    EXPECT_EQ(engine_record::read(record), written);
}

}  // namespace
