/*
 * Checks the profile store in two layers: Profiles::from_json and to_json for the document rules
 * and the exact text written, and Profiles::load and save for what happens on disk. A missing file
 * loads as the defaults and writes nothing. A file that breaks the reading rules is moved aside to
 * a fresh profiles.json.broken- sibling, which is reported through the out-parameter. A store with
 * a newer version is refused but left in place. The helpers turn text into a parsed store or its
 * error message, and build minimal server objects for the reference cases.
 */
#include "profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "child.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

// Every document test goes through this wrapper, so the result is either the store or the
// JsonError from the reading rules.
std::expected<Profiles, JsonError> parse(std::string_view text) { return Profiles::from_json(text); }

// Gives an empty string when the text parses, so a case that wrongly succeeds fails its message
// check instead of reading a missing error.
std::string error_of(std::string_view text) {
    auto p = parse(text);
    return p ? std::string() : p.error().message;
}

// group_key is spliced right after the id's closing quote, so it is either empty or starts with a
// comma, e.g. `, "group": "s1"`; the other fields are a fixed valid trojan server, leaving only
// the id and the group to vary.
std::string server_json(const char* id, const char* group_key) {
    return std::string(R"({"id": ")") + id + "\"" + group_key +
           R"(, "name": "n", "protocol": "trojan", "address": "a", "port": 1, "auth": {"kind": "trojan", "password": "p"}, "transport": {"kind": "tcp"}, "security": {"kind": "none"}})";
}

}  // namespace

// Compares the writer's output with the stored reference file, so any change in key order, spacing
// or defaults shows up here, then reads the text back into an equal store.
TEST(ProfilesDocument, DefaultStoreIsWrittenByteForByte) {
    const Profiles defaults;
    auto text = defaults.to_json();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, read_file(velmora::testing::test_data("profiles/default.json")));
    EXPECT_EQ(text->back(), '}');
    auto back = parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, defaults);
}

// A document that carries only its version takes every other field from the defaults checked
// below.
TEST(ProfilesDocument, VersionOnlyDocumentIsTheDefaultStore) {
    auto p = parse(R"({"version": 1})");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Profiles{});
    EXPECT_EQ(p->apply_mode, ApplyMode::SystemProxy);
    EXPECT_EQ(p->route_preset, RoutePreset::Smart);
    EXPECT_EQ(p->local_port, 2080);
    EXPECT_EQ(p->dns, "https://1.1.1.1/dns-query");

    // Version 0 is accepted and comes back as 1, so only versions above the current one are
    // refused.
    auto zero = parse(R"({"version": 0})");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->version, 1u);
}

TEST(ProfilesDocument, AStoreOfANewerVelmoraIsRefused) {
    // Read as ours, it would lose every field this build does not know at the next save.
    struct Case { const char* text; const char* message; };
    // The second case also has servers of the wrong type, yet the version message wins, so the
    // version is judged before any other field.
    const Case cases[] = {
        {R"({"version": 2, "servers": [], "future": true})", "profiles.json was written by a newer Velmora (version 2)"},
        {R"({"version": 7, "servers": 5})", "profiles.json was written by a newer Velmora (version 7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ProfilesDocument, ReadingRulesRefuseBadDocuments) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"{}", "missing field `version`"},
        {"", "incomplete JSON"},
        {"  \n ", "incomplete JSON"},
        {"[1]", "invalid type: sequence, expected struct Profiles"},
        {R"({"version": 1, "apply_mode": "SYSTEM_PROXY"})", "unknown variant, expected one of `local_only`, `system_proxy`, `tunnel`"},
        {R"({"version": 1, "local_port": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"version": 1, "local_port": 80.0})", "invalid type: floating point `80`, expected u16"},
        {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"version": 1, "version": 1})", "duplicate field `version`"},
        {R"({"version": 1, "auto_select": null})", "invalid type: null, expected a boolean"},
        {R"({"version": 1, "dns": null})", "invalid type: null, expected a string"},
        {R"({"version": 1, "subscriptions": [{"id": "s", "url": "u"}]})", "missing field `name`"},
        {R"({"version": 1, "subscriptions": [{"id": "s", "url": "u", "name": "n", "user_info": 5}]})", "invalid type: integer `5`, expected struct UserInfo"},
        {R"({"version": 1, "subscriptions": ["s"]})", "invalid type: string, expected struct Subscription"},
        {R"({"version": 1, "custom_rules": [{"pattern": "x", "target": "Proxy"}]})", "unknown variant, expected one of `proxy`, `direct`, `block`"},
        {R"({"version": 1, "custom_rules": [7]})", "invalid type: integer `7`, expected struct RouteRule"},
        {R"({"version": 1, "servers": [{"id": "a"}]})", "missing field `name`"},
        {R"({"version": 1} x)", "trailing characters"},
        {"{\"version\": 1, \"dns\": \"\xC3\"}", "syntax error"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.text);
        // On failure, prints the input and the real message so the failing case can be found.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " -> " << error;
    }
}

// Null stands for none only in optional fields. Subscription fields that are left out take their
// defaults, a last_update of 0 and an update_interval of 86400, and a local_port of 0 is a valid
// value.
TEST(ProfilesDocument, NullIsNoneOnlyWhereOptional) {
    auto p = parse(R"({"version": 1, "selected": null, "config_override": null, "local_port": 0,
        "subscriptions": [{"id": "s", "url": "u", "name": "n", "user_info": {"upload": null, "total": 5},
                           "web_page_url": null, "support_url": "https://support"}]})");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->selected);
    EXPECT_FALSE(p->config_override);
    EXPECT_EQ(p->local_port, 0);
    const Subscription& s = p->subscriptions.at(0);
    EXPECT_EQ(s.last_update, 0u);
    EXPECT_EQ(s.update_interval, 86400u);
    ASSERT_TRUE(s.user_info);
    EXPECT_EQ(*s.user_info, (UserInfo{std::nullopt, std::nullopt, 5, std::nullopt}));
    EXPECT_EQ(s.support_url, "https://support");

    // The writer treats none differently per field: selected is written as null, config_override
    // and web_page_url are left out, and every user_info member is written, null where absent,
    // with the indentation shown.
    auto text = p->to_json();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"selected\": null"), std::string::npos);
    EXPECT_EQ(text->find("config_override"), std::string::npos);
    EXPECT_NE(text->find(R"("user_info": {
        "upload": null,
        "download": null,
        "total": 5,
        "expire": null
      })"), std::string::npos) << *text;
    EXPECT_EQ(text->find("web_page_url"), std::string::npos);
}

// Server gone names a group that has no subscription and is dropped; mine has no group and sub
// names the existing s1, so both stay, in their order. The selection named the dropped server, so
// it becomes none rather than moving to another server.
TEST(ProfilesDocument, DropsDanglingGroupsAndSelection) {
    const std::string doc = std::string(R"({"version": 1, "selected": "gone", "subscriptions": [{"id": "s1", "url": "u", "name": "n"}], "servers": [)") +
                            server_json("gone", R"(, "group": "nope")") + "," + server_json("mine", "") + "," +
                            server_json("sub", R"(, "group": "s1")") + "]}";
    auto p = parse(doc);
    ASSERT_TRUE(p) << p.error().to_string();
    ASSERT_EQ(p->servers.size(), 2u);
    EXPECT_EQ(p->servers[0].id, "mine");
    EXPECT_EQ(p->servers[1].id, "sub");
    EXPECT_FALSE(p->selected) << "no other server takes the dropped selection";

    const std::string kept = std::string(R"({"version": 1, "selected": "mine", "servers": [)") + server_json("mine", "") + "]}";
    auto q = parse(kept);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->selected, "mine");
}

// Unknown keys at the top level and inside a subscription are read past and are lost on the next
// write, the loss the version check guards against.
TEST(ProfilesDocument, UnknownKeysAreIgnoredAndNotWrittenBack) {
    auto p = parse(R"({"version": 1, "future": {"a": [1, 2]}, "subscriptions": [{"id": "s", "url": "u", "name": "n", "color": "red"}]})");
    ASSERT_TRUE(p);
    auto text = p->to_json();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("future"), std::string::npos);
    EXPECT_EQ(text->find("color"), std::string::npos);
}

// Sets every field away from its default, including a name with a non-ASCII letter, quotes and a
// control character that the writer has to escape.
TEST(ProfilesDocument, FullStoreRoundTrips) {
    Profiles p;
    p.subscriptions.push_back({"sub-1", "https://example.com/s?token=x", "Provider", UserInfo{1, 2, 3, 4}, 1700000000, 3600,
                               "https://example.com", std::nullopt});
    ServerEntry manual = ServerEntry::create({"Käse \"quoted\" \x01", Protocol::Vless, "example.com", 443,
                                              Auth::Vless{"u", "xtls-rprx-vision"}, Transport::Ws{"/p", std::nullopt},
                                              Security::Tls{"s", {"h2"}, "chrome", false}});
    manual.country = "DE";
    ServerEntry from_sub = ServerEntry::create({"s", Protocol::Shadowsocks, "1.2.3.4", 8388,
                                                Auth::Shadowsocks{"aes-256-gcm", "pw"}, Transport::Tcp{}, Security::None{}});
    // The group matches sub-1, so this server survives the dropping of dangling groups on load.
    from_sub.group = "sub-1";
    p.servers = {manual, from_sub};
    p.selected = from_sub.id;
    p.auto_select = true;
    p.apply_mode = ApplyMode::Tunnel;
    p.route_preset = RoutePreset::OnlyListed;
    p.local_port = 10808;
    p.listed_domains = {"example.org", "example.net"};
    p.dns = "https://dns.example/dns-query";
    p.prerelease = true;
    p.custom_rules = {{"geosite:ads", RuleTarget::Block}, {"10.0.0.0/8", RuleTarget::Direct}};
    p.config_override = R"({"log": {}})";

    TempDir dir;
    // The velmora subfolder does not exist in the fresh TempDir, yet save succeeds.
    const auto file = dir / "velmora/profiles.json";
    ASSERT_TRUE(p.save(file));
    auto back = Profiles::load(file);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
    EXPECT_NE(read_file(file).back(), '\n');
}

TEST(ProfilesFile, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    // Preset so the test can see load clear it: nothing was set aside.
    std::optional<std::filesystem::path> set_aside = "stale";
    auto p = Profiles::load(dir / "profiles.json", &set_aside);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Profiles{});
    EXPECT_FALSE(set_aside);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProfilesFile, UnreadableStoreIsSetAsideNotLost) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    // Valid JSON that breaks the reading rules, because the server lacks its protocol.
    const std::string broken = R"({"version": 1, "servers": [{"id": "x", "name": "my server"}]})";
    write_file(file, broken);
    std::optional<std::filesystem::path> set_aside;
    auto p = Profiles::load(file, &set_aside);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), CoreError::Kind::Json);
    EXPECT_NE(p.error().to_string().find("missing field `protocol` at line 1 column"), std::string::npos) << p.error();
    ASSERT_TRUE(set_aside);
    EXPECT_EQ(set_aside->parent_path(), dir.path());
    EXPECT_TRUE(set_aside->filename().string().starts_with("profiles.json.broken-"));
    EXPECT_EQ(read_file(*set_aside), broken);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The next save cannot touch the copy, and a second broken file gets a copy of its own.
    ASSERT_TRUE(Profiles{}.save(file));
    EXPECT_EQ(read_file(*set_aside), broken);
    // Plain syntax errors such as an unclosed brace are set aside in the same way.
    write_file(file, "{");
    std::optional<std::filesystem::path> second;
    ASSERT_FALSE(Profiles::load(file, &second));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *set_aside);
    EXPECT_EQ(read_file(*second), "{");
    EXPECT_EQ(read_file(*set_aside), broken);
}

TEST(ProfilesFile, ANewerStoreIsNeitherSetAsideNorChanged) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    const std::string newer = R"({"version": 2, "servers": [], "tags": ["kept"]})";
    write_file(file, newer);
    std::optional<std::filesystem::path> set_aside;
    auto p = Profiles::load(file, &set_aside);
    ASSERT_FALSE(p);
    // The message carries the json error: prefix of the Json kind, and the single entry left in
    // the folder shows that no copy was made.
    EXPECT_EQ(p.error().to_string(), "json error: profiles.json was written by a newer Velmora (version 2)");
    EXPECT_FALSE(set_aside);
    EXPECT_EQ(read_file(file), newer);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ProfilesFile, ABrokenStoreIsSetAsideWhereRenamesCannotRefuseToReplace) {
    // The kernel answers EINVAL to RENAME_NOREPLACE in the child, as NFS and some FUSE file systems do.
    TempDir dir;
    const auto file = dir / "profiles.json";
    // The child's exit code names the step that went wrong: 3 when the failure cannot be
    // installed, 4 to 7 for each later check, and 0 when all pass.
    const int code = velmora::testing::run_in_child([&] {
        if (!velmora::testing::fail_system_call(SYS_renameat2, 4, RENAME_NOREPLACE, EINVAL)) return 3;
        std::optional<std::filesystem::path> first;
        std::optional<std::filesystem::path> second;
        write_file(file, "{");
        if (Profiles::load(file, &first) || !first) return 4;
        write_file(file, "[");
        if (Profiles::load(file, &second) || !second || *second == *first) return 5;
        if (read_file(*first) != "{" || read_file(*second) != "[") return 6;
        return std::filesystem::exists(file) ? 7 : 0;
    });
    EXPECT_EQ(code, 0);
    // Left behind are exactly the two set-aside copies, since each load moved the store away.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(ProfilesFile, ReadFailuresAreIoErrorsWithThePath) {
    TempDir dir;
    const auto folder = dir / "profiles.json";
    // A folder at the store's path makes the read itself fail, which is an Io error naming the
    // path, and the folder is neither moved nor changed.
    std::filesystem::create_directory(folder);
    std::optional<std::filesystem::path> set_aside;
    auto p = Profiles::load(folder, &set_aside);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(p.error().to_string(), "i/o error at " + folder.string() + ": Is a directory");
    EXPECT_FALSE(set_aside) << "a store that could not be read is not moved";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(ProfilesFile, SaveReportsWriterErrorsAsJson) {
    Profiles p;
    // A dns value the writer refuses: save fails with the Json kind and creates no file, so the
    // text is produced before anything is written.
    p.dns = "\xFF";
    TempDir dir;
    auto saved = p.save(dir / "profiles.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::Json);
    EXPECT_FALSE(std::filesystem::exists(dir / "profiles.json"));
}
