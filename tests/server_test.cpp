/*
 * Tests reading and writing a server entry as JSON, and the equality, hashing, id creation and
 * auth/protocol pairing of Server and ServerEntry. Two helpers carry every JSON test. read_entry
 * passes object text to json::read with read_server_entry and gets back either the entry or a
 * JsonError. written turns an entry back into text through json::Writer. Table tests feed cases
 * through these helpers and check success, the chosen variant index or the exact text. Round-trip
 * tests write and then read, and the equality and hash tests change one field of a base Server at
 * a time.
 */
#include "server.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace velmora;

namespace {

// Wraps one server object into the reader and returns the entry or the error text.
std::expected<ServerEntry, JsonError> read_entry(std::string_view object) {
    // read_server_entry is handed to json::read as the reader for the whole document. A failure
    // comes back as a JsonError, whose message and to_string the tests use in their checks and
    // failure output.
    return json::read(object, read_server_entry);
}

// finish is called on the moved Writer and its result is dereferenced directly. The output is the
// writer's own layout with two-space indents, as KeyOrderOfAWrittenEntry pins down.
std::string written(const ServerEntry& entry) {
    json::Writer out;
    write_server_entry(out, entry);
    return *std::move(out).finish();
}

// Supplies the fixed id, name, protocol and address and closes the object. The caller's fields
// must start after a comma and leave none trailing, so entry_with("\"port\": 1") gives {"id": "i",
// ..., "address": "a", "port": 1}.
std::string entry_with(std::string_view fields) {
    return std::string(R"({"id": "i", "name": "n", "protocol": "vless", "address": "a", )") + std::string(fields) + "}";
}

// A minimal valid auth, transport and security, so that in PortRange only the port decides whether
// the entry is read.
const char* base_parts = R"("auth": {"kind": "vless", "uuid": "u"}, "transport": {"kind": "tcp"}, "security": {"kind": "none"})";

}  // namespace

// A port must be a JSON integer within 0..65535. 65536 and -1 fall outside that range, a quoted
// "443" is a string and 1.5 is not whole, and each of these rejects the entire entry.
TEST(ServerEntryJson, PortRange) {
    struct Case { const char* port; bool ok; };
    const Case cases[] = {{"0", true}, {"65535", true}, {"65536", false}, {"-1", false}, {"\"443\"", false}, {"1.5", false}};
    for (const auto& c : cases) {
        auto entry = read_entry(entry_with(std::string(R"("port": )") + c.port + ", " + base_parts));
        EXPECT_EQ(entry.has_value(), c.ok) << c.port;
    }
}

TEST(ServerEntryJson, DefaultsAreFilledAndWrittenBack) {
    struct Case { const char* parts; const char* written_parts; };
    const Case cases[] = {
        // vmess: alter_id and security take their defaults and are written in table order
        {R"("auth": {"uuid": "u", "kind": "vmess"}, "transport": {"kind": "tcp"}, "security": {"kind": "none"})",
         R"("auth": {"kind": "vmess", "uuid": "u", "alter_id": 0, "security": "auto"})"},
        // wireguard: address always written, empty reserved dropped
        {R"("auth": {"kind": "wireguard", "private_key": "p", "public_key": "q", "reserved": []}, "transport": {"kind": "tcp"}, "security": {"kind": "none"})",
         R"("auth": {"kind": "wireguard", "private_key": "p", "public_key": "q", "address": []})"},
        // tls: allow_insecure written as false, empty alpn dropped
        {R"("auth": {"kind": "vless", "uuid": "u"}, "transport": {"kind": "tcp"}, "security": {"kind": "tls", "alpn": []})",
         R"("security": {"kind": "tls", "allow_insecure": false})"},
        // unknown keys and null optionals disappear; none with extra keys stays none
        {R"("auth": {"kind": "vless", "uuid": "u", "flow": null, "x": 1}, "transport": {"kind": "ws", "path": null, "extra": [1]}, "security": {"kind": "none", "sni": "s"}, "comment": "hi")",
         R"("auth": {"kind": "vless", "uuid": "u"}, "transport": {"kind": "ws"}, "security": {"kind": "none"})"},
    };
    // Every case reads with port 1 and then checks only the top-level keys listed in
    // written_parts, so the other written keys are not compared here.
    for (const auto& c : cases) {
        auto entry = read_entry(entry_with(std::string(R"("port": 1, )") + c.parts));
        ASSERT_TRUE(entry) << c.parts << ": " << entry.error().to_string();
        // Compare by re-reading the expected fragment through nlohmann's own parser, ignoring layout.
        const auto out = nlohmann::ordered_json::parse(written(*entry));
        const auto expected = nlohmann::ordered_json::parse(std::string("{") + c.written_parts + "}");
        // ordered_json keeps key order, so comparing dump() output also compares the order of
        // nested keys. That is how the vmess case checks that defaults come out in table order.
        for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(out.at(key).dump(), value.dump()) << c.parts;
        }
        // An unknown top-level key is dropped on reading, just as unknown keys inside auth,
        // transport and security are.
        EXPECT_FALSE(out.contains("comment"));
    }
}

// The auth kind tag is either a lowercase name or an integer position in the Auth variant. "VLESS"
// fails because the match is case sensitive, 1 and 5 pick alternatives by position and 6 is
// rejected. A null or missing uuid fails the vless alternative, and a bare string is not an
// object.
TEST(ServerEntryJson, TagRules) {
    struct Case { const char* auth; bool ok; std::size_t index; };
    const Case cases[] = {
        {R"({"uuid": "u", "kind": "vless"})", true, 0},
        {R"({"kind": "VLESS", "uuid": "u"})", false, 0},
        {R"({"kind": 1, "uuid": "u"})", true, 1},
        {R"({"kind": 5})", true, 5},
        {R"({"kind": 6})", false, 0},
        {R"({"kind": "vless", "uuid": null})", false, 0},
        {R"({"kind": "vless"})", false, 0},
        {R"("vless")", false, 0},
    };
    for (const auto& c : cases) {
        auto entry = read_entry(entry_with(std::string(R"("port": 1, "auth": )") + c.auth +
                                           R"(, "transport": {"kind": "tcp"}, "security": {"kind": "none"})"));
        // ASSERT rather than EXPECT, so entry-> is never reached when an entry that should be read
        // fails.
        ASSERT_EQ(entry.has_value(), c.ok) << c.auth;
        if (c.ok) {
            EXPECT_EQ(entry->server.auth.index(), c.index) << c.auth;
        }
    }
    auto not_object = read_entry(entry_with(std::string(R"("port": 1, "auth": [], "transport": {"kind": "tcp"}, "security": {"kind": "none"})")));
    ASSERT_FALSE(not_object);
    // Error messages name the shape that was expected: the tagged Auth enum for a non-object auth,
    // and the ServerEntry struct for a top-level array.
    EXPECT_NE(not_object.error().message.find("internally tagged enum Auth"), std::string::npos);
    auto not_entry = read_entry("[]");
    ASSERT_FALSE(not_entry);
    EXPECT_NE(not_entry.error().message.find("struct ServerEntry"), std::string::npos);
}

// Integer limits follow the field widths. alter_id accepts 4294967295 (2^32 - 1) but not one more,
// a reserved element stops at 255, a negative mtu fails and a null mtu counts as absent.
TEST(ServerEntryJson, IntegerFieldRanges) {
    struct Case { const char* auth; bool ok; };
    const Case cases[] = {
        {R"({"kind": "vmess", "uuid": "u", "alter_id": 4294967295})", true},
        {R"({"kind": "vmess", "uuid": "u", "alter_id": 4294967296})", false},
        {R"({"kind": "wireguard", "private_key": "p", "public_key": "q", "reserved": [0, 255]})", true},
        {R"({"kind": "wireguard", "private_key": "p", "public_key": "q", "reserved": [256]})", false},
        {R"({"kind": "wireguard", "private_key": "p", "public_key": "q", "mtu": -1})", false},
        {R"({"kind": "wireguard", "private_key": "p", "public_key": "q", "mtu": null})", true},
    };
    for (const auto& c : cases) {
        auto entry = read_entry(entry_with(std::string(R"("port": 1, "auth": )") + c.auth +
                                           R"(, "transport": {"kind": "tcp"}, "security": {"kind": "none"})"));
        EXPECT_EQ(entry.has_value(), c.ok) << c.auth;
    }
}

// The seven Servers mix different Auth, Transport and Security alternatives. One name contains
// quotes, a backslash and a newline to exercise escaping. Each entry also gets a group and a
// country, so the optional top-level fields have to round-trip as well.
TEST(ServerEntryJson, EveryVariantSurvivesWriteAndRead) {
    std::vector<Server> servers;
    servers.push_back({"v", Protocol::Vless, "h", 1, Auth::Vless{"u", "xtls-rprx-vision"}, Transport::Xhttp{"/p", "h", "auto"},
                       Security::Reality{"sni", "chrome", "pbk", "ab", "/x"}});
    servers.push_back({"m", Protocol::Vmess, "h", 2, Auth::Vmess{"u", 4, "aes-128-gcm"}, Transport::Ws{"/", std::nullopt},
                       Security::Tls{"s", {"h2", "http/1.1"}, "firefox", true}});
    servers.push_back({"t", Protocol::Trojan, "h", 3, Auth::Trojan{"pw"}, Transport::Grpc{"svc", "multi"}, Security::None{}});
    servers.push_back({"s", Protocol::Shadowsocks, "h", 4, Auth::Shadowsocks{"aes-256-gcm", "pw"}, Transport::Tcp{"http"}, Security::None{}});
    servers.push_back({"w", Protocol::Wireguard, "::1", 5, Auth::Wireguard{"a", "b", "c", {"10.0.0.2/32", "fd00::2/128"}, {1, 2, 3}, 1420},
                       Transport::Kcp{"seed", "wechat-video"}, Security::None{}});
    servers.push_back({"k", Protocol::Socks, "h", 6, Auth::UserPass{"u", std::nullopt}, Transport::HttpUpgrade{"/u", "h"}, Security::None{}});
    servers.push_back({"\"quoted\\name\"\n", Protocol::Http, "h", 7, Auth::UserPass{}, Transport::Tcp{}, Security::None{}});
    for (const Server& s : servers) {
        ServerEntry entry = ServerEntry::create(s);
        entry.group = "g";
        entry.country = "DE";
        auto back = read_entry(written(entry));
        ASSERT_TRUE(back) << back.error().to_string();
        // ServerEntry equality looks at group and country as well as the server, as ServerEquality
        // shows, so write followed by read may lose none of them.
        EXPECT_EQ(*back, entry) << s.name;
    }
}

TEST(ServerEntryJson, KeyOrderOfAWrittenEntry) {
    ServerEntry entry{"id1", "g", "NL",
                      {"n", Protocol::Vless, "a", 443, Auth::Vless{"u", std::nullopt}, Transport::Ws{"/p", "h"},
                       Security::Tls{"s", {"h2"}, std::nullopt, false}}};
    // The exact text fixes the top-level key order and layout. An absent flow and fingerprint are
    // left out, while allow_insecure is written even when false.
    EXPECT_EQ(written(entry), R"({
  "id": "id1",
  "group": "g",
  "country": "NL",
  "name": "n",
  "protocol": "vless",
  "address": "a",
  "port": 443,
  "auth": {
    "kind": "vless",
    "uuid": "u"
  },
  "transport": {
    "kind": "ws",
    "path": "/p",
    "host": "h"
  },
  "security": {
    "kind": "tls",
    "sni": "s",
    "alpn": [
      "h2"
    ],
    "allow_insecure": false
  }
})");
}

// Server equality covers the server's own fields, and the order of alpn and the difference between
// an empty and an absent sni both count. ServerEntry equality additionally sees group and country.
TEST(ServerEquality, ComparesTheSevenFieldsOnly) {
    Server a{"n", Protocol::Vless, "a", 1, Auth::Vless{"u", std::nullopt}, Transport::Tcp{}, Security::Tls{std::nullopt, {"h2", "http/1.1"}, std::nullopt, false}};
    ServerEntry e1 = ServerEntry::create(a);
    ServerEntry e2 = ServerEntry::create(a);
    e2.group = "g";
    e2.country = "US";
    EXPECT_EQ(e1.server, e2.server);
    // Each create call also draws a fresh id, so e1 and e2 would differ even without the group and
    // country edits.
    EXPECT_NE(e1, e2);

    Server reordered = a;
    std::get<Security::Tls>(reordered.security).alpn = {"http/1.1", "h2"};
    EXPECT_NE(a, reordered);
    Server empty_sni = a;
    std::get<Security::Tls>(empty_sni.security).sni = "";
    EXPECT_NE(a, empty_sni);
    EXPECT_EQ(Security{Security::None{}}, Security{Security::None{}});
    EXPECT_NE(Security{Security::None{}}, a.security);
}

// A copy must hash like the original, and every single-field edit below must change the hash. The
// edits include switching the variant alternative and emptying an optional.
TEST(ServerHash, EqualServersHashAlikeAndAnyFieldTellsThemApart) {
    const Server base{"n", Protocol::Vless, "a", 1, Auth::Vless{"u", std::nullopt},
                      Transport::Ws{"/p", "h"}, Security::Tls{"s", {"h2"}, "chrome", false}};
    EXPECT_EQ(hash_value(base), hash_value(Server(base)));

    struct Case { const char* changed; Server server; };
    std::vector<Case> cases;
    // Copies base, applies one edit and stores the result under a label that is shown when a check
    // fails.
    const auto with = [&](const char* changed, auto edit) {
        Server s = base;
        edit(s);
        cases.push_back({changed, std::move(s)});
    };
    with("name", [](Server& s) { s.name = "m"; });
    with("address", [](Server& s) { s.address = "b"; });
    with("port", [](Server& s) { s.port = 2; });
    with("flow", [](Server& s) { s.auth = Auth::Vless{"u", "xtls-rprx-vision"}; });
    with("ws path", [](Server& s) { s.transport = Transport::Ws{"/q", "h"}; });
    with("ws host", [](Server& s) { s.transport = Transport::Ws{"/p", std::nullopt}; });
    with("transport kind", [](Server& s) { s.transport = Transport::HttpUpgrade{"/p", "h"}; });
    with("sni", [](Server& s) { std::get<Security::Tls>(s.security).sni = "t"; });
    // Appending an empty string to alpn must still change the hash, so the hash has to depend on
    // the list shape and not only on its characters.
    with("alpn", [](Server& s) { std::get<Security::Tls>(s.security).alpn = {"h2", ""}; });
    with("fingerprint", [](Server& s) { std::get<Security::Tls>(s.security).fingerprint.reset(); });
    with("insecure", [](Server& s) { std::get<Security::Tls>(s.security).allow_insecure = true; });
    with("reality", [](Server& s) { s.security = Security::Reality{"s", "chrome", "k", std::nullopt, std::nullopt}; });
    with("wireguard reserved", [](Server& s) {
        s.protocol = Protocol::Wireguard;
        s.auth = Auth::Wireguard{"k", "p", std::nullopt, {"10.0.0.2/32"}, {1, 2, 3}, std::nullopt};
    });
    for (const auto& c : cases) {
        // Checks first that the edit really made the Server differ; otherwise an equal hash would
        // prove nothing.
        ASSERT_NE(c.server, base) << c.changed;
        EXPECT_NE(hash_value(c.server), hash_value(base)) << c.changed;
    }
    // cases.back() is the wireguard case, where changing only the last reserved value from 3 to 4
    // must give a different hash.
    Server reserved = cases.back().server;
    std::get<Auth::Wireguard>(reserved.auth).reserved = {1, 2, 4};
    EXPECT_NE(hash_value(reserved), hash_value(cases.back().server));
}

// A 36-character id with '4' at index 14 is the canonical UUID text with version digit 4. Fifty
// calls must give fifty distinct ids with no group or country.
TEST(ServerEntry, CreateGivesFreshVersion4Ids) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const ServerEntry e = ServerEntry::create(Server{});
        EXPECT_EQ(e.id.size(), 36u);
        EXPECT_EQ(e.id[14], '4');
        EXPECT_FALSE(e.group);
        EXPECT_FALSE(e.country);
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

// Auth::UserPass is accepted for Socks and Http but rejected once the protocol is Trojan.
TEST(ServerPairing, AuthMustBelongToProtocol) {
    Server s{"n", Protocol::Socks, "a", 1, Auth::UserPass{}, Transport::Tcp{}, Security::None{}};
    EXPECT_TRUE(auth_matches_protocol(s));
    s.protocol = Protocol::Http;
    EXPECT_TRUE(auth_matches_protocol(s));
    s.protocol = Protocol::Trojan;
    EXPECT_FALSE(auth_matches_protocol(s));
}

// A TCP transport with the HTTP header carries the request path and Host header of the link. A
// store written before they existed reads as it did; one written now reads back byte for byte;
// absent values are not written, so nothing else in the store changes.
TEST(ServerEntryJson, TcpHttpHeaderPathAndHostRoundTrip) {
    // Builds the exact text the writer produces around a given transport, so that reading and
    // writing it again can be compared byte for byte.
    const auto entry_text = [](std::string_view transport) {
        return std::string(R"({
  "id": "i",
  "name": "n",
  "protocol": "vmess",
  "address": "a",
  "port": 80,
  "auth": {
    "kind": "vmess",
    "uuid": "u",
    "alter_id": 0,
    "security": "auto"
  },
  "transport": )") + std::string(transport) + R"(,
  "security": {
    "kind": "none"
  }
})";
    };
    const char* transports[] = {
        // written before: only the header type
        "{\n    \"kind\": \"tcp\"\n  }",
        "{\n    \"kind\": \"tcp\",\n    \"header_type\": \"http\"\n  }",
        // written now: path and host after the header type, each only when present
        "{\n    \"kind\": \"tcp\",\n    \"header_type\": \"http\",\n    \"path\": \"/v,/w\",\n    \"host\": \"cdn.example\"\n  }",
        "{\n    \"kind\": \"tcp\",\n    \"header_type\": \"http\",\n    \"host\": \"cdn.example\"\n  }",
        "{\n    \"kind\": \"tcp\",\n    \"header_type\": \"http\",\n    \"path\": \"\"\n  }",
    };
    for (const char* transport : transports) {
        const std::string text = entry_text(transport);
        auto entry = read_entry(text);
        ASSERT_TRUE(entry) << text << ": " << entry.error().to_string();
        // Byte equality shows that each form survives unchanged, including an empty path, which
        // counts as present and is written back.
        EXPECT_EQ(written(*entry), text);
    }

    auto with_both = read_entry(entry_text(transports[2]));
    auto header_only = read_entry(entry_text(transports[1]));
    ASSERT_TRUE(with_both && header_only);
    // path and host take part in both equality and hash, so adding them gives a different server
    // than the header type alone.
    EXPECT_NE(with_both->server, header_only->server);
    EXPECT_NE(hash_value(with_both->server), hash_value(header_only->server));
    // null is none, as for every optional text
    auto with_null = read_entry(entry_text(R"({"kind": "tcp", "header_type": "http", "path": null, "host": null})"));
    ASSERT_TRUE(with_null);
    // With null path and host the entry equals the header-only one, so neither value is kept.
    EXPECT_EQ(with_null->server, header_only->server);
}
