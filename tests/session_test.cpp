// The connection session against real parts: the stand-in engine run through the supervisor, a
// loopback HTTPS release host, GSettings' memory backend, getcap and setcap. Events are read on the
// real default main context, as the manager reads them.
#include "session.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "../app/runtime.hpp"
#include "child.hpp"
#include "config.hpp"
#include "core_manager.hpp"
#include "core_manager_site.hpp"
#include "engine_folder.hpp"
#include "gnome_proxy.hpp"
#include "latency.hpp"
#include "lib.hpp"
#include "main_loop.hpp"
#include "paths.hpp"
#include "pki_fixture.hpp"
#include "power_cut_tree.hpp"
#include "private_xdg.hpp"
#include "sha256.hpp"
#include "sysproxy.hpp"
#include "temp_dir.hpp"
#include "tun.hpp"
#include "zip_builder.hpp"

using namespace velmora;
using namespace velmora::connection;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vt = velmora::testing;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;

namespace {

// The program's own folders, set before any thread of the runtime exists (setenv is unsafe once
// other threads run) and emptied between cases.
const fs::path test_root = [] {
    const fs::path root = vt::private_xdg_root("velmora-session");
    // Stands in for pkexec: the user dismisses while a file "dismiss" lies beside it, else the
    // capabilities are really given to the engine (the tests run as root).
    const fs::path pkexec = root / "pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\n"
                             "[ -e \"$(dirname \"$0\")/dismiss\" ] && exit 126\n"
                             "for last; do :; done\n"
                             "exec setcap cap_net_admin,cap_net_raw=ep \"$last\"\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    ::setenv("VELMORA_PKEXEC", pkexec.c_str(), 1);
    // The real kwriteconfig6, except that it fails every run (after writing, so that there is
    // something to take back) while a file "tool-fails" lies in the
    // root, and hangs on Velmora's own values while "tool-hangs" does (its pid noted in
    // "hung.pids"). Only where the real one is found: a child may run with a PATH that has none.
    if (const auto real_tool = lib::find_program("kwriteconfig6")) {
        fs::create_directories(root / "bin");
        std::ofstream(root / "bin/kwriteconfig6")
            << "#!/bin/sh\n"
            << "[ -e \"" << (root / "tool-fails").string() << "\" ] && { " << real_tool->string() << " \"$@\"; exit 3; }\n"
            << "case \"$*\" in *127.0.0.1*) if [ -e \"" << (root / "tool-hangs").string()
            << "\" ]; then echo $$ >> \"" << (root / "hung.pids").string() << "\"; exec sleep 30; fi;; esac\n"
            << "exec " << real_tool->string() << " \"$@\"\n";
        fs::permissions(root / "bin/kwriteconfig6", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    return root;
}();

std::string describe(const SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SessionEvent::Stage>) {
                return std::visit(
                    [](const auto& s) -> std::string {
                        using S = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<S, EngineStage::Preparing>) return "stage preparing";
                        if constexpr (std::is_same_v<S, EngineStage::Downloading>) {
                            return "stage downloading" + std::string(s.total ? " of " + std::to_string(*s.total) : "");
                        }
                        if constexpr (std::is_same_v<S, EngineStage::Verifying>) return "stage verifying";
                        if constexpr (std::is_same_v<S, EngineStage::Installing>) return "stage installing";
                        if constexpr (std::is_same_v<S, EngineStage::Installed>) return "stage installed " + s.tag;
                        if constexpr (std::is_same_v<S, EngineStage::Reinstalling>) return "stage reinstalling";
                        return "?";
                    },
                    e.stage);
            }
            if constexpr (std::is_same_v<E, SessionEvent::Log>) return "log " + e.line;
            if constexpr (std::is_same_v<E, SessionEvent::PermissionAsked>) return "permission asked";
            if constexpr (std::is_same_v<E, SessionEvent::Connected>) return "connected";
            if constexpr (std::is_same_v<E, SessionEvent::Restarting>) return "restarting " + std::to_string(e.attempt);
            if constexpr (std::is_same_v<E, SessionEvent::Stats>) return "stats";
            if constexpr (std::is_same_v<E, SessionEvent::ProxyNotRestored>) return "proxy not restored";
            if constexpr (std::is_same_v<E, SessionEvent::ProxyLeftChanged>) return "proxy left changed";
            if constexpr (std::is_same_v<E, SessionEvent::Stopped>) return "stopped";
            if constexpr (std::is_same_v<E, SessionEvent::Failed>) return "failed " + e.error.to_string();
            return "?";
        },
        event);
}

// What every stand-in run prints (its banner, its start line and the access lines of its own DNS
// lookups) and the traffic samples that come with every tick.
bool chatter(const std::string& text) {
    if (text == "stats") return true;
    if (!text.starts_with("log ")) return false;
    return text.starts_with("log Xray 26.7.28 ") || text == "log A unified platform for anti-censorship." ||
           text.ends_with("core: Xray 26.7.28 started") || text.find(" from DNS accepted ") != std::string::npos;
}

std::vector<std::string> without_chatter(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (!chatter(t)) out.push_back(t);
    }
    return out;
}

// One session, its events collected on the main context.
class SessionRun {
public:
    SessionRun(SessionParams params, SessionSettings settings) {
        auto [events, receiver] = event_channel();
        auto [stop, stop_receiver] = stop_channel();
        stop_.emplace(std::move(stop));
        app::spawn(collect(std::move(receiver), state_));
        spawn_session(std::move(params), std::move(settings), std::move(events), std::move(stop_receiver));
    }
    ~SessionRun() {
        // A test that failed half-way still ends its session and lets its engine go.
        if (!ended()) {
            stop();
            run_main_until([&] { return ended(); }, 10s);
        }
    }

    void stop() { (void)stop_->try_send(StopSignal{}); }
    // Called on the main context for each event as it arrives.
    void observe(std::function<void(const std::string&)> observer) { state_->observer = std::move(observer); }

    const std::vector<SessionEvent>& events() const { return state_->events; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : state_->events) out.push_back(describe(e));
        return out;
    }
    bool has(const std::string& text) const {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    bool has_prefix(const std::string& prefix) const {
        for (const auto& t : texts()) {
            if (t.starts_with(prefix)) return true;
        }
        return false;
    }
    // The session's last message (Stopped or Failed) has arrived.
    bool ended() const { return has("stopped") || has_prefix("failed "); }
    // Every sender is gone, the routing-data refresh's included.
    bool closed() const { return state_->closed; }
    std::size_t count(const std::string& text) const {
        const auto all = texts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }

    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        return run_main_until([&] { return has(text); }, limit);
    }
    bool wait_end(std::chrono::milliseconds limit = 15s) const {
        return run_main_until([&] { return ended(); }, limit);
    }

private:
    struct State {
        std::vector<SessionEvent> events;
        bool closed = false;
        std::function<void(const std::string&)> observer;
    };
    static app::MainTask<> collect(EventReceiver receiver, std::shared_ptr<State> state) {
        while (auto event = co_await receiver.async_receive(app::use_main)) {
            if (state->observer) state->observer(describe(*event));
            state->events.push_back(std::move(*event));
        }
        state->closed = true;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::optional<StopSender> stop_;
};

Server loopback_server() {
    return Server{"loop", Protocol::Socks, "127.0.0.1", 9, Auth::UserPass{}, Transport::Tcp{}, Security::None{}};
}

std::vector<std::string> record_lines(const fs::path& record) {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t runs_started(const fs::path& record) {
    const auto lines = record_lines(record);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "phase run"));
}

bool process_alive(pid_t pid) {
    // A zombie still answers kill(0); its state in /proc says it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The last engine run that noted its pid in the record; 0 before any.
pid_t latest_engine(const fs::path& record) {
    pid_t pid = 0;
    for (const auto& line : record_lines(record)) {
        if (line.starts_with("pid ")) pid = std::stoi(line.substr(4));
    }
    return pid;
}

// The stand-in's run phase for an engine that ends as `phase` asks once the test ends it (see
// end_each_run): ended on a timer of its own, a run could end before the start saw it listen, on
// a busy machine.
nlohmann::json ends_when_told(nlohmann::json phase) {
    phase["exit_on_signal"] = SIGUSR1;
    return {{"run", std::move(phase)}};
}

// Ends each run of such an engine `after` its Connected (at once without). A run's Connected
// comes once the start has seen it listen, and the record names its pid by then.
void end_each_run(SessionRun& run, const fs::path& record, std::chrono::milliseconds after = {}) {
    run.observe([record, after](const std::string& text) {
        if (text != "connected") return;
        const pid_t pid = latest_engine(record);
        if (after.count() == 0) {
            ::kill(pid, SIGUSR1);
            return;
        }
        g_timeout_add(static_cast<guint>(after.count()), +[](gpointer data) -> gboolean {
            ::kill(static_cast<pid_t>(GPOINTER_TO_INT(data)), SIGUSR1);
            return G_SOURCE_REMOVE;
        }, GINT_TO_POINTER(pid));
    });
}

// An installed engine whose release check and routing data are fresh: no network needed.
void install_fresh_engine(const std::string& version = "v26.7.28") {
    vt::make_engine_folder(paths::core_dir(), {.version = version + "\n"});
    for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(paths::core_dir() / marker);
}

// Test settings: short waits, and release addresses on a closed loopback port unless a test gives
// its own, so that nothing ever leaves the machine.
SessionSettings test_settings() {
    SessionSettings s;
    s.user_agent = "Velmora/0.1.0 (Linux)";
    s.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
    s.supervisor.start_deadline = 3s;
    s.supervisor.stop_wait = 1s;
    s.supervisor.exit_drain = 500ms;
    s.restart_base_delay = 50ms;
    s.restart_max_delay = 8 * 50ms;
    s.sample_period = 100ms;
    s.route_wait = 300ms;
    return s;
}

// The document config::build makes for a loopback server, with the stand-in's test-only key.
SessionParams standin_params(std::uint16_t port, const fs::path& record, nlohmann::json standin = nlohmann::json::object(),
                             ApplyMode mode = ApplyMode::LocalOnly) {
    SessionParams p;
    p.server = loopback_server();
    p.local_port = port;
    p.apply_mode = mode;
    auto document = config::build({.server = p.server, .local_port = port, .tunnel = mode == ApplyMode::Tunnel});
    EXPECT_TRUE(document);
    standin["record"] = record.string();
    (*document)["standin"] = standin;
    p.config_override = document->dump();
    return p;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"data", "config", "cache", "state"}) fs::remove_all(test_root / sub);
        for (const char* file : {"dismiss", "tool-fails", "tool-hangs", "hung.pids"}) fs::remove(test_root / file);
        record_ = test_root / "record.txt";
        fs::remove(record_);
        port_ = *latency::free_port();
    }

    void TearDown() override {
        // No engine outlives its session.
        for (const auto& line : record_lines(record_)) {
            if (!line.starts_with("pid ")) continue;
            const pid_t pid = std::stoi(line.substr(4));
            EXPECT_FALSE(process_alive(pid)) << "engine " << pid << " is still running";
            if (process_alive(pid)) ::kill(pid, SIGKILL);
        }
    }

    fs::path core_dir() const { return paths::core_dir(); }

    void install_fresh(const std::string& version = "v26.7.28") { install_fresh_engine(version); }
    SessionSettings settings() const { return test_settings(); }
    SessionParams params(nlohmann::json standin = nlohmann::json::object(), ApplyMode mode = ApplyMode::LocalOnly) const {
        return standin_params(port_, record_, std::move(standin), mode);
    }

    fs::path record_;
    std::uint16_t port_ = 0;
};

}  // namespace

// ---- installation ----

class SessionInstallTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        pki_ = vt::TestPki::make(test_root);
        site_ = std::make_unique<vt::ReleaseSite>(pki_);
    }

    // A release whose archive carries the stand-in as its engine.
    vt::ReleaseSite::Release release(const std::string& tag) const {
        return {.tag = tag,
                .archive = vt::make_zip({{"xray", vt::read_file(vt::standin_engine())},
                                              {"geoip.dat", vt::small_geoip_dat()},
                                              {"geosite.dat", vt::small_geosite_dat()},
                                              {"README.md", "# Project X\n"}})};
    }

    SessionSettings site_settings() const {
        auto s = settings();
        s.sources = site_->sources();
        return s;
    }

    vt::TestPki pki_;
    std::unique_ptr<vt::ReleaseSite> site_;
};

TEST_F(SessionInstallTest, FreshInstallReportsEveryStageThenConnectsForwardsLinesAndStops) {
    site_->publish({release("v26.7.28")});
    site_->set_archive_reply(/*with_length=*/false, /*piece=*/4096);
    site_->set_geo("geoip.dat", {.bytes = vt::small_geoip_dat()});
    site_->set_geo("geosite.dat", {.bytes = vt::small_geosite_dat()});
    const std::string access = "2026/08/19 12:34:56.123456 from tcp:127.0.0.1:50000 accepted tcp:127.0.0.1:80 [mixed -> proxy]";
    SessionRun run(params({{"run", {{"after", {{{"out", access + "\n"}}}}}}}), site_settings());
    ASSERT_TRUE(run.wait_for("connected")) << ::testing::PrintToString(run.texts());
    ASSERT_TRUE(run.wait_for("log " + access));
    // The routing data are refreshed beside the connection; a stop would end the refresh.
    ASSERT_TRUE(run.wait_for("log geo data updated")) << ::testing::PrintToString(run.texts());
    run.stop();
    ASSERT_TRUE(run.wait_end());

    // Preparing, one Downloading without a total per chunk (the archive came chunked, no length),
    // Verifying, Installing, Installed; then Connected.
    std::vector<std::string> stages;
    for (const auto& text : run.texts()) {
        if (text.starts_with("stage ") && (stages.empty() || stages.back() != text)) stages.push_back(text);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"stage preparing", "stage downloading", "stage verifying",
                                                 "stage installing", "stage installed v26.7.28"}));
    EXPECT_GT(run.count("stage downloading"), 2u);
    const auto texts = run.texts();
    const auto connected = std::find(texts.begin(), texts.end(), "connected");
    const auto installed = std::find(texts.begin(), texts.end(), "stage installed v26.7.28");
    EXPECT_LT(installed, connected);
    EXPECT_EQ(run.count("stopped"), 1u);
    EXPECT_FALSE(run.has_prefix("failed"));
    EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.28\n");
    EXPECT_FALSE(fs::exists(core_dir() / "download.zip.part"));

    // The refresh reported once, and its sender is gone with the session.
    ASSERT_TRUE(run_main_until([&] { return run.closed(); }));
    EXPECT_EQ(run.count("log geo data updated"), 1u) << ::testing::PrintToString(run.texts());
    EXPECT_TRUE(fs::exists(core_dir() / "geo-updated"));
}

TEST_F(SessionInstallTest, StopDuringTheDownloadEndsWithStoppedAndKeepsThePartFile) {
    auto r = release("v26.7.28");
    r.archive += std::string(1 << 20, 'x');  // never finishes within the test anyway
    site_->publish({r});
    site_->set_archive_reply(/*with_length=*/true, /*piece=*/1024, /*pause=*/200ms);
    SessionRun run(params(), site_settings());
    ASSERT_TRUE(run_main_until([&] { return run.count("stage downloading of " + std::to_string(r.archive.size())) >= 2; }));
    run.stop();
    ASSERT_TRUE(run.wait_end(5s)) << "the stop did not interrupt the download";
    EXPECT_TRUE(run.has("stopped"));
    EXPECT_FALSE(run.has_prefix("failed"));
    EXPECT_FALSE(run.has("connected"));
    EXPECT_TRUE(fs::exists(core_dir() / "download.zip.part"));
    EXPECT_FALSE(fs::exists(core_dir() / "VERSION"));
}

TEST_F(SessionInstallTest, AnUpdateThatFailsBesideTheConnectionKeepsTheInstalledEngineUntilTomorrow) {
    struct Case {
        const char* name;
        std::function<void(vt::ReleaseSite&, vt::ReleaseSite::Release&)> arrange;
    };
    const std::vector<Case> cases = {
        {"digest mismatch", [](auto&, auto& r) { r.digest_text = "SHA2-256= " + std::string(64, '0') + "\n"; }},
        {"no SHA-256 line", [](auto&, auto& r) { r.digest_text = "MD5= 00\n"; }},
        {"broken archive", [](auto&, auto& r) { r.archive = "not a zip archive"; }},
        {"archive gone", [](auto& site, auto& r) { r.archive_url = site.url("/gone/Xray-linux-64.zip"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // An older engine is installed and its check is due.
        vt::make_engine_folder(core_dir(), {.version = "v26.7.1\n"});
        std::ofstream(core_dir() / "geo-updated");
        auto r = release("v26.7.28");
        c.arrange(*site_, r);
        site_->publish({r});
        SessionRun run(params(), site_settings());
        ASSERT_TRUE(run.wait_for("connected")) << ::testing::PrintToString(run.texts());
        ASSERT_TRUE(run_main_until([&] { return run.has_prefix("log core update failed: "); }, 10s))
            << ::testing::PrintToString(run.texts());
        run.stop();
        ASSERT_TRUE(run.wait_end());
        EXPECT_FALSE(run.has_prefix("failed")) << ::testing::PrintToString(run.texts());
        EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
        EXPECT_FALSE(fs::exists(core_dir() / "update"));
        EXPECT_FALSE(fs::exists(core_dir() / "download.zip.part"));
        // Counted as the day's check: the next connection does not fetch the release again.
        EXPECT_FALSE(core_manager::is_stale(core_dir() / "core-checked"));
        EXPECT_EQ(runs_started(record_), 1u);
    }
}

TEST_F(SessionInstallTest, AStalledCheckNeverHoldsTheConnectionAndWaitsForTomorrow) {
    // An engine whose check is due; the listing sends one byte and then nothing.
    vt::make_engine_folder(core_dir(), {.version = "v26.7.1\n"});
    std::ofstream(core_dir() / "geo-updated");
    site_->publish({release("v26.7.28")});
    const std::string listing = std::string(vt::ReleaseSite::listing_path) + "?per_page=10";
    site_->route(listing, vt::Reply{.body = std::string(1 << 20, ' '), .stall_after = 1});
    auto settings = site_settings();
    settings.sources.times.check = 2s;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the first connection of the day" : "the next one");
        SessionRun run(params(), settings);
        ASSERT_TRUE(run.wait_for("connected")) << ::testing::PrintToString(run.texts());
        if (first) {
            // Connected first; the check gives up at its own limit beside the connection.
            EXPECT_FALSE(run.has_prefix("log core update failed: "));
            ASSERT_TRUE(run_main_until([&] { return run.has_prefix("log core update failed: "); }, 10s))
                << ::testing::PrintToString(run.texts());
        }
        run.stop();
        ASSERT_TRUE(run.wait_end());
        EXPECT_FALSE(run.has_prefix("failed")) << ::testing::PrintToString(run.texts());
    }
    EXPECT_EQ(std::ranges::count(site_->targets(), listing), 1) << "the stalled check counts as the day's";
    EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
}

TEST_F(SessionInstallTest, AnUpdateThatTricklesNeitherHoldsConnectNorReplacesTheEngine) {
    // An older engine whose check is due; the newer archive comes at 5 KB/s, fast enough for the
    // stall limit and far too slow to end within the test.
    const fs::path xray = vt::make_engine_folder(core_dir(), {.version = "v26.7.1\n"});
    std::ofstream(core_dir() / "geo-updated");
    std::ofstream(xray, std::ios::app) << "# the installed engine\n";
    const std::string installed = vt::read_file(xray);
    auto r = release("v26.7.28");
    r.archive += std::string(1 << 20, 'x');
    site_->publish({r});
    site_->set_archive_reply(/*with_length=*/true, /*piece=*/1024, /*pause=*/200ms);
    const std::string archive = "/objects/v26.7.28/Xray-linux-64.zip";
    const fs::path part = core_dir() / "update" / "download.zip.part";

    SessionRun run(params(), site_settings());
    ASSERT_TRUE(run.wait_for("connected", 20s)) << ::testing::PrintToString(run.texts());
    // The download goes on beside the running engine.
    ASSERT_TRUE(run_main_until([&] {
        std::error_code error;
        const auto size = fs::file_size(part, error);
        return !error && size >= 8192;
    }, 20s));
    EXPECT_EQ(site_->open_replies(archive), 1u);
    run.stop();
    ASSERT_TRUE(run.wait_end(5s)) << "the stop waited for the download";
    EXPECT_TRUE(run.has("stopped"));
    EXPECT_FALSE(run.has_prefix("failed"));
    // The abandoned download counts as the day's check and leaves nothing staged.
    EXPECT_TRUE(run_main_until([&] { return !fs::exists(core_dir() / "update"); }, 5s));
    EXPECT_TRUE(run_main_until([&] { return site_->open_replies(archive) == 0; }, 5s));
    EXPECT_FALSE(core_manager::is_stale(core_dir() / "core-checked"));
    EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
    EXPECT_EQ(vt::read_file(xray), installed);

    // The next connection leaves it to tomorrow's check.
    SessionRun again(params(), site_settings());
    ASSERT_TRUE(again.wait_for("connected")) << ::testing::PrintToString(again.texts());
    again.stop();
    ASSERT_TRUE(again.wait_end());
    const auto targets = site_->targets();
    EXPECT_EQ(std::ranges::count(targets, std::string(vt::ReleaseSite::listing_path) + "?per_page=10"), 1);
    EXPECT_EQ(std::ranges::count(targets, archive), 1);
    EXPECT_EQ(vt::read_file(xray), installed);
    EXPECT_EQ(runs_started(record_), 2u);
}

TEST_F(SessionInstallTest, AnUpdateDownloadedBesideTheConnectionIsInPlaceAtTheNextOne) {
    const fs::path xray = vt::make_engine_folder(core_dir(), {.version = "v26.7.1\n"});
    std::ofstream(core_dir() / "geo-updated");
    std::ofstream(xray, std::ios::app) << "# the installed engine\n";
    const std::string installed = vt::read_file(xray);
    site_->publish({release("v26.7.28")});

    SessionRun run(params(), site_settings());
    ASSERT_TRUE(run.wait_for("connected")) << ::testing::PrintToString(run.texts());
    ASSERT_TRUE(run.wait_for("log core v26.7.28 downloaded; it is put in place at the next connection"))
        << ::testing::PrintToString(run.texts());
    // Nothing the running engine uses was replaced.
    EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
    EXPECT_EQ(vt::read_file(xray), installed);
    run.stop();
    ASSERT_TRUE(run.wait_end());

    SessionRun next(params(), site_settings());
    ASSERT_TRUE(next.wait_for("connected")) << ::testing::PrintToString(next.texts());
    EXPECT_TRUE(next.has("log core updated to v26.7.28")) << ::testing::PrintToString(next.texts());
    EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.28\n");
    EXPECT_EQ(vt::read_file(xray), vt::read_file(vt::standin_engine()));
    EXPECT_EQ(fs::status(xray).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(core_dir() / "update"));
    next.stop();
    ASSERT_TRUE(next.wait_end());
    EXPECT_EQ(std::ranges::count(site_->targets(), std::string(vt::ReleaseSite::listing_path) + "?per_page=10"), 1);
    EXPECT_EQ(runs_started(record_), 2u);
}

TEST_F(SessionInstallTest, ReconnectsWhileTheRoutingDataStallRunOneTransferAtATime) {
    install_fresh();
    fs::remove(core_dir() / "geo-updated");
    // The sum comes; the data file sends one byte and then nothing, until the client leaves.
    site_->set_geo("geoip.dat", {.bytes = vt::small_geoip_dat()});
    const std::string data = "/geo/geoip.dat";
    site_->route(data, vt::Reply{.body = std::string(1 << 20, 'g'), .stall_after = 1});
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        SessionRun run(params(), site_settings());
        ASSERT_TRUE(run.wait_for("connected")) << ::testing::PrintToString(run.texts());
        // The refresh reaches the stalling file, unless the last one is still ending.
        run_main_until([&] { return site_->open_replies(data) > 0; }, 3s);
        run.stop();
        ASSERT_TRUE(run.wait_end());
        // Its transfer ends with the connection, well before the stall limit would end it.
        EXPECT_TRUE(run_main_until([&] { return site_->open_replies(data) == 0; }, 3s)) << "the refresh outlived its connection";
    }
    EXPECT_GE(std::ranges::count(site_->targets(), data), 1);
    EXPECT_EQ(site_->peak_replies(data), 1u);
    EXPECT_TRUE(run_main_until([&] { return !fs::exists(core_dir() / "geoip.dat.part"); }, 3s));
    EXPECT_EQ(vt::read_file(core_dir() / "geoip.dat"), vt::small_geoip_dat());
    EXPECT_TRUE(core_manager::is_stale(core_dir() / "geo-updated"));
}

TEST_F(SessionInstallTest, StopDuringTheTunnelSupportDownloadEndsWithStopped) {
    // An engine too old for tunnel routing, checked today: only the tunnel step downloads.
    vt::make_engine_folder(core_dir(), {.version = "v26.7.1\n"});
    for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(core_dir() / marker);
    auto r = release("v26.7.28");
    r.archive += std::string(1 << 20, 'x');
    site_->publish({r});
    site_->set_archive_reply(/*with_length=*/true, /*piece=*/1024, /*pause=*/200ms);
    SessionRun run(params({}, ApplyMode::Tunnel), site_settings());
    ASSERT_TRUE(run_main_until([&] { return run.count("stage downloading of " + std::to_string(r.archive.size())) >= 2; }));
    run.stop();
    ASSERT_TRUE(run.wait_end(5s)) << "the stop did not interrupt the download";
    EXPECT_EQ(run.texts().back(), "stopped");
    EXPECT_FALSE(run.has_prefix("failed"));
    // The download went to the staging folder; the engine in place is untouched.
    EXPECT_FALSE(fs::exists(core_dir() / "download.zip.part"));
    EXPECT_FALSE(core_manager::has_staged_release(core_manager::CoreManager::create(core_dir(), "velmora-test/1.0")));
    EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
    EXPECT_EQ(runs_started(record_), 0u);
}

// ---- start ----

TEST_F(SessionTest, AStopDuringAStartStepWinsBeforeAnythingElseChanges) {
    // Each case stops the session while one step of its start waits; the stop must end that step
    // and keep every later one (the engine's run, the desktop's proxy, Connected) from happening.
    struct Case {
        const char* name;
        nlohmann::json standin;
        ApplyMode mode;
        // The moment of the stop: the stand-in recorded this line, or the session sent this event.
        const char* recorded;
        const char* event;
        std::size_t runs;  // engine runs started
    };
    const std::vector<Case> cases = {
        {"configuration check that hangs", {{"test", {{"hang", true}}}}, ApplyMode::LocalOnly, "phase test", nullptr, 0},
        {"engine not listening yet", {{"run", {{"listen_delay_ms", 4000}}}}, ApplyMode::LocalOnly, "phase run", nullptr, 1},
        {"engine not listening yet, system proxy", {{"run", {{"listen_delay_ms", 4000}}}}, ApplyMode::SystemProxy,
         "phase run", nullptr, 1},
        {"tunnel route wait", nlohmann::json::object(), ApplyMode::Tunnel, nullptr,
         "log tunnel: waiting for the route and a probe through it", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install_fresh();
        vt::write_gnome(vt::users_own);
        auto s = settings();
        // Far beyond the waits below: only the stop can end this step in time.
        s.route_wait = 60s;
        bool desktop_changed = false;
        SessionRun run(params(c.standin, c.mode), s);
        run.observe([&](const std::string& text) {
            desktop_changed = desktop_changed || vt::read_gnome() != vt::users_own;
            if (c.event && text == c.event) run.stop();
        });
        if (c.recorded) {
            ASSERT_TRUE(run_main_until([&] { return std::ranges::contains(record_lines(record_), c.recorded); }));
            run.stop();
        }
        // The step's own end would come later (the route wait) or say something else (the start's
        // and the check's limits fail the session): a Stopped soon after the stop is the stop's.
        // How soon is left to the machine's load.
        ASSERT_TRUE(run.wait_end(20s)) << "the stop waits for the step to end: " << ::testing::PrintToString(run.texts());
        const auto texts = without_chatter(run.texts());
        EXPECT_EQ(texts.back(), "stopped");
        EXPECT_FALSE(run.has("connected")) << ::testing::PrintToString(texts);
        EXPECT_FALSE(desktop_changed);
        EXPECT_EQ(vt::read_gnome(), vt::users_own);
        EXPECT_FALSE(sysproxy::SystemProxy(paths::state_file()).has_pending_backup());
        EXPECT_EQ(runs_started(record_), c.runs);
        TearDown();  // every engine and configuration check it started is gone
    }
}

// Waits (5 s at most) until the jobs queued on the process's blocking pool before this call have
// ended: jobs of its own run on every thread the pool may have at one moment, which none of the
// earlier jobs (taken from the queue before them) can then still hold.
void wait_for_earlier_pool_jobs() {
    constexpr std::size_t all = runtime::BlockingPool::max_threads;
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t arrived = 0;
        std::size_t left = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    for (std::size_t i = 0; i < all; ++i) {
        runtime::runtime().blocking_pool().submit([meeting] {
            std::unique_lock lock(meeting->mutex);
            ++meeting->arrived;
            meeting->changed.notify_all();
            meeting->changed.wait_for(lock, 5s, [&] { return meeting->arrived == all; });
            ++meeting->left;
            meeting->changed.notify_all();
        });
    }
    std::unique_lock lock(meeting->mutex);
    meeting->changed.wait_for(lock, 6s, [&] { return meeting->left == all; });
}

// A staged release as an update leaves it: the files, and the record of their digests that
// placing checks them against.
void stage_whole_release(const fs::path& staging, const std::string& version) {
    vt::make_engine_folder(staging, {.version = version});
    std::string record;
    for (const char* name : {"xray", "geoip.dat", "geosite.dat", "VERSION"}) {
        record += sha256::hex_digest(vt::read_file(staging / name)) + "  " + name + "\n";
    }
    vt::write_file(staging / core_manager::staged_record, record);
}

// The steps of a Connect that wait on the blocking pool (stopping an engine an earlier run left,
// putting a staged release in place) yield to a stop like the others: with the pool taken by other
// work, or the engine folder's lock held by a routing-data refresh, Disconnect and Quit are obeyed
// at once, and no engine starts.
TEST_F(SessionTest, AStopWhileAStepWaitsForThePoolOrTheFolderLockIsObeyedAtOnce) {
    struct Case {
        const char* name;
        bool pool_taken;
        bool staged;
        bool folder_locked;
    };
    const Case cases[] = {
        {"the leftover-engine stop, the pool taken", true, false, false},
        {"the leftover-engine stop before a staged release, the pool taken", true, true, false},
        {"a staged release put in place, the folder's lock held", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install_fresh();
        if (c.staged) stage_whole_release(core_dir() / core_manager::staged_dir, "v26.8.1\n");
        // Every thread the pool may start, busy until the case ends.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        if (c.pool_taken) {
            for (std::size_t i = 0; i < runtime::BlockingPool::max_threads; ++i) {
                runtime::runtime().blocking_pool().submit([released] { released.wait_for(60s); });
            }
        }
        // The engine folder's lock, as a routing-data refresh holds it while it renames.
        struct FolderHold {
            int fd = -1;
            ~FolderHold() { release(); }
            void release() {
                if (fd >= 0) ::close(std::exchange(fd, -1));
            }
        } folder;
        if (c.folder_locked) {
            folder.fd = ::open(core_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(::flock(folder.fd, LOCK_EX), 0);
        }
        {
            SessionRun run(params(), settings());
            run_main_for(500ms);  // the session waits in the step by now
            EXPECT_FALSE(run.ended());
            run.stop();
            // The step waits until the end of the case: only the stop can end the session.
            EXPECT_TRUE(run.wait_end(20s)) << ::testing::PrintToString(run.texts());
            EXPECT_EQ(without_chatter(run.texts()), std::vector<std::string>{"stopped"});
            EXPECT_EQ(runs_started(record_), 0u);
            release.set_value();
            folder.release();
            // The abandoned step ends on the pool before the next case clears the folders.
            if (c.folder_locked) {
                EXPECT_TRUE(run_main_until([&] { return !fs::exists(core_dir() / core_manager::staged_dir); }, 5s));
            }
            wait_for_earlier_pool_jobs();
        }
        TearDown();
    }
}

TEST_F(SessionTest, CustomConfigurationThatIsNoJsonObjectFailsBeforeAnythingIsWritten) {
    install_fresh();
    struct Case {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"[{\"inbounds\": []}]", "the custom configuration must be a JSON object"},
        {"{\"log\": {}\n\"dns\": 1}", "at line 2 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path config = paths::engine_config_file();
        fs::create_directories(config.parent_path());
        std::ofstream(config) << "previous";
        auto p = params();
        p.config_override = c.text;
        SessionRun run(std::move(p), settings());
        ASSERT_TRUE(run.wait_end());
        ASSERT_EQ(run.texts().size(), 1u) << ::testing::PrintToString(run.texts());
        const auto& failed = std::get<SessionEvent::Failed>(run.events().back());
        ASSERT_EQ(failed.error.kind(), CoreError::Kind::CustomConfig);
        EXPECT_NE(failed.error.to_string().find(c.error), std::string::npos) << failed.error;
        EXPECT_EQ(vt::read_file(config), "previous");
    }
}

TEST_F(SessionTest, APortTakenByAnotherProgramFailsWithoutStartingTheEngine) {
    install_fresh();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor foreign(io, {boost::asio::ip::make_address("127.0.0.1"), port_});
    SessionRun run(params(), settings());
    ASSERT_TRUE(run.wait_end());
    ASSERT_TRUE(run.has_prefix("failed ")) << ::testing::PrintToString(run.texts());
    const auto& failed = std::get<SessionEvent::Failed>(run.events().back());
    ASSERT_EQ(failed.error.kind(), CoreError::Kind::EngineExited);
    EXPECT_EQ(failed.error.get_if<CoreError::EngineExited>()->reason, "not started");
    EXPECT_EQ(runs_started(record_), 0u);
}

// ---- running ----

TEST_F(SessionTest, AnEngineThatKeepsExitingIsRestartedThreeTimesThenFailsWithItsLastWords) {
    install_fresh();
    // Each run listens, then writes its last line and exits with code 3 once connected.
    SessionRun run(params(ends_when_told({{"exit", 3}, {"final", {{{"err", "boom: tunnel gone"}}}}})), settings());
    end_each_run(run, record_);
    ASSERT_TRUE(run.wait_end(20s));
    auto texts = without_chatter(run.texts());
    ASSERT_TRUE(texts.back().starts_with("failed ")) << texts.back();
    texts.pop_back();
    EXPECT_EQ(texts, (std::vector<std::string>{
                               "connected",
                               "log boom: tunnel gone",
                               "log core exited (exit code 3); restarting in 50ms",
                               "restarting 1",
                               "connected",
                               "log boom: tunnel gone",
                               "log core exited (exit code 3); restarting in 100ms",
                               "restarting 2",
                               "connected",
                               "log boom: tunnel gone",
                               "log core exited (exit code 3); restarting in 200ms",
                               "restarting 3",
                               "connected",
                               "log boom: tunnel gone",
                           }));
    // The error carries the last run's own words, whether or not they were forwarded already.
    const auto& failed = std::get<SessionEvent::Failed>(run.events().back());
    const auto* exited = failed.error.get_if<CoreError::EngineExited>();
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->reason, "exit code 3");
    EXPECT_TRUE(exited->output.ends_with("\nboom: tunnel gone")) << exited->output;
    EXPECT_NE(exited->output.find("core: Xray 26.7.28 started"), std::string::npos) << exited->output;
    EXPECT_EQ(runs_started(record_), 4u);
}

TEST_F(SessionTest, AnEngineThatRanLongerThanTheResetTimeIsRestartedAgainAndAgain) {
    install_fresh();
    auto s = settings();
    s.restart_reset_after = 250ms;
    // Each run is ended well after the reset time.
    SessionRun run(params(ends_when_told({{"exit", 3}})), s);
    end_each_run(run, record_, 500ms);
    ASSERT_TRUE(run_main_until([&] { return run.count("restarting 1") >= 5; }, 20s)) << ::testing::PrintToString(run.texts());
    EXPECT_FALSE(run.has("restarting 2"));
    run.stop();
    ASSERT_TRUE(run.wait_end());
    EXPECT_TRUE(run.has("stopped"));
}

TEST_F(SessionTest, StopDuringTheRestartDelayStartsNoNewEngine) {
    install_fresh();
    auto s = settings();
    s.restart_base_delay = 5s;
    SessionRun run(params(ends_when_told({{"exit", 0}})), s);
    end_each_run(run, record_);
    ASSERT_TRUE(run.wait_for("restarting 1"));
    run.stop();
    ASSERT_TRUE(run.wait_end(2s)) << "the stop did not cut the restart delay short";
    EXPECT_EQ(run.texts().back(), "stopped");
    EXPECT_EQ(run.count("connected"), 1u);
    run_main_for(200ms);
    EXPECT_EQ(runs_started(record_), 1u);
}

TEST_F(SessionTest, EveryStopSenderGoneCountsAsAStop) {
    install_fresh();
    auto [events, receiver] = event_channel();
    auto [stop, stop_receiver] = stop_channel();
    std::vector<std::string> seen;
    app::spawn([](EventReceiver r, std::vector<std::string>& out) -> app::MainTask<> {
        while (auto e = co_await r.async_receive(app::use_main)) out.push_back(describe(*e));
    }(std::move(receiver), seen));
    spawn_session(params(), settings(), std::move(events), std::move(stop_receiver));
    ASSERT_TRUE(run_main_until([&] { return std::ranges::find(seen, "connected") != seen.end(); }));
    { auto gone = std::move(stop); }
    ASSERT_TRUE(run_main_until([&] { return !seen.empty() && seen.back() == "stopped"; }));
    EXPECT_EQ(without_chatter(seen), (std::vector<std::string>{"connected", "stopped"}));
}

TEST_F(SessionTest, ShutDownCanAwaitTheEndOfTheSessionThroughItsStopSender) {
    install_fresh();
    auto [events, receiver] = event_channel();
    auto [stop, stop_receiver] = stop_channel();
    spawn_session(params({{"run", {{"ignore_sigterm", true}}}}), settings(), std::move(events), std::move(stop_receiver));
    bool connected = false;
    ASSERT_TRUE(run_main_until([&] {
        while (auto e = receiver.try_receive()) connected = connected || describe(*e) == "connected";
        return connected;
    }));
    // As the application's shut-down does: send the stop, then wait at most 5 s for the end. The
    // engine ignores SIGTERM, so the way out takes the full stop wait before it kills it.
    const auto started = std::chrono::steady_clock::now();
    const bool ended = app::block_on_for(
        [](StopSender s) -> boost::asio::awaitable<void> {
            co_await s.async_send(StopSignal{});
            co_await s.async_wait_closed();
        }(stop),
        5s);
    EXPECT_TRUE(ended);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    std::vector<std::string> rest;
    while (auto e = receiver.try_receive()) rest.push_back(describe(*e));
    EXPECT_EQ(without_chatter(rest), (std::vector<std::string>{"stopped"}));
}

// ---- system proxy ----

namespace {

using vt::GnomeProxy;
using vt::read_gnome;
using vt::users_own;
using vt::write_gnome;

}  // namespace

class SessionProxyTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        write_gnome(users_own);
        install_fresh();
    }
};

TEST_F(SessionProxyTest, DesktopPointsAtTheEngineWhileConnectedAndIsBackBeforeTheLastMessage) {
    struct Case {
        const char* name;
        nlohmann::json standin;
        bool stop;  // ended by a stop, else by an engine that keeps exiting
    };
    const std::vector<Case> cases = {
        {"stopped", nlohmann::json::object(), true},
        {"failed", ends_when_told({{"exit", 4}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto s = settings();
        s.max_restarts = 0;
        std::optional<GnomeProxy> while_connected;
        std::optional<GnomeProxy> at_end;
        SessionRun run(params(c.standin, ApplyMode::SystemProxy), s);
        run.observe([&](const std::string& text) {
            if (text == "connected" && !while_connected) {
                while_connected = read_gnome();
                if (!c.stop) ::kill(latest_engine(record_), SIGUSR1);
            }
            if (text == "stopped" || text.starts_with("failed ")) at_end = read_gnome();
        });
        if (c.stop) {
            ASSERT_TRUE(run.wait_for("connected"));
            run.stop();
        }
        ASSERT_TRUE(run.wait_end());
        EXPECT_EQ(run.has("stopped"), c.stop) << ::testing::PrintToString(run.texts());
        ASSERT_TRUE(while_connected && at_end);
        EXPECT_EQ(*while_connected, (GnomeProxy{"manual", "127.0.0.1", port_}));
        for (const auto& e : run.events()) {
            if (const auto* connected = std::get_if<SessionEvent::Connected>(&e)) {
                EXPECT_TRUE(connected->system_proxy_applied);
            }
        }
        EXPECT_EQ(*at_end, users_own);
        EXPECT_FALSE(sysproxy::SystemProxy(paths::state_file()).has_pending_backup());
    }
}

TEST_F(SessionProxyTest, AnApplyThatFailsHalfWayLeavesTheDesktopAsItWasAndTheConnectionUp) {
    // kwriteconfig6 cannot write a kioslaverc that is a folder: KDE fails after GNOME was set.
    fs::create_directories(test_root / "config" / "kioslaverc");
    SessionRun run(params({}, ApplyMode::SystemProxy), settings());
    ASSERT_TRUE(run.wait_for("connected"));
    EXPECT_EQ(read_gnome(), users_own);
    EXPECT_TRUE(run.has_prefix("log system proxy not applied: ")) << ::testing::PrintToString(run.texts());
    for (const auto& e : run.events()) {
        if (const auto* c = std::get_if<SessionEvent::Connected>(&e)) {
            EXPECT_FALSE(c->system_proxy_applied);
        }
    }
    run.stop();
    ASSERT_TRUE(run.wait_end());
    EXPECT_EQ(read_gnome(), users_own);
}

TEST_F(SessionProxyTest, AnApplyWhoseUndoFailsSaysSoAndTheWayOutGivesTheBackupBack) {
    // Every KDE write fails after it has written: the apply fails, and taking KDE back fails too,
    // so its backup stays.
    std::ofstream(test_root / "tool-fails");
    SessionRun run(params({}, ApplyMode::SystemProxy), settings());
    ASSERT_TRUE(run.wait_for("connected"));
    EXPECT_TRUE(run.has_prefix("log system proxy not applied: ")) << ::testing::PrintToString(run.texts());
    // Said once, before Connected: the desktop may still name the local port.
    const auto texts = without_chatter(run.texts());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "proxy left changed"), 1) << ::testing::PrintToString(texts);
    EXPECT_LT(std::find(texts.begin(), texts.end(), "proxy left changed"),
              std::find(texts.begin(), texts.end(), "connected"));
    EXPECT_TRUE(sysproxy::SystemProxy(paths::state_file()).has_pending_backup());

    // The disconnect gives the backup back once KDE can be written again.
    fs::remove(test_root / "tool-fails");
    run.stop();
    ASSERT_TRUE(run.wait_end());
    EXPECT_FALSE(run.has("proxy not restored")) << ::testing::PrintToString(run.texts());
    EXPECT_EQ(read_gnome(), users_own);
    EXPECT_FALSE(sysproxy::SystemProxy(paths::state_file()).has_pending_backup());
}

namespace {

// state.lock held by another holder (a descriptor of its own) for as long as the object lives.
struct HeldStateLock {
    int fd = -1;
    HeldStateLock() {
        fs::create_directories(paths::state_file().parent_path());
        fd = ::open((paths::state_file().parent_path() / "state.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    ~HeldStateLock() { ::close(fd); }
};

std::vector<pid_t> hung_tools() {
    std::vector<pid_t> pids;
    std::ifstream in(test_root / "hung.pids");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace

TEST_F(SessionProxyTest, AStopWhileTheApplyWaitsIsObeyedAtOnceAndTheDesktopIsTheUsersOwn) {
    struct Case {
        const char* name;
        bool hang_tool;  // kwriteconfig6 hangs on Velmora's values
        bool hold_lock;  // state.lock is held elsewhere
    };
    const Case cases[] = {
        {"a desktop tool hangs", true, false},
        {"state.lock is held elsewhere", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.hang_tool) std::ofstream(test_root / "tool-hangs");
        std::optional<HeldStateLock> lock;
        if (c.hold_lock) lock.emplace();
        // Limits far beyond the test's bounds: only the stop can end these waits early.
        auto s = settings();
        s.proxy_limits = {.lock_wait = 60s, .tool_run = 60s};
        SessionRun run(params({}, ApplyMode::SystemProxy), s);
        if (c.hang_tool) {
            ASSERT_TRUE(run_main_until([] { return !hung_tools().empty(); }, 10s));
        } else {
            ASSERT_TRUE(run_main_until([&] { return runs_started(record_) > 0; }, 10s));
            run_main_for(300ms);
        }
        EXPECT_FALSE(run.has("connected"));
        const auto stopped_at = std::chrono::steady_clock::now();
        run.stop();
        ASSERT_TRUE(run.wait_end(20s)) << ::testing::PrintToString(run.texts());
        // The hung tool sleeps 30 s: the stop, not the tool, ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 15s);
        EXPECT_TRUE(run.has("stopped"));
        EXPECT_FALSE(run.has("connected"));
        EXPECT_FALSE(run.has("proxy not restored"));
        EXPECT_EQ(read_gnome(), users_own);
        EXPECT_FALSE(sysproxy::SystemProxy(paths::state_file()).has_pending_backup());
        for (const pid_t pid : hung_tools()) EXPECT_FALSE(process_alive(pid)) << pid;
    }
}

TEST_F(SessionProxyTest, ADisconnectThatCannotHaveTheLockGivesUpAtItsLimitAndKeepsTheBackup) {
    auto s = settings();
    s.proxy_limits.lock_wait = 500ms;
    SessionRun run(params({}, ApplyMode::SystemProxy), s);
    ASSERT_TRUE(run.wait_for("connected"));
    EXPECT_EQ(read_gnome(), (GnomeProxy{"manual", "127.0.0.1", port_}));
    {
        HeldStateLock lock;
        run.stop();
        // The lock stays held until the session has ended: only the restore's limit ends its wait.
        ASSERT_TRUE(run.wait_end(20s)) << ::testing::PrintToString(run.texts());
    }
    EXPECT_TRUE(run.has("proxy not restored")) << ::testing::PrintToString(run.texts());
    EXPECT_TRUE(run.has("stopped"));
    EXPECT_TRUE(run.has_prefix("log restoring system proxy failed: system proxy error: another process kept the "
                               "system proxy settings locked"))
        << ::testing::PrintToString(run.texts());
    // The backup waits for the next start.
    EXPECT_TRUE(sysproxy::SystemProxy(paths::state_file()).has_pending_backup());
    ASSERT_TRUE(runtime::runtime().block_on(sysproxy::restore(sysproxy::SystemProxy(paths::state_file()))));
    EXPECT_EQ(read_gnome(), users_own);
}

TEST_F(SessionProxyTest, EveryWayOutGivesBackABackupAnEarlierSessionLeft) {
    // An earlier session's Disconnect could not restore: its backup waits in state.json while the
    // desktop still points at a port nothing answers. Whichever way the next session ends, it gives
    // the desktop back, or says that it could not.
    enum class End { cancel_at_once, port_taken, connect_and_stop };
    const struct {
        const char* name;
        End end;
        bool tool_fails;  // the restore fails again
    } cases[] = {
        {"cancel during the start", End::cancel_at_once, false},
        {"a start that fails, the port taken", End::port_taken, false},
        {"a connection, then Disconnect", End::connect_and_stop, false},
        {"cancel during the start, the restore failing again", End::cancel_at_once, true},
        {"a start that fails, the restore failing again", End::port_taken, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::uint16_t earlier_port = *latency::free_port();
        ASSERT_TRUE(runtime::runtime().block_on(sysproxy::SystemProxy(paths::state_file()).apply(earlier_port)));
        ASSERT_EQ(read_gnome(), (GnomeProxy{"manual", "127.0.0.1", earlier_port}));
        if (c.tool_fails) std::ofstream(test_root / "tool-fails");
        std::optional<boost::asio::io_context> io;
        std::optional<boost::asio::ip::tcp::acceptor> foreign;
        if (c.end == End::port_taken) {
            io.emplace();
            foreign.emplace(*io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), port_});
        }
        SessionRun run(params({}, ApplyMode::SystemProxy), settings());
        if (c.end == End::cancel_at_once) run.stop();
        if (c.end == End::connect_and_stop) {
            ASSERT_TRUE(run.wait_for("connected")) << ::testing::PrintToString(run.texts());
            run.stop();
        }
        ASSERT_TRUE(run.wait_end()) << ::testing::PrintToString(run.texts());
        EXPECT_EQ(run.has_prefix("failed "), c.end == End::port_taken) << ::testing::PrintToString(run.texts());
        const bool pending = sysproxy::SystemProxy(paths::state_file()).has_pending_backup();
        EXPECT_EQ(pending, c.tool_fails);
        // Never an end in silence while the backup waits.
        EXPECT_EQ(run.has("proxy not restored"), pending) << ::testing::PrintToString(run.texts());
        if (!c.tool_fails) {
            EXPECT_EQ(read_gnome(), users_own);
        }
        fs::remove(test_root / "tool-fails");
    }
}

// ---- tunnel mode ----

TEST_F(SessionTest, TunnelPermissionDismissedStartsNoEngine) {
    install_fresh();
    std::ofstream(test_root / "dismiss");
    SessionRun run(params({}, ApplyMode::Tunnel), settings());
    ASSERT_TRUE(run.wait_end());
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"log tunnel: capabilities Missing, requesting grant",
                                                     "permission asked",
                                                     "failed the permission request was dismissed"}));
    EXPECT_EQ(runs_started(record_), 0u);
}

TEST_F(SessionTest, TunnelGrantedButNoRouteStopsTheEngine) {
    install_fresh();
    SessionRun run(params({}, ApplyMode::Tunnel), settings());
    ASSERT_TRUE(run.wait_end());
    const auto texts = without_chatter(run.texts());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + std::min<std::size_t>(4, texts.size())),
              (std::vector<std::string>{"log tunnel: capabilities Missing, requesting grant", "permission asked",
                                        "log tunnel: capabilities granted",
                                        "log tunnel: waiting for the route and a probe through it"}));
    ASSERT_TRUE(texts.back().starts_with("failed ")) << texts.back();
    EXPECT_TRUE(texts.back().ends_with("tunnel velmora0: no default route")) << texts.back();
    EXPECT_FALSE(run.has("connected"));
    EXPECT_EQ(runs_started(record_), 1u);  // and TearDown sees that it is gone
}

// An engine granted by an earlier version, whose helper left it and its folder open to everyone.
// Its capabilities are there, so the helper is not asked: the session closes both before the
// engine runs. Another user's file is never run, with capabilities or without: it is installed
// again, and with the release host out of reach the Connect fails without running anything.
TEST_F(SessionTest, TunnelAnEngineGrantedOpenToOthersIsClosedBeforeItRuns) {
    const struct {
        const char* what;
        bool another_users;
    } cases[] = {
        {"the user's own engine", false},
        {"an engine of another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        install_fresh();
        const fs::path xray = core_dir() / "xray";
        fs::permissions(core_dir(), static_cast<fs::perms>(0755));
        fs::permissions(xray, static_cast<fs::perms>(0755));
        if (c.another_users) {
            ASSERT_EQ(::chown(xray.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
        }
        const std::string grant = "setcap cap_net_admin,cap_net_raw=ep '" + xray.string() + "'";
        ASSERT_EQ(std::system(grant.c_str()), 0);

        SessionRun run(params({}, ApplyMode::Tunnel), settings());
        ASSERT_TRUE(run.wait_end());
        const auto texts = without_chatter(run.texts());
        ASSERT_FALSE(texts.empty());
        EXPECT_FALSE(run.has("log tunnel: capabilities Granted, requesting grant")) << ::testing::PrintToString(texts);
        if (c.another_users) {
            EXPECT_TRUE(texts.front().ends_with("(it belongs to another user); installing it again")) << texts.front();
            EXPECT_TRUE(texts.back().starts_with("failed ")) << texts.back();
            EXPECT_EQ(runs_started(record_), 0u);
        } else {
            EXPECT_EQ(texts.front(), "log tunnel: waiting for the route and a probe through it");
            EXPECT_EQ(fs::status(core_dir()).permissions(), fs::perms::owner_all);
            EXPECT_EQ(fs::status(xray).permissions(), fs::perms::owner_all);
            EXPECT_EQ(runs_started(record_), 1u);
        }
        // Closing the file to others leaves its capabilities on it.
        EXPECT_EQ(tun::capability_state(xray), tun::CapabilityState::Granted);
        TearDown();
    }
}

// ---- sessions in a child process ----

namespace {

// This program run again as "--session-child SCENARIO PORT RECORD", with `env` added to its
// environment. Its standard output comes back through `out`.
struct Child {
    pid_t pid = -1;
    int out = -1;

    // Reads the child's output until a line equal to `line` or the end; the lines read.
    std::vector<std::string> read_until(const std::string& line, std::chrono::milliseconds limit = 15s) {
        std::vector<std::string> lines;
        std::string pending;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                if (lines.back() == line) return lines;
            }
        }
        return lines;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

Child spawn_child(const std::string& scenario, std::uint16_t port, const fs::path& record,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        // Mounts of its own, made here: a process with more than one thread cannot have them.
        if (scenario == "noexec" && ::unshare(CLONE_NEWNS) != 0) ::setenv("VELMORA_TEST_NO_MOUNTS", std::strerror(errno), 1);
        const std::string port_text = std::to_string(port);
        ::execl(self.c_str(), self.c_str(), "--session-child", scenario.c_str(), port_text.c_str(), record.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// The engine folder as an installation of this version leaves it: `files`, VERSION naming `tag`,
// the record of them all, and the day's check and routing data fresh.
void install_recorded(const fs::path& dir, const std::map<std::string, std::string>& files, const std::string& tag) {
    fs::create_directories(dir);
    std::string record;
    for (const char* name : {"xray", "geoip.dat", "geosite.dat"}) {
        vt::write_file(dir / name, files.at(name));
        record += vt::sha256_of(files.at(name)) + "  " + name + "\n";
    }
    fs::permissions(dir / "xray", fs::perms::owner_all);
    vt::write_file(dir / "VERSION", tag + "\n");
    record += vt::sha256_of(tag + "\n") + "  VERSION\n";
    vt::write_file(dir / "SHA256SUMS", record);
    for (const char* marker : {"core-checked", "geo-updated"}) vt::write_file(dir / marker, "");
}

// The files of a release whose engine is the stand-in.
std::map<std::string, std::string> standin_release_files() {
    return {{"xray", vt::read_file(vt::standin_engine())},
            {"geoip.dat", vt::small_geoip_dat()},
            {"geosite.dat", vt::small_geosite_dat()}};
}

// What an engine built for newer processors than this one says, and how it ends.
constexpr const char* v3_words = "This program can only be run on AMD64 processors with v3 microarchitecture support.";
std::string engine_for_newer_processors() { return std::string("#!/bin/sh\necho '") + v3_words + "'\nexit 1\n"; }

// The header of a 64-bit ARM program: the kernel of an x86-64 machine refuses to run it.
std::string arm64_program() {
    std::string elf(64, '\0');
    const unsigned char header[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(header), std::end(header), elf.begin());
    elf[16] = 2;     // ET_EXEC
    elf[18] = 183;   // EM_AARCH64
    elf[20] = 1;     // EV_CURRENT
    elf[52] = 64;    // e_ehsize
    elf[54] = 56;    // e_phentsize
    return elf + std::string(4096, '\0');
}

// The child's side of the noexec scenario: an engine folder on a tmpfs mounted noexec in a mount
// namespace of its own, whole as its record shows, and two connections. The release host is the
// one VELMORA_TEST_RELEASES names (trusted through VELMORA_TEST_CA), or none within reach. Prints
// "skip: WHY" where no such mount can be made.
int noexec_child(std::uint16_t port, const fs::path& record) {
    // Given by spawn_child, which made the namespace before the exec, while it had one thread only.
    if (const char* why = std::getenv("VELMORA_TEST_NO_MOUNTS")) {
        std::printf("skip: no private mount namespace: %s\n", why);
        return 0;
    }
    // The mount that holds the engine folder stops passing mounts on to the rest of the system (a
    // build root's "/" may be no mount point at all): the first folder above it that is one.
    bool private_mounts = false;
    for (fs::path at = paths::core_dir().parent_path(); !private_mounts; at = at.parent_path()) {
        private_mounts = ::mount(nullptr, at.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (at == at.root_path()) break;
    }
    if (!private_mounts) {
        std::printf("skip: no private mounts: %s\n", std::strerror(errno));
        return 0;
    }
    fs::create_directories(paths::core_dir());
    if (::mount("tmpfs", paths::core_dir().c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
        std::printf("skip: no noexec tmpfs: %s\n", std::strerror(errno));
        return 0;
    }
    install_recorded(paths::core_dir(), standin_release_files(), "v26.7.28");
    auto settings = test_settings();
    if (const char* releases = std::getenv("VELMORA_TEST_RELEASES")) {
        settings.sources.releases_url = releases;
        settings.sources.ca_bundle = fs::path(std::getenv("VELMORA_TEST_CA"));
    }
    for (int connect = 0; connect < 2; ++connect) {
        // Each connection finds the day's check due, as on the first Connect of a day.
        fs::last_write_time(paths::core_dir() / "core-checked", fs::file_time_type::clock::now() - 48h);
        SessionRun run(standin_params(port, record), settings);
        run.observe([](const std::string& text) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        });
        if (!run.wait_end(30s)) return 1;
    }
    std::printf("end\n");
    return 0;
}

// The child's side: one session in the scenario's mode, its events printed one a line.
//   hold        local only; after Connected it waits to be killed
//   no-desktop  system proxy on a desktop without GNOME settings or kwriteconfig; stops once connected
int session_child(const std::string& scenario, std::uint16_t port, const fs::path& record) {
    if (scenario == "noexec") return noexec_child(port, record);
    install_fresh_engine();
    const bool hold = scenario == "hold";
    SessionRun run(standin_params(port, record, {}, hold ? ApplyMode::LocalOnly : ApplyMode::SystemProxy),
                   test_settings());
    std::size_t printed = 0;
    run.observe([&](const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        ++printed;
    });
    if (!run.wait_for("connected")) return 1;
    if (hold) {
        for (;;) g_main_context_iteration(nullptr, TRUE);
    }
    run.stop();
    return run.wait_end() ? 0 : 1;
}

}  // namespace

// The bytes of each file of a release in the engine-folder tests below: every release's files
// differ, so that the folder shows which release each one came from. The engine is the stand-in,
// with the tag after its end (the loader reads only what its headers name).
std::map<std::string, std::string> release_files(const std::string& tag) {
    return {{"xray", vt::read_file(vt::standin_engine()) + "\n" + tag + "\n"},
            {"geoip.dat", vt::geo_bytes(tag, "geoip.dat")},
            {"geosite.dat", vt::geo_bytes(tag, "geosite.dat")}};
}

// Runs the release placer on `dir` until it holds its Nth rename, then kills it with SIGKILL.
// Returns what it printed.
std::vector<std::string> place_killed_at_rename(const fs::path& dir, int rename) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const char* placer = std::getenv("VELMORA_RELEASE_PLACER");
    EXPECT_NE(placer, nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execl(placer, placer, dir.c_str(), std::to_string(rename).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Child child{pid, pipe_fds[0]};
    auto lines = child.read_until("paused");
    ::kill(pid, SIGKILL);
    child.wait();
    return lines;
}

TEST_F(SessionInstallTest, TheEngineFolderAfterAKillOrAPlantedStateHoldsOneWholeReleaseThatConnects) {
    const std::string old_tag = "v26.7.11";
    const std::string new_tag = "v26.8.1";
    const fs::path staging = core_dir() / "update";
    const fs::path elsewhere = test_root / "data" / "elsewhere";
    // Replaces the staged engine with `bytes`, as this user's own file.
    const auto plant_engine = [&](const std::string& bytes) {
        fs::remove(staging / "xray");
        vt::write_file(staging / "xray", bytes);
        fs::permissions(staging / "xray", fs::perms::owner_all);
    };
    struct Case {
        std::string name;
        std::function<void()> plant;  // after the new release was staged
        std::string in_place;         // the release the folder holds after the next Connect
        std::string log;              // the beginning of a log line of that Connect
    };
    std::vector<Case> cases;
    for (int rename = 1; rename <= 5; ++rename) {
        cases.push_back({"killed before rename " + std::to_string(rename),
                         [&, rename] {
                             const auto lines = place_killed_at_rename(core_dir(), rename);
                             ASSERT_FALSE(lines.empty()) << rename;
                             ASSERT_EQ(lines.back(), "paused");
                         },
                         new_tag, "log core updated to " + new_tag});
    }
    const std::string refused = "log core update not put in place: ";
    cases.push_back({"a truncated engine", [&] { plant_engine(release_files(new_tag)["xray"].substr(0, 4096)); }, old_tag, refused});
    cases.push_back({"an empty engine", [&] { plant_engine(""); }, old_tag, refused});
    cases.push_back({"an engine linked to another program",
                     [&] {
                         fs::remove(staging / "xray");
                         fs::create_symlink(vt::standin_engine(), staging / "xray");
                     },
                     old_tag, refused});
    cases.push_back({"the release's own engine, written by another user",
                     [&] {
                         // Made by a shell that runs as that user, in a folder it may write to.
                         const vt::TempDir temp;
                         const fs::path drop = temp.path();
                         fs::permissions(drop, fs::perms::all);
                         // The same bytes, through a file the other user may read.
                         vt::write_file(drop / "source", release_files(new_tag)["xray"]);
                         fs::permissions(drop / "source", fs::perms::owner_read | fs::perms::others_read);
                         const auto copied = vt::run_program(
                             {"/bin/sh", "-c", "cat \"$0\" > \"$1\" && chmod 700 \"$1\"", (drop / "source").string(), (drop / "xray").string()},
                             {}, vt::unprivileged_uid);
                         ASSERT_TRUE(copied.exited_with(0)) << copied.error_output;
                         struct stat st{};
                         ASSERT_EQ(::stat((drop / "xray").c_str(), &st), 0);
                         ASSERT_EQ(st.st_uid, vt::unprivileged_uid);
                         fs::rename(drop / "xray", staging / "xray");
                     },
                     old_tag, refused});
    cases.push_back({"a short engine and a plausible VERSION without the record",
                     [&] {
                         fs::remove(staging / "SHA256SUMS");
                         plant_engine("#!/bin/sh\n:\n");
                         vt::write_file(staging / "VERSION", "v99.0.0\n");
                     },
                     old_tag, refused});
    cases.push_back({"the staging folder a link to another folder",
                     [&] {
                         fs::rename(staging, elsewhere);
                         fs::create_symlink(elsewhere, staging);
                     },
                     old_tag, refused});
    // No update waits; the engine in place cannot start.
    const auto unstaged = [&] {
        fs::remove_all(staging);
        vt::write_file(core_dir() / "core-checked", "");
    };
    cases.push_back({"an installed engine cut short",
                     [&] {
                         unstaged();
                         fs::resize_file(core_dir() / "xray", 12);
                     },
                     new_tag, "log core " + old_tag + " cannot be run ("});
    cases.push_back({"an installed engine nobody may run",
                     [&] {
                         unstaged();
                         fs::permissions(core_dir() / "xray", fs::perms::owner_read | fs::perms::owner_write);
                     },
                     new_tag, "log core " + old_tag + " cannot be run ("});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(core_dir());
        fs::remove_all(elsewhere);
        fs::create_directories(core_dir());
        for (const auto& [name, bytes] : release_files(old_tag)) vt::write_file(core_dir() / name, bytes);
        fs::permissions(core_dir() / "xray", fs::perms::owner_all);
        vt::write_file(core_dir() / "VERSION", old_tag + "\n");
        vt::write_file(core_dir() / "geo-updated", "");
        const auto& files = release_files(new_tag);
        site_->publish({{.tag = new_tag,
                         .archive = vt::make_zip({{"xray", files.at("xray")},
                                                  {"geoip.dat", files.at("geoip.dat")},
                                                  {"geosite.dat", files.at("geosite.dat")}})}});
        // The update a connection downloaded beside its engine, as it left it.
        const auto manager = core_manager::CoreManager::create(core_dir(), "velmora-test/1.0", site_->sources());
        const auto staged = runtime::runtime().block_on(core_manager::stage_update(manager));
        ASSERT_TRUE(staged && *staged == new_tag) << (staged ? "nothing staged" : staged.error().to_string());
        c.plant();
        const auto elsewhere_before = fs::exists(elsewhere) ? vt::read_file(elsewhere / "xray") : "";

        SessionRun run(params(), site_settings());
        ASSERT_TRUE(run.wait_for("connected", 30s)) << ::testing::PrintToString(run.texts());
        EXPECT_TRUE(run.has_prefix(c.log)) << ::testing::PrintToString(run.texts());
        // An engine installed again says so in the window's progress too.
        if (c.log.find("cannot be run") != std::string::npos) {
            EXPECT_TRUE(run.has("stage reinstalling"));
        }
        // One release whole, and VERSION names it.
        EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), c.in_place + "\n");
        for (const auto& [name, bytes] : release_files(c.in_place)) {
            EXPECT_EQ(vt::read_file(core_dir() / name), bytes) << name;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_FALSE(core_manager::is_stale(core_dir() / "core-checked"));
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(vt::read_file(elsewhere / "xray"), elsewhere_before);
        }
        run.stop();
        ASSERT_TRUE(run.wait_end());
    }
}

namespace {

// Makes the daily check of the engine due, as on the first Connect of a day.
void make_check_due(const fs::path& core) {
    vt::write_file(core / "core-checked", "");
    fs::last_write_time(core / "core-checked", fs::file_time_type::clock::now() - 48h);
}

vt::ReleaseSite::Release release_of(const std::string& tag, const std::map<std::string, std::string>& files) {
    return {.tag = tag,
            .archive = vt::make_zip({{"xray", files.at("xray")},
                                     {"geoip.dat", files.at("geoip.dat")},
                                     {"geosite.dat", files.at("geosite.dat")}})};
}

constexpr const char* archive_target = "/objects/v26.7.28/Xray-linux-64.zip";

}  // namespace

TEST_F(SessionInstallTest, AnUpdateThatCannotRunHereIsRefusedAndTheEngineInPlaceKeepsConnecting) {
    struct Case {
        const char* name;
        std::string engine;  // the new release's xray
        std::string words;   // what the refusal quotes: the engine's or the system's words
    };
    // The stand-in with its own fault: it answers `version`, and cannot run this program's documents.
    const auto faulty_standin = [](std::string_view mode) {
        return vt::read_file(vt::standin_engine()) + "\nstandin-release: " + std::string(mode) + "\n";
    };
    const Case cases[] = {
        {"built for newer processors", engine_for_newer_processors(), std::string("exit code 1: ") + v3_words},
        {"0 bytes", "", "Exec format error"},
        {"a text", "These are the release notes, not a program.\n", "Exec format error"},
        {"another architecture's program", arm64_program(), "Exec format error"},
        {"crashes at every run", faulty_standin("fails-at-run"),
         "exit code 2: panic: runtime error: invalid memory address or nil pointer dereference"},
        {"fails the configuration test", faulty_standin("fails-configuration-test"),
         "exit code 23: Failed to start: main: failed to load config files: ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install_recorded(core_dir(), release_files("v26.7.1"), "v26.7.1");
        const std::string engine_in_place = vt::read_file(core_dir() / "xray");
        auto files = standin_release_files();
        files["xray"] = c.engine;
        site_->publish({release_of("v26.7.28", files)});
        for (int connect = 1; connect <= 3; ++connect) {
            SCOPED_TRACE(connect);
            make_check_due(core_dir());
            SessionRun run(params(), site_settings());
            ASSERT_TRUE(run.wait_for("connected", 20s)) << ::testing::PrintToString(run.texts());
            // The first Connect downloads the update beside its engine; the next one tries it and
            // refuses it; the third finds the same release listed and leaves it alone.
            if (connect == 1) {
                ASSERT_TRUE(run.wait_for("log core v26.7.28 downloaded; it is put in place at the next connection"))
                    << ::testing::PrintToString(run.texts());
            } else {
                ASSERT_TRUE(run_main_until([&] { return !core_manager::is_stale(core_dir() / "core-checked"); }, 10s));
            }
            // Said once, by the Connect that tried it, with the engine's own words.
            EXPECT_EQ(run.has_prefix("log core v26.7.28 not taken, it cannot run here: " + c.words), connect == 2)
                << ::testing::PrintToString(run.texts());
            run.stop();
            ASSERT_TRUE(run.wait_end());
            EXPECT_FALSE(run.has_prefix("failed")) << ::testing::PrintToString(run.texts());
            EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
            EXPECT_EQ(vt::read_file(core_dir() / "xray"), engine_in_place);
            // Staged by the first, tried and removed by the second.
            EXPECT_EQ(fs::exists(core_dir() / "update"), connect == 1);
        }
        EXPECT_EQ(std::ranges::count(site_->targets(), std::string(archive_target)), 1);
        EXPECT_EQ(runs_started(record_), 3u);
    }
}

TEST_F(SessionInstallTest, AnInstalledEngineIsRepairedOnceUsedAsItIsOrSaidToBeUnableToRunNeverInALoop) {
    const auto release = standin_release_files();
    // Made by a shell that runs as another user, in a folder it may write to, and moved in.
    const auto plant_foreign_engine = [&] {
        const vt::TempDir temp;
        const fs::path drop = temp.path();
        fs::permissions(drop, fs::perms::all);
        vt::write_file(drop / "source", release.at("xray"));
        fs::permissions(drop / "source", fs::perms::owner_read | fs::perms::others_read);
        const auto copied = vt::run_program(
            {"/bin/sh", "-c", "cat \"$0\" > \"$1\" && chmod 700 \"$1\"", (drop / "source").string(), (drop / "xray").string()},
            {}, vt::unprivileged_uid);
        ASSERT_TRUE(copied.exited_with(0)) << copied.error_output;
        fs::rename(drop / "xray", core_dir() / "xray");
    };
    const std::string cannot_run = "failed the Xray core cannot run on this machine: ";
    const std::string unreachable = "failed network error: ";
    struct Case {
        const char* name;
        std::function<void()> damage;  // done to a whole, recorded v26.7.28
        bool host_up;
        std::vector<std::string> outcomes;  // of two Connects: "connected", or the start of "failed ..."
        int downloads;                      // of the archive, in all
        bool repaired;                      // the engine is the release's own, this user's, afterwards
    };
    const auto truncate = [&] { fs::resize_file(core_dir() / "xray", 4096); };
    const auto exit_1 = [&] {
        auto files = release;
        files["xray"] = engine_for_newer_processors();
        install_recorded(core_dir(), files, "v26.7.28");
    };
    // Fails its first `version`, then runs as the stand-in does.
    const auto fails_once = [&] {
        auto files = release;
        files["xray"] = "#!/bin/sh\nif [ \"$1\" = version ] && [ ! -e \"$0.failed\" ]; then : > \"$0.failed\"; "
                        "echo 'fatal error: out of memory'; exit 2; fi\nexec " +
                        vt::standin_engine().string() + " \"$@\"\n";
        install_recorded(core_dir(), files, "v26.7.28");
    };
    const std::vector<Case> cases = {
        {"truncated, host up", truncate, true, {"connected", "connected"}, 1, true},
        {"truncated, host out of reach", truncate, false, {unreachable, unreachable}, 0, false},
        {"another user's file, host up", plant_foreign_engine, true, {"connected", "connected"}, 1, true},
        {"another user's file, host out of reach", plant_foreign_engine, false, {unreachable, unreachable}, 0, false},
        {"exit 1 with a matching record, host up", exit_1, true,
         {cannot_run + "exit code 1: " + v3_words, cannot_run + "exit code 1: " + v3_words}, 0, false},
        {"exit 1 with a matching record, host out of reach", exit_1, false,
         {cannot_run + "exit code 1: " + v3_words, cannot_run + "exit code 1: " + v3_words}, 0, false},
        {"a version that fails once, host up", fails_once, true,
         {cannot_run + "exit code 2: fatal error: out of memory", "connected"}, 0, false},
        {"a version that fails once, host out of reach", fails_once, false,
         {cannot_run + "exit code 2: fatal error: out of memory", "connected"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install_recorded(core_dir(), release, "v26.7.28");
        c.damage();
        site_->publish({release_of("v26.7.28", release)});
        const auto settings = c.host_up ? site_settings() : test_settings();
        for (std::size_t connect = 0; connect < c.outcomes.size(); ++connect) {
            SCOPED_TRACE(connect);
            SessionRun run(params(), settings);
            ASSERT_TRUE(run_main_until([&] { return run.has("connected") || run.ended(); }, 30s))
                << ::testing::PrintToString(run.texts());
            run.stop();
            ASSERT_TRUE(run.wait_end());
            if (c.outcomes[connect] == "connected") {
                EXPECT_TRUE(run.has("connected")) << ::testing::PrintToString(run.texts());
            } else {
                EXPECT_TRUE(run.has_prefix(c.outcomes[connect])) << ::testing::PrintToString(run.texts());
            }
            // Nothing forgets the engine in place.
            EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.28\n");
        }
        EXPECT_EQ(std::ranges::count(site_->targets(), std::string(archive_target)), c.downloads);
        struct stat st{};
        ASSERT_EQ(::stat((core_dir() / "xray").c_str(), &st), 0);
        if (c.repaired) {
            EXPECT_EQ(vt::read_file(core_dir() / "xray"), release.at("xray"));
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        // Another user's file never runs.
        if (st.st_uid != ::geteuid()) {
            EXPECT_EQ(runs_started(record_), 0u);
        }
    }
}

TEST_F(SessionInstallTest, AnEngineThatRunsIsUsedWhenTheNewestReleaseWasRefusedWhateverItsRecordSays) {
    const auto refused_release = release_files("v26.7.28");
    for (const bool host_up : {true, false}) {
        SCOPED_TRACE(host_up ? "host up" : "host out of reach");
        SetUp();
        install_recorded(core_dir(), release_files("v26.7.1"), "v26.7.1");
        ASSERT_TRUE(core_manager::remember_refused_release(
            core_manager::CoreManager::create(core_dir(), "velmora-test/1.0"), "v26.7.28"));
        site_->publish({release_of("v26.7.28", refused_release)});
        // Rebuilt here, or its record rewritten by another program: it differs, and it runs.
        const std::string rebuilt = vt::read_file(core_dir() / "xray") + "\nrebuilt\n";
        vt::write_file(core_dir() / "xray", rebuilt);
        for (int connect = 1; connect <= 2; ++connect) {
            SCOPED_TRACE(connect);
            SessionRun run(params(), host_up ? site_settings() : test_settings());
            ASSERT_TRUE(run_main_until([&] { return run.has("connected") || run.ended(); }, 30s))
                << ::testing::PrintToString(run.texts());
            run.stop();
            ASSERT_TRUE(run.wait_end());
            EXPECT_TRUE(run.has("connected")) << ::testing::PrintToString(run.texts());
            EXPECT_TRUE(std::ranges::any_of(run.texts(), [](const std::string& text) {
                return text.starts_with("log core v26.7.1 ") && text.ends_with("; it is used as it is");
            })) << ::testing::PrintToString(run.texts());
        }
        // Nothing was fetched, and the engine is the one that ran.
        EXPECT_EQ(std::ranges::count(site_->targets(), std::string(archive_target)), 0);
        EXPECT_EQ(vt::read_file(core_dir() / "xray"), rebuilt);
        EXPECT_EQ(vt::read_file(core_dir() / "VERSION"), "v26.7.1\n");
        EXPECT_EQ(runs_started(record_), 2u);
    }
}

TEST_F(SessionInstallTest, AWholeEngineOnANoexecMountIsSaidToBeUnableToRunAndNeverDownloaded) {
    site_->publish({release_of("v26.7.28", standin_release_files())});
    for (const bool host_up : {true, false}) {
        SCOPED_TRACE(host_up ? "host up" : "host out of reach");
        std::vector<std::pair<std::string, std::string>> env;
        if (host_up) env = {{"VELMORA_TEST_RELEASES", site_->sources().releases_url}, {"VELMORA_TEST_CA", pki_.ca_file.string()}};
        Child child = spawn_child("noexec", port_, record_, env);
        const auto lines = child.read_until("end", 90s);
        EXPECT_EQ(child.wait(), 0) << ::testing::PrintToString(lines);
        if (!lines.empty() && lines.front().starts_with("skip: ")) GTEST_SKIP() << lines.front();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "end");
        EXPECT_EQ(std::ranges::count(lines, "failed the Xray core cannot run on this machine: Permission denied"), 2)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(std::ranges::count(lines, "connected"), 0);
    }
    EXPECT_EQ(std::ranges::count(site_->targets(), std::string(archive_target)), 0);
}

// Runs the release placer with `args` after the engine folder until it holds its step, then kills
// it. Returns what it printed; "paused" last when it was killed there.
std::vector<std::string> placer_killed_at(const fs::path& dir, const std::vector<std::string>& args) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const char* placer = std::getenv("VELMORA_RELEASE_PLACER");
    EXPECT_NE(placer, nullptr);
    std::vector<std::string> argv = {placer, dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(placer, raw.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Child child{pid, pipe_fds[0]};
    auto lines = child.read_until("paused", 30s);
    ::kill(pid, SIGKILL);
    child.wait();
    return lines;
}

TEST_F(SessionInstallTest, TunnelModesNewerEngineKilledAtAnyStepLeavesOneWholeRelease) {
    const std::string old_tag = "v26.7.1";
    const std::string new_tag = "v26.7.28";
    site_->publish({release_of(new_tag, release_files(new_tag))});
    // Which release the engine folder holds, when it holds one whole: VERSION and every file agree.
    const auto whole_release = [&]() -> std::string {
        for (const auto& tag : {old_tag, new_tag}) {
            if (vt::read_file(core_dir() / "VERSION") != tag + "\n") continue;
            bool whole = true;
            for (const auto& [name, bytes] : release_files(tag)) whole = whole && vt::read_file(core_dir() / name) == bytes;
            return whole ? tag : "files of two releases under " + tag;
        }
        return "no release";
    };
    bool finished = false;
    for (int rename = 1; !finished && rename <= 20; ++rename) {
        SCOPED_TRACE(rename);
        fs::remove_all(core_dir());
        install_recorded(core_dir(), release_files(old_tag), old_tag);
        const auto lines = placer_killed_at(
            core_dir(), {std::to_string(rename), "tunnel", site_->sources().releases_url, pki_.ca_file.string()});
        ASSERT_FALSE(lines.empty());
        finished = lines.back() != "paused";
        if (finished) {
            EXPECT_EQ(lines.back(), "tunnel " + new_tag);
        }
        // Any next Connect, in whatever mode, first puts what was staged in place or refuses it:
        // what it runs is one release whole, never the new engine under the old VERSION.
        const auto manager = core_manager::CoreManager::create(core_dir(), "velmora-test/1.0", site_->sources());
        (void)core_manager::place_staged_release(manager);
        const std::string before_start = whole_release();
        EXPECT_TRUE(before_start == old_tag || before_start == new_tag) << before_start;
        // A tunnel-mode Connect then installs the newer release whole.
        const auto support = runtime::runtime().block_on(core_manager::ensure_tunnel_support(manager, [](EngineStage) {}));
        ASSERT_TRUE(support) << support.error();
        EXPECT_EQ(support->version, new_tag);
        EXPECT_EQ(whole_release(), new_tag);
    }
    EXPECT_TRUE(finished) << "the installation never ended";
}

// ---- the way back: a new release that cannot start makes way for the one it replaced ----

namespace {

// The files of a release whose engine answers `version` and passes the configuration test but
// ends its every real start with a Go panic (the stand-in's release mode, tools/engine-standin/main.cpp).
std::map<std::string, std::string> release_failing_at_start(const std::string& tag) {
    auto files = release_files(tag);
    files["xray"] += "standin-release: fails-at-start\n";
    return files;
}

// Whether the engine folder holds the release of `files` whole, VERSION naming `tag`.
::testing::AssertionResult holds_release(const fs::path& dir, const std::map<std::string, std::string>& files,
                                         const std::string& tag) {
    if (!fs::exists(dir / "VERSION") || vt::read_file(dir / "VERSION") != tag + "\n") {
        return ::testing::AssertionFailure() << "VERSION holds "
                                             << (fs::exists(dir / "VERSION") ? vt::read_file(dir / "VERSION") : "nothing");
    }
    for (const auto& [name, bytes] : files) {
        if (!fs::exists(dir / name) || vt::read_file(dir / name) != bytes) {
            return ::testing::AssertionFailure() << name << " is not the one of " << tag;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(SessionInstallTest, AnUpdateThatFailsItsFirstStartGoesBackToTheEngineThatWorkedOnce) {
    const std::string old_tag = "v26.7.1";
    const std::string new_tag = "v26.7.28";
    install_recorded(core_dir(), release_files(old_tag), old_tag);
    site_->publish({release_of(new_tag, release_failing_at_start(new_tag))});
    const std::string went_back = "log core " + new_tag + " did not start here (exit code 2); back to " + old_tag +
                                  ", and " + new_tag + " is not installed again";
    std::size_t told = 0;
    // The first Connect downloads the update beside its engine; each of the three after it connects.
    for (int connect = 1; connect <= 4; ++connect) {
        SCOPED_TRACE(connect);
        make_check_due(core_dir());
        SessionRun run(params(), site_settings());
        ASSERT_TRUE(run_main_until([&] { return run.has("connected") || run.ended(); }, 30s));
        ASSERT_TRUE(run.has("connected")) << ::testing::PrintToString(run.texts());
        if (connect == 1) {
            ASSERT_TRUE(run.wait_for("log core " + new_tag + " downloaded; it is put in place at the next connection"))
                << ::testing::PrintToString(run.texts());
        } else {
            ASSERT_TRUE(run_main_until([&] { return !core_manager::is_stale(core_dir() / "core-checked"); }, 10s));
        }
        run.stop();
        ASSERT_TRUE(run.wait_end());
        told += run.count(went_back);
        // The Connect that put the new release in place told why it went back, once.
        if (connect == 2) {
            EXPECT_EQ(run.count(went_back), 1u) << ::testing::PrintToString(run.texts());
        }
        if (connect >= 2) {
            EXPECT_TRUE(holds_release(core_dir(), release_files(old_tag), old_tag));
            const auto manager = core_manager::CoreManager::create(core_dir(), "velmora-test/1.0");
            EXPECT_EQ(core_manager::refused_release(manager), new_tag);
            EXPECT_FALSE(fs::exists(core_dir() / "previous"));
        }
    }
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(std::ranges::count(site_->targets(), std::string(archive_target)), 1);
    // Its engine was started once, and never again.
    EXPECT_EQ(std::ranges::count(record_lines(record_), "panicked"), 1);
}

TEST_F(SessionInstallTest, AnEngineThatServedIsNoLongerKeptAndNothingGoesBackAfterwards) {
    const std::string old_tag = "v26.7.1";
    const std::string new_tag = "v26.7.28";
    install_recorded(core_dir(), release_files(old_tag), old_tag);
    site_->publish({release_of(new_tag, release_files(new_tag))});
    const auto manager = core_manager::CoreManager::create(core_dir(), "velmora-test/1.0", site_->sources());
    make_check_due(core_dir());
    ASSERT_EQ(runtime::runtime().block_on(core_manager::stage_update(manager)).value_or(std::nullopt), new_tag);
    {
        SessionRun run(params(), site_settings());
        ASSERT_TRUE(run.wait_for("connected", 30s)) << ::testing::PrintToString(run.texts());
        EXPECT_TRUE(run.has("log core updated to " + new_tag));
        run.stop();
        ASSERT_TRUE(run.wait_end());
    }
    EXPECT_TRUE(holds_release(core_dir(), release_files(new_tag), new_tag));
    EXPECT_FALSE(fs::exists(core_dir() / "previous"));
    // A later start that fails is that connection's failure, with nothing to go back to.
    SessionRun run(params({{"run", {{"exit", 23}, {"before", {{{"out", "Failed to start: it broke"}}}}}}}), site_settings());
    ASSERT_TRUE(run.wait_end(30s));
    EXPECT_TRUE(run.has_prefix("failed Xray exited unexpectedly (exit code 23)")) << ::testing::PrintToString(run.texts());
    EXPECT_TRUE(holds_release(core_dir(), release_files(new_tag), new_tag));
    EXPECT_EQ(core_manager::refused_release(manager), std::nullopt);
}

TEST_F(SessionInstallTest, AKillAtAnyStepOfTheWayBackOrOfARefusedReleasesRemovalLeavesTheEngineThatWorked) {
    const std::string old_tag = "v26.7.1";
    const std::string new_tag = "v26.7.28";
    const auto old_files = release_files(old_tag);
    struct Case {
        const char* name;
        std::map<std::string, std::string> new_files;
        std::vector<std::string> placer_args;  // after the step
        bool placed_first;                     // the new release in place, the old one kept, before the placer runs
    };
    // The refused release ships the very routing data the engine folder holds.
    auto cannot_run = old_files;
    cannot_run["xray"] = engine_for_newer_processors();
    const Case cases[] = {
        {"the way back", release_failing_at_start(new_tag), {"back"}, true},
        {"a refused release's removal", cannot_run, {}, false},
    };
    const fs::path before = test_root / "before-the-placer";
    for (const auto& c : cases) {
        SetUp();
        install_recorded(core_dir(), old_files, old_tag);
        site_->publish({release_of(new_tag, c.new_files)});
        const auto manager = core_manager::CoreManager::create(core_dir(), "velmora-test/1.0", site_->sources());
        make_check_due(core_dir());
        ASSERT_EQ(runtime::runtime().block_on(core_manager::stage_update(manager)).value_or(std::nullopt), new_tag);
        if (c.placed_first) {
            ASSERT_EQ(core_manager::place_staged_release(manager).value_or(std::nullopt), new_tag);
            ASSERT_EQ(core_manager::previous_release(manager), std::optional<std::string>(old_tag));
        }
        // Each step starts from the same folder.
        fs::remove_all(before);
        fs::copy(core_dir(), before, fs::copy_options::recursive);
        bool finished = false;
        for (int step = 1; !finished && step <= 40; ++step) {
            SCOPED_TRACE(std::string(c.name) + ", killed at change " + std::to_string(step));
            fs::remove_all(core_dir());
            fs::copy(before, core_dir(), fs::copy_options::recursive);
            std::vector<std::string> args = {"change:" + std::to_string(step)};
            args.insert(args.end(), c.placer_args.begin(), c.placer_args.end());
            const auto lines = placer_killed_at(core_dir(), args);
            ASSERT_FALSE(lines.empty());
            finished = lines.back() != "paused";

            SessionRun run(params(), site_settings());
            ASSERT_TRUE(run_main_until([&] { return run.has("connected") || run.ended(); }, 30s));
            EXPECT_TRUE(run.has("connected")) << ::testing::PrintToString(run.texts());
            run.stop();
            ASSERT_TRUE(run.wait_end());
            EXPECT_TRUE(holds_release(core_dir(), old_files, old_tag));
            EXPECT_EQ(core_manager::refused_release(manager), new_tag);
            EXPECT_FALSE(core_manager::has_staged_release(manager));
            EXPECT_EQ(core_manager::previous_release(manager), std::nullopt);
        }
        EXPECT_TRUE(finished) << c.name << " never ended";
        // Nothing downloaded the refused release again.
        EXPECT_EQ(std::ranges::count(site_->targets(), std::string(archive_target)), 1);
    }
    fs::remove_all(before);
}

TEST_F(SessionInstallTest, ANormalUsersReplacedReleaseIsKeptAndGoesBack) {
    const std::string old_tag = "v26.7.1";
    const std::string new_tag = "v26.7.28";
    // An engine folder of another user's, who may link only files of their own.
    const vt::TempDir temp;
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path dir = temp.path() / "core";
    install_recorded(dir, release_files(old_tag), old_tag);
    make_check_due(dir);
    site_->publish({release_of(new_tag, release_failing_at_start(new_tag))});
    const auto manager = core_manager::CoreManager::create(dir, "velmora-test/1.0", site_->sources());
    ASSERT_EQ(runtime::runtime().block_on(core_manager::stage_update(manager)).value_or(std::nullopt), new_tag);
    ASSERT_EQ(::lchown(dir.c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), vt::unprivileged_uid, vt::unprivileged_gid), 0) << entry.path();
    }
    const char* placer = std::getenv("VELMORA_RELEASE_PLACER");
    ASSERT_NE(placer, nullptr);
    // What it prints comes back on standard error.
    const auto as_that_user = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >&2", "sh", placer, dir.string(), "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt::run_program(argv, {}, vt::unprivileged_uid).error_output;
    };
    EXPECT_EQ(as_that_user({}), "placed " + new_tag + "\n");
    EXPECT_TRUE(holds_release(dir, release_failing_at_start(new_tag), new_tag));
    EXPECT_TRUE(holds_release(dir / "previous", release_files(old_tag), old_tag));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "previous" / "xray").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vt::unprivileged_uid);

    EXPECT_EQ(as_that_user({"back"}), "back " + old_tag + " refused " + new_tag + "\n");
    EXPECT_TRUE(holds_release(dir, release_files(old_tag), old_tag));
    EXPECT_EQ(core_manager::refused_release(manager), new_tag);
    EXPECT_FALSE(fs::exists(dir / "previous"));
}

TEST_F(SessionInstallTest, APowerCutAtAnyStepOfPlacingGoingBackOrRemovingARefusedReleaseLeavesOneWholeRelease) {
    const std::string old_tag = "v26.7.1";
    const std::string new_tag = "v26.7.28";
    // Small engines that answer `version`, so that every state is quick to write and to try.
    const auto files_of = [](const std::string& engine, const std::string& geo_tag) {
        return std::map<std::string, std::string>{{"xray", engine},
                                                  {"geoip.dat", vt::geo_bytes(geo_tag, "geoip.dat")},
                                                  {"geosite.dat", vt::geo_bytes(geo_tag, "geosite.dat")}};
    };
    constexpr std::string_view fails_at_start = "# fails at start\n";
    const auto old_files = files_of(vt::engine_script(old_tag), old_tag);
    struct Case {
        const char* name;
        std::map<std::string, std::string> new_files;
        std::vector<std::string> placer_args;
        bool placed_first;      // the new release in place, the old one kept, before the placer runs
        std::string printed;    // what the placer prints
        bool new_one_stays;     // the new release is the one in place at the end, else the old one, refusing the new
    };
    const Case cases[] = {
        {"an update placed", files_of(vt::engine_script(new_tag), new_tag), {}, false, "placed " + new_tag, true},
        {"the way back", files_of(vt::engine_script(new_tag) + std::string(fails_at_start), new_tag), {"back"}, true,
         "back " + old_tag + " refused " + new_tag, false},
        // The refused release ships the very routing data the engine folder holds.
        {"a refused release's removal", files_of(engine_for_newer_processors(), old_tag), {}, false,
         "refused: the Xray core cannot run on this machine: exit code 1: " + std::string(v3_words), false},
    };
    const char* placer = std::getenv("VELMORA_RELEASE_PLACER");
    ASSERT_NE(placer, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        install_recorded(core_dir(), old_files, old_tag);
        make_check_due(core_dir());
        site_->publish({release_of(new_tag, c.new_files)});
        const auto manager = core_manager::CoreManager::create(core_dir(), "velmora-test/1.0", site_->sources());
        ASSERT_EQ(runtime::runtime().block_on(core_manager::stage_update(manager)).value_or(std::nullopt), new_tag);
        if (c.placed_first) {
            ASSERT_EQ(core_manager::place_staged_release(manager).value_or(std::nullopt), new_tag);
        }
        const fs::path root = fs::canonical(core_dir());
        const vt::Tree initial = vt::read_tree(root);
        const fs::path journal = test_root / "data" / "journal";
        fs::create_directories(journal);
        // What it prints comes back on standard error.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >&2", "sh", placer, root.string(), "0"};
        argv.insert(argv.end(), c.placer_args.begin(), c.placer_args.end());
        const auto placed = vt::run_program(argv, {{"VELMORA_TEST_FS_JOURNAL", journal.string()}});
        ASSERT_NE(placed.error_output.find(c.printed), std::string::npos) << placed.error_output;
        const auto changes = vt::read_changes(journal);

        std::set<vt::Tree> tried;
        std::vector<std::string> bad;
        for (std::size_t steps = 0; steps <= changes.size(); ++steps) {
            for (const auto& tree : vt::power_cut_trees(initial, changes, steps, root)) {
                if (!tried.insert(tree).second) continue;
                vt::write_tree(tree, root);
                // What the next Connect does before its engine runs, and at its first start: a way
                // back cut short is finished, a staged release placed or refused, and an engine
                // that fails at its start makes way for the release it replaced.
                if (core_manager::way_back_cut_short(manager)) (void)core_manager::go_back_to_previous_release(manager);
                (void)core_manager::place_staged_release(manager);
                if (vt::read_file(root / "xray").ends_with(fails_at_start) && core_manager::previous_release(manager)) {
                    (void)core_manager::go_back_to_previous_release(manager);
                }
                const auto check = core_manager::check_installed_engine(manager);
                const auto whole = c.new_one_stays ? holds_release(root, c.new_files, new_tag)
                                                   : holds_release(root, old_files, old_tag);
                std::string fault;
                if (!whole) fault = whole.message();
                if (check.state != core_manager::EngineState::runs) fault += "; the engine check says " + check.why;
                if (!c.new_one_stays && core_manager::refused_release(manager) != new_tag) fault += "; nothing refused";
                if (core_manager::has_staged_release(manager)) fault += "; a staged release is left";
                if (const auto kept = core_manager::previous_release(manager); kept && c.new_one_stays &&
                                                                               !holds_release(root / "previous", old_files, old_tag)) {
                    fault += "; the previous release is not whole";
                }
                if (!fault.empty()) {
                    bad.push_back("after " + (steps == 0 ? std::string("nothing") : vt::describe(changes[steps - 1])) +
                                  ": " + fault);
                }
            }
        }
        EXPECT_GT(tried.size(), changes.size() / 2);
        EXPECT_TRUE(bad.empty()) << bad.size() << " of " << tried.size() << " power-cut states are bad, the first "
                                 << bad.front();
        fs::remove_all(journal);
    }
}

TEST_F(SessionInstallTest, AFifoWhereTheInstallerOrTheRefreshReadsOrWritesHoldsNothing) {
    site_->publish({release("v26.7.28")});
    site_->set_geo("geoip.dat", {.bytes = vt::small_geoip_dat()});
    site_->set_geo("geosite.dat", {.bytes = vt::small_geosite_dat()});
    enum class Then {
        fails,           // Connect fails, naming the file
        connects,        // Connect succeeds; the refresh beside it fails, naming the file
        installs_again,  // an unreadable VERSION: the folder holds no engine, one is installed whole
    };
    struct Case {
        fs::path fifo;
        bool installed;  // an engine is in place, its routing data due for a refresh
        Then then;
    };
    const Case cases[] = {
        {core_dir() / "download.zip.part", false, Then::fails},
        {core_dir() / "xray.tmp", false, Then::fails},
        {core_dir() / "geoip.dat.tmp", false, Then::fails},
        {core_dir() / "geosite.dat.tmp", false, Then::fails},
        {core_dir() / "VERSION.tmp", false, Then::fails},
        {paths::engine_config_file().replace_extension("json.tmp"), true, Then::fails},
        {core_dir() / "geoip.dat.part", true, Then::connects},
        {core_dir() / "geosite.dat.part", true, Then::connects},
        {core_dir() / "VERSION", true, Then::installs_again},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifo.string());
        fs::remove_all(core_dir());
        fs::remove_all(paths::engine_config_file().parent_path());
        if (c.installed) {
            install_fresh();
            fs::remove(core_dir() / "geo-updated");
        }
        fs::create_directories(c.fifo.parent_path());
        fs::remove(c.fifo);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);

        const auto started = std::chrono::steady_clock::now();
        SessionRun run(params(), site_settings());
        // Connect ends at once every way: failed, naming the file; up without the refresh; or up on
        // an engine installed again.
        ASSERT_TRUE(run_main_until([&] { return run.has("connected") || run.ended(); }, 20s))
            << ::testing::PrintToString(run.texts());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        const auto named = [&] {
            for (const auto& text : run.texts()) {
                if (text.find(c.fifo.string() + ": is not a regular file") != std::string::npos) return true;
            }
            return false;
        };
        switch (c.then) {
        case Then::fails:
            EXPECT_TRUE(run.has_prefix("failed ")) << ::testing::PrintToString(run.texts());
            EXPECT_TRUE(named()) << ::testing::PrintToString(run.texts());
            break;
        case Then::connects:
            ASSERT_TRUE(run.has("connected"));
            EXPECT_TRUE(run_main_until(named, 10s)) << ::testing::PrintToString(run.texts());
            break;
        case Then::installs_again:
            ASSERT_TRUE(run.has("connected")) << ::testing::PrintToString(run.texts());
            EXPECT_TRUE(run.has("stage installed v26.7.28")) << ::testing::PrintToString(run.texts());
            EXPECT_EQ(vt::read_file(c.fifo), "v26.7.28\n");
            break;
        }
        // Disconnect and the end of everything the session started, the refresh included.
        const auto stopping = std::chrono::steady_clock::now();
        run.stop();
        ASSERT_TRUE(run.wait_end(5s));
        EXPECT_TRUE(run_main_until([&] { return run.closed(); }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    }
}

TEST_F(SessionTest, AProcessKilledWhileConnectedTakesItsEngineWithIt) {
    Child child = spawn_child("hold", port_, record_, {});
    const auto lines = child.read_until("connected");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "connected") << ::testing::PrintToString(lines);
    std::optional<pid_t> engine;
    for (const auto& line : record_lines(record_)) {
        if (line.starts_with("pid ")) engine = std::stoi(line.substr(4));
    }
    ASSERT_TRUE(engine);
    ASSERT_TRUE(process_alive(*engine));
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (process_alive(*engine) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(*engine));
}

TEST_F(SessionTest, SystemProxyOnADesktopWithoutGnomeOrKdeStaysALocalProxy) {
    const fs::path empty = test_root / "no-schemas";
    fs::create_directories(empty);
    Child child = spawn_child("no-desktop", port_, record_,
                              {{"XDG_DATA_DIRS", empty.string()}, {"PATH", empty.string()}});
    const auto lines = child.read_until("stopped");
    EXPECT_EQ(child.wait(), 0);
    // The warning goes to the program's log (standard output here) and to the engine log.
    const std::string text = "system proxy not applied: system proxy error: no supported desktop found "
                             "(GNOME GSettings or KDE kioslaverc)";
    std::vector<std::string> milestones;
    bool warned = false;
    for (const auto& line : without_chatter(lines)) {
        if (line.starts_with("[")) {
            warned = warned || line.ends_with("[velmora::connection] [warning] " + text);
        } else {
            milestones.push_back(line);
        }
    }
    EXPECT_TRUE(warned) << ::testing::PrintToString(lines);
    EXPECT_EQ(milestones, (std::vector<std::string>{
                              "log system proxy not applied: system proxy error: no supported desktop found "
                              "(GNOME GSettings or KDE kioslaverc)",
                              "connected", "stopped"}));
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--session-child") {
        return session_child(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST_F(SessionTest, SamplesStartAtRateZeroThenMeasureTheCountersGrowth) {
    install_fresh();
    // The stand-in's proxy counters grow by these many bytes a second without any traffic.
    SessionRun run(params({{"stats", {{"grow_per_second", {{"uplink", 10000}, {"downlink", 40000}}}}}}), settings());
    ASSERT_TRUE(run_main_until([&] { return run.count("stats") >= 11; })) << ::testing::PrintToString(run.texts());
    run.stop();
    ASSERT_TRUE(run.wait_end());
    std::vector<TrafficSample> samples;
    for (const auto& e : run.events()) {
        if (const auto* stats = std::get_if<SessionEvent::Stats>(&e)) samples.push_back(stats->sample);
    }
    ASSERT_GE(samples.size(), 11u);
    EXPECT_EQ(samples[0].uplink_rate, 0);
    EXPECT_EQ(samples[0].downlink_rate, 0);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GE(samples[i].uplink_total, samples[i - 1].uplink_total);
        EXPECT_GE(samples[i].downlink_total, samples[i - 1].downlink_total);
    }
    // Each rate is a growth over the time between two answers, so a late answer on a loaded machine
    // moves single rates a lot, and a plain mean of them with it. Weighted by the time each one
    // spans (its growth over its rate), the late answers' times cancel out between neighbours and
    // only the first and the last remain: the result is the counters' growth over the whole run.
    // Both rates of a sample share one time, so their ratio is the counters' own whatever the timing.
    const auto overall = [&](std::uint64_t TrafficSample::*total, double TrafficSample::*rate) {
        double grown = 0, seconds = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            const double growth = static_cast<double>(samples[i].*total - samples[i - 1].*total);
            if (samples[i].*rate <= 0) continue;
            grown += growth;
            seconds += growth / samples[i].*rate;
        }
        return seconds > 0 ? grown / seconds : 0.0;
    };
    const double up = overall(&TrafficSample::uplink_total, &TrafficSample::uplink_rate);
    const double down = overall(&TrafficSample::downlink_total, &TrafficSample::downlink_rate);
    EXPECT_NEAR(up, 10000, 5000);
    EXPECT_NEAR(down, 40000, 20000);
    EXPECT_NEAR(down / up, 4.0, 0.2);
}
