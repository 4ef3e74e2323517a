// The desktop proxy backup file and kioslaverc, read and written without any desktop.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sysproxy.hpp"
#include "sysproxy_kde.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using namespace velmora::sysproxy;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

// Every key of the user's own, as files of earlier versions (without "at_default") are read.
GnomeBackup sample_gnome() {
    // Fields in order: mode, use_same_proxy, ignore_hosts, then the http, https and socks
    // endpoints as host and port, and http_enabled. The socks port of -1 shows that signed ports
    // are kept as given; at_default stays empty.
    return GnomeBackup{"auto", false, {"a.example", "10.0.0.0/8"}, {"proxy.example", 3128}, {"", 0}, {"s", -1}, true};
}

// The https endpoint left at its default.
GnomeBackup at_default_gnome() {
    GnomeBackup gnome = sample_gnome();
    // Marks both parts of the https endpoint as left at their default.
    gnome.at_default = {"https.host", "https.port"};
    return gnome;
}

// "<loaded>" on success, so a message check fails with a readable output. For a JSON error, the
// parser's own message without the position; for any other kind, the full display text.
std::string json_message(const Result<State>& state) {
    if (state) return "<loaded>";
    const auto* json = state.error().get_if<CoreError::Json>();
    return json ? json->error.message : state.error().to_string();
}

}  // namespace

// Each text must parse to exactly the expected State. null and {} both mean no backup at all,
// while {"proxy_backup": {}} is a backup whose two parts are absent. The array form gives the same
// records by position.
TEST(StateFile, ReadsEveryAcceptedForm) {
    struct Case {
        const char* label;
        const char* text;
        State expected;
    };
    // Both parts absent; it shows "{}" and nulls for the parts reading the same.
    const ProxyBackup empty_backup{};
    const Case cases[] = {
        {"empty object", "{}", State{}},
        {"null backup", R"({"proxy_backup": null})", State{}},
        {"backup without parts", R"({"proxy_backup": {}})", State{empty_backup}},
        {"null parts", R"({"proxy_backup": {"gnome": null, "kde": null}})", State{empty_backup}},
        {"unknown keys skipped", R"({"x": [1, {"y": 2}], "proxy_backup": {"z": "w", "kde": {"other": 1}}})",
         State{ProxyBackup{std::nullopt, KdeBackup{}}}},
        {"kde keys null or missing", R"({"proxy_backup": {"kde": {"proxy_type": "1", "http_proxy": null, "no_proxy_for": ""}}})",
         State{ProxyBackup{std::nullopt, KdeBackup{"1", std::nullopt, std::nullopt, std::nullopt, ""}}}},
        {"gnome as object",
         R"({"proxy_backup": {"gnome": {"mode": "auto", "use_same_proxy": false, "ignore_hosts": ["a.example", "10.0.0.0/8"],
            "http": ["proxy.example", 3128], "https": ["", 0], "socks": ["s", -1], "http_enabled": true}}})",
         State{ProxyBackup{sample_gnome(), std::nullopt}}},
        {"every record as an array",
         R"([[["auto", false, ["a.example", "10.0.0.0/8"], ["proxy.example", 3128], ["", 0], ["s", -1], true],
             ["1", null, null, null, ""]]])",
         State{ProxyBackup{sample_gnome(), KdeBackup{"1", std::nullopt, std::nullopt, std::nullopt, ""}}}},
        {"gnome keys at their default",
         R"({"proxy_backup": {"gnome": {"mode": "auto", "use_same_proxy": false, "ignore_hosts": ["a.example", "10.0.0.0/8"],
            "http": ["proxy.example", 3128], "https": ["", 0], "socks": ["s", -1], "http_enabled": true,
            "at_default": ["https.host", "https.port"]}}})",
         State{ProxyBackup{at_default_gnome(), std::nullopt}}},
        {"no keys at their default given as null", R"({"proxy_backup": {"gnome": {"mode": "auto", "use_same_proxy": false,
            "ignore_hosts": ["a.example", "10.0.0.0/8"], "http": ["proxy.example", 3128], "https": ["", 0],
            "socks": ["s", -1], "http_enabled": true, "at_default": null}}})",
         State{ProxyBackup{sample_gnome(), std::nullopt}}},
        {"port limits", R"({"proxy_backup": {"gnome": {"mode": "", "use_same_proxy": true, "ignore_hosts": [],
            "http": ["", 2147483647], "https": ["", -2147483648], "socks": ["", 0], "http_enabled": false}}})",
         State{ProxyBackup{GnomeBackup{"", true, {}, {"", 2147483647}, {"", -2147483647 - 1}, {"", 0}, false}, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // ASSERT leaves the whole test at the first text that fails, so the later cases are then
        // not checked.
        auto state = State::parse(c.text);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(*state, c.expected);
    }
}

// The message is a fragment that must appear in the parser's message. The empty ones for "empty
// file" and "not JSON" match any message, since find("") is 0; there only the Json kind and the
// position are checked.
TEST(StateFile, RefusesBadContentWithTheReadersMessage) {
    // A GNOME record up to ignore_hosts; each case appends the remaining fields with one missing
    // or of the wrong type or range.
    const std::string gnome_head = R"({"proxy_backup": {"gnome": {"mode": "none", "use_same_proxy": true, "ignore_hosts": [],)";
    struct Case {
        const char* label;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"empty file", "", ""},
        {"not JSON", "proxy", ""},
        {"trailing text", R"({"proxy_backup": null} x)", "trailing characters"},
        {"duplicate top key", R"({"proxy_backup": null, "proxy_backup": null})", "duplicate field `proxy_backup`"},
        {"duplicate kde key", R"({"proxy_backup": {"kde": {"http_proxy": "a", "http_proxy": "b"}}})",
         "duplicate field `http_proxy`"},
        {"string for an object", R"({"proxy_backup": "yes"})", "invalid type: string, expected struct ProxyBackup"},
        {"number for the state", "5", "invalid type: integer `5`, expected struct State"},
        {"gnome as text", R"({"proxy_backup": {"gnome": "x"}})", "invalid type: string, expected struct GnomeBackup"},
        {"kde value as number", R"({"proxy_backup": {"kde": {"proxy_type": 1}}})", "invalid type: integer `1`, expected a string"},
        {"missing mode first", R"({"proxy_backup": {"gnome": {}}})", "missing field `mode`"},
        {"missing socks", gnome_head + R"("http": ["", 0], "https": ["", 0], "http_enabled": true}}})",
         "missing field `socks`"},
        {"boolean as text", gnome_head + R"("http": ["", 0], "https": ["", 0], "socks": ["", 0], "http_enabled": "true"}}})",
         "invalid type: string, expected a boolean"},
        {"port as text", gnome_head + R"("http": ["", "80"], "https": ["", 0], "socks": ["", 0], "http_enabled": true}}})",
         "invalid type: string, expected i32"},
        {"port above i32", gnome_head + R"("http": ["", 2147483648], "https": ["", 0], "socks": ["", 0], "http_enabled": true}}})",
         "invalid value: integer `2147483648`, expected i32"},
        {"port below i32", gnome_head + R"("http": ["", -2147483649], "https": ["", 0], "socks": ["", 0], "http_enabled": true}}})",
         "invalid value: integer `-2147483649`, expected i32"},
        {"port with a fraction", gnome_head + R"("http": ["", 8.5], "https": ["", 0], "socks": ["", 0], "http_enabled": true}}})",
         "expected i32"},
        {"endpoint of one", gnome_head + R"("http": [""], "https": ["", 0], "socks": ["", 0], "http_enabled": true}}})",
         "invalid length 1, expected a tuple of size 2"},
        {"endpoint of three", gnome_head + R"("http": ["", 0, 1], "https": ["", 0], "socks": ["", 0], "http_enabled": true}}})",
         "invalid length 3, expected a tuple of size 2"},
        {"state array too long", "[null, null]", "invalid length 2, expected struct State with 1 element"},
        {"backup array too short", "[[null]]", "invalid length 1, expected struct ProxyBackup with 2 elements"},
        {"gnome array too short", R"([[["none", true, [], ["", 0], ["", 0], ["", 0]], null]])",
         "invalid length 6, expected struct GnomeBackup with 7 elements"},
        {"keys at their default as text", gnome_head + R"("http": ["", 0], "https": ["", 0], "socks": ["", 0], "http_enabled": true,
            "at_default": "mode"}}})", "invalid type: string"},
        {"kde array too long", R"([[null, [null, null, null, null, null, null]]])",
         "invalid length 6, expected struct KdeBackup with 5 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto state = State::parse(c.text);
        ASSERT_FALSE(state);
        // A parse error must be reported as the Json kind, not as I/O or anything else.
        ASSERT_EQ(state.error().kind(), CoreError::Kind::Json) << state.error();
        EXPECT_NE(json_message(state).find(c.message), std::string::npos) << json_message(state);
        // The position is part of the display text.
        EXPECT_NE(state.error().to_string().find("line"), std::string::npos) << state.error();
    }
}

// Each State is written, read back and compared, so whatever to_json writes must be accepted by
// parse. The text has no final line feed, and the exact layout is fixed below.
TEST(StateFile, WritesNullsAndSignedPortsAndReadsThemBack) {
    const State states[] = {
        State{},
        State{ProxyBackup{}},
        State{ProxyBackup{sample_gnome(), KdeBackup{"1", std::nullopt, "http://p 1", std::nullopt, ""}}},
        State{ProxyBackup{std::nullopt, KdeBackup{}}},
        // The port the desktops were pointed at, which the array form does not carry.
        State{ProxyBackup{std::nullopt, KdeBackup{}, 2080}},
        // Keys at their default, which the array form does not carry either.
        State{ProxyBackup{at_default_gnome(), std::nullopt, 2080}},
    };
    for (const State& state : states) {
        auto text = state.to_json();
        ASSERT_TRUE(text) << text.error();
        EXPECT_FALSE(text->ends_with('\n'));
        auto back = State::parse(*text);
        ASSERT_TRUE(back) << back.error() << "\n" << *text;
        EXPECT_EQ(*back, state) << *text;
    }
    // Two-space indentation; an absent backup is written as null, not left out.
    EXPECT_EQ(*State{}.to_json(), "{\n  \"proxy_backup\": null\n}");
    // Absent parts and the absent port are written as explicit nulls.
    EXPECT_EQ(*State{ProxyBackup{}}.to_json(),
              "{\n  \"proxy_backup\": {\n    \"gnome\": null,\n    \"kde\": null,\n    \"port\": null\n  }\n}");
}

// A missing file loads as no backup and is not created; nor is its directory.
TEST(StateFile, LoadSeparatesAMissingFileFromAnUnreadableOne) {
    TempDir dir;
    const auto missing = dir / "velmora/state.json";
    auto state = State::load(missing);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(state->proxy_backup);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(SystemProxy(missing).has_pending_backup());

    // A directory in place of the file is an Io error carrying that path, not an empty state.
    std::filesystem::create_directories(dir / "folder.json");
    auto folder = State::load(dir / "folder.json");
    ASSERT_FALSE(folder);
    const auto* io = folder.error().get_if<CoreError::Io>();
    ASSERT_TRUE(io) << folder.error();
    EXPECT_EQ(io->path, dir / "folder.json");

    // A backup with no parts still counts as pending.
    write_file(dir / "pending.json", R"({"proxy_backup": {}})");
    EXPECT_TRUE(SystemProxy(dir / "pending.json").has_pending_backup());
    // A file that does not parse counts as no pending backup; the GNOME record lacks its mode.
    write_file(dir / "bad.json", R"({"proxy_backup": {"gnome": {}}})");
    EXPECT_FALSE(SystemProxy(dir / "bad.json").has_pending_backup());
}

TEST(StateFile, SaveReplacesTheFileAtomically) {
    TempDir dir;
    const auto path = dir / "velmora/state.json";
    // The "velmora" directory does not exist yet in the new TempDir; save must create it.
    ASSERT_TRUE(State::save(State{ProxyBackup{}}, path));
    // The file holds exactly to_json's text, with no line feed added.
    EXPECT_EQ(read_file(path), *State{ProxyBackup{}}.to_json());
    // A second save replaces the earlier content; it does not append to it.
    ASSERT_TRUE(State::save(State{}, path));
    EXPECT_EQ(read_file(path), "{\n  \"proxy_backup\": null\n}");
}

// The port follows the colon in decimal for all three proxies; no_proxy is fixed.
TEST(ShellExports, SeparateAddressAndPortWithAColon) {
    EXPECT_EQ(shell_exports(8080),
              "export http_proxy=http://127.0.0.1:8080\n"
              "export https_proxy=http://127.0.0.1:8080\n"
              "export all_proxy=socks5://127.0.0.1:8080\n"
              "export no_proxy=localhost,127.0.0.0/8,::1\n");
    // 0 and 65535, the ends of the port range, are written as they are.
    EXPECT_NE(shell_exports(0).find("127.0.0.1:0\n"), std::string::npos);
    EXPECT_NE(shell_exports(65535).find("socks5://127.0.0.1:65535\n"), std::string::npos);
}

// Only lines under a header that is exactly "[Proxy Settings]" count. Keys and values are trimmed,
// a later line wins, a group given again goes on from the earlier one, and an empty value is kept
// as "" while a missing key stays nullopt.
TEST(Kioslaverc, ReadsOnlyTheProxyGroupByItsExactHeader) {
    struct Case {
        const char* label;
        std::string content;
        KdeBackup expected;
    };
    // KdeBackup fields in order: ProxyType, httpProxy, httpsProxy, socksProxy and NoProxyFor.
    const Case cases[] = {
        {"trimmed keys and values", "[Proxy Settings]\nProxyType=1\n  httpProxy = http://proxy 3128  \n",
         KdeBackup{"1", "http://proxy 3128", std::nullopt, std::nullopt, std::nullopt}},
        {"header in other letter case", "[proxy settings]\nProxyType=1\n", KdeBackup{}},
        {"keys before any header", "ProxyType=1\n[Proxy Settings]\nhttpProxy=h\n",
         KdeBackup{std::nullopt, "h", std::nullopt, std::nullopt, std::nullopt}},
        {"other group ends it", "[Proxy Settings]\nProxyType=2\n[Other]\nhttpProxy=h\n",
         KdeBackup{"2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"empty value kept", "[Proxy Settings]\nNoProxyFor=\n",
         KdeBackup{std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}},
        {"later line wins", "[Proxy Settings]\nhttpProxy=a\nhttpProxy=b\n",
         KdeBackup{std::nullopt, "b", std::nullopt, std::nullopt, std::nullopt}},
        {"group given twice", "[Proxy Settings]\nhttpProxy=a\nsocksProxy=s\n[X]\nhttpProxy=x\n[Proxy Settings]\nhttpProxy=b\n",
         KdeBackup{std::nullopt, "b", std::nullopt, "s", std::nullopt}},
        {"lines without equals and comments", "[Proxy Settings]\n# ProxyType 4\nProxyType\n\nhttpsProxy=h=2\n",
         KdeBackup{std::nullopt, std::nullopt, "h=2", std::nullopt, std::nullopt}},
        {"CRLF", "[Proxy Settings]\r\nProxyType=1\r\nsocksProxy=socks://s 1\r\n",
         KdeBackup{"1", std::nullopt, std::nullopt, "socks://s 1", std::nullopt}},
        {"suffixes are other keys", "[Proxy Settings]\nhttpProxy[$e]=h\nProxyType[$i]=1\n", KdeBackup{}},
        {"suffixed header is another group", "[Proxy Settings][$i]\nProxyType=1\n", KdeBackup{}},
        {"key names are case-sensitive", "[Proxy Settings]\nproxytype=1\nHTTPPROXY=h\n", KdeBackup{}},
        {"no final line feed", "[Proxy Settings]\nProxyType=1", KdeBackup{"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"escapes decoded after trimming", "[Proxy Settings]\nhttpProxy=\\sa\\\\b \nNoProxyFor=x\\ty\\x41\\n\n",
         KdeBackup{std::nullopt, " a\\b", std::nullopt, std::nullopt, "x\tyA\n"}},
        {"invalid UTF-8 read as U+FFFD", "[Proxy Settings]\nhttpProxy=a\xff" "b\n",
         KdeBackup{std::nullopt, "a\xEF\xBF\xBD" "b", std::nullopt, std::nullopt, std::nullopt}},
        {"empty file", "", KdeBackup{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The whole KdeBackup is compared, so an extra key read by mistake fails as well.
        EXPECT_EQ(Kde::parse(c.content), c.expected);
    }
}

// Escapes that are unknown, cut short or not hexadecimal are kept as written. A decoded byte that
// is not UTF-8 on its own becomes U+FFFD.
TEST(Kioslaverc, DecodesKConfigEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\\s\\t\\n\\r\\\\", " \t\n\r\\"},
        {"\\x41\\x7a", "Az"},
        {"\\x4", "\\x4"},        // too short: kept as written
        {"\\xg1", "\\xg1"},      // not hexadecimal
        {"\\q", "\\q"},          // unknown escape
        {"end\\", "end\\"},      // lone backslash at the end
        {"\\xff", "\xEF\xBF\xBD"},  // a byte that is not UTF-8 on its own
        {"\\\\s", "\\s"},        // an escaped backslash before an s
    };
    for (const auto& c : cases) EXPECT_EQ(decode_kconfig_value(c.in), c.out) << c.in;
}

// Only a missing kioslaverc reads as an empty backup. A directory in its place is an Io error with
// that path, and a real file is parsed.
TEST(Kioslaverc, OnlyAMissingFileMeansNoKeys) {
    TempDir dir;
    auto missing = Kde::read_backup(dir / "kioslaverc");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, KdeBackup{});

    std::filesystem::create_directory(dir / "folder");
    auto folder = Kde::read_backup(dir / "folder");
    ASSERT_FALSE(folder);
    const auto* io = folder.error().get_if<CoreError::Io>();
    ASSERT_TRUE(io) << folder.error();
    EXPECT_EQ(io->path, dir / "folder");

    // After the file is written, the same path is read and parsed instead of being reported as
    // missing.
    write_file(dir / "kioslaverc", "[Proxy Settings]\nProxyType=4\n");
    auto read = Kde::read_backup(dir / "kioslaverc");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->proxy_type, "4");
}
