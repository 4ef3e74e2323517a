// The record of the running engine and the stop of an engine that an earlier run left behind.
// "Earlier runs" are real processes: engine_parent starts the stand-in engine through the
// supervisor and is killed with SIGKILL. Run as root, the stand-in gives up its parent-death signal
// itself ("outlive_parent"), as the kernel does for an engine with file capabilities run by a
// normal user. The normal user's case is run for real too: a copy of the stand-in with the tunnel
// capabilities, started and stopped by processes of an unprivileged uid, to which the kernel hides
// the engine's program. The later runs that read a crafted record are processes with a time limit.
#include "engine_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "config.hpp"
#include "engine_folder.hpp"
#include "lib.hpp"
#include "listen_port.hpp"
#include "supervisor.hpp"
#include "temp_dir.hpp"

extern char** environ;

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vt = velmora::testing;
using engine_record::EngineRecord;
using engine_record::FileId;
using engine_record::Leftover;
using Json = nlohmann::json;

namespace {

// The stop's wait between SIGTERM and SIGKILL. An engine that ignores SIGTERM is killed after the
// short one; one that ends on SIGTERM ends well within the ample one, however busy the machine, so
// that what the engine does decides the outcome, not how soon it is scheduled.
constexpr auto short_grace = 300ms;
constexpr auto ample_grace = 30s;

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

// What a helper process printed (its last line end taken off), once it ended within `limit`; none
// when it had to be killed.
std::optional<std::string> output_within(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(args, out[1]);
    ::close(out[1]);
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid > 0 && !ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{.fd = out[0], .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        ended = n == 0;
    }
    ::close(out[0]);
    if (pid <= 0) return std::nullopt;
    if (!ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!ended) return std::nullopt;
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// The start of a command that runs the rest in a mount namespace of its own whose /proc is mounted
// with `hidepid` (none for 0). The mount goes with the namespace; the pids are the same. /proc is
// made private there first, so that the mount never reaches the namespace of the test (whose root
// may be no mount point, which unshare's own "--propagation private" refuses).
std::vector<std::string> hiding_proc(int hidepid) {
    if (hidepid == 0) return {};
    return {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c",
            "mount --make-private /proc && mount -t proc -o hidepid=" + std::to_string(hidepid) +
                " proc /proc && exec \"$@\"",
            "sh"};
}

// A later run's stop of the engine `record` names, in a process of its own ("--unprivileged": as
// the unprivileged uid; `hidepid`: under a /proc mounted so) with `grace` between SIGTERM and
// SIGKILL: its outcome, or "still running" when it did not end within 30 s more than that (a stop
// that waits on what a record names never ends).
std::string stop_in_process(const fs::path& record, const fs::path& xray, bool unprivileged = false,
                            std::chrono::milliseconds grace = short_grace, int hidepid = 0) {
    std::vector<std::string> args = hiding_proc(hidepid);
    args.emplace_back(std::getenv("VELMORA_LEFTOVER_STOPPER"));
    if (unprivileged) args.emplace_back("--unprivileged");
    args.insert(args.end(), {record.string(), xray.string(), std::to_string(grace.count())});
    return output_within(args, grace + 30s).value_or("still running");
}

FileId file_id(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {.device = st.st_dev, .inode = st.st_ino};
}

// The wait status of `pid` (a child or an orphan this process reaps), once it ended within `limit`.
std::optional<int> reaped_within(pid_t pid, std::chrono::milliseconds limit = 20s) {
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
        port = vt::unclaimed_port().value();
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
        return killed_parent_engine({(home / "core").string(), (home / "config.json").string(), std::to_string(port),
                                     record.string()});
    }

    // The engine engine_parent started with `args`, once engine_parent has been killed with SIGKILL;
    // with `hidepid`, engine_parent ran where /proc is mounted with that hidepid option.
    pid_t killed_parent_engine(const std::vector<std::string>& args, int hidepid = 0) {
        int out[2];
        if (::pipe(out) != 0) return -1;
        std::vector<std::string> command = hiding_proc(hidepid);
        command.emplace_back(std::getenv("VELMORA_ENGINE_PARENT"));
        command.insert(command.end(), args.begin(), args.end());
        const pid_t parent = spawn(command, out[1]);
        ::close(out[1]);
        // The pid is the first line of digits alone: the supervisor's log may come before it.
        std::string pid_text, line;
        char c = 0;
        while (pid_text.empty() && ::read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
            } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                pid_text = line;
            } else {
                line.clear();
            }
        }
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

    // The normal user's own folder, reachable by that user through this test's private one: an
    // engine folder with the capabilities the helper grants, a configuration for the case's port,
    // a state folder for the record.
    void prepare_user() {
        const auto setcap = lib::find_program("setcap").value_or("/usr/sbin/setcap");
        ASSERT_TRUE(fs::exists(setcap)) << "setcap (libcap2-bin) is needed";
        fs::permissions(home.path(), static_cast<fs::perms>(0711));
        std::error_code ignored;
        fs::remove_all(user, ignored);
        fs::create_directories(user / "state");
        user_engine = vt::make_engine_folder(user / "core");
        config::EngineConfigInput input;
        input.server = Server{"Loopback", Protocol::Socks, "127.0.0.1", 9, Auth::UserPass{}};
        input.local_port = port;
        auto document = config::build(input);
        ASSERT_TRUE(document.has_value());
        (*document)["standin"] = {{"record", (user / "standin.txt").string()}};
        ASSERT_TRUE(config::write_json(user / "config.json", *document).has_value());
        for (const auto& entry : fs::recursive_directory_iterator(user)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0) << entry.path();
        }
        ASSERT_EQ(::chown(user.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
        fs::permissions(user / "core", fs::perms::owner_all);
        fs::permissions(user_engine, fs::perms::owner_all);
        // As the helper grants it; after the change of owner, which would take the capabilities away.
        const auto granted = vt::run_program({setcap.string(), "cap_net_admin,cap_net_raw=ep", user_engine.string()});
        ASSERT_TRUE(granted.exited_with(0)) << granted.error_output;
    }

    // The engine a killed Velmora of the normal user left running; with `hidepid`, that Velmora ran
    // where /proc is mounted with that hidepid option.
    pid_t user_leftover(int hidepid = 0) {
        const pid_t engine = killed_parent_engine({"--unprivileged", (user / "core").string(),
                                                   (user / "config.json").string(), std::to_string(port),
                                                   user_record.string()},
                                                  hidepid);
        if (engine <= 0) return engine;
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(running(engine)) << "the engine died with its parent; the case shows nothing";
        return engine;
    }

    // Whether the program of `pid` is hidden from the normal user (/proc/PID/exe cannot be read).
    static bool hidden_from_user(pid_t pid) {
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        return vt::run_unprivileged([&] {
            char target[4096];
            return ::readlink(exe.c_str(), target, sizeof target) < 0 && errno == EACCES ? 0 : 1;
        }) == 0;
    }

    // The output of a start on the port the normal user's engine holds, with the user's record;
    // empty when it did not fail so.
    std::string start_on_users_port() {
        const supervisor::EnginePaths paths{user_engine, user / "core", user_record};
        // The supervisor runs only its caller's own engine file. This process stands in for the
        // user, so it owns the file while it starts it; the file stays the one recorded.
        EXPECT_EQ(::chown(user_engine.c_str(), ::geteuid(), ::getegid()), 0);
        auto started = runtime::runtime().block_on(supervisor::start(paths, user / "config.json", port));
        EXPECT_EQ(::chown(user_engine.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
        EXPECT_FALSE(started.has_value());
        if (started) return {};
        const auto* exited = started.error().get_if<CoreError::EngineExited>();
        EXPECT_NE(exited, nullptr) << started.error();
        return exited ? exited->output : std::string();
    }

    vt::TempDir home;
    fs::path xray;
    fs::path record = home / "cache/engine-process";
    fs::path user = home / "user";
    fs::path user_engine;
    fs::path user_record = user / "state/engine-process";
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
    EXPECT_EQ(written->file, file_id(xray));
    EXPECT_FALSE(written->boot_id.empty());

    // This run's own engine is no leftover, whoever asks.
    EXPECT_EQ(engine_record::stop_leftover(record, xray, short_grace).outcome, Leftover::Current);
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
        std::chrono::milliseconds grace;
        Leftover outcome;
        int signal;
    } cases[] = {
        {"it ends on SIGTERM", Json::object(), ample_grace, Leftover::Stopped, SIGTERM},
        {"it ignores SIGTERM", {{"ignore_sigterm", true}}, short_grace, Leftover::Killed, SIGKILL},
    };
    for (const auto& c : cases) {
        const pid_t engine = leftover_engine(c.run_phase);
        ASSERT_GT(engine, 0) << c.what;
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(running(engine)) << c.what << ": the engine did not outlive its parent; the case shows nothing";
        ASSERT_TRUE(fs::exists(record)) << c.what;

        EXPECT_EQ(engine_record::stop_leftover(record, xray, c.grace).outcome, c.outcome) << c.what;
        const auto status = reaped_within(engine);
        ASSERT_TRUE(status.has_value()) << c.what;
        if (c.signal == SIGTERM) {
            // The stand-in ends cleanly on SIGTERM, as the engine does.
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.what;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << c.what;
        }
        EXPECT_FALSE(fs::exists(record)) << c.what;
        // The port is free again for the next connection.
        EXPECT_TRUE(vt::port_is_free(port)) << c.what;
        std::erase(strays, engine);
    }
}

TEST_F(EngineRecordTest, AKeptRecordIsSetAsideWhenTheNextEngineIsRecordedAndStoppedLater) {
    // An engine an earlier run left, whose record the stop at start kept (it could not be checked
    // then): the next connection, on another port, starts and records its own engine.
    const pid_t left = leftover_engine();
    ASSERT_GT(left, 0);
    const auto kept = engine_record::read(record);
    ASSERT_TRUE(kept.has_value());
    port = vt::unclaimed_port().value();
    write_config(Json::object());
    const supervisor::EnginePaths paths{xray, xray.parent_path(), record};
    auto started = runtime::runtime().block_on(supervisor::start(paths, home / "config.json", port));
    ASSERT_TRUE(started.has_value()) << started.error();

    const auto now = engine_record::read(record);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->engine.pid, started->pid());
    EXPECT_EQ(engine_record::read(engine_record::kept_path(record)), kept);
    // A port found taken still names the earlier engine, not this run's own.
    EXPECT_EQ(engine_record::kept_engine(record, xray), left);
    // The record of this run's own engine is not set aside again by its next one.
    ASSERT_TRUE(engine_record::set_aside_kept(record).has_value());
    EXPECT_EQ(engine_record::read(engine_record::kept_path(record)), kept);
    runtime::runtime().block_on(supervisor::EngineProcess::stop(std::move(*started)));

    EXPECT_EQ(engine_record::stop_leftover(engine_record::kept_path(record), xray, ample_grace).outcome,
              Leftover::Stopped);
    EXPECT_TRUE(reaped_within(left).has_value());
    EXPECT_FALSE(fs::exists(engine_record::kept_path(record)));
    EXPECT_EQ(engine_record::kept_engine(record, xray), std::nullopt);
    std::erase(strays, left);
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
        // The file's device and inode alone would pass: the path /proc shows is not the engine's.
        {"the file line names the program the pid runs",
         [&](EngineRecord& r) {
             r.engine = *engine_record::process_id(other);
             r.file = file_id("/bin/sleep");
         },
         &xray, Leftover::NotOurs, true},
    };
    for (const auto& c : cases) {
        const pid_t engine = leftover_engine();
        ASSERT_GT(engine, 0) << c.what;
        rewrite_record(c.change);

        EXPECT_EQ(engine_record::stop_leftover(record, *c.expected_engine, short_grace).outcome, c.outcome) << c.what;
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

// Whatever lies in the record's place and is no record may be the only trace of an engine that
// still runs: it is moved aside as it is, and nothing is signalled.
TEST_F(EngineRecordTest, RecordsThatCannotBeReadAreKeptAsideWithoutASignal) {
    const struct {
        const char* what;
        std::optional<std::string> content;
        Leftover outcome;
    } cases[] = {
        {"no record", std::nullopt, Leftover::None},
        {"empty", "", Leftover::Unreadable},
        {"another format", "{\"pid\": 1}\n", Leftover::Unreadable},
        {"no executable", "velmora engine record 1\npid 1 1\nboot x\nowner 2 2\n", Leftover::Unreadable},
        {"pid zero", "velmora engine record 1\npid 0 5\nboot x\nowner 2 2\nexecutable /x\n", Leftover::Unreadable},
        {"pid not a number", "velmora engine record 1\npid 1a 5\nboot x\nowner 2 2\nexecutable /x\n",
         Leftover::Unreadable},
    };
    const fs::path aside = engine_record::unreadable_path(record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(record.parent_path());
        fs::remove(record);
        fs::remove(aside);
        if (c.content) vt::write_file(record, *c.content);
        EXPECT_FALSE(engine_record::read(record).has_value());
        EXPECT_EQ(engine_record::load(record).has_value(), !c.content);
        const auto found = engine_record::stop_leftover(record, xray, short_grace);
        EXPECT_EQ(found.outcome, c.outcome);
        EXPECT_FALSE(fs::exists(record));
        if (c.content) {
            EXPECT_EQ(found.kept, aside);
            EXPECT_EQ(vt::read_file(aside), *c.content);
            EXPECT_NE(found.detail.find(record.string()), std::string::npos) << found.detail;
            // No engine of the user runs: a taken port is not put down to one.
            EXPECT_EQ(engine_record::kept_engine(record, xray), std::nullopt);
        } else {
            EXPECT_EQ(engine_record::kept_engine(record, xray), std::nullopt);
        }
    }
}

// A taken port is put down to an engine an earlier run left only while a process of the user that
// may be it still runs: the recorded pid with its start time, or, where the record could not be
// read, a process that runs the engine's file.
TEST_F(EngineRecordTest, ATakenPortNamesAnEarlierEngineOnlyWhileOneMayRun) {
    const fs::path namesake = home / "elsewhere/xray";
    fs::create_directories(namesake.parent_path());
    fs::copy_file("/bin/sleep", namesake, fs::copy_options::overwrite_existing);
    enum class Said : std::uint8_t { Pid, Unknown, Nothing };
    const struct {
        const char* what;
        bool readable;       // the record stays readable; otherwise it is garbled and set aside
        bool later_process;  // the recorded start time is not the engine's: its pid passed on
        bool engine_ends;
        bool namesake_runs;  // another program of the user, named as the engine, from another file
        Said said;
    } cases[] = {
        {"a record kept for the engine that runs", true, false, false, false, Said::Pid},
        {"a record kept whose pid a later process took", true, true, false, false, Said::Nothing},
        {"a record kept for an engine that has ended", true, false, true, false, Said::Nothing},
        {"an unreadable record, its engine runs", false, false, false, false, Said::Unknown},
        {"an unreadable record, its engine ended", false, false, true, false, Said::Nothing},
        {"an unreadable record, its engine ended, a namesake runs", false, false, true, true, Said::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(engine_record::unreadable_path(record));
        const pid_t engine = leftover_engine();
        ASSERT_GT(engine, 0);
        if (c.later_process) rewrite_record([](EngineRecord& r) { ++r.engine.start_time; });
        if (!c.readable) {
            vt::write_file(record, "not a record\n");
            ASSERT_EQ(engine_record::stop_leftover(record, xray, short_grace).outcome, Leftover::Unreadable);
            ASSERT_TRUE(fs::exists(engine_record::unreadable_path(record)));
        }
        if (c.engine_ends) {
            ::kill(engine, SIGKILL);
            ASSERT_TRUE(reaped_within(engine).has_value());
            std::erase(strays, engine);
        }
        pid_t other = 0;
        if (c.namesake_runs) {
            other = spawn({namesake.string(), "60"});
            ASSERT_GT(other, 0);
            strays.push_back(other);
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(vt::read_file("/proc/" + std::to_string(other) + "/comm"), "xray\n");
        }

        const auto said = engine_record::kept_engine(record, xray);
        switch (c.said) {
            case Said::Pid: EXPECT_EQ(said, engine); break;
            case Said::Unknown: EXPECT_EQ(said, 0); break;
            case Said::Nothing: EXPECT_EQ(said, std::nullopt); break;
        }

        for (const pid_t pid : {c.engine_ends ? 0 : engine, other}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            std::erase(strays, pid);
        }
        engine_record::remove(record);
    }
}

TEST_F(EngineRecordTest, ARecordReadsBackAsWritten) {
    // Any byte but NUL may be in a path, a line end too.
    EngineRecord written{.engine = {.pid = 4242, .start_time = 123456789},
                         .boot_id = "3f1c6a52-1b7e-4c38-9d2b-6c1f0e7a9d11",
                         .owner = {.pid = 77, .start_time = 1},
                         .file = FileId{.device = 2049, .inode = 18446744073709551615u},
                         .executable = "/home/a user/odd\nname \xff/velmora/core/xray"};
    ASSERT_TRUE(engine_record::write(record, written).has_value());
    EXPECT_EQ(engine_record::read(record), written);

    // As earlier versions wrote it: no file line.
    vt::write_file(record, "velmora engine record 1\npid 4242 123456789\nboot b\nowner 77 1\nexecutable /x/xray\n");
    const auto earlier = engine_record::read(record);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->file, std::nullopt);
    EXPECT_EQ(earlier->executable, "/x/xray");

    // A path too long for a record is refused when written, not cut.
    written.executable = "/" + std::string(engine_record::max_record_size, 'x');
    EXPECT_FALSE(engine_record::write(record, written).has_value());
}

// A record that is no file of ours, or names a process that only looks like the engine: the stop
// neither waits for it nor signals anything, and is done within seconds. What is no record is moved
// aside, a link as a link.
TEST_F(EngineRecordTest, CraftedRecordsNeitherHangNorMisleadTheStop) {
    fs::create_directories(record.parent_path());
    const fs::path fifo = home / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A live process whose program reads, in /proc, as an engine file replaced by an update.
    const fs::path impostor_file = xray.parent_path() / "xray (deleted)";
    fs::copy_file("/bin/sleep", impostor_file);
    const pid_t impostor = spawn({impostor_file.string(), "60"});
    ASSERT_GT(impostor, 0);
    strays.push_back(impostor);
    std::this_thread::sleep_for(50ms);

    const fs::path aside = engine_record::unreadable_path(record);
    pid_t engine = 0;  // a recorded engine that must live through the case
    int lock = -1;  // the lock beside the record, held by this process
    const auto live_record = [&] {
        engine = leftover_engine();
        ASSERT_GT(engine, 0);
    };
    const struct {
        const char* what;
        std::function<void()> place;
        Leftover outcome;
        bool kept;  // the record, or what lies in its place, is still there
        bool aside;  // what lay in its place has been moved aside
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, Leftover::Unreadable, false, true},
        {"a link to a FIFO", [&] { fs::create_symlink(fifo, record); }, Leftover::Unreadable, false, true},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }, Leftover::Unreadable, false, true},
        {"an empty folder", [&] { fs::create_directory(record); }, Leftover::Unreadable, false, true},
        {"a folder holding a file", [&] { fs::create_directory(record); vt::write_file(record / "f", "f"); },
         Leftover::Unreadable, false, true},
        {"a record of a live engine grown to 600 MiB",
         [&] {
             live_record();
             ASSERT_EQ(::truncate(record.c_str(), 600 << 20), 0);
         },
         Leftover::Unreadable, false, true},
        {"random bytes after the first line",
         [&] {
             std::mt19937 random(29);
             std::string bytes = "velmora engine record 1\n";
             for (int i = 0; i < 4000; ++i) bytes.push_back(static_cast<char>(random()));
             vt::write_file(record, bytes);
         },
         Leftover::Unreadable, false, true},
        {"a live 'xray (deleted)' beside the engine",
         [&] {
             ASSERT_TRUE(engine_record::write(record, {.engine = *engine_record::process_id(impostor),
                                                       .boot_id = engine_record::boot_id(),
                                                       .owner = {.pid = 1, .start_time = 1},
                                                       .file = file_id(xray),
                                                       .executable = xray}));
         },
         Leftover::NotOurs, false, false},
        {"the lock held by another caller",
         [&] {
             live_record();
             lock = ::open((record.native() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_EQ(::flock(lock, LOCK_EX), 0);
         },
         Leftover::Undecided, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine = 0;
        c.place();
        if (::testing::Test::HasFatalFailure()) return;

        EXPECT_EQ(stop_in_process(record, xray), engine_record::to_string(c.outcome));
        std::error_code ignored;
        EXPECT_EQ(fs::symlink_status(record, ignored).type() != fs::file_type::not_found, c.kept);
        EXPECT_EQ(fs::symlink_status(aside, ignored).type() != fs::file_type::not_found, c.aside);
        EXPECT_TRUE(running(impostor));
        if (engine > 0) {
            EXPECT_TRUE(running(engine));
        }
        EXPECT_TRUE(fs::exists(fifo)) << "a link is moved, not what it points to";

        if (lock >= 0) {
            // Once the lock is free, the engine is stopped after all.
            ::close(lock);
            lock = -1;
            EXPECT_EQ(engine_record::stop_leftover(record, xray, ample_grace).outcome, Leftover::Stopped);
            EXPECT_TRUE(reaped_within(engine).has_value());
            std::erase(strays, engine);
        } else if (engine > 0) {
            ::kill(engine, SIGKILL);
            ::waitpid(engine, nullptr, 0);
            std::erase(strays, engine);
        }
        fs::remove_all(record, ignored);
        fs::remove_all(aside, ignored);
    }
}

// Run by a normal user, the engine with the tunnel capabilities outlives a killed Velmora by itself
// (the kernel drops its parent-death signal) and its program is hidden from its own user. Its
// pid, start time and boot still name it, its name and capabilities show it is the engine, and the
// next run stops it.
TEST_F(EngineRecordTest, AnEngineWithFileCapabilitiesIsStoppedForANormalUser) {
    ASSERT_NO_FATAL_FAILURE(prepare_user());
    const pid_t engine = user_leftover();
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(fs::exists(user_record));
    ASSERT_TRUE(hidden_from_user(engine)) << "the engine's program is not hidden from its user; the case shows nothing";

    EXPECT_EQ(stop_in_process(user_record, user_engine, true, ample_grace), "Stopped");
    const auto status = reaped_within(engine);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(fs::exists(user_record));
    std::erase(strays, engine);
}

// The normal user's engine runs on, and what lies in its record's place cannot be read as a record:
// a record the user cannot read, bytes of no record, an empty file, a link (to a good record, which
// is not followed). Nothing is signalled and nothing is dropped: it is moved aside, the stop says
// why, and that user's connection that finds the port taken is told that the earlier run's engine
// may hold it.
TEST_F(EngineRecordTest, AnOddRecordOfANormalUsersEngineIsKeptAsideAndNothingIsSignalled) {
    ASSERT_NO_FATAL_FAILURE(prepare_user());
    const pid_t engine = user_leftover();
    ASSERT_GT(engine, 0);
    const std::string good = vt::read_file(user_record);
    ASSERT_TRUE(engine_record::read(user_record).has_value());
    const fs::path good_copy = user / "state/copy";
    vt::write_file(good_copy, good);
    ASSERT_EQ(::lchown(good_copy.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
    const fs::path aside = engine_record::unreadable_path(user_record);

    const struct {
        const char* what;
        std::function<void()> place;
        fs::file_type kept_as;
    } cases[] = {
        {"unreadable",
         [&] {
             vt::write_file(user_record, good);
             fs::permissions(user_record, fs::perms::none);
         },
         fs::file_type::regular},
        {"garbage", [&] { vt::write_file(user_record, std::string("\x7f" "ELF\x02\x01\x01\0\0garbage\n", 17)); },
         fs::file_type::regular},
        {"empty", [&] { vt::write_file(user_record, ""); }, fs::file_type::regular},
        {"a link", [&] { fs::create_symlink(good_copy, user_record); }, fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(user_record, ignored);
        fs::remove(aside, ignored);
        c.place();
        ASSERT_EQ(::lchown(user_record.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);

        EXPECT_EQ(stop_in_process(user_record, user_engine, true), "Unreadable");
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(running(engine));
        EXPECT_EQ(fs::symlink_status(user_record, ignored).type(), fs::file_type::not_found);
        EXPECT_EQ(fs::symlink_status(aside, ignored).type(), c.kept_as);
        EXPECT_EQ(vt::read_file(good_copy), good);

        // Asked by the user whose engine it is, as that user's next run asks when the port is taken.
        EXPECT_EQ(vt::run_unprivileged([&] {
                      return engine_record::kept_engine(user_record, user_engine) == std::optional<pid_t>(0) ? 0 : 1;
                  }),
                  0);
    }

    // The engine was never touched: a good record in its place stops it.
    fs::remove(user_record);
    fs::rename(good_copy, user_record);
    EXPECT_EQ(stop_in_process(user_record, user_engine, true, ample_grace), "Stopped");
    EXPECT_TRUE(reaped_within(engine).has_value());
    std::erase(strays, engine);
}

// A process of the user that hid its program from /proc (not dumpable) and named itself like the
// engine, but holds none of the engine's capabilities: its pid and start time are recorded, yet it
// is not the engine and is left alone.
TEST_F(EngineRecordTest, AProcessOfTheUserNamedLikeTheEngineIsLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(prepare_user());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t parent = ::getpid();
    const pid_t impostor = ::fork();
    if (impostor == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        if (!vt::drop_to(vt::unprivileged_uid, vt::unprivileged_gid)) ::_exit(2);
        if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_SET_NAME, "xray") != 0) ::_exit(3);
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
        for (;;) ::pause();
    }
    ASSERT_GT(impostor, 0);
    strays.push_back(impostor);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(vt::read_file("/proc/" + std::to_string(impostor) + "/comm"), "xray\n");
    ASSERT_TRUE(hidden_from_user(impostor)) << "the process's program is not hidden from the user; the case shows nothing";
    ASSERT_TRUE(engine_record::write(user_record, {.engine = *engine_record::process_id(impostor),
                                                   .boot_id = engine_record::boot_id(),
                                                   .owner = {.pid = 1, .start_time = 1},
                                                   .file = file_id(user_engine),
                                                   .executable = user_engine}));
    ASSERT_EQ(::lchown(user_record.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);

    EXPECT_EQ(stop_in_process(user_record, user_engine, true), "NotOurs");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running(impostor));
    EXPECT_FALSE(fs::exists(user_record));
}

// /proc mounted with hidepid, as hardened systems do: it hides the whole of the user's engine from
// the user once the engine runs with its capabilities. Its start time is read before that, so the
// engine is recorded all the same. A later run under the same /proc can check nothing: it signals
// nothing, keeps the record and names the process that may hold the port; under a /proc that
// shows the engine, the record stops it.
TEST_F(EngineRecordTest, UnderHidepidTheEngineIsRecordedAndNeverSignalledBlindly) {
    for (const int hidepid : {1, 2}) {
        SCOPED_TRACE("hidepid=" + std::to_string(hidepid));
        ASSERT_NO_FATAL_FAILURE(prepare_user());
        const pid_t engine = user_leftover(hidepid);
        ASSERT_GT(engine, 0);
        const auto recorded = engine_record::read(user_record);
        ASSERT_TRUE(recorded.has_value()) << "the engine was not recorded";
        EXPECT_EQ(recorded->engine, engine_record::process_id(engine));

        EXPECT_EQ(stop_in_process(user_record, user_engine, true, short_grace, hidepid), "Undecided");
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(running(engine));
        EXPECT_EQ(engine_record::read(user_record), recorded);
        EXPECT_EQ(engine_record::kept_engine(user_record, user_engine), engine);
        EXPECT_EQ(start_on_users_port(), "127.0.0.1:" + std::to_string(port) +
                                             ": address already in use\nan engine that an earlier run left running "
                                             "may hold the port (process " + std::to_string(engine) + ")");

        EXPECT_EQ(stop_in_process(user_record, user_engine, true, ample_grace), "Stopped");
        EXPECT_TRUE(reaped_within(engine).has_value());
        EXPECT_FALSE(fs::exists(user_record));
        std::erase(strays, engine);
    }
}
}  // namespace
