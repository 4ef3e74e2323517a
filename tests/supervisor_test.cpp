/*
 * Integration tests for the supervisor, which runs the engine program that vt::make_engine_folder
 * places in a temporary folder. The SupervisorTest fixture writes a config document through
 * config::build and adds a "standin" key that tells that program how to behave in its test and run
 * phases. The program writes "key value" lines to a record file, and the tests read those lines
 * back to see what the engine received. Each test drives supervisor::test_config,
 * supervisor::start and EngineProcess::stop to completion on the runtime. It then checks the
 * returned errors, the output lines, the exit reasons, and whether the engine's pid still exists.
 */
#include "supervisor.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "access.hpp"
#include "config.hpp"
#include "engine_folder.hpp"
#include "engine_record.hpp"
#include "latency.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

// The process environment, passed unchanged to the posix_spawn calls below so that spawned helpers
// see the same variables as the test.
extern char** environ;

using namespace velmora;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace vt = velmora::testing;
using supervisor::EngineProcess;
using supervisor::Timings;

namespace {

// Blocks the calling test thread on the awaitable through the runtime's block_on and returns its
// result, so the synchronous test bodies can call coroutine APIs.
template <typename T>
T run(asio::awaitable<T> task) {
    return runtime::runtime().block_on(std::move(task));
}

// The next line of the engine, or none when the stream ended or `limit` passed.
std::optional<std::string> next_line(runtime::Receiver<std::string>& lines, std::chrono::milliseconds limit = 5s) {
    // The receive and the timer race through the awaitable || operator: whichever completes first
    // decides the variant's alternative, and the other operation is cancelled.
    return run([&]() -> asio::awaitable<std::optional<std::string>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto got = co_await (lines.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Alternative 1 is the timer, so the limit passed before any line arrived.
        if (got.index() == 1) co_return std::nullopt;
        // as_tuple yields an (error_code, value) tuple; element 1 is the received optional, which
        // is empty once the stream has ended.
        co_return std::get<1>(std::get<0>(got));
    }());
}

// Lines up to and including the first that `last` accepts, or up to the end of the stream (both
// pipes closed); one task for all of them, so that floods are taken quickly.
std::vector<std::string> take_lines(runtime::Receiver<std::string>& lines,
                                    std::function<bool(const std::string&)> last = [](const std::string&) { return false; }) {
    // Runs the whole collection as one coroutine on one blocking call, rather than one call per
    // line, so large floods drain without a round trip per line.
    return run([&]() -> asio::awaitable<std::vector<std::string>> {
        // A single 10 s timer covers the whole collection, not each line; whatever arrived before
        // it fired is still returned.
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        std::vector<std::string> out;
        for (;;) {
            auto got = co_await (lines.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (got.index() == 1) break;
            auto& line = std::get<1>(std::get<0>(got));
            // An empty optional means both engine pipes closed, which ends the collection even
            // when no line matched `last`.
            if (!line) break;
            out.push_back(std::move(*line));
            if (last(out.back())) break;
        }
        co_return out;
    }());
}

// Signal 0 only checks existence. A zombie still exists, so this is true only once the process has
// been reaped, or was never this process's child and has ended.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A body fetched through the proxy with libcurl; nothing when the transfer failed.
std::optional<std::string> fetch(const std::string& url, const std::string& proxy, bool tunnel = false) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // With tunnel set, libcurl asks the HTTP proxy for a CONNECT tunnel instead of sending the
    // request through it as a proxied GET.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The unary + turns the captureless lambda into the plain function pointer that the C
    // write-callback option expects. Returning size*count tells libcurl that every byte was taken;
    // any other count would abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    });
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return std::nullopt;
    return body;
}

// Fixture giving each test a fresh temporary folder with an engine folder, a free local port, and
// helpers to write the document and read the engine's record.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine folder is rebuilt for every test, and the port is whatever latency::free_port
        // reports free at that moment.
        vt::make_engine_folder(engine_dir);
        port = latency::free_port().value();
    }

    // The document config::build makes for the local port, with the stand-in's misbehaviour key.
    void write_config(Json run_phase = Json::object(), Json test_phase = Json::object()) {
        config::EngineConfigInput input;
        // A fixed VLESS server entry over TCP with TLS. Only the document's shape matters here,
        // because traffic in these tests reaches only loopback servers.
        input.server = Server{"Loopback", Protocol::Vless, "127.0.0.1", 443,
                              Auth::Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt},
                              Transport::Tcp{}, Security::Tls{"example.com", {}, "chrome", false}};
        input.local_port = port;
        // The API port takes a second free port, so it cannot clash with the local port.
        input.api_port = latency::free_port().value();
        auto document = config::build(input);
        // ASSERT_* in a void helper only returns from the helper; the calling test keeps running
        // with the failure recorded.
        ASSERT_TRUE(document.has_value());
        (*document)["standin"] = {{"record", record_file.string()}, {"run", run_phase}, {"test", test_phase}};
        ASSERT_TRUE(config::write_json(config, *document).has_value());
    }

    // "key" → every value recorded under it, in order.
    std::multimap<std::string, std::string> record() const {
        // Splits each record line at its first space: "args run -test -c /x" becomes key "args"
        // and value "run -test -c /x", and a line with no space gets an empty value. The multimap
        // keeps repeated keys in the order written.
        std::multimap<std::string, std::string> out;
        std::istringstream in(vt::read_file(record_file));
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            out.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
        }
        return out;
    }

    bool recorded(const std::string& key, const std::string& value) const {
        const auto all = record();
        // equal_range selects every entry under the key, so a value recorded by any run of the
        // engine counts.
        const auto [begin, end] = all.equal_range(key);
        return std::any_of(begin, end, [&](const auto& entry) { return entry.second == value; });
    }

    // The pid of the stand-in's first run, 0 when none was recorded.
    int recorded_pid() const {
        const auto all = record();
        const auto pid = all.find("pid");
        // find returns the earliest "pid" line, i.e. the first run's. std::stoi throws if that
        // value is not a number.
        return pid == all.end() ? 0 : std::stoi(pid->second);
    }

    // Waits until the record holds `key` (the stand-in writes it from its own process).
    bool wait_for_record(const std::string& key, std::chrono::milliseconds limit = 5s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Polls every 10 ms because the engine writes the record from its own process, with
        // nothing here to wait on.
        while (std::chrono::steady_clock::now() < until) {
            if (record().contains(key)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Thin blocking wrappers over the supervisor coroutines, always using the fixture's paths,
    // config file and port.
    Result<void> test_config(Timings timings = quick) { return run(supervisor::test_config(paths, config, timings)); }
    Result<EngineProcess> start(Timings timings = quick) { return run(supervisor::start(paths, config, port, timings)); }
    void stop(EngineProcess engine, std::chrono::milliseconds wait = 1s) { run(EngineProcess::stop(std::move(engine), wait)); }

    // Short enough for a quick suite, long enough for a sanitizer-built stand-in on a busy machine.
    static constexpr Timings quick{3000ms, 50ms, 1s, 5s, 1s};

    vt::TempDir dir;
    fs::path engine_dir = dir / "core";
    // The executable and the asset folder. The taken-port test also sets the record field on this
    // object before calling start.
    supervisor::EnginePaths paths{engine_dir / "xray", engine_dir};
    fs::path config = dir / "config.json";
    fs::path record_file = dir / "record.txt";
    // Filled in SetUp; the engine is told to listen here, and proxy URLs and expected addresses
    // are built from it.
    std::uint16_t port = 0;
};

// Another program's listener on 127.0.0.1:port, for as long as it lives.
class PortHolder {
public:
    // SOCK_CLOEXEC keeps the listener out of any process spawned while the holder lives, so only
    // this object keeps the port taken.
    explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // True only if socket, bind and listen all succeeded. The test asserts it, because a
        // failed bind would leave the port free and make the test meaningless.
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 4) == 0;
    }
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that one descriptor is never closed by two destructors.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};

}  // namespace

// The caller's environment already holds a different asset folder and a marker variable when the
// command is built. The command must replace the former and keep the latter.
TEST(SupervisorCommand, SetsTheAssetFolderOnceAndKeepsTheCallersEnvironment) {
    ::setenv("XRAY_LOCATION_ASSET", "/elsewhere", 1);
    ::setenv("VELMORA_SUPERVISOR_MARK", "kept", 1);
    // Both variables are unset right after the command is built, so they cannot leak into later
    // tests.
    const auto command = supervisor::engine_command({"/e/xray", "/e"});
    ::unsetenv("XRAY_LOCATION_ASSET");
    ::unsetenv("VELMORA_SUPERVISOR_MARK");
    EXPECT_EQ(command.program, "/e/xray");
    std::vector<std::string> assets;
    // Every entry naming the asset variable is gathered, so a duplicate left from the caller's
    // environment would show up as a second element.
    for (const auto& entry : command.environment) {
        if (entry.starts_with("XRAY_LOCATION_ASSET")) assets.push_back(entry);
    }
    EXPECT_EQ(assets, std::vector<std::string>{"XRAY_LOCATION_ASSET=/e"});
    EXPECT_NE(std::ranges::find(command.environment, "VELMORA_SUPERVISOR_MARK=kept"), command.environment.end());
}

TEST(SupervisorExitReason, ReadsTheRawWaitStatus) {
    // Raw statuses as waitpid returns them. 23<<8 = 5888 carries exit code 23 in the high byte, 9
    // is a plain signal number, 0x80|6 = 134 sets the core-dump bit on signal 6, and a low byte of
    // 0x7f marks a stopped process.
    const std::pair<int, const char*> cases[] = {
        {0, "exit code 0"},      {23 << 8, "exit code 23"}, {255 << 8, "exit code 255"}, {9, "signal 9"},
        {15, "signal 15"},       {0x80 | 6, "signal 6"},  // killed with a core dump
        {0x137f, "unknown"},     {0x7f, "unknown"},         // stopped, not ended
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(supervisor::exit_reason_text(status), text) << status;
}

TEST_F(SupervisorTest, AMissingOrUnrunnableEngineStartsNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        CoreError::Kind kind;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& xray) { fs::remove(xray); }, CoreError::Kind::CoreMissing},
        {"a folder", [](const fs::path& xray) { fs::remove(xray); fs::create_directory(xray); }, CoreError::Kind::CoreMissing},
        {"a dangling link", [](const fs::path& xray) { fs::remove(xray); fs::create_symlink(xray.parent_path() / "gone", xray); },
         CoreError::Kind::CoreMissing},
        {"not executable", [](const fs::path& xray) { fs::permissions(xray, fs::perms::owner_read | fs::perms::owner_write); },
         CoreError::Kind::Io},
    };
    write_config();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::make_engine_folder(engine_dir);
        // Clears a real directory left at the executable path before damage is applied;
        // is_directory follows links, so the symlink test excludes a link to a directory.
        if (fs::is_directory(paths.executable) && !fs::is_symlink(paths.executable)) fs::remove(paths.executable);
        c.damage(paths.executable);
        // Both calls run before either is asserted, so a failure still reports both results.
        const auto tested = test_config();
        const auto started = start();
        ASSERT_FALSE(tested.has_value());
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(tested.error().kind(), c.kind);
        EXPECT_EQ(started.error().kind(), c.kind);
        // Only the Io case carries a path, and it must be the executable's.
        if (const auto* io = started.error().get_if<CoreError::Io>()) {
            EXPECT_EQ(io->path, paths.executable);
        }
        // No record file means the engine never ran.
        EXPECT_FALSE(fs::exists(record_file));
        // remove_all removes whatever the damage left (file, folder or link), so the next case
        // starts from a rebuilt folder.
        fs::remove_all(paths.executable);
    }
}

TEST_F(SupervisorTest, TestRunsTheEngineOnTheBuiltDocument) {
    write_config();
    ASSERT_TRUE(test_config().has_value());
    // The check runs the engine with "run -test -c" and the config path, with the asset folder
    // from engine_command.
    EXPECT_TRUE(recorded("args", "run -test -c " + config.string()));
    EXPECT_TRUE(recorded("asset", engine_dir.string()));
    // Nothing of this process leaks into the engine but the three standard descriptors.
    EXPECT_TRUE(recorded("fds", "0 1 2"));
    EXPECT_TRUE(recorded("stdin", "/dev/null"));
    EXPECT_FALSE(recorded("phase", "run"));
}

TEST_F(SupervisorTest, RefusedTestsCarryTheEnginesExactOutput) {
    struct Case {
        const char* name;
        Json test_phase;
        std::string expected;
    };
    // Each case pairs test-phase behaviour with the exact text the rejection must carry. "banner":
    // false keeps the engine's banner out, so the last case shows the banner text being kept.
    const Case cases[] = {
        {"one line on standard error", {{"banner", false}, {"before", {{{"err", "bad line\n"}}}}, {"exit", 1}}, "bad line"},
        {"both streams joined with nothing between and trimmed",
         {{"banner", false}, {"before", {{{"out", "  first\n"}}, {{"err", "second\n"}}}}, {"exit", 2}}, "first\nsecond"},
        {"no newline between the streams", {{"banner", false}, {"before", {{{"out", "a"}}, {{"err", "b"}}}}, {"exit", 1}}, "ab"},
        {"invalid UTF-8", {{"banner", false}, {"before", {{{"out_hex", "ff41c3"}}}}, {"exit", 1}}, "\xef\xbf\xbd" "A\xef\xbf\xbd"},
        {"death by a signal", {{"banner", false}, {"before", {{{"out", "partial\n"}}}}, {"kill_signal", 9}}, "partial"},
        {"control characters go; white space among them becomes spaces",
         {{"banner", false}, {"before", {{{"out", "\x1b[31mbad\x1b[0m\tline\x07\r\n"}}, {{"err_hex", "c29b006e657874"}}}}, {"exit", 1}},
         "[31mbad[0m line \nnext"},
        {"the engine's own banner and verdict",
         {{"before", {{{"out", "Failed to start: main: bad\n"}}}}, {"exit", 23}},
         "Xray 26.7.28 (Xray, Penetrates Everything.) 0000000 (go1.25.7 linux/amd64)\n"
         "A unified platform for anti-censorship.\nFailed to start: main: bad"},
    };
    // write_config rewrites the whole document each time, so no test phase carries over from the
    // previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config({}, c.test_phase);
        const auto tested = test_config();
        ASSERT_FALSE(tested.has_value());
        const auto* rejected = tested.error().get_if<CoreError::ConfigRejected>();
        ASSERT_NE(rejected, nullptr) << tested.error();
        EXPECT_EQ(rejected->output, c.expected);
    }
}

TEST_F(SupervisorTest, DocumentsTheEngineRefusesAreRejected) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* mentions;
    };
    // Each prepare step breaks the freshly written document or folder after write_config, so the
    // refusal comes from the engine's own loading, not from config::build.
    const Case cases[] = {
        {"not JSON", [&] { vt::write_file(config, "{\"inbounds\": ["); }, "failed to load config files"},
        {"a removed feature",
         [&] {
             auto document = Json::parse(vt::read_file(config));
             document["outbounds"][0]["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
             vt::write_file(config, document.dump());
         },
         "allowInsecure"},
        {"routing data missing", [&] { fs::remove(engine_dir / "geosite.dat"); }, "geosite.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the folder puts back the geosite.dat that the last case removes.
        vt::make_engine_folder(engine_dir);
        write_config();
        c.prepare();
        const auto started = start();
        ASSERT_FALSE(started.has_value());
        const auto* rejected = started.error().get_if<CoreError::ConfigRejected>();
        ASSERT_NE(rejected, nullptr) << started.error();
        EXPECT_NE(rejected->output.find("Failed to start: "), std::string::npos) << rejected->output;
        EXPECT_NE(rejected->output.find(c.mentions), std::string::npos) << rejected->output;
    }
    // No case got past the check into the run phase.
    EXPECT_FALSE(recorded("phase", "run"));
}

TEST_F(SupervisorTest, AHungTestIsKilledAtItsLimit) {
    write_config({}, {{"banner", false}, {"before", {{{"out", "checking\n"}}}}, {"hang", true}});
    Timings timings = quick;
    // With test_limit at 1500 ms, the expected note reads "1.5 s": the limit is shown in seconds
    // with one decimal.
    timings.test_limit = 1500ms;
    const auto tested = test_config(timings);
    ASSERT_FALSE(tested.has_value());
    const auto* rejected = tested.error().get_if<CoreError::ConfigRejected>();
    ASSERT_NE(rejected, nullptr) << tested.error();
    EXPECT_EQ(rejected->output, "checking\nthe configuration test was stopped after 1.5 s");
    ASSERT_NE(recorded_pid(), 0);
    // The recorded pid no longer exists, so the hung check was killed and reaped, not just
    // abandoned.
    EXPECT_TRUE(process_gone(recorded_pid()));
}

TEST_F(SupervisorTest, AStartWhoseCheckHangsIsATimeOutNotARejection) {
    // The engine never answered: telling the user that it refused the server would send them
    // checking server details that are fine.
    write_config({}, {{"banner", false}, {"before", {{{"out", "checking\n"}}}}, {"hang", true}});
    Timings timings = quick;
    timings.test_limit = 1500ms;
    // The same hanging check reached through start must come back as StartTimeout carrying the
    // address and output, not as ConfigRejected.
    const auto started = start(timings);
    ASSERT_FALSE(started.has_value());
    const auto* hung = started.error().get_if<CoreError::StartTimeout>();
    ASSERT_NE(hung, nullptr) << started.error();
    EXPECT_EQ(hung->address, "127.0.0.1:" + std::to_string(port));
    // What the check printed goes with the error, for the connection to show and redact.
    EXPECT_EQ(hung->output, "checking\nthe configuration test was stopped after 1.5 s");
    ASSERT_NE(recorded_pid(), 0);
    EXPECT_TRUE(process_gone(recorded_pid()));
    EXPECT_FALSE(recorded("phase", "run"));
}

TEST_F(SupervisorTest, TestOutputIsCappedWhileBothPipesAreRead) {
    // Far more than a pipe holds, on both streams: read one after the other, the child would block.
    constexpr std::size_t flood = 3 << 20;
    write_config({}, {{"banner", false},
                      {"before", {{{"flood_err_bytes", flood}}, {{"flood_bytes", flood}}, {{"err", "\nlast\n"}}}},
                      {"exit", 1}});
    const auto tested = test_config();
    ASSERT_FALSE(tested.has_value());
    const auto* rejected = tested.error().get_if<CoreError::ConfigRejected>();
    ASSERT_NE(rejected, nullptr) << tested.error();
    // The joined output stays within twice test_output_limit and within 200 bytes of that bound,
    // so the cap is at least nearly reached.
    EXPECT_LE(rejected->output.size(), 2 * supervisor::test_output_limit);
    EXPECT_GE(rejected->output.size(), 2 * supervisor::test_output_limit - 200);
    EXPECT_TRUE(rejected->output.starts_with("flood 000000000 x"));
}

// With the product's own timings.
TEST_F(SupervisorTest, CarriesTrafficEndToEndAndRestartsOnTheSamePort) {
    auto server = vt::TestServer::plain([](const vt::ReceivedRequest& request) {
        return vt::Reply{200, {}, "hello " + request.target};
    });
    write_config();
    // Timings{} uses the default timings, not the quick ones.
    auto started = start(Timings{});
    ASSERT_TRUE(started.has_value()) << started.error();
    EngineProcess engine = std::move(*started);
    EXPECT_EQ(engine.exit_reason(), std::nullopt);

    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    // socks5h resolves names at the proxy. The three fetches cover SOCKS, plain HTTP proxying, and
    // a CONNECT tunnel through the mixed inbound.
    EXPECT_EQ(fetch(server->url("/socks"), "socks5h://" + proxy), "hello /socks");
    EXPECT_EQ(fetch(server->url("/plain"), "http://" + proxy), "hello /plain");
    EXPECT_EQ(fetch(server->url("/tunnel"), "http://" + proxy, true), "hello /tunnel");
    // This destination gets no server, so the transfer must fail. It still produces an access
    // line, the last expected event.
    EXPECT_EQ(fetch("http://192.0.2.1/", "socks5h://" + proxy), std::nullopt);
    // Only the three reachable fetches reached the server.
    EXPECT_EQ(server->requests().size(), 3u);

    const std::string target = "127.0.0.1:" + std::to_string(server->port());
    std::vector<access::AccessEvent> expected = {
        {"", "https://1.1.1.1/dns-query", "", "local", std::nullopt, std::nullopt, false},
        {"", target, "mixed-in", "proxy", "tcp", std::nullopt, false},
        {"", "http://" + target + "/plain", "mixed-in", "proxy", std::nullopt, std::nullopt, false},
        {"", target, "mixed-in", "proxy", "tcp", std::nullopt, false},
        // The engine's reason after the destination is not part of the target.
        {"", "192.0.2.1:80", "", "", "tcp", std::nullopt, true},
    };
    std::vector<access::AccessEvent> seen;
    // Reads lines until five access events parse. Other engine lines are skipped, and a 5 s gap
    // with no line fails the test.
    while (seen.size() < expected.size()) {
        const auto line = next_line(engine.lines);
        ASSERT_TRUE(line.has_value()) << "missing access lines after " << seen.size();
        if (auto event = access::parse_line(*line)) {
            // The time must be HH:MM:SS. It is then cleared so the events compare without
            // depending on the clock.
            EXPECT_TRUE(std::regex_match(event->time, std::regex("\\d\\d:\\d\\d:\\d\\d"))) << *line;
            event->time.clear();
            seen.push_back(*event);
        }
    }
    EXPECT_EQ(seen, expected);

    // Stopping with the default stop_wait must deliver SIGTERM, which the engine records as
    // "signal 15".
    stop(std::move(engine), Timings{}.stop_wait);
    EXPECT_TRUE(recorded("signal", "15"));
    // The port is free again at once: the next engine binds it like the first.
    auto again = start(Timings{});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(fetch(server->url("/again"), "socks5h://" + proxy), "hello /again");
    stop(std::move(*again));
}

TEST_F(SupervisorTest, EnginesThatNeverListenGiveTheirErrors) {
    struct Case {
        const char* name;
        Json run_phase;
        CoreError expected;
        bool got_sigterm;
    };
    // Each case sets one way the run phase ends without listening, and whether the supervisor
    // itself had to send SIGTERM. Only the never-listening case needs that.
    const Case cases[] = {
        {"exit at once after lines on standard error",
         {{"banner", false}, {"before", {{{"err", "first\n"}}, {{"err", "second\n"}}}}, {"exit", 23}},
         CoreError::EngineExited{"exit code 23", "first\nsecond"}, false},
        {"a last line just before a late exit",
         {{"banner", false}, {"listen", false}, {"before", {{{"out", "early\n"}}}}, {"exit", 3}, {"exit_after_ms", 300},
          {"final", {{{"out", "Failed to start: address already in use\n"}}}}},
         CoreError::EngineExited{"exit code 3", "early\nFailed to start: address already in use"}, false},
        {"killed by a signal", {{"banner", false}, {"kill_signal", 9}}, CoreError::EngineExited{"signal 9", ""}, false},
        {"never listening", {{"banner", false}, {"listen", false}}, CoreError::StartTimeout{"127.0.0.1:" + std::to_string(port)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is removed per case, so "signal" and "pid" refer to this case's engine only.
        fs::remove(record_file);
        write_config(c.run_phase);
        const auto started = start();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().to_string(), c.expected.to_string());
        if (const auto* exited = c.expected.get_if<CoreError::EngineExited>()) {
            const auto* got = started.error().get_if<CoreError::EngineExited>();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->reason, exited->reason);
            EXPECT_EQ(got->output, exited->output);
        }
        // Exited engines must not get SIGTERM; the one that never listened must be terminated by
        // the supervisor.
        EXPECT_EQ(recorded("signal", "15"), c.got_sigterm);
        ASSERT_NE(recorded_pid(), 0);
        EXPECT_TRUE(process_gone(recorded_pid()));
    }
}

TEST_F(SupervisorTest, ATakenPortStartsNoEngine) {
    // An optional lets the holder be released right after start, without a nested scope.
    auto holder = std::make_optional<PortHolder>(port);
    ASSERT_TRUE(holder->listening());
    write_config();
    const auto started = start();
    // The port is freed before the asserts, so a failing assert does not keep it taken.
    holder.reset();
    ASSERT_FALSE(started.has_value());
    const auto* exited = started.error().get_if<CoreError::EngineExited>();
    ASSERT_NE(exited, nullptr) << started.error();
    EXPECT_EQ(exited->reason, "not started");
    EXPECT_EQ(exited->output, "127.0.0.1:" + std::to_string(port) + ": address already in use");
    // The check ran but the run phase did not, so the port was found taken after the check and
    // before any engine launch.
    EXPECT_TRUE(recorded("phase", "test"));
    EXPECT_FALSE(recorded("phase", "run"));
}

// The port is taken while the records say that an engine an earlier run left may still run (its
// stop could not check it, or its record could not be read and a process of the user runs the
// engine's file): the error says so, with its pid when known, for the user's message. Nothing else
// there adds a word.
TEST_F(SupervisorTest, ATakenPortNamesAnEngineAnEarlierRunMayHaveLeft) {
    // Engine records for this test go under a "state" folder that each case wipes and recreates.
    const fs::path record = dir / "state/engine-process";
    paths.record = record;
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_t other = 0;
    ASSERT_EQ(::posix_spawn(&other, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    pid_t ended = 0;
    // /bin/true is run with sleep's argument list; it ignores the arguments and exits at once.
    ASSERT_EQ(::posix_spawn(&ended, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The identity is read before waitpid, while the ended process still exists as a zombie. After
    // reaping, its pid names nothing.
    const auto ended_id = engine_record::process_id(ended);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const auto other_id = engine_record::process_id(other);
    ASSERT_TRUE(other_id.has_value());
    // A record naming the sleeping process as the engine, on this boot, owned by a pid-1 owner
    // rather than this process.
    const engine_record::EngineRecord kept{.engine = *other_id,
                                           .boot_id = engine_record::boot_id(),
                                           .owner = {.pid = 1, .start_time = 1},
                                           .executable = paths.executable};
    const std::string taken = "127.0.0.1:" + std::to_string(port) + ": address already in use";
    const std::string note = "\nan engine that an earlier run left running may hold the port";
    const struct {
        const char* what;
        std::function<void()> place;
        std::string output;
    } cases[] = {
        {"no record", [] {}, taken},
        {"a record kept for a process that runs",
         [&] { ASSERT_TRUE(engine_record::write(record, kept)); },
         taken + note + " (process " + std::to_string(other) + ")"},
        // No process of the user runs the engine's file: another program holds the port.
        {"a record moved aside as unreadable, no engine running",
         [&] { vt::write_file(engine_record::unreadable_path(record), "garbage"); }, taken},
        {"a record that cannot be read in its place, no engine running", [&] { vt::write_file(record, ""); }, taken},
        {"a record kept whose pid a later process took",
         [&] {
             auto later = kept;
             ++later.engine.start_time;
             ASSERT_TRUE(engine_record::write(record, later));
         },
         taken},
        {"a record of a process that has ended",
         [&] {
             auto gone = kept;
             gone.engine = ended_id.value_or(engine_record::ProcessId{.pid = ended, .start_time = 1});
             ASSERT_TRUE(engine_record::write(record, gone));
         },
         taken},
        {"a record of another boot",
         [&] {
             auto earlier = kept;
             earlier.boot_id = "00000000-0000-0000-0000-000000000000";
             ASSERT_TRUE(engine_record::write(record, earlier));
         },
         taken},
        {"the record of this process's own engine",
         [&] {
             auto own = kept;
             own.owner = *engine_record::process_id(::getpid());
             ASSERT_TRUE(engine_record::write(record, own));
         },
         taken},
    };

    // One holder keeps the port taken across all cases.
    const PortHolder holder(port);
    ASSERT_TRUE(holder.listening());
    write_config();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Errors are ignored, since there is no state folder to remove before the first case.
        fs::remove_all(dir / "state", ignored);
        fs::create_directories(dir / "state");
        c.place();
        const auto started = start();
        ASSERT_FALSE(started.has_value());
        const auto* exited = started.error().get_if<CoreError::EngineExited>();
        ASSERT_NE(exited, nullptr) << started.error();
        EXPECT_EQ(exited->reason, "not started");
        EXPECT_EQ(exited->output, c.output);
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(SupervisorTest, StartReturnsOnceALateEngineListens) {
    // The engine delays its listen by 400 ms, so start must wait at least that long.
    write_config({{"listen_delay_ms", 400}});
    const auto began = std::chrono::steady_clock::now();
    auto started = start();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(started.has_value()) << started.error();
    // start returned no sooner than the delay, so it waited for the listener and not just for the
    // launch.
    EXPECT_GE(took, 400ms);
    // The port answers as start returns. The stand-in notes "listening" only after its listen call,
    // so on a loaded machine the note may come a moment after the port already answered.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection accepted right after start returns proves the port is listening by then.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(client);
    EXPECT_TRUE(wait_for_record("listening"));
    EXPECT_EQ(started->exit_reason(), std::nullopt);
    stop(std::move(*started));
}

TEST_F(SupervisorTest, StopKillsOnlyAnEngineThatIgnoresSigterm) {
    // Captures the supervisor logger so the case can check whether the kill warning was written.
    vt::LogCapture warnings(log::get("velmora_core::supervisor"));
    struct Case {
        const char* name;
        Json run_phase;
        bool already_ended;
        bool warned;
        std::chrono::milliseconds wait;  // generous where the engine must end by itself: CI is busy
    };
    // The engine that has already ended does so when the test tells it to, once it is running:
    // ended on a timer of its own, it could end before the start had seen it listen.
    const Case cases[] = {
        {"ends on SIGTERM", Json::object(), false, false, 3s},
        {"ignores SIGTERM", {{"ignore_sigterm", true}}, false, true, 300ms},
        {"already ended", {{"exit", 0}, {"exit_on_signal", SIGUSR1}}, true, false, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_file);
        warnings.clear();
        write_config(c.run_phase);
        auto started = start();
        ASSERT_TRUE(started.has_value()) << started.error();
        const int pid = started->pid();
        if (c.already_ended) {
            ASSERT_EQ(::kill(pid, SIGUSR1), 0) << std::strerror(errno);
            // Polls up to 500 × 10 ms = 5 s for the supervisor to notice the exit before stopping.
            for (int i = 0; i < 500 && !started->exit_reason(); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_EQ(started->exit_reason(), "exit code 0");
        }
        stop(std::move(*started), c.wait);
        EXPECT_EQ(warnings.text().find("xray did not exit after SIGTERM, killing") != std::string::npos, c.warned);
        // An engine that has already ended must not be sent SIGTERM by stop.
        EXPECT_EQ(recorded("signal", "15"), !c.already_ended);
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST_F(SupervisorTest, ExitReasonFollowsTheEngine) {
    struct Case {
        const char* name;
        Json run_phase;
        const char* reason;
    };
    const Case cases[] = {
        {"SIGTERM caught", Json::object(), "exit code 0"},
        {"SIGTERM's default action", {{"default_sigterm", true}}, "signal 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.run_phase);
        auto started = start();
        ASSERT_TRUE(started.has_value()) << started.error();
        // No exit reason while the engine is still running.
        EXPECT_EQ(started->exit_reason(), std::nullopt);
        ::kill(started->pid(), SIGTERM);
        // Polls up to 5 s for the exit reason after the test's own SIGTERM.
        for (int i = 0; i < 500 && !started->exit_reason(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(started->exit_reason(), c.reason);
        // A second read returns the same value, so the reason is kept after being collected once.
        EXPECT_EQ(started->exit_reason(), c.reason);  // remembered
        stop(std::move(*started));
    }
}

TEST_F(SupervisorTest, OutputLinesArriveWholeWhateverTheirBytes) {
    // CRLF, an empty line, invalid UTF-8, escape sequences, and a last line that ends in "\r" without "\n".
    write_config({{"banner", false},
                  {"after", {{{"err", "on stderr\n"}}, {{"out_hex", "6c696e65206f6e650d0a0d0a6261642030ff0a"}},
                             {{"out", "\x1b[2Jcolour\x1b[0m\x07\tend\n"}}}},
                  {"final", {{{"out", "tail\r"}}}},
                  {"exit", 0},
                  {"exit_on_signal", SIGUSR1}});
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // Ended only now: ended on a timer of its own, it could end before the start saw it listen.
    ASSERT_EQ(::kill(started->pid(), SIGUSR1), 0) << std::strerror(errno);
    std::vector<std::string> stdout_lines;
    bool saw_stderr = false;
    // Lines from both streams come through one receiver; the default predicate collects until both
    // pipes close after SIGUSR1.
    for (auto& line : take_lines(started->lines)) {
        if (line == "on stderr") {
            saw_stderr = true;
        } else if (line.find("[Warning]") == std::string::npos && !access::parse_line(line)) {
            stdout_lines.push_back(line);
        }
    }
    EXPECT_TRUE(saw_stderr);
    // Control characters go, and white space among them becomes a space: the lines reach the log.
    EXPECT_EQ(stdout_lines, (std::vector<std::string>{"line one", "", "bad 0\xef\xbf\xbd", "[2Jcolour[0m end", "tail "}));
    stop(std::move(*started));
}

TEST_F(SupervisorTest, FloodsAndAGoneReceiverNeverStopTheEngine) {
    // 2 MiB after listening, then one more line: the engine keeps running and every line arrives.
    constexpr std::size_t flood = 2 << 20;
    write_config({{"banner", false}, {"after", {{{"flood_bytes", flood}}, {{"out", "after the flood\n"}}}}});
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto lines = take_lines(started->lines, [](const std::string& line) { return line == "after the flood"; });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after the flood");
    // The flood must arrive as flood/100 + 1 lines starting with "flood ": 2097152/100 = 20971,
    // plus one, gives 20972.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("flood "); }),
              flood / 100 + 1);
    EXPECT_EQ(started->exit_reason(), std::nullopt);
    stop(std::move(*started));

    // The same flood with nobody reading: the lines are dropped, the engine does not die of SIGPIPE.
    fs::remove(record_file);
    started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // Replacing the receiver destroys the one the supervisor was filling. The new channel's first
    // element is discarded at once, so nothing reads the engine's lines.
    started->lines = runtime::unbounded_channel<std::string>().second;
    // "after" in the record shows the engine finished writing its whole after phase while nobody
    // read.
    ASSERT_TRUE(wait_for_record("after"));
    EXPECT_EQ(started->exit_reason(), std::nullopt);
    stop(std::move(*started));
    EXPECT_TRUE(recorded("signal", "15"));
}

TEST_F(SupervisorTest, ADroppedHandleKillsAndReapsTheEngine) {
    write_config();
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error();
    const int pid = started->pid();
    // Overwriting the expected value with an error destroys the EngineProcess. The check right
    // after shows the destructor killed and reaped the engine before returning.
    started = std::unexpected(CoreError::CoreMissing{});
    // Reaped, not a zombie: the pid no longer exists at all.
    EXPECT_TRUE(process_gone(pid));
    // The engine was ended without a SIGTERM it could record.
    EXPECT_FALSE(recorded("signal", "15"));
}

TEST_F(SupervisorTest, TheEngineDiesWithItsParent) {
    write_config();
    // Orphans come to this process, so the engine's end can be seen with waitpid.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed, so
    // the helper prints the engine pid into the pipe.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    // The helper program comes from VELMORA_ENGINE_PARENT and starts an engine from the folder,
    // config and port given as arguments.
    const std::string parent_program = std::getenv("VELMORA_ENGINE_PARENT");
    const std::string port_text = std::to_string(port);
    const char* argv[] = {parent_program.c_str(), engine_dir.c_str(), config.c_str(), port_text.c_str(), nullptr};
    pid_t parent = 0;
    ASSERT_EQ(::posix_spawn(&parent, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end was already closed, so if the helper dies without printing, read sees
    // end of file and the loop stops.
    std::string pid_text;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') pid_text.push_back(c);
    ::close(out[0]);
    ASSERT_FALSE(pid_text.empty()) << "the parent did not start the engine";
    // The pid text runs up to the first newline.
    const pid_t engine = std::stoi(pid_text);

    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    int status = 0;
    pid_t reaped = 0;
    // Waits up to 100 × 10 ms = 1 s for the orphaned engine; as subreaper, this process can reap
    // it.
    for (int i = 0; i < 100 && reaped == 0; ++i) {
        reaped = ::waitpid(engine, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    // An engine that outlived the wait is killed and reaped here, so it does not outlive the test
    // before the assertion reports it.
    if (reaped == 0) {
        ::kill(engine, SIGKILL);
        ::waitpid(engine, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, engine) << "the engine outlived its parent by a second";
    // The engine must have ended by SIGKILL after its parent was killed, not by exiting on its
    // own.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}
