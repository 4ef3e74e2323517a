#include "base64.hpp"
#include "links.hpp"
#include "log.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

using namespace velmora;

namespace {

// Gives "ok" or the error's text so that expectations compare messages as plain strings.
std::string outcome(const Result<Server>& result) { return result ? "ok" : result.error().to_string(); }

std::string vmess_link(std::string_view json) {
    // Uses the standard alphabet with padding. The reader also takes URL-safe and unpadded forms,
    // as the variant test below shows.
    return "vmess://" + base64::encode(json, base64::Alphabet::Standard, true);
}

// A complete document with one key replaced or added; `extra` is raw JSON text of members.
std::string vmess_doc(std::string_view extra) {
    // The base already has add, id and port 443, so an empty extra gives a valid server. A comma
    // is added only for non-empty extra: `"aid":2` gives `{...,"id":"uid","aid":2}`. Repeating a
    // base key adds a duplicate, which the reader refuses.
    return std::string(R"({"v":"2","add":"v.example","port":443,"id":"uid")") + (extra.empty() ? "" : ",") +
        std::string(extra) + "}";
}

// Records a non-fatal failure naming the input and the error. It then returns a default Server, so
// the caller's field checks still run and fail instead of dereferencing a failed result.
Server read_vmess(std::string_view extra) {
    auto result = links::parse_link(vmess_link(vmess_doc(extra)));
    EXPECT_TRUE(result) << extra << ": " << outcome(result);
    return result ? *result : Server{};
}

Server read(std::string_view link) {
    auto result = links::parse_link(link);
    EXPECT_TRUE(result) << link << ": " << outcome(result);
    return result ? *result : Server{};
}

// Collects what the links logger writes while it lives.
class LogCapture {
public:
    // The sink is built from out_ and prints level name, logger name and message. The old level is
    // saved and the level lowered to trace, so every message from this logger reaches the sink.
    LogCapture() : logger_(log::get("velmora_core::links")), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %n %v");
        logger_->sinks().push_back(sink_);
        previous_level_ = logger_->level();
        logger_->set_level(spdlog::level::trace);
    }
    // pop_back removes the last sink, so this capture's sink must still be last; nested captures
    // must end in reverse order of creation.
    ~LogCapture() {
        logger_->set_level(previous_level_);
        logger_->sinks().pop_back();
    }
    std::string text() const { return out_.str(); }

private:
    // Declared first because members are built in declaration order, and sink_ is built from this
    // stream.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace

TEST(VmessBase64, ReadsAFullDocument) {
    // Port and aid are given as strings and the name has blanks around it. The result shows
    // trimming, numeric strings read as numbers, net ws with host and path, and ALPN split at the
    // comma.
    const auto s = read(vmess_link(R"({"v":"2","ps":" My server ","add":"v.example","port":"443","id":"uid","aid":"2",)"
        R"("scy":"aes-128-gcm","net":"ws","type":"none","host":"cdn.example","path":"/ws","tls":"tls",)"
        R"("sni":"sni.example","alpn":"h2,http/1.1","fp":"chrome"})"));
    EXPECT_EQ(s.name, "My server");
    EXPECT_EQ(s.protocol, Protocol::Vmess);
    EXPECT_EQ(s.address, "v.example");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.auth, (Auth{Auth::Vmess{"uid", 2, "aes-128-gcm"}}));
    EXPECT_EQ(s.transport, (Transport{Transport::Ws{"/ws", "cdn.example"}}));
    EXPECT_EQ(s.security, (Security{Security::Tls{"sni.example", {"h2", "http/1.1"}, "chrome", false}}));
}

TEST(VmessBase64, AnyBase64VariantAndSurroundingWhiteSpace) {
    const std::string doc = vmess_doc("");
    // Checks all four encodings: each alphabet, with and without padding.
    for (const auto alphabet : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
        for (const bool pad : {true, false}) {
            const auto s = read("vmess://" + base64::encode(doc, alphabet, pad));
            EXPECT_EQ(s.address, "v.example");
        }
    }
    // The white space here lies inside the encoded JSON, around the document, where JSON parsing
    // skips it.
    EXPECT_EQ(read(vmess_link("  \n" + doc + "\t ")).address, "v.example");
}

TEST(VmessBase64, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    // A name in Latin-1 ("caf\xE9") or GBK keeps the server; each invalid sequence becomes U+FFFD.
    const auto s = read(vmess_link("{\"ps\":\"caf\xE9 \xC4\xE3\",\"add\":\"a\xFF\",\"port\":1,\"id\":\"u\"}"));
    // Each invalid sequence becomes the three-byte replacement sequence, one after "caf" and two
    // after the space. The address shows the same happens outside the name.
    EXPECT_EQ(s.name, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(s.address, "a\xEF\xBF\xBD");
}

// Accepts a JSON number or a string of digits, optionally with blanks around it and a leading
// plus. Fractions, exponents, negatives, values above 65535, empty strings, null, booleans and
// arrays share one refusal message, and so does a missing port.
TEST(VmessBase64, Ports) {
    struct Case { std::string value; std::string expected; };
    const Case cases[] = {
        {"443", "443"}, {"\"443\"", "443"}, {"\" +443 \"", "443"}, {"65535", "65535"}, {"0", "0"},
        {"443.0", "refused"}, {"-1", "refused"}, {"65536", "refused"}, {"4294967296", "refused"},
        {"\"4294967296\"", "refused"}, {"\"-1\"", "refused"}, {"\"4 43\"", "refused"}, {"\"\"", "refused"},
        {"null", "refused"}, {"true", "refused"}, {"[443]", "refused"}, {"1e2", "refused"},
    };
    for (const auto& c : cases) {
        const std::string doc = R"({"add":"a","id":"u","port":)" + c.value + "}";
        const auto result = links::parse_link(vmess_link(doc));
        if (c.expected == "refused") {
            EXPECT_EQ(outcome(result), "malformed link: vmess json without valid port") << c.value;
        } else {
            ASSERT_TRUE(result) << c.value << ": " << outcome(result);
            // Comparing through to_string lets the expected column hold either a number or the
            // word "refused".
            EXPECT_EQ(std::to_string(result->port), c.expected) << c.value;
        }
    }
    EXPECT_EQ(outcome(links::parse_link(vmess_link(R"({"add":"a","id":"u"})"))), "malformed link: vmess json without valid port");
}

TEST(VmessBase64, AlterIdNameAddressAndCipher) {
    struct AidCase { std::string member; std::uint32_t alter_id; };
    // Absent, null, non-numeric and above-32-bit alter ids become 0 rather than refusing the link;
    // a numeric string is read as its number.
    const AidCase aids[] = {
        {"", 0}, {R"("aid":null)", 0}, {R"("aid":"abc")", 0}, {R"("aid":4294967296)", 0}, {R"("aid":"2")", 2},
        {R"("aid":64)", 64}, {R"("aid":4294967295)", 4294967295u},
    };
    for (const auto& c : aids) EXPECT_EQ(std::get<Auth::Vmess>(read_vmess(c.member).auth).alter_id, c.alter_id) << c.member;

    // A name of blanks, control or invisible characters is no name: the address and port serve.
    const std::pair<const char*, const char*> names[] = {
        {R"("ps":"   ")", "v.example:443"},
        {R"("ps":"\u0000")", "v.example:443"},
        {R"("ps":"\u001b")", "v.example:443"},
        {R"("ps":"\u200b")", "v.example:443"},
        {R"("ps":"\u001b[31mred")", "[31mred"},
        {R"("ps":"\u0000 Node\t1\u0007")", "Node 1"},
    };
    for (const auto& [member, name] : names) EXPECT_EQ(read_vmess(member).name, name) << member;
    // Address and id are not trimmed. The fallback name is built from the untrimmed address and is
    // not trimmed either, which gives " a:1".
    EXPECT_EQ(read(vmess_link(R"({"add":" a.example","port":1,"id":" u "})")).address, " a.example");
    EXPECT_EQ(std::get<Auth::Vmess>(read(vmess_link(R"({"add":"a","port":1,"id":" u "})")).auth).uuid, " u ");
    EXPECT_EQ(read(vmess_link(R"({"add":" a","port":1,"id":"u"})")).name, " a:1");
    // An empty, blank or missing scy becomes "auto".
    for (const char* scy : {R"("scy":"")", R"("scy":"   ")", ""}) {
        EXPECT_EQ(std::get<Auth::Vmess>(read_vmess(scy).auth).security, "auto") << scy;
    }
}

TEST(VmessBase64, TransportAndSecurity) {
    struct Case { std::string members; Transport transport; Security security; };
    // net is matched case-insensitively but not trimmed, and an unknown value such as mkcp falls
    // back to Tcp. gun reads as grpc and splithttp as xhttp. For kcp, path is the seed and type is
    // the header. type is trimmed, with "none" or blank meaning no header, while "None" stays as a
    // header type. Path and host are kept for tcp only with the http header, and are dropped when
    // blank.
    const Case cases[] = {
        {R"("net":"WS","path":" /p ","host":"")", Transport::Ws{"/p", std::nullopt}, Security::None{}},
        {R"("net":"mkcp","path":"seed")", Transport::Tcp{}, Security::None{}},
        {R"("net":"kcp","path":"seed","type":"wechat-video")", Transport::Kcp{"seed", "wechat-video"}, Security::None{}},
        {R"("net":"grpc","path":"svc")", Transport::Grpc{"svc", std::nullopt}, Security::None{}},
        {R"("net":"gun","path":"svc")", Transport::Grpc{"svc", std::nullopt}, Security::None{}},
        {R"("net":"splithttp","path":"/x","host":"h")", Transport::Xhttp{"/x", "h", std::nullopt}, Security::None{}},
        {R"("net":"httpupgrade","path":"/u")", Transport::HttpUpgrade{"/u", std::nullopt}, Security::None{}},
        {R"("net":" ws")", Transport::Tcp{}, Security::None{}},  // "net" is not trimmed
        {R"("type":"none")", Transport::Tcp{}, Security::None{}},
        {R"("type":" none ")", Transport::Tcp{}, Security::None{}},
        {R"("type":"   ")", Transport::Tcp{}, Security::None{}},
        {R"("type":"http")", Transport::Tcp{"http"}, Security::None{}},
        {R"("net":"tcp","type":"http","host":"a.example,b.example","path":" /v,/w ")", Transport::Tcp{"http", "/v,/w", "a.example,b.example"}, Security::None{}},
        {R"("type":"http","host":" ","path":"/v")", Transport::Tcp{"http", "/v", std::nullopt}, Security::None{}},
        {R"("net":"tcp","type":"none","host":"h","path":"/v")", Transport::Tcp{}, Security::None{}},
        {R"("type":"None")", Transport::Tcp{"None"}, Security::None{}},
        {R"("tls":"TLS")", Transport::Tcp{}, Security::Tls{}},
        {R"("tls":"reality","sni":"s")", Transport::Tcp{}, Security::None{}},
        {R"("tls":" tls")", Transport::Tcp{}, Security::None{}},
        {R"("tls":"none")", Transport::Tcp{}, Security::None{}},
        {R"("tls":"tls","alpn":"h2, http/1.1")", Transport::Tcp{}, Security::Tls{std::nullopt, {"h2", "http/1.1"}, std::nullopt, false}},
        {R"("tls":"tls","alpn":"h2,")", Transport::Tcp{}, Security::Tls{std::nullopt, {"h2", ""}, std::nullopt, false}},
        {R"("tls":"tls","alpn":" ","sni":" ","fp":"")", Transport::Tcp{}, Security::Tls{}},
    };
    // tls is matched case-insensitively but not trimmed. "reality" reads as None in the JSON form.
    // ALPN is split at commas and each entry trimmed; a trailing comma leaves an empty entry,
    // while a blank list, sni or fp is dropped.
    for (const auto& c : cases) {
        const auto s = read_vmess(c.members);
        EXPECT_EQ(s.transport, c.transport) << c.members;
        EXPECT_EQ(s.security, c.security) << c.members;
    }
}

TEST(VmessBase64, Refusals) {
    const std::string prefix = "malformed link: ";
    struct Case { std::string link; std::string expected_start; };
    // A vmess body without "@" and a port is taken as Base64, so raw JSON with a bare "@" fails at
    // decoding.
    const Case cases[] = {
        {"vmess://not base64", "malformed link: vmess body is not base64"},
        {"vmess://id@host", "malformed link: vmess body is not base64"},  // "@" but no port: not a URL link
        // Its link would be written in the JSON form, which refuses an empty id.
        {"VMESS://@[::1]:8443", "malformed link: vmess link without uuid"},
        {R"(vmess://{"add":"a@b","port":1,"id":"u"})", "malformed link: vmess body is not base64"},
        {vmess_link(R"({"ps":"a","ps":"b","add":"a","port":1,"id":"u"})"), "malformed link: vmess json: duplicate field `ps`"},
        {vmess_link(R"({"ps":5,"add":"a","port":1,"id":"u"})"), "malformed link: vmess json: invalid type: integer `5`, expected a string"},
        {vmess_link(R"({"ps":null,"add":"a","port":1,"id":"u"})"), "malformed link: vmess json: invalid type"},
        {vmess_link(R"(["2","a"])"), "malformed link: vmess json: invalid type: sequence, expected struct VmessJson"},
        {vmess_link(R"({"add":"a","port":1,"id":"u"} x)"), "malformed link: vmess json: "},
        {vmess_link(""), "malformed link: vmess json: "},
        {vmess_link(R"({"add":"","port":1,"id":"u"})"), "malformed link: vmess json without `add` or `id`"},
        {vmess_link(R"({"add":"a","port":1})"), "malformed link: vmess json without `add` or `id`"},
        {vmess_link(R"({"add":"a","port":70000,"id":"u"})"), "malformed link: vmess json without valid port"},
    };
    // Messages are compared by prefix, since parser errors go on with details such as the
    // position.
    for (const auto& c : cases) {
        const auto text = outcome(links::parse_link(c.link));
        EXPECT_TRUE(text.starts_with(c.expected_start)) << c.link << "\n  got: " << text;
    }
    // The document's own error carries its position.
    const auto located = outcome(links::parse_link(vmess_link(R"({"ps":5,"add":"a","port":1,"id":"u"})")));
    EXPECT_NE(located.find(" at line 1 column "), std::string::npos) << located;
}

TEST(VmessUrlForm, ReadsLikeTheOtherUrlLinks) {
    // encryption maps to the cipher and the alter id is always 0; type and security come from the
    // query as in vless links.
    const auto s = read("vmess://uid@v.example:443?encryption=aes-128-gcm&type=ws&path=%2Fw&security=tls&sni=s#V");
    EXPECT_EQ(s.name, "V");
    EXPECT_EQ(s.protocol, Protocol::Vmess);
    EXPECT_EQ(s.address, "v.example");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.auth, (Auth{Auth::Vmess{"uid", 0, "aes-128-gcm"}}));
    EXPECT_EQ(s.transport, (Transport{Transport::Ws{"/w", std::nullopt}}));
    EXPECT_EQ(s.security, (Security{Security::Tls{"s", {}, std::nullopt, false}}));

    // The scheme is matched case-insensitively. Without a query the cipher is "auto" and security
    // None, and the fallback name is host:port without the IPv6 brackets.
    const auto bracketed = read("VMESS://u@[::1]:8443");
    EXPECT_EQ(bracketed.auth, (Auth{Auth::Vmess{"u", 0, "auto"}}));
    EXPECT_EQ(bracketed.name, "::1:8443");
    EXPECT_EQ(bracketed.security, (Security{Security::None{}}));

    EXPECT_EQ(outcome(links::parse_link("vmess://u@h:1?security=reality")), "malformed link: reality link without `pbk`");
}

// The userinfo is plain method:password, percent-decoded, or Base64 in either alphabet, padded or
// not. The first colon splits it, so "pa:ss" stays whole. An encoded lone colon gives an empty
// method and password, which is accepted. The query-less links read as Tcp with None.
TEST(ShadowsocksCurrentForm, Credentials) {
    struct Case { std::string link; std::string method, password; };
    const std::string b64_plain = base64::encode("aes-256-gcm:pa:ss", base64::Alphabet::UrlSafe, false);
    const Case cases[] = {
        {"ss://aes-256-gcm:pa:ss@s.example:8388#S", "aes-256-gcm", "pa:ss"},  // the first colon splits
        {"ss://" + b64_plain + "@s.example:8388#S", "aes-256-gcm", "pa:ss"},
        {"ss://" + base64::encode("aes-256-gcm:pa:ss", base64::Alphabet::Standard, true) + "@s.example:8388#S",
            "aes-256-gcm", "pa:ss"},
        {"ss://2022-blake3-aes-128-gcm:a%2Bb%3D@s.example:8388#S", "2022-blake3-aes-128-gcm", "a+b="},
        {"ss://" + base64::encode(":", base64::Alphabet::UrlSafe, false) + "@s.example:8388#S", "", ""},
        {"ss://any-cipher-name:p@s.example:8388#S", "any-cipher-name", "p"},
    };
    for (const auto& c : cases) {
        const auto s = read(c.link);
        EXPECT_EQ(s.protocol, Protocol::Shadowsocks) << c.link;
        EXPECT_EQ(s.auth, (Auth{Auth::Shadowsocks{c.method, c.password}})) << c.link;
        EXPECT_EQ(s.name, "S");
        EXPECT_EQ(s.address, "s.example");
        EXPECT_EQ(s.port, 8388);
        EXPECT_EQ(s.transport, (Transport{Transport::Tcp{}}));
        EXPECT_EQ(s.security, (Security{Security::None{}}));
    }
}

TEST(ShadowsocksCurrentForm, Refusals) {
    struct Case { std::string link, expected; };
    const Case cases[] = {
        {"ss://not*base64@h:1", "malformed link: ss userinfo is neither base64 nor method:password"},
        {"ss://" + base64::encode("nocolon", base64::Alphabet::UrlSafe, false) + "@h:1",
            "malformed link: ss userinfo without `method:password`"},
        {"ss://@h:1", "malformed link: ss userinfo without `method:password`"},  // empty Base64 is empty text
        {"ss://m:p@h", "malformed link: missing port"},
        {"ss://m:p@h:99999", "malformed link: port-out-of-range"},
        {"ss://m:p@:1", "malformed link: host-missing"},
    };
    // Messages are compared exactly. An empty userinfo is read as empty Base64 and then lacks the
    // colon.
    for (const auto& c : cases) EXPECT_EQ(outcome(links::parse_link(c.link)), c.expected) << c.link;
}

TEST(ShadowsocksCurrentForm, PluginIsDroppedWithOneWarning) {
    // The query's security and type are ignored for ss: this link must equal the plugin link
    // below, which has neither.
    const Server plain = read("ss://aes-128-gcm:pw@s.example:8388?security=tls&type=ws#S");
    // Started after the first read, so the captured text holds only what the plugin link logs:
    // exactly one warning line.
    const LogCapture capture;
    const Server with_plugin = read("ss://aes-128-gcm:pw@s.example:8388?plugin=obfs-local%3Bobfs%3Dhttp#S");
    EXPECT_EQ(with_plugin, plain);
    EXPECT_EQ(capture.text(),
        "warning velmora_core::links ss link uses a plugin, which is not supported; ignoring it\n");
}

// The legacy form encodes method, password, host and port together. The name still comes from the
// percent-decoded fragment and falls back to host:port when the fragment is absent; the IPv6 host
// loses its brackets.
TEST(ShadowsocksLegacyForm, ReadsLikeTheCurrentForm) {
    const std::string encoded = base64::encode("aes-256-gcm:pw@s.example:8388", base64::Alphabet::Standard, true);
    const Server current = read("ss://aes-256-gcm:pw@s.example:8388#My%20Server");
    EXPECT_EQ(read("ss://" + encoded + "#My%20Server"), current);
    EXPECT_EQ(read("SS://" + encoded).name, "s.example:8388");
    EXPECT_EQ(read("ss://" + base64::encode("m:p@[::1]:1", base64::Alphabet::UrlSafe, false)).address, "::1");

    // Encoded twice: the rebuilt link is legacy again and is read once more.
    const std::string twice = base64::encode(encoded, base64::Alphabet::Standard, true);
    // Decoding once yields another legacy link, which is decoded again before it is read.
    EXPECT_EQ(read("ss://" + twice + "#My%20Server"), current);
}

TEST(ShadowsocksLegacyForm, Refusals) {
    struct Case { std::string link, expected; };
    const Case cases[] = {
        {"ss://!!!", "malformed link: legacy ss link is not base64"},
        {"ss://" + base64::encode("hello", base64::Alphabet::Standard, true), "malformed link: legacy ss link is not base64"},
        // Inputs whose rebuilt link would be the link itself, or would move the name
        {"ss://", "malformed link: legacy ss link without encoded part"},
        {"ss://#name", "malformed link: legacy ss link without encoded part"},
        {"ss://" + base64::encode("m:p@h:1#x", base64::Alphabet::Standard, true) + "#name",
            "malformed link: legacy ss link decodes to text holding `#`"},
        {"ss://" + base64::encode("#", base64::Alphabet::Standard, true), "malformed link: legacy ss link decodes to text holding `#`"},
        {"ss://" + base64::encode("m:p@h", base64::Alphabet::Standard, true), "malformed link: missing port"},
    };
    // Each message is compared exactly. Text without the method:password@host:port shape is
    // refused as not Base64, even when it decodes.
    for (const auto& c : cases) EXPECT_EQ(outcome(links::parse_link(c.link)), c.expected) << c.link;
}

TEST(VmessBase64, HugeDocumentsReadInLinearTime) {
    // A subscription may hold a vmess link of any size; duplicate-key checks must not search
    // pairwise (that took minutes for a document of a few megabytes).
    std::string doc = R"({"add":"a","id":"u","port":1)";
    // 150000 distinct keys of about a dozen bytes each make a document near 1.8 MB. A pairwise
    // check would need roughly 1.1e10 key comparisons.
    for (int i = 0; i < 150000; ++i) doc += ",\"k" + std::to_string(i) + "\":0";
    // The vmess reader itself: as a line of a subscription, such a link is refused for its length.
    const auto whole = links::parse_vmess(vmess_link(doc + "}"));
    ASSERT_TRUE(whole) << outcome(whole);
    EXPECT_EQ(whole->address, "a");
    // The duplicate key is the last member. Its column, doc.size() + 11, is that of the colon
    // after the key: comma at +1, quoted key from +2 to +10.
    EXPECT_EQ(outcome(links::parse_vmess(vmess_link(doc + R"(,"k149998":1})"))),
        "malformed link: vmess json: duplicate field `k149998` at line 1 column " + std::to_string(doc.size() + 11));
    // parse_link refuses by length before decoding, so the same document that parse_vmess reads is
    // refused here.
    EXPECT_EQ(outcome(links::parse_link(vmess_link(doc + "}"))), "malformed link: link longer than 65536 bytes");
}
