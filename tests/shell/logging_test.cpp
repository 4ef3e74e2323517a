// The log filter from the environment, the colour choice and the line format; and what the
// program's log at its default level says of a failed connection, against the stand-in engine.
#include <gmock/gmock.h>
#include <gio/gio.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "../manager/harness.hpp"
#include "../temp_dir.hpp"
#include "connection.hpp"
#include "connection_messages.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "logging.hpp"
#include "profile.hpp"

namespace {

namespace logging = velmora::app::logging;
using spdlog::level::level_enum;

struct FilterCase {
    const char* variable;  // null: unset
    const char* target;
    level_enum level;
    bool passes;
};

class LogFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesPerTarget) {
    const FilterCase& c = GetParam();
    const auto filter = logging::filter_from_environment(c.variable, "velmora=info");
    EXPECT_EQ(filter.passes(c.target, c.level), c.passes)
        << (c.variable ? c.variable : "<unset>") << " / " << c.target << " / " << int(c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    testing::Values(
        // unset: INFO and above of every target that begins with "velmora"
        FilterCase{nullptr, "velmora", level_enum::info, true},
        FilterCase{nullptr, "velmora::tray", level_enum::warn, true},
        FilterCase{nullptr, "velmora_core::sysproxy", level_enum::err, true},
        FilterCase{nullptr, "velmora::window", level_enum::debug, false},
        FilterCase{nullptr, "glib", level_enum::err, false},
        // debug for every velmora target
        FilterCase{"velmora=debug", "velmora::window", level_enum::debug, true},
        FilterCase{"velmora=debug", "velmora_core::http", level_enum::debug, true},
        FilterCase{"velmora=debug", "velmora::window", level_enum::trace, false},
        // the longest matching target decides
        FilterCase{"velmora=warn,velmora::tray=trace", "velmora::tray", level_enum::trace, true},
        FilterCase{"velmora=warn,velmora::tray=trace", "velmora::application", level_enum::info, false},
        FilterCase{"velmora=info,velmora_core=off", "velmora_core::http", level_enum::err, false},
        FilterCase{" velmora = DEBUG ", "velmora::x", level_enum::debug, true},
        // one bad directive: the whole variable is ignored
        FilterCase{"velmora=debug,velmora=loud", "velmora::window", level_enum::debug, false},
        FilterCase{"velmora=debug,velmora=loud", "velmora::window", level_enum::info, true},
        FilterCase{"velmora", "velmora::window", level_enum::info, true},
        FilterCase{"", "velmora::window", level_enum::info, true},
        FilterCase{"=debug", "velmora::window", level_enum::debug, false},
        FilterCase{"velmora=debug,", "velmora::window", level_enum::debug, false},
        FilterCase{"\xff\xfe=debug", "velmora::window", level_enum::debug, false}));

TEST(LogColours, OnlyANonEmptyValidNoColorTurnsThemOff) {
    EXPECT_TRUE(logging::colours_from_environment(nullptr));
    EXPECT_TRUE(logging::colours_from_environment(""));
    EXPECT_FALSE(logging::colours_from_environment("1"));
    EXPECT_TRUE(logging::colours_from_environment("\xff"));
}

TEST(LogLine, TimestampLevelTargetAndMessage) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 12 / 12} + hours(18) + minutes(5) + seconds(7) + microseconds(42);
    const struct {
        level_enum level;
        const char* expected;
    } cases[] = {
        {level_enum::err, "2026-12-12T18:05:07.000042Z ERROR velmora::tray: hello\n"},
        {level_enum::warn, "2026-12-12T18:05:07.000042Z  WARN velmora::tray: hello\n"},
        {level_enum::info, "2026-12-12T18:05:07.000042Z  INFO velmora::tray: hello\n"},
        {level_enum::debug, "2026-12-12T18:05:07.000042Z DEBUG velmora::tray: hello\n"},
        {level_enum::trace, "2026-12-12T18:05:07.000042Z TRACE velmora::tray: hello\n"},
    };
    for (const auto& c : cases) {
        spdlog::details::log_msg message(time_point_cast<spdlog::log_clock::duration>(when), {}, "velmora::tray",
                                         c.level, "hello");
        EXPECT_EQ(logging::format_line(message, false), c.expected);
        const std::string coloured = logging::format_line(message, true);
        EXPECT_NE(coloured.find("\x1b["), std::string::npos);
        EXPECT_NE(coloured.find("velmora::tray:"), std::string::npos);
        EXPECT_TRUE(coloured.ends_with(" hello\n"));
    }
}

TEST(LogSink, WritesWholeLinesOfThePassingEventsOnly) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    auto sink = logging::make_sink(*logging::parse_filter("velmora=info"), false, out);
    spdlog::logger app("velmora::application", sink);
    spdlog::logger other("hyper", sink);
    app.set_level(level_enum::trace);
    other.set_level(level_enum::trace);
    app.info("kept");
    app.debug("dropped");
    other.error("dropped too");
    std::rewind(out);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    const std::string written(buffer, n);
    EXPECT_TRUE(written.ends_with(" INFO velmora::application: kept\n")) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

// ---- the program's log of a failed connection ----

// The program's log as the program writes it with its default filter, into a file instead of
// standard output. Installed before anything logs, as the program does: loggers made later copy
// its sink.
class ProgramLog : public ::testing::Environment {
public:
    void SetUp() override {
        out_ = std::fopen(path().c_str(), "w");
        ASSERT_NE(out_, nullptr);
        const auto filter = logging::filter_from_environment(nullptr, "velmora=info");
        auto logger = std::make_shared<spdlog::logger>("velmora", logging::make_sink(filter, false, out_));
        logger->set_level(filter.finest());
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    static std::filesystem::path path() { return dir().path() / "program.log"; }
    static std::string text() { return velmora::testing::read_file(path()); }

private:
    static const velmora::testing::TempDir& dir() {
        static const velmora::testing::TempDir made;
        return made;
    }
    std::FILE* out_ = nullptr;
};

[[maybe_unused]] const auto* const program_log = ::testing::AddGlobalTestEnvironment(new ProgramLog);

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A user whose engine folder holds the stand-in engine (nothing to download) and whose one
// server, in local-only mode, is `server`.
class FailedConnection : public ::testing::Test {
protected:
    void SetUp() override {
        xray_ = velmora::testing::make_engine_folder(home_.core_dir(), {.version = "v26.7.28\n"});
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(home_.core_dir() / marker);
    }

    velmora::ManagerOptions options() const {
        velmora::ManagerOptions o;
        o.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
        o.session.supervisor.start_deadline = 5s;
        o.session.supervisor.stop_wait = 1s;
        o.session.supervisor.exit_drain = 500ms;
        // The first exit of the engine ends the connection.
        o.session.max_restarts = 0;
        return o;
    }

    void store(const velmora::Server& server) const {
        velmora::Profiles profiles;
        profiles.servers.push_back(velmora::ServerEntry{.id = "only", .server = server});
        profiles.selected = "only";
        profiles.apply_mode = velmora::ApplyMode::LocalOnly;
        profiles.local_port = *velmora::latency::free_port();
        ASSERT_TRUE(profiles.save(home_.profiles_file()));
    }

    // Connects and waits for the failure; what the program's log gained meanwhile.
    static std::string connect_until_failed(velmora::testing::ManagerHandle& manager) {
        const std::size_t before = ProgramLog::text().size();
        manager->connect();
        EXPECT_TRUE(velmora::testing::pump_until([&] { return manager->last_error().has_value(); }, 30s))
            << manager.text("status-text");
        EXPECT_TRUE(velmora::testing::pump_until([&] { return !manager.flag("busy"); }, 15s));
        return ProgramLog::text().substr(before);
    }

    static bool in_connection_log(const velmora::testing::ManagerHandle& manager, const std::string& part) {
        const auto lines = manager->log_lines();
        return std::ranges::any_of(lines, [&](const std::string& line) { return line.contains(part); });
    }

    velmora::testing::PrivateHome home_;
    std::filesystem::path xray_;
};

TEST_F(FailedConnection, AnIdTheEngineRefusesStaysOutOfTheProgramsLog) {
    // Longer than a UUID: the engine refuses it and quotes it.
    const std::string id = "the-users-own-id-kept-from-the-share-link";
    store({.name = "refused", .protocol = velmora::Protocol::Vless, .address = "127.0.0.1", .port = 1001,
           .auth = velmora::Auth::Vless{.uuid = id}});
    velmora::testing::ManagerHandle manager(options());
    const std::string logged = connect_until_failed(manager);
    EXPECT_THAT(logged, HasSubstr("ERROR velmora::connection: connection failed: Xray rejected the configuration"));
    EXPECT_THAT(logged, HasSubstr("invalid UUID: [redacted]"));
    EXPECT_THAT(logged, Not(HasSubstr(id)));
    // The connection log shows the engine's whole answer, as before.
    EXPECT_TRUE(in_connection_log(manager, "invalid UUID: " + id));
}

TEST_F(FailedConnection, AnIdQuotedByACheckThatNeverEndsStaysOutOfTheProgramsLog) {
    const std::string id = "the-users-own-id-quoted-before-the-check-hung";
    store({.name = "hung", .protocol = velmora::Protocol::Vless, .address = "127.0.0.1", .port = 1001,
           .auth = velmora::Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}});
    auto o = options();
    o.session.supervisor.test_limit = 2s;
    velmora::testing::ManagerHandle manager(std::move(o));
    auto document = nlohmann::json::parse(*manager->engine_config_preview());
    document["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = id;
    document["standin"] = {{"test", {{"before", {{{"out", "common/uuid: invalid UUID: " + id + "\n"}}}}, {"hang", true}}}};
    manager->profiles_mut().config_override = document.dump(2);

    const std::string logged = connect_until_failed(manager);
    EXPECT_THAT(logged, HasSubstr("connection failed: Xray did not start listening on 127.0.0.1:"));
    EXPECT_THAT(logged, HasSubstr("invalid UUID: [redacted]"));
    EXPECT_THAT(logged, HasSubstr("the configuration test was stopped after 2 s"));
    EXPECT_THAT(logged, Not(HasSubstr(id)));
    EXPECT_TRUE(in_connection_log(manager, "invalid UUID: " + id));
}

// A refusal of hundreds of kilobytes is redacted away from the window's thread; the window learns
// of the failure at once, and the log line follows with nothing of the id in it.
TEST_F(FailedConnection, ALongRefusalIsLoggedRedactedAllTheSame) {
    const std::string id = "the-users-own-id-quoted-in-a-long-refusal";
    store({.name = "long", .protocol = velmora::Protocol::Vless, .address = "127.0.0.1", .port = 1001,
           .auth = velmora::Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}});
    velmora::testing::ManagerHandle manager(options());
    auto document = nlohmann::json::parse(*manager->engine_config_preview());
    std::string refusal;
    while (refusal.size() < 256 * 1024) refusal += "common/uuid: invalid UUID: " + id + "\n";
    document["standin"] = {{"test", {{"before", {{{"out", refusal}}}}, {"exit", 1}}}};
    manager->profiles_mut().config_override = document.dump(2);

    const std::size_t before = ProgramLog::text().size();
    manager->connect();
    ASSERT_TRUE(velmora::testing::pump_until([&] { return manager->last_error().has_value(); }, 30s))
        << manager.text("status-text");
    EXPECT_EQ(manager.text("status-text"),
              "This server has a configuration the engine did not accept. The server identifier is not valid.");
    ASSERT_TRUE(velmora::testing::pump_until(
        [&] { return ProgramLog::text().substr(before).contains("connection failed"); }, 30s));
    const std::string logged = ProgramLog::text().substr(before);
    EXPECT_THAT(logged, HasSubstr("ERROR velmora::connection: connection failed: Xray rejected the configuration"));
    EXPECT_THAT(logged, HasSubstr("common/uuid: invalid UUID: [redacted]\ncommon/uuid: invalid UUID: [redacted]\n"));
    EXPECT_THAT(logged, Not(HasSubstr(id)));
    EXPECT_TRUE(in_connection_log(manager, "invalid UUID: " + id));
}

TEST_F(FailedConnection, TheHostsTheEngineNamesStayOutOfTheProgramsLog) {
    store({.name = "local", .protocol = velmora::Protocol::Socks, .address = "127.0.0.1", .port = 1001,
           .auth = velmora::Auth::UserPass{}});
    velmora::testing::ManagerHandle manager(options());
    // The engine's lines of a visit to a named host, as the engine writes them at its info level,
    // then its end.
    const std::vector<std::string> lines = {
        "2026/12/13 20:00:01.000001 from tcp:127.0.0.1:50000 accepted tcp:visited.example:443 [socks -> proxy]",
        "2026/12/13 20:00:01.000002 [Info] [2175340561] proxy/socks: TCP Connect request to tcp:visited.example:443",
        "2026/12/13 20:00:01.000003 [Warning] app/dns: failed to lookup visited.example > lookup timed out",
        "2026/12/13 20:00:01.000004 [Error] app/proxyman/inbound: connection ends > io: read/write on closed pipe",
    };
    nlohmann::json after = nlohmann::json::array();
    for (const auto& line : lines) after.push_back({{"out", line + "\n"}});
    auto document = nlohmann::json::parse(*manager->engine_config_preview());
    // Each run ends once connected, when the test tells it to: ended on a timer of its own, a run
    // could end before the start saw it listen.
    const std::filesystem::path record = home_.path() / "record.txt";
    document["standin"] = {{"record", record.string()},
                           {"run", {{"after", after}, {"exit", 1}, {"exit_on_signal", SIGUSR1}}}};
    manager->profiles_mut().config_override = document.dump(2);
    const gulong watch = g_signal_connect(manager.object(), "notify::connected",
                                          G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                                              gboolean connected = FALSE;
                                              g_object_get(object, "connected", &connected, nullptr);
                                              if (!connected) return;
                                              // The run that is connected noted its pid last.
                                              pid_t pid = 0;
                                              std::ifstream runs(*static_cast<const std::filesystem::path*>(data));
                                              for (std::string line; std::getline(runs, line);) {
                                                  if (line.starts_with("pid ")) pid = std::stoi(line.substr(4));
                                              }
                                              if (pid > 0) ::kill(pid, SIGUSR1);
                                          }),
                                          const_cast<std::filesystem::path*>(&record));

    const std::string logged = connect_until_failed(manager);
    g_signal_handler_disconnect(manager.object(), watch);
    EXPECT_THAT(logged, HasSubstr("ERROR velmora::connection: connection failed: Xray exited unexpectedly"));
    // The engine's own error stays: it names no host.
    EXPECT_THAT(logged, HasSubstr("io: read/write on closed pipe"));
    EXPECT_THAT(logged, Not(HasSubstr("visited.example")));
    for (const auto& line : lines) EXPECT_TRUE(in_connection_log(manager, line)) << line;
}

TEST(FailureLog, TakesTheServersSecretsAndWhatLooksLikeThemOut) {
    velmora::connection::SessionParams params;
    params.server = {.name = "n", .protocol = velmora::Protocol::Trojan, .address = "server.example", .port = 443,
                     .auth = velmora::Auth::Trojan{.password = "hunter2"},
                     .security = velmora::Security::Reality{.public_key = "pk", .short_id = "0123abcd"}};
    params.config_override = R"({"outbounds": [{"settings": {"vnext": [{"users": [{"id": "custom-id"}]}]}}]})";
    const auto secrets = velmora::connection::secret_values(params);
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"password hunter2 refused", "password [redacted] refused"},
        {"short id 0123abcd, key pk.", "short id [redacted], key [redacted]."},
        {"user custom-id unknown", "user [redacted] unknown"},
        {"id b831381d-6324-4d53-ad4f-8cda48b30811 and b831381d63244d53ad4f8cda48b30811", "id [redacted] and [redacted]"},
        {"key 3Fz0Q1wE8yR4tY6uI9oP2aS5dF7gH+jK/lZ= set", "key [redacted] set"},
        {"common/uuid: invalid UUID: any thing at all\nnext", "common/uuid: invalid UUID: [redacted]\nnext"},
        // Paths, words, hosts and the engine's version are left as they are.
        {"main: failed to load config files: [/tmp/velmora-test-a1B2c3/config.json] > infra/conf",
         "main: failed to load config files: [/tmp/velmora-test-a1B2c3/config.json] > infra/conf"},
        {"Xray 26.7.28 (Xray, Penetrates Everything.) 5c8d5ec (go1.24.5 linux/amd64) server.example:443",
         "Xray 26.7.28 (Xray, Penetrates Everything.) 5c8d5ec (go1.24.5 linux/amd64) server.example:443"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::connection::redact(c.text, secrets), c.expected) << c.text;
}

// A secret of a character or two is taken out where it stands as a word, not out of every time,
// port and word that contains it (which would also give it away); a long label of a host name is
// no key; and the access lines of the engine family's older line, which start with the source
// instead of "from", stay out of the log as the newer ones do.
TEST(FailureLog, ShortSecretsAsWholeWordsHostNamesKeptAndOlderAccessLinesLeftOut) {
    velmora::connection::SessionParams reality;
    reality.server = {.name = "r", .protocol = velmora::Protocol::Vless, .address = "server.example", .port = 443,
                      .auth = velmora::Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"},
                      .security = velmora::Security::Reality{.public_key = "pk", .short_id = "01"}};
    velmora::connection::SessionParams socks;
    socks.server = {.name = "s", .protocol = velmora::Protocol::Socks, .address = "127.0.0.1", .port = 1080,
                    .auth = velmora::Auth::UserPass{.user = "e", .pass = "in"}};
    const struct {
        const char* what;
        const velmora::connection::SessionParams& params;
        std::string output;
        std::string kept;  // the output the summary quotes
        std::string engine_lines;
    } cases[] = {
        {"Reality short id 01", reality,
         "2026/08/19 12:34:01.010101 [Error] app/proxyman/inbound: connection ends > dial tcp 127.0.0.1:10801: "
         "connect: connection refused\n"
         "2026/08/19 12:34:01.010102 [Warning] transport/internet/reality: short id 01 unknown, \"01\" refused\n",
         "2026/08/19 12:34:01.010101 [Error] app/proxyman/inbound: connection ends > dial tcp 127.0.0.1:10801: "
         "connect: connection refused",
         "2026/08/19 12:34:01.010102 [Warning] transport/internet/reality: short id [redacted] unknown, "
         "\"[redacted]\" refused"},
        {"SOCKS user e, password in", socks,
         "2026/08/19 12:34:56.000004 [Error] app/proxyman/inbound: connection ends > proxy/socks: failed to read "
         "response from 127.0.0.1:1080 > io: read/write on closed pipe\n"
         "proxy/socks: user e with password in refused: in",
         "2026/08/19 12:34:56.000004 [Error] app/proxyman/inbound: connection ends > proxy/socks: failed to read "
         "response from 127.0.0.1:1080 > io: read/write on closed pipe\n"
         "proxy/socks: user [redacted] with password [redacted] refused: [redacted]",
         ""},
        {"a long label of a host name", reality,
         "2026/08/19 12:34:56.000005 [Error] app/proxyman/outbound: failed to process outbound traffic > dial tcp: "
         "lookup my-load-balancer-1234567890.us-west-2.elb.amazonaws.com: no such host",
         "2026/08/19 12:34:56.000005 [Error] app/proxyman/outbound: failed to process outbound traffic > dial tcp: "
         "lookup my-load-balancer-1234567890.us-west-2.elb.amazonaws.com: no such host",
         ""},
        // As v2ray 4.34 writes them: a SOCKS visit, a plain HTTP request, an HTTP CONNECT and a
        // refused SOCKS handshake (its destination empty).
        {"the older line's access lines", socks,
         "2026/08/19 12:34:56 tcp:127.0.0.1:44546 accepted tcp:visited.example:80 [out]\n"
         "2026/08/19 12:34:56 127.0.0.1:40246 accepted http://visited.example:80/x [out]\n"
         "2026/08/19 12:34:56 127.0.0.1:40250 accepted //visited.example:443 [out]\n"
         "2026/08/19 12:34:56 tcp:127.0.0.1:44566 rejected  proxy/socks: no matching auth method\n"
         "2026/08/19 12:34:57 [Error] app/proxyman/inbound: connection ends > io: read/write on closed pipe",
         "2026/08/19 12:34:57 [Error] app/proxyman/inbound: connection ends > io: read/write on closed pipe", ""},
    };
    for (const auto& c : cases) {
        const auto secrets = velmora::connection::secret_values(c.params);
        const auto logged = velmora::connection::failure_log(
            velmora::CoreError(velmora::CoreError::EngineExited{"exit code 1", c.output}), secrets);
        EXPECT_EQ(logged.summary, velmora::CoreError(velmora::CoreError::EngineExited{"exit code 1", c.kept}).to_string())
            << c.what;
        EXPECT_EQ(logged.engine_lines, c.engine_lines) << c.what;
    }
}

// A release refused in its trial is quoted in the engine's words, which may name the document's id.
TEST(FailureLog, ARefusedReleaseKeepsItsTagAndLosesTheIdsTheEngineQuoted) {
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    const auto logged = velmora::connection::failure_log(
        velmora::CoreError(velmora::CoreError::EngineCannotRun{
            "tunnel mode needs core 26.7.11 or newer, and the newest, v26.7.28, cannot run on this machine: exit code 23: "
            "Failed to start: infra/conf: invalid user id " + uuid,
            "v26.7.28"}),
        std::vector<std::string>{uuid});
    EXPECT_EQ(logged.summary,
              "the Xray core cannot run on this machine: tunnel mode needs core 26.7.11 or newer, and the newest, v26.7.28, "
              "cannot run on this machine: exit code 23: Failed to start: infra/conf: invalid user id [redacted]");
    EXPECT_EQ(logged.engine_lines, "");
}

// What each known value covers: a long one wherever it stands, glued to other text as the engine
// and the servers' own messages quote it; a short one only where it stands as a word of its own,
// so that the words, times and numbers that hold it by chance keep it, and the marker's place tells
// nothing; and every occurrence of every value, overlapping or side by side, under one marker.
TEST(Redaction, EachKnownValueAsFarAsItGoesAndNoPieceOfOneBesideAnother) {
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    const struct {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    } cases[] = {
        // Long values, glued to other text.
        {uuid + ".vless", {uuid}, "[redacted].vless"},
        {"key=xhunter2hunter2x;", {"hunter2hunter2"}, "key=x[redacted]x;"},
        {"s:w?token=SECRETSECRET://x", {"SECRETSECRET"}, "s:w?token=[redacted]://x"},
        // Short values as words of their own: between spaces, quotes, "@", "=", and ":", "." and
        // "/" that do not join two digits.
        {"http://alice:hunter2@203.0.113.5:8080", {"hunter2"}, "http://alice:[redacted]@203.0.113.5:8080"},
        // The cipher's name goes by its shape, as any long mix of letters and digits does.
        {"chacha20-ietf-poly1305:hunter2", {"hunter2"}, "[redacted]:[redacted]"},
        {"\u201Chunter2\u201D and \u00ABhunter2\u00BB", {"hunter2"}, "\u201C[redacted]\u201D and \u00AB[redacted]\u00BB"},
        {"s:w?token=SECRET://x", {"SECRET"}, "s:w?token=[redacted]://x"},
        {"user out: proxy/out.", {"out"}, "user [redacted]: proxy/[redacted]."},
        {"2026/08/19 12:34:01.010101 dial tcp 127.0.0.1:10801: short id 01 unknown, \"01\" refused", {"01"},
         "2026/08/19 12:34:01.010101 dial tcp 127.0.0.1:10801: short id [redacted] unknown, \"[redacted]\" refused"},
        {"proxy/socks: user e with password in refused: in", {"e", "in"},
         "proxy/socks: user [redacted] with password [redacted] refused: [redacted]"},
        {"key pk, pkg", {"pk"}, "key [redacted], pkg"},
        // ... and not inside other words, times, numbers or names joined by "-", "_" or "+".
        {"key abc in xabcx", {"abc"}, "key [redacted] in xabcx"},
        {"2026/08/19 13:12:34.123456 [Warning] app/proxyman/outbound: user out refused", {"out"},
         "2026/08/19 13:12:34.123456 [Warning] app/proxyman/outbound: user [redacted] refused"},
        {"13:12:34.123456 short id 3456", {"3456"}, "13:12:34.123456 short id [redacted]"},
        {"13:12:34.123456", {"34", "12"}, "13:12:34.123456"},
        {"user custom-id, my_id, a+id: id", {"id"}, "user custom-id, my_id, a+id: [redacted]"},
        {"\u00E9t\u00E9 and t\u00E9", {"t"}, "\u00E9t\u00E9 and t\u00E9"},
        // Overlapping values: the union of both, one marker, nothing of either left.
        {"user xpassword1 refused", {"xpa", "password1"}, "user [redacted] refused"},
        {"user password1xpa refused", {"xpa", "password1"}, "user [redacted] refused"},
        {"secretpassword1234!", {"password1234", "secretpass"}, "[redacted]!"},
        {"aaaaaaaaaaaa", {"aaaaaaaa"}, "[redacted]"},
        // Side by side, and a value beside a token that looks like a key: one marker.
        {"user hunter2password1 refused", {"hunter2", "password1"}, "user [redacted] refused"},
        {"id password1" + uuid + " set", {"password1"}, "id [redacted] set"},
        {"hunter2 hunter2", {"hunter2"}, "[redacted] [redacted]"},
        // Nothing known, nothing shaped like a key: as it was.
        {"no secrets here", {}, "no secrets here"},
        {"", {"hunter2"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::connection::redact(c.text, c.secrets), c.expected) << c.text;
}

// A refused configuration's output reaches 2 MiB; its time must grow with its length, not with the
// square of it. The shortest of a few runs at each size stands for the work itself on a busy
// machine; 16 times the text may take about 16 times as long (with room for the caches), not 256.
TEST(Redaction, TimeGrowsInProportionToTheText) {
    // The id the engine quotes is not among the known values (a custom configuration's, say): only
    // its place after "invalid UUID: " gives it away.
    const std::vector<std::string> secrets = {"0123abcd", "pk", "hunter2"};
    const std::string line = "common/uuid: invalid UUID: the-users-own-id\n";
    const auto output = [&](std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) text += line;
        return text;
    };
    const auto timed = [&](const std::string& text) {
        const auto start = std::chrono::steady_clock::now();
        const std::string redacted = velmora::connection::redact(text, secrets);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(redacted.contains("the-users-own-id"));
        return took;
    };
    const std::string small = output(128 * 1024);
    const std::string large = output(2 * 1024 * 1024);
    // Taken in turns, so that a spell of load meets both sizes alike.
    auto small_time = std::chrono::steady_clock::duration::max();
    auto large_time = small_time;
    for (int round = 0; round < 3; ++round) {
        small_time = std::min({small_time, timed(small), timed(small)});
        large_time = std::min(large_time, timed(large));
    }
    small_time = std::max(small_time, std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
    EXPECT_LT(large_time, 48 * small_time) << "128 KiB: " << std::chrono::duration<double>(small_time).count()
                                           << " s, 2 MiB: " << std::chrono::duration<double>(large_time).count() << " s";
    std::string expected;
    for (std::size_t lines = large.size() / line.size(); lines > 0; --lines) {
        expected += "common/uuid: invalid UUID: [redacted]\n";
    }
    EXPECT_EQ(velmora::connection::redact(large, secrets), expected);
}

}  // namespace

