/*
 * Exercises the share-link reader in `links` through its public entry points, from the line filter
 * `is_share_link` and the bulk reader `parse_links` down to `parse_link`, `parse_url` and the
 * query readers for security and transport. Most tests are tables of link text paired with the
 * expected outcome: either "ok" or the exact error text, or a decoded `Server`, `Security` or
 * `Transport` value. The helpers in the anonymous namespace turn a `Result` into comparable text
 * and unwrap variants without crashing on a mismatch, so one bad case fails alone instead of
 * aborting the table. `uuid` is shared by the vless and vmess cases.
 */
#include "links.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base64.hpp"

using namespace velmora;

namespace {

// The display text of the error, or "ok" when the link read.
std::string outcome(const Result<Server>& result) { return result ? "ok" : result.error().to_string(); }

// Missing keys come back as "<absent>", so an absent key compares differently from a key present
// with an empty value (for example `&k` reads as "").
std::string value(const links::Query& query, std::string_view key) {
    const std::string* found = query.find(key);
    return found ? *found : "<absent>";
}

// A failed read is reported without stopping the test, and a default `Server` is returned. Later
// field checks on that result then fail against defaults instead of dereferencing an error.
Server read(std::string_view link) {
    auto result = links::parse_link(link);
    EXPECT_TRUE(result) << link << ": " << outcome(result);
    return result ? *result : Server{};
}

// Returns the alternative `T` held by the variant. On a mismatch it reports the held index and
// hands back a reference into a per-`T` static default, so the caller still gets a valid
// reference.
template <typename T, typename V>
const T& as(const V& variant) {
    static const T fallback{};
    const T* value = std::get_if<T>(&variant);
    EXPECT_NE(value, nullptr) << "wrong variant, index " << variant.index();
    return value ? *value : fallback;
}

// Used wherever a vless or vmess link needs a well-formed id in its userinfo.
const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

}  // namespace

// `text` filled up with `filler` to `size` bytes.
std::string padded_to(std::string text, std::size_t size, char filler = 'n') {
    // `resize` both pads and truncates. Callers end the text with `#`, so the filler becomes part
    // of the fragment and the link reaches an exact byte length while still parsing.
    text.resize(size, filler);
    return text;
}

// Only a known scheme followed by at least one byte counts. Surrounding white space is trimmed
// first, but any other leading byte, such as `#` or a non-space letter, disqualifies the line.
TEST(IsShareLink, NeedsAKnownPrefixAndSomethingAfterIt) {
    struct Case { std::string text; bool expected; };
    const Case cases[] = {
        {"vless://x", true}, {"VMESS://x", true}, {"Trojan://x", true}, {"ss://x", true}, {"wireguard://x", true},
        {"wg://x", true}, {"socks://x", true}, {"SOCKS5://x", true},
        {"  \xE2\x80\x83vless://x\t", true},  // trimmed, Unicode spaces included
        {"vless://", false}, {"ss://", false}, {"  ss://  ", false},  // a bare prefix
        {"http://example.com/sub", false}, {"https://x", false}, {"vlesss://x", false}, {"# vless://x", false},
        {"\xC3\xA9vless://x", false}, {"", false}, {"vless:/x", false},
    };
    // `PrintToString` escapes the raw bytes, so a failing case with invisible characters stays
    // readable.
    for (const auto& c : cases) EXPECT_EQ(links::is_share_link(c.text), c.expected) << ::testing::PrintToString(c.text);
}

// Trace of the text below: the CRLF line reads as "one", and the second line is trimmed and then
// refused for its security value. Prose, the commented line, the http URL, the bare prefix and the
// blank line are not share links, so they are skipped without a failure. "three" is read last.
TEST(ParseLinks, ReadsLinkLinesAndRecordsFailuresInOrder) {
    const std::string text =
        "vless://" + uuid + "@a.example:443#one\r\n"
        "  vless://" + uuid + "@b.example:443?security=tlsx   \n"
        "This line is prose.\n"
        "# vless://commented.out\n"
        "http://example.com/subscription\n"
        "vless://\n"
        "\n"
        "trojan://pw@c.example:443#three\n";
    const auto parsed = links::parse_links(text);
    ASSERT_EQ(parsed.servers.size(), 2u);
    EXPECT_EQ(parsed.servers[0].name, "one");
    EXPECT_EQ(parsed.servers[1].name, "three");
    ASSERT_EQ(parsed.failures.size(), 1u);
    // The failure keeps the trimmed line, not the raw one with its leading and trailing spaces.
    EXPECT_EQ(parsed.failures[0].first, "vless://" + uuid + "@b.example:443?security=tlsx");
    EXPECT_EQ(parsed.failures[0].second.to_string(), "malformed link: unknown security `tlsx`");
}

TEST(ParseLinks, OnlyLineFeedsSeparateLines) {
    // A carriage return alone does not split: the two links form one line, read as one link whose
    // fragment holds the rest (the URL parser drops the carriage return itself).
    const auto parsed = links::parse_links("trojan://pw@a:1#x\rtrojan://pw@b:2#y");
    ASSERT_EQ(parsed.servers.size(), 1u);
    EXPECT_TRUE(parsed.failures.empty());
    EXPECT_EQ(parsed.servers[0].address, "a");
    // Everything after the first `#` is the name, the second link included, and no carriage return
    // appears in it.
    EXPECT_EQ(parsed.servers[0].name, "xtrojan://pw@b:2#y");

    // A trailing line feed adds no failure, and CRLF pairs split lines just as bare line feeds do.
    EXPECT_EQ(links::parse_links("trojan://pw@a:1\n").servers.size(), 1u);
    EXPECT_EQ(links::parse_links("trojan://pw@a:1\r\ntrojan://pw@b:1\r\n").servers.size(), 2u);
    EXPECT_TRUE(links::parse_links("").servers.empty());
}

// The scheme is checked before the URL shape, and it is lowercased in the message. The other
// faults come from reading host and port. Ports 0 and 65535 are both accepted, so the bounds are
// inclusive.
TEST(ParseLink, SchemeAndUrlFaults) {
    struct Case { std::string link, expected; };
    const Case cases[] = {
        {"http://example.com:80", "unsupported link scheme `http`"},
        {"HTTPS://example.com:443", "unsupported link scheme `https`"},
        {"://host:1", "unsupported link scheme ``"},
        {"vless:host:1", "malformed link: missing `://`"},
        {"just text", "malformed link: missing `://`"},
        {"vless://id@host", "malformed link: missing port"},
        {"vless://id@host:", "malformed link: missing port"},
        {"vless://id@host:65536", "malformed link: port-out-of-range"},
        {"vless://id@host:44x", "malformed link: port-invalid"},
        {"vless://id@:443", "malformed link: host-missing"},
        {"vless://id@ho st:443", "malformed link: forbidden-host-code-point"},
        {"vless://id@[::1:443", "malformed link: IPv6-unclosed"},
        {"vless:///path", "malformed link: missing port"},  // an empty host is still a host
        {"vless://" + uuid + "@host:0", "ok"},
        {"vless://" + uuid + "@host:65535", "ok"},
        // Reading a longer link only builds lists (alpn, addresses, reserved bytes) of a size that
        // no server has; the longest one still reads, trimmed white space aside.
        {padded_to("vless://" + uuid + "@host:443#", 65536), "ok"},
        {" " + padded_to("vless://" + uuid + "@host:443#", 65536) + "\t", "ok"},
        {padded_to("vless://" + uuid + "@host:443#", 65537), "malformed link: link longer than 65536 bytes"},
        {padded_to("vless://" + uuid + "@host:443?security=tls&alpn=", 1 << 20, ','),
         "malformed link: link longer than 65536 bytes"},
    };
    // Only the first 80 bytes are printed, because some links here are a megabyte long.
    for (const auto& c : cases) EXPECT_EQ(outcome(links::parse_link(c.link)), c.expected) << c.link.substr(0, 80);
}

// Each piece of a list costs a string or more: a link of commas would cost far more memory than
// the link itself, so lists stop at 64 entries.
TEST(ParseLink, ListsHoldAtMost64Entries) {
    // Joins `pieces` copies with commas. For example, `commas(3, "h2")` gives "h2,h2,h2", and
    // `commas(65, "")` gives 64 bare commas, which is 65 empty entries.
    const auto commas = [](std::size_t pieces, const std::string& piece) {
        std::string list = piece;
        for (std::size_t i = 1; i < pieces; ++i) list += "," + piece;
        return list;
    };
    const std::string vless = "vless://" + uuid + "@host:443?security=tls&alpn=";
    const std::string wireguard = "wireguard://key@host:51820?publickey=pub&";
    // The JSON is left open inside the `alpn` string, and each case closes it with `"}` before
    // Base64-encoding the whole object.
    const std::string vmess_json = R"({"add":"h","port":1,"id":"u","tls":"tls","alpn":")";
    struct Case { std::string link, expected; };
    // The limit counts raw pieces, empty ones included. The wireguard `address` list with 65 empty
    // entries is refused even though empty addresses are dropped when the list is read.
    const Case cases[] = {
        {vless + commas(64, "h2"), "ok"},
        {vless + commas(64, ""), "ok"},
        {vless + commas(65, ""), "malformed link: `alpn` has more than 64 entries"},
        {wireguard + "address=" + commas(64, "10.0.0.1"), "ok"},
        {wireguard + "address=" + commas(65, ""), "malformed link: `address` has more than 64 entries"},
        {wireguard + "reserved=" + commas(65, "1"), "malformed link: `reserved` has more than 64 entries"},
        {"vmess://" + base64::encode(vmess_json + commas(64, "h2") + "\"}", base64::Alphabet::Standard, true), "ok"},
        {"vmess://" + base64::encode(vmess_json + commas(65, "") + "\"}", base64::Alphabet::Standard, true),
         "malformed link: `alpn` has more than 64 entries"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(links::parse_link(c.link)), c.expected) << c.link.substr(0, 100);
}

TEST(ParseUrl, SplitsAndDecodesTheParts) {
    // Trace: the scheme is case-insensitive, and userinfo is percent-decoded but keeps `+`. The
    // IPv6 host loses its brackets and is lowercased. Port 0443 reads as 443. The query
    // form-decodes `+` to a space, and the fragment is decoded and then trimmed.
    const auto parts = links::parse_url("VLESS://a%20b+c:p%3Aw+@[2001:DB8::1]:0443?path=%2Fa+b&k&=v&sni=a&sni=b#%20My%20server%20");
    ASSERT_TRUE(parts) << parts.error().to_string();
    EXPECT_EQ(parts->userinfo, "a b+c:p:w+");  // "+" stays outside the query
    EXPECT_EQ(parts->host, "2001:db8::1");
    EXPECT_EQ(parts->port, 443);
    EXPECT_EQ(value(parts->query, "path"), "/a b");
    EXPECT_EQ(value(parts->query, "k"), "");
    EXPECT_EQ(value(parts->query, ""), "v");
    EXPECT_EQ(value(parts->query, "sni"), "b");  // the later duplicate wins
    EXPECT_EQ(value(parts->query, "SNI"), "<absent>");
    // Four distinct keys are counted: `path`, `k`, the empty key and `sni`. The duplicate `sni`
    // replaces its earlier value and adds no entry.
    EXPECT_EQ(parts->query.size(), 4u);
    EXPECT_EQ(parts->name, "My server");

    // `name` is `std::nullopt` whenever the decoded fragment has nothing visible left.
    struct Case { std::string link, userinfo; OptionalText name; };
    const Case cases[] = {
        {"vless://user:@h:1", "user", std::nullopt},  // an empty password leaves no colon
        {"vless://:pw@h:1", ":pw", std::nullopt},
        {"vless://h:1#%20%20", "", std::nullopt},     // a name of spaces is no name
        {"vless://h:1#a+b", "", "a+b"},
        {"vless://h:1#%FF", "", "\xEF\xBF\xBD"},
        {"vless://%E2%82%AC@h:1#", "\xE2\x82\xAC", std::nullopt},
        // Control characters are dropped; a name left with nothing that shows is no name.
        {"vless://h:1#%00", "", std::nullopt},
        {"vless://h:1#%1B", "", std::nullopt},
        {"vless://h:1#%1B%5B31mred", "", "[31mred"},
        {"vless://h:1#%E2%80%8B", "", std::nullopt},           // zero-width space
        {"vless://h:1#%EF%BB%BF%E2%80%8D%20", "", std::nullopt},  // BOM, zero-width joiner, space
        {"vless://h:1#%00%20My%09server%07", "", "My server"},
    };
    for (const auto& c : cases) {
        const auto p = links::parse_url(c.link);
        ASSERT_TRUE(p) << c.link;
        EXPECT_EQ(p->userinfo, c.userinfo) << c.link;
        EXPECT_EQ(p->name, c.name) << c.link;
    }
    // `parse_url` does not check the scheme; an opaque URL fails for lacking a host.
    EXPECT_EQ(links::parse_url("sc:opaque").error().to_string(), "malformed link: missing host");
}

// For each protocol, a label that shows nothing gives way to "host:port". The escape sequence case
// keeps "[31mred" because only the control byte itself is removed.
TEST(ParseLink, EveryKindTakesTheDefaultNameForALabelThatShowsNothing) {
    // The legacy ss form encodes the whole "method:password@host:port" text as Base64 in the place
    // of the authority.
    const std::string legacy_ss = base64::encode("aes-256-gcm:pw@h.example:4", base64::Alphabet::Standard, true);
    struct Case { std::string link, name; };
    const Case cases[] = {
        {"vless://" + uuid + "@h.example:1#%00", "h.example:1"},
        {"trojan://pw@h.example:2#%1B%5B31mred", "[31mred"},
        {"ss://aes-256-gcm:pw@h.example:3#%E2%80%8B", "h.example:3"},
        {"ss://" + legacy_ss + "#%00", "h.example:4"},
        {"socks://u:p@h.example:5#%1B", "h.example:5"},
        {"wg://cHJpdmF0ZQ%3D%3D@h.example:6?publickey=cHVi#%C2%9B%7F", "h.example:6"},
        {"vmess://" + uuid + "@h.example:7#%00", "h.example:7"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.link).name, c.name) << c.link;
}

TEST(Vless, ReadsAllFields) {
    // The leading and trailing spaces are trimmed, and the uppercase scheme is accepted. Reality
    // takes `sni`, `fp`, `pbk`, `sid` and a percent-decoded `spx`, while grpc takes `serviceName`
    // and `mode`.
    const auto s = read(" VLESS://" + uuid + "@[::1]:443?encryption=none&flow=xtls-rprx-vision&security=reality"
        "&sni=www.example.com&fp=chrome&pbk=PUBKEY&sid=ab12&spx=%2F&type=grpc&serviceName=svc&mode=multi ");
    EXPECT_EQ(s.name, "::1:443");  // the default name keeps the host without brackets
    EXPECT_EQ(s.protocol, Protocol::Vless);
    EXPECT_EQ(s.address, "::1");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.auth, (Auth{Auth::Vless{uuid, "xtls-rprx-vision"}}));
    EXPECT_EQ(s.transport, (Transport{Transport::Grpc{"svc", "multi"}}));
    EXPECT_EQ(s.security, (Security{Security::Reality{"www.example.com", "chrome", "PUBKEY", "ab12", "/"}}));
}

TEST(Vless, Refusals) {
    struct Case { std::string link, expected; };
    // Any non-empty userinfo is taken as the uuid, so "id" passes. `encryption` must be absent,
    // empty or exactly the lowercase "none". A `pbk` of only spaces is treated as missing.
    const Case cases[] = {
        {"vless://@h:1", "malformed link: vless link without uuid"},
        {"vless://h:1", "malformed link: vless link without uuid"},
        {"vless://id@h:1?encryption=NONE", "malformed link: unsupported vless encryption `NONE`"},
        {"vless://id@h:1?encryption=aes-128-gcm", "malformed link: unsupported vless encryption `aes-128-gcm`"},
        {"vless://id@h:1?encryption=none", "ok"},
        {"vless://id@h:1?encryption=", "ok"},  // empty counts as absent
        {"vless://id@h:1?security=reality", "malformed link: reality link without `pbk`"},
        {"vless://id@h:1?security=reality&pbk=%20", "malformed link: reality link without `pbk`"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(links::parse_link(c.link)), c.expected) << c.link;
}

TEST(QueryReaders, Security) {
    // `default_tls` chooses between Tls and None when `security` is absent, and an explicit value
    // always overrides it. The value is compared case-insensitively, and "xtls" reads as Tls.
    struct Case {
        std::string query;
        bool default_tls;
        Security expected;
    };
    const Case cases[] = {
        {"", false, Security::None{}},
        {"", true, Security::Tls{}},
        {"security=none", true, Security::None{}},
        {"security=TLS", false, Security::Tls{}},
        {"security=xtls", false, Security::Tls{}},
        {"security=tls&sni=a&sni=b", false, Security::Tls{"b", {}, std::nullopt, false}},
        {"security=tls&alpn=h2,,http/1.1", false, Security::Tls{std::nullopt, {"h2", "", "http/1.1"}, std::nullopt, false}},
        {"security=tls&alpn=%20h2%20,%20", false, Security::Tls{std::nullopt, {"h2", ""}, std::nullopt, false}},
        {"security=tls&fp=firefox&sni=%20", false, Security::Tls{std::nullopt, {}, "firefox", false}},
        {"security=tls&allowInsecure=1", false, Security::Tls{std::nullopt, {}, std::nullopt, true}},
        {"security=tls&allowInsecure=true", false, Security::Tls{std::nullopt, {}, std::nullopt, true}},
        {"security=tls&allowInsecure=True", false, Security::Tls{}},
        {"security=tls&allowInsecure=yes", false, Security::Tls{}},
        {"security=tls&allowInsecure=0&insecure=1", false, Security::Tls{}},
        {"security=tls&insecure=true", false, Security::Tls{std::nullopt, {}, std::nullopt, true}},
        {"security=reality&pbk=K", false, Security::Reality{std::nullopt, std::nullopt, "K", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto parts = links::parse_url("vless://id@h:1?" + c.query);
        ASSERT_TRUE(parts) << c.query;
        const auto security = links::parse_security(parts->query, c.default_tls);
        ASSERT_TRUE(security) << c.query << ": " << security.error().to_string();
        EXPECT_EQ(*security, c.expected) << c.query;
    }
    // The link is well formed, so `parts` holds a value and the error is left to `parse_security`.
    const auto parts = links::parse_url("vless://id@h:1?security=tlsx");
    EXPECT_EQ(links::parse_security(parts->query, false).error().to_string(), "malformed link: unknown security `tlsx`");
}

TEST(QueryReaders, Transport) {
    // `host` and `path` feed the tcp HTTP header only when `headerType` is http, kept as one
    // comma-joined text each. "none" is dropped but "None" is kept, so that value is compared
    // case-sensitively. Type names are case-insensitive and accept aliases: GUN for grpc,
    // splithttp for xhttp and mkcp for kcp. Blank values become `std::nullopt`.
    struct Case { std::string query; Transport expected; };
    const Case cases[] = {
        {"", Transport::Tcp{}},
        {"type=tcp&headerType=http", Transport::Tcp{"http"}},
        // the HTTP header's request path and Host header, each list kept as one text
        {"type=tcp&headerType=http&host=a.example%2Cb.example&path=%2Fv%2C%2Fw", Transport::Tcp{"http", "/v,/w", "a.example,b.example"}},
        {"headerType=http&path=%2Fv", Transport::Tcp{"http", "/v", std::nullopt}},
        {"type=h2&headerType=http&host=%20", Transport::Tcp{"http"}},
        // without the HTTP header there is nothing that sends them
        {"type=tcp&host=h&path=%2Fv", Transport::Tcp{}},
        {"type=tcp&headerType=srtp&host=h&path=%2Fv", Transport::Tcp{"srtp"}},
        {"headerType=none", Transport::Tcp{}},
        {"headerType=None", Transport::Tcp{"None"}},
        {"type=h2&path=/x", Transport::Tcp{}},  // unknown kinds read as tcp
        {"type=WS&path=%2Fa+b&host=h.example", Transport::Ws{"/a b", "h.example"}},
        {"type=ws&headerType=http", Transport::Ws{}},  // the header type belongs to tcp and kcp only
        {"type=GUN&serviceName=svc", Transport::Grpc{"svc", std::nullopt}},
        {"type=grpc&mode=gun", Transport::Grpc{std::nullopt, "gun"}},
        {"type=splithttp&path=/p&host=h&mode=auto", Transport::Xhttp{"/p", "h", "auto"}},
        {"type=xhttp", Transport::Xhttp{}},
        {"type=httpupgrade&path=/u", Transport::HttpUpgrade{"/u", std::nullopt}},
        {"type=mkcp&seed=s&headerType=wechat-video", Transport::Kcp{"s", "wechat-video"}},
        {"type=kcp&seed=%20", Transport::Kcp{}},
    };
    for (const auto& c : cases) {
        const auto parts = links::parse_url("vless://id@h:1?" + c.query);
        ASSERT_TRUE(parts) << c.query;
        EXPECT_EQ(links::parse_transport(parts->query), c.expected) << c.query;
    }
}

TEST(Trojan, DefaultsToTlsAndNeedsAPassword) {
    // The password is percent-decoded, with `%40` becoming `@`, and its `+` survives because
    // userinfo is not form-decoded. Trojan defaults to Tls when `security` is absent.
    const auto s = read("trojan://p%40ss+word@t.example:8443#T");
    EXPECT_EQ(s.protocol, Protocol::Trojan);
    EXPECT_EQ(s.auth, (Auth{Auth::Trojan{"p@ss+word"}}));
    EXPECT_EQ(s.security, (Security{Security::Tls{}}));
    EXPECT_EQ(s.transport, (Transport{Transport::Tcp{}}));

    EXPECT_EQ(read("trojan://pw@t:1?security=none").security, (Security{Security::None{}}));
    EXPECT_EQ(outcome(links::parse_link("trojan://@t:1")), "malformed link: trojan link without password");
    EXPECT_EQ(outcome(links::parse_link("trojan://pw@t:1?security=bogus")), "malformed link: unknown security `bogus`");
}

TEST(Socks, Credentials) {
    // When the raw userinfo contains a colon, it splits at the first one. Otherwise the whole
    // userinfo is tried as Base64 of "user:password", and it falls back to being the user name.
    struct Case { std::string link; OptionalText user, pass; };
    const Case cases[] = {
        {"socks://h:1080", std::nullopt, std::nullopt},
        {"socks://alice:secret@h:1080", "alice", "secret"},
        {"socks://alice:@h:1080", "alice", std::nullopt},            // no password for the URL parser
        {"socks://alice%3A@h:1080", "alice", ""},                    // an escaped colon keeps an empty one
        {"socks://:secret@h:1080", "", "secret"},
        {"socks://a:b:c@h:1080", "a", "b:c"},
        {"socks5://YWxpY2U6c2VjcmV0@h:1080", "alice", "secret"},    // Base64 of alice:secret
        {"socks://YWxpY2U6c2VjcmV0LTo@h:1080", "alice", "secret-:"},  // unpadded, split at the first colon
        {"socks://not-base64!@h:1080", "not-base64!", std::nullopt},
        // Valid Base64 that does not decode to "user:password" text stays the user name.
        {"socks://alice123@h:1080", "alice123", std::nullopt},
        {"socks://user@h:1080", "user", std::nullopt},
        {"socks://YWxpY2U@h:1080", "YWxpY2U", std::nullopt},         // decodes to "alice", no colon
        {"socks://_w@h:1080", "_w", std::nullopt},                   // decodes to a byte that is not UTF-8
    };
    // Socks always reads with a tcp transport, whatever the query holds.
    for (const auto& c : cases) {
        const auto s = read(c.link);
        EXPECT_EQ(s.protocol, Protocol::Socks) << c.link;
        EXPECT_EQ(s.auth, (Auth{Auth::UserPass{c.user, c.pass}})) << c.link;
        EXPECT_EQ(s.transport, (Transport{Transport::Tcp{}})) << c.link;
    }
}

TEST(Socks, SecurityButNoTransport) {
    // Security is read from the query with a default of None, but `type` and `path` are ignored,
    // so the transport stays tcp.
    const auto s = read("socks://h:1080?security=tls&sni=s&type=ws&path=/x");
    EXPECT_EQ(s.security, (Security{Security::Tls{"s", {}, std::nullopt, false}}));
    EXPECT_EQ(s.transport, (Transport{Transport::Tcp{}}));
    EXPECT_EQ(read("socks://h:1080").security, (Security{Security::None{}}));
    EXPECT_EQ(outcome(links::parse_link("socks://h:1080?security=ssl")), "malformed link: unknown security `ssl`");
}

TEST(Wireguard, ReadsKeysAddressesReservedAndMtu) {
    const auto s = read("wireguard://cHJpdmF0ZQ%3D%3D@wg.example:51820?publickey=cHVi%2Bkey%3D&presharedkey=psk"
        "&address=10.0.0.2/32,%20fd00::2/128,,&reserved=1,%202,300,-4,+5,x,&mtu=1420#WG");
    EXPECT_EQ(s.protocol, Protocol::Wireguard);
    const auto& auth = as<Auth::Wireguard>(s.auth);
    EXPECT_EQ(auth.private_key, "cHJpdmF0ZQ==");
    EXPECT_EQ(auth.public_key, "cHVi+key=");
    EXPECT_EQ(auth.preshared_key, "psk");
    EXPECT_EQ(auth.address, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
    EXPECT_EQ(auth.reserved, (std::vector<std::uint8_t>{1, 2, 5}));
    EXPECT_EQ(auth.mtu, 1420u);
    EXPECT_EQ(s.transport, (Transport{Transport::Tcp{}}));
    EXPECT_EQ(s.security, (Security{Security::None{}}));

    struct MtuCase { std::string value; std::optional<std::uint32_t> mtu; };
    // The mtu takes the full unsigned 32-bit range and a leading `+`. A bad value leaves the mtu
    // unset instead of refusing the link, because `read` still expects success.
    const MtuCase mtus[] = {
        {"1420", 1420u}, {"+1280", 1280u}, {"-1", std::nullopt}, {"4294967295", 4294967295u},
        {"4294967296", std::nullopt}, {"14x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : mtus) {
        // `pbk` stands in for `publickey` here.
        EXPECT_EQ(as<Auth::Wireguard>(read("wg://k@h:1?pbk=p&mtu=" + c.value).auth).mtu, c.mtu) << c.value;
    }
}

TEST(Wireguard, KeysKeepTheirPlusSigns) {
    // A raw "+" in a key would become a space through form decoding; keys never hold spaces.
    struct Case { std::string query, public_key; OptionalText preshared_key; };
    // A space in a key, decoded from `%20`, comes back as `+`. `psk` stands in for `presharedkey`,
    // and a preshared key of only white space is treated as absent.
    const Case cases[] = {
        {"publickey=ab+cd/ef=", "ab+cd/ef=", std::nullopt},
        {"publickey=+abc", "+abc", std::nullopt},
        {"publickey=ab%2Bcd", "ab+cd", std::nullopt},
        {"publickey=ab%20cd", "ab+cd", std::nullopt},
        {"pbk=x+y&psk=p+q+", "x+y", "p+q+"},
        {"publickey=k&presharedkey=a+b", "k", "a+b"},
        {"publickey=k&presharedkey=%09", "k", std::nullopt},
    };
    for (const auto& c : cases) {
        const Server server = read("wireguard://priv+key@h:1?" + c.query);
        const auto& auth = as<Auth::Wireguard>(server.auth);
        EXPECT_EQ(auth.private_key, "priv+key") << c.query;
        EXPECT_EQ(auth.public_key, c.public_key) << c.query;
        EXPECT_EQ(auth.preshared_key, c.preshared_key) << c.query;
    }
}

TEST(Wireguard, Refusals) {
    struct Case { std::string link, expected; };
    // The private key must come from userinfo, and the public key from `publickey` or `pbk`. When
    // both keys are given, `publickey` wins, as checked below.
    const Case cases[] = {
        {"wireguard://h:1?publickey=p", "malformed link: wireguard link without private key"},
        {"wireguard://k@h:1", "malformed link: wireguard link without `publickey`"},
        {"wg://k@h:1?publickey=%09", "malformed link: wireguard link without `publickey`"},
        {"wg://k@h:1?pbk=p", "ok"},
        {"wg://k@h:1?publickey=a&pbk=b", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(links::parse_link(c.link)), c.expected) << c.link;
    EXPECT_EQ(as<Auth::Wireguard>(read("wg://k@h:1?publickey=a&pbk=b").auth).public_key, "a");
}

TEST(SmallTextHelpers, CommaListsAndNonEmpty) {
    using List = std::vector<std::string>;
    // `comma_list` trims each entry and drops the empty ones. `comma_list_keep_empty` also trims,
    // but it keeps empties, so empty input yields one empty entry.
    EXPECT_EQ(links::comma_list("a, ,b,"), (List{"a", "b"}));
    EXPECT_EQ(links::comma_list(""), List{});
    EXPECT_EQ(links::comma_list_keep_empty("a,,b,"), (List{"a", "", "b", ""}));
    EXPECT_EQ(links::comma_list_keep_empty(""), (List{""}));
    EXPECT_EQ(links::comma_list_keep_empty(" h2 , http/1.1"), (List{"h2", "http/1.1"}));
    // `non_empty` trims Unicode spaces as well as ASCII ones before deciding whether anything is
    // left.
    EXPECT_EQ(links::non_empty(" \xE3\x80\x80x "), "x");
    EXPECT_EQ(links::non_empty(" \xE3\x80\x80 "), std::nullopt);
    // Surrounding white space is trimmed before decoding, but a space inside the text makes
    // decoding fail.
    EXPECT_EQ(links::decode_base64("  YTpi\n"), "a:b");
    EXPECT_EQ(links::decode_base64("YT pi"), std::nullopt);
}

TEST(ParseUrl, LongQueriesKeepTheLastValueOfEachKey) {
    // Subscription bodies come from the network; a line with a huge query must still read in
    // linear time (a pairwise search would take minutes here).
    std::string link = "vless://id@h:1?sni=first&security=tls";
    // Each generated key is distinct. Only the trailing `sni` and `k7` repeat earlier keys, and
    // they replace the earlier values.
    for (int i = 0; i < 200000; ++i) link += "&k" + std::to_string(i) + "=" + std::to_string(i);
    link += "&sni=last&k7=seven";
    const auto parts = links::parse_url(link);
    ASSERT_TRUE(parts);
    // This is the 200000 generated keys plus `sni` and `security`. The repeats add no entries.
    EXPECT_EQ(parts->query.size(), 200002u);
    EXPECT_EQ(value(parts->query, "sni"), "last");
    EXPECT_EQ(value(parts->query, "k7"), "seven");
    EXPECT_EQ(value(parts->query, "k199999"), "199999");
    // As a link of its own it is far past the longest link read.
    EXPECT_EQ(outcome(links::parse_link(link)), "malformed link: link longer than 65536 bytes");
}
