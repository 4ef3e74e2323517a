/*
 * Checks config::build and config::write_json. Most tests build a document from one fixed session
 * input, a VLESS server over WebSocket with TLS, then change a single field and compare the result
 * against a golden file or against one section. The ConfigBuildLog fixture attaches a capturing
 * sink to the config logger and restores that logger afterwards, so the tests can inspect exactly
 * what a build logs. The TempDir fixture gives each write_json test a fresh folder and removes it
 * afterwards.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "golden.hpp"
#include "log.hpp"

using namespace velmora;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The single server every test starts from. Its UUID prefix is what the logging tests search for,
// to show that credentials never reach the log.
Server ws_tls_server() {
    return Server{"Frankfurt 1", Protocol::Vless, "de1.example.com", 443,
                  Auth::Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt},
                  Transport::Ws{"/ws", "de1.example.com"}, Security::Tls{"de1.example.com", {}, "chrome", false}};
}

// Each build test takes this input and overrides only the field it checks. listed_domains is
// filled for every preset, not only for OnlyListed.
config::EngineConfigInput session_input(RoutePreset preset, bool tunnel) {
    config::EngineConfigInput input;
    input.server = ws_tls_server();
    input.route_preset = preset;
    input.tunnel = tunnel;
    input.listed_domains = {"example.com"};
    return input;
}

// When build fails, the error text is reported as a non-fatal failure and a null Json is returned,
// so the caller's own checks fail instead of the test stopping here. The message after EXPECT_TRUE
// is evaluated only on failure, so error() is never called on a value.
Json built(const config::EngineConfigInput& input) {
    auto document = config::build(input);
    EXPECT_TRUE(document.has_value()) << document.error().to_string();
    return document.value_or(Json());
}

// Reads in binary and unchanged, so exact bytes can be compared, including whether a final newline
// is there. A path that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir : public ::testing::Test {
protected:
    // mkdtemp rewrites the six X's in place with a unique suffix, which is why pattern is a
    // writable array. ASSERT_NE in SetUp stops the test if the folder cannot be made.
    void SetUp() override {
        char pattern[] = "/tmp/velmora-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // remove_all also clears temporary files and folders that a failed write or a test case left
    // behind.
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

}  // namespace

// Six cases: every preset with the tunnel off and on, each compared against its own golden file.
// SCOPED_TRACE adds the file name to any failure, so the failing case can be identified.
TEST(ConfigBuild, PresetsWithAndWithoutTunnelMatchTheirGoldens) {
    struct Case { RoutePreset preset; bool tunnel; std::string file; };
    const Case cases[] = {
        {RoutePreset::All, false, "all"},
        {RoutePreset::All, true, "all_tunnel"},
        {RoutePreset::Smart, false, "smart"},
        {RoutePreset::Smart, true, "smart_tunnel"},
        {RoutePreset::OnlyListed, false, "only_listed"},
        {RoutePreset::OnlyListed, true, "only_listed_tunnel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        velmora::testing::expect_golden("config/document/" + c.file + ".json", built(session_input(c.preset, c.tunnel)));
    }
}

TEST(ConfigBuild, StatisticsPortAddsTheApiSection) {
    auto input = session_input(RoutePreset::Smart, false);
    input.api_port = 41234;
    const Json with_api = built(input);
    velmora::testing::expect_golden("config/document/smart_statistics_port.json", with_api);

    // nlohmann::json keeps object keys sorted, so "api" comes before "dns" and becomes the first
    // key. There are eight top-level keys with the api section and seven without it.
    EXPECT_EQ(with_api.size(), 8u);
    EXPECT_EQ(with_api.begin().key(), "api");
    EXPECT_EQ(with_api["api"], (Json{{"listen", "127.0.0.1:41234"}, {"services", Json::array({"StatsService"})},
                                     {"tag", "api"}}));

    // Reuses the same input, so the API port is the only difference between the two builds.
    input.api_port.reset();
    const Json without_api = built(input);
    EXPECT_EQ(without_api.size(), 7u);
    EXPECT_EQ(without_api.begin().key(), "dns");
    // The api section is the only difference: no inbound or rule is added for it.
    Json stripped = with_api;
    stripped.erase("api");
    EXPECT_EQ(stripped, without_api);
}

TEST(ConfigBuild, TunnelAddsOnlyTheTunnelInboundAndItsDnsRule) {
    const Json plain = built(session_input(RoutePreset::All, false));
    // Without the tunnel there is one inbound, mixed-in, whose sniffing has no routeOnly key, and
    // four outbounds with dns-out at index 3.
    ASSERT_EQ(plain["inbounds"].size(), 1u);
    EXPECT_EQ(plain["inbounds"][0]["tag"], "mixed-in");
    EXPECT_FALSE(plain["inbounds"][0]["sniffing"].contains("routeOnly"));
    ASSERT_EQ(plain["outbounds"].size(), 4u);
    EXPECT_EQ(plain["outbounds"][3]["tag"], "dns-out");

    const Json tunnel = built(session_input(RoutePreset::All, true));
    ASSERT_EQ(tunnel["inbounds"].size(), 2u);
    // With the tunnel on, the mixed-in inbound stays identical, tun-in is appended at index 1 with
    // routeOnly false, and the outbounds do not change at all.
    EXPECT_EQ(tunnel["inbounds"][0], plain["inbounds"][0]);
    EXPECT_EQ(tunnel["inbounds"][1]["tag"], "tun-in");
    EXPECT_EQ(tunnel["inbounds"][1]["sniffing"]["routeOnly"], false);
    EXPECT_EQ(tunnel["outbounds"], plain["outbounds"]);
}

TEST(ConfigBuild, DnsResolverIsReachedByLocalLookup) {
    struct Case { std::string dns; std::string first; };
    const Case cases[] = {
        {"https://1.1.1.1/dns-query", "https+local://1.1.1.1/dns-query"},
        {"https://dns.example/https://x", "https+local://dns.example/https+local://x"},
        {"https://https://", "https+local://https+local://"},
        {"xhttps://a", "xhttps+local://a"},
        {"8.8.8.8", "8.8.8.8"},
        {"HTTPS://a", "HTTPS://a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto input = session_input(RoutePreset::All, false);
        input.dns = c.dns;
        EXPECT_EQ(built(input)["dns"], (Json{{"queryStrategy", "UseIPv4"}, {"servers", Json::array({c.first, "localhost"})}}))
            << c.dns;
    }
}

TEST(ConfigBuild, InputValuesReachTheDocument) {
    auto input = session_input(RoutePreset::All, false);
    input.local_port = 10808;
    input.log_level = "debug";
    const Json document = built(input);
    EXPECT_EQ(document["inbounds"][0]["port"], 10808);
    // The log section also carries an empty access path and dnsLog false next to the requested
    // level.
    EXPECT_EQ(document["log"], (Json{{"access", ""}, {"dnsLog", false}, {"loglevel", "debug"}}));
    EXPECT_EQ(document["outbounds"][0]["settings"]["vnext"][0]["address"], "de1.example.com");
}

TEST(ConfigBuild, MismatchedCredentialsGiveAnErrorInsteadOfADocument) {
    auto input = session_input(RoutePreset::Smart, true);
    // Only the protocol changes while auth stays Auth::Vless. build must report an error of kind
    // Json instead of producing a document.
    input.server.protocol = Protocol::Shadowsocks;  // still holds VLESS credentials
    const auto document = config::build(input);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().kind(), CoreError::Kind::Json);
}

class ConfigBuildLog : public ::testing::Test {
protected:
    // The sink's pattern "%l %v" writes the level name followed by the message. Setting the level
    // to info lets warnings through and keeps debug output out of the captured text.
    void SetUp() override {
        logger = log::get("velmora_core::config");
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        sink->set_pattern("%l %v");
        logger->sinks().push_back(sink);
        level = logger->level();
        logger->set_level(spdlog::level::info);
    }
    void TearDown() override {
        // std::erase compares shared_ptrs, so only this test's sink is removed. The level is put
        // back so later tests see the logger as it was.
        std::erase(logger->sinks(), sink);
        logger->set_level(level);
    }
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    spdlog::level::level_enum level{};
    std::ostringstream lines;
};

// With allow_insecure set, the built document still says allowInsecure false. Exactly one line is
// logged, at warning level, naming the server by its name and never including the UUID.
TEST_F(ConfigBuildLog, InsecureServerIsWarnedAboutOnceWithoutCredentials) {
    auto input = session_input(RoutePreset::Smart, false);
    std::get<Security::Tls>(input.server.security).allow_insecure = true;
    const Json document = built(input);
    EXPECT_EQ(document["outbounds"][0]["streamSettings"]["tlsSettings"]["allowInsecure"], false);

    const std::string text = lines.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.starts_with("warning ")) << text;
    EXPECT_NE(text.find("Frankfurt 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("b831381d"), std::string::npos) << text;
}

TEST_F(ConfigBuildLog, NameAndAddressFromALinkCannotForgeALineOrDriveTheTerminal) {
    auto input = session_input(RoutePreset::Smart, false);
    std::get<Security::Tls>(input.server.security).allow_insecure = true;
    input.server.name = "x\nerror forged line\x1b[2J";
    // The literal is split in two because a \x escape consumes every following hex digit, so
    // "\x9B31m" would not be the two bytes followed by "31m".
    input.server.address = "h\r\xC2\x9B" "31m.example";
    built(input);

    const std::string text = lines.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
    EXPECT_NE(text.find("x\\nerror forged line\\x1b[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("h\\r\\u009b31m.example"), std::string::npos) << text;
}

TEST_F(ConfigBuildLog, CheckedServersAreNotWarnedAbout) {
    // The plain input has allow_insecure false, so this build must log nothing either.
    built(session_input(RoutePreset::Smart, false));
    // A WireGuard server ignores its security part, so a stale insecure flag there changes nothing.
    auto input = session_input(RoutePreset::Smart, false);
    input.server.protocol = Protocol::Wireguard;
    input.server.auth = Auth::Wireguard{"k", "p", std::nullopt, {}, {}, std::nullopt};
    input.server.security = Security::Tls{std::nullopt, {}, std::nullopt, true};
    built(input);
    EXPECT_EQ(lines.str(), "");
}

using WriteJson = TempDir;

// write_json creates the missing parent folders, writes exactly the dump_pretty text (two-space
// indent, no final newline) and sets mode 0600. It leaves only the target in the folder, with no
// .tmp file remaining.
TEST_F(WriteJson, WritesPrettyTextWithMode0600IntoNewFolders) {
    const fs::path path = dir / "cache" / "velmora" / "config.json";
    const Json document = built(session_input(RoutePreset::All, false));
    ASSERT_TRUE(config::write_json(path, document).has_value());

    const std::string text = read_file(path);
    EXPECT_EQ(text, velmora::json::dump_pretty(document).value());
    EXPECT_TRUE(text.starts_with("{\n  \"dns\": {\n    \"queryStrategy\": \"UseIPv4\",")) << text.substr(0, 60);
    EXPECT_TRUE(text.ends_with("\n}")) << text.substr(text.size() - 10);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so only the permission and special bits are
    // compared.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "cache" / "velmora" / "config.json.tmp"));
    // The folder holds exactly one entry, the target itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(WriteJson, ReplacesAnExistingFile) {
    const fs::path path = dir / "config.json";
    std::ofstream(path) << "old";
    // The existing "old" file is replaced. Keys are written sorted as a, b, c whatever order they
    // were given in, and the empty object and array print as {} and [].
    ASSERT_TRUE(config::write_json(path, Json{{"b", 1}, {"a", Json::object()}, {"c", Json::array()}}).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"a\": {},\n  \"b\": 1,\n  \"c\": []\n}");
}

// A folder standing where the temporary file goes shows which name is used, and that the target
// is left alone when the write fails.
TEST_F(WriteJson, TemporaryFileNameEndsInJsonTmp) {
    struct Case { std::string target; std::string temporary; };
    // The temporary name is the target with its extension replaced by ".json" and then ".tmp":
    // "config" becomes "config.json.tmp" and "notes.txt" becomes "notes.json.tmp".
    const Case cases[] = {{"config.json", "config.json.tmp"}, {"config", "config.json.tmp"},
                          {"config-check.json", "config-check.json.tmp"}, {"notes.txt", "notes.json.tmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const fs::path folder = dir / c.target;  // one folder per case so the names do not meet
        // A folder at the temporary path makes the write fail before the target is touched, so the
        // Io error names the temporary path and the target still reads "old".
        fs::create_directories(folder / c.temporary);
        std::ofstream(folder / c.target) << "old";
        const auto written = config::write_json(folder / c.target, Json::object());
        ASSERT_FALSE(written.has_value());
        const auto* io = written.error().get_if<CoreError::Io>();
        ASSERT_NE(io, nullptr) << written.error().to_string();
        EXPECT_EQ(io->path, folder / c.temporary);
        EXPECT_EQ(read_file(folder / c.target), "old");
    }
}

// A folder with content at the target makes the rename fail: the error names the target, the
// written temporary file stays for inspection, and the folder is left as it was.
TEST_F(WriteJson, FailedRenameNamesTheTargetAndKeepsTheTemporaryFile) {
    const fs::path path = dir / "config.json";
    fs::create_directories(path / "inside");
    const auto written = config::write_json(path, Json{{"a", 1}});
    ASSERT_FALSE(written.has_value());
    const auto* io = written.error().get_if<CoreError::Io>();
    ASSERT_NE(io, nullptr) << written.error().to_string();
    EXPECT_EQ(io->path, path);
    // The temporary file holds the complete pretty text, which shows the failure came at the
    // rename step, after writing.
    EXPECT_EQ(read_file(dir / "config.json.tmp"), "{\n  \"a\": 1\n}");
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(WriteJson, ParentThatIsAFileIsNamedInTheError) {
    std::ofstream(dir / "file") << "x";
    const auto written = config::write_json(dir / "file" / "config.json", Json::object());
    ASSERT_FALSE(written.has_value());
    const auto* io = written.error().get_if<CoreError::Io>();
    ASSERT_NE(io, nullptr) << written.error().to_string();
    // The error names the regular file that stands in the way, not the target path below it.
    EXPECT_EQ(io->path, dir / "file");
}

TEST_F(WriteJson, TextThatCannotBeWrittenLeavesNoFile) {
    // The string is not valid UTF-8, so no text can be produced and the error is of kind Json. The
    // empty folder shows this is found before any file, even the temporary one, is created.
    const auto written = config::write_json(dir / "config.json", Json{{"name", "bad \xff byte"}});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), CoreError::Kind::Json);
    EXPECT_TRUE(fs::is_empty(dir));
}
