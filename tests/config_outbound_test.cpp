/*
 * Tests config::proxy_outbound, which turns one stored Server into the engine's outbound JSON or
 * returns an error. Test Servers are built by make (fixed name "My server", port 443, default host
 * name) or by vless, which varies only transport and security. Each is converted through outbound
 * and compared either whole, against a golden file under config/outbound/, or field by field for
 * one rule at a time. The last test goes further back: it builds the Server with
 * links::parse_link, so a link's query reaches the JSON through both the parser and the converter.
 */
#include "config_outbound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden.hpp"
#include "links.hpp"

using namespace velmora;
using Json = nlohmann::json;

namespace {

// Shared by every VLESS case, so tests can compare the emitted user id against it directly.
const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The port is always 443 here, which is why the WireGuard endpoint expectations below all end in
// ":443".
Server make(Protocol protocol, Auth auth, Transport transport = Transport::Tcp{}, Security security = Security::None{},
            std::string address = "proxy.example.com") {
    return Server{"My server", protocol, std::move(address), 443, std::move(auth), std::move(transport),
                  std::move(security)};
}

// VLESS with no flow, so the transport and security goldens differ from each other only in the
// part under test.
Server vless(Transport transport, Security security = Security::None{}) {
    return make(Protocol::Vless, Auth::Vless{uuid, std::nullopt}, std::move(transport), std::move(security));
}

// On an error the test fails here with the error text, and a null Json is handed back, so the
// caller's field checks fail too instead of going on with real data.
Json outbound(const Server& server) {
    auto result = config::proxy_outbound(server);
    // gtest streams the message only when the expectation fails, so result.error() is read only
    // when there is no value.
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result.value_or(Json());
}

// name is both the golden file's base name under config/outbound/ and the trace label of the case.
struct Golden {
    std::string name;
    Server server;
};

// Every case is checked even after one fails; the SCOPED_TRACE says which golden differed.
void expect_goldens(const std::vector<Golden>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::expect_golden("config/outbound/" + c.name + ".json", outbound(c.server));
    }
}

// Sets only the two key texts and leaves the third text, both lists and the last number empty or
// unset; the wireguard_defaults golden records what that gives.
Auth::Wireguard wireguard_auth() {
    return Auth::Wireguard{"cHJpdmF0ZS1rZXk=", "cHVibGljLWtleQ==", std::nullopt, {}, {}, std::nullopt};
}

}  // namespace

// One golden per protocol, plus the variants where a protocol has optional credentials.
TEST(ProxyOutbound, EveryProtocolMatchesItsGolden) {
    // Fills every field of the WireGuard credentials, so the wireguard golden shows each one
    // emitted; wireguard_defaults is the bare counterpart.
    Auth::Wireguard full_wireguard{"cHJpdmF0ZS1rZXk=", "cHVibGljLWtleQ==", "cHJlc2hhcmVk",
                                   {"10.7.0.2/32", "fd00::2/128"}, {1, 2, 3}, 1280};
    // The socks and http cases cover user and password both set, each one alone, and, for http,
    // neither.
    expect_goldens({
        {"vless", make(Protocol::Vless, Auth::Vless{uuid, "xtls-rprx-vision"})},
        {"vmess", make(Protocol::Vmess, Auth::Vmess{uuid, 0, "auto"})},
        {"trojan", make(Protocol::Trojan, Auth::Trojan{"s3cret"})},
        {"shadowsocks", make(Protocol::Shadowsocks, Auth::Shadowsocks{"2022-blake3-aes-128-gcm", "c2VjcmV0"})},
        // Transport and security of a WireGuard server are ignored, whatever they say.
        {"wireguard", make(Protocol::Wireguard, full_wireguard, Transport::Ws{"/ws", "h"},
                           Security::Tls{"sni", {"h2"}, "chrome", true})},
        {"wireguard_defaults", make(Protocol::Wireguard, wireguard_auth(), Transport::Tcp{}, Security::None{},
                                    "2001:db8::7")},
        {"socks", make(Protocol::Socks, Auth::UserPass{"alice", "pw"})},
        {"socks_user_without_password", make(Protocol::Socks, Auth::UserPass{"alice", std::nullopt})},
        {"socks_password_without_user", make(Protocol::Socks, Auth::UserPass{std::nullopt, "pw"})},
        {"http", make(Protocol::Http, Auth::UserPass{"bob", "pw"})},
        {"http_anonymous", make(Protocol::Http, Auth::UserPass{})},
    });
}

// Each transport appears once bare and once with its fields filled, so the goldens hold both the
// defaults and the values passed through.
TEST(ProxyOutbound, EveryTransportMatchesItsGolden) {
    expect_goldens({
        {"tcp", vless(Transport::Tcp{})},
        {"tcp_header", vless(Transport::Tcp{"http"})},
        {"tcp_header_path_host", vless(Transport::Tcp{"http", "/video,/live", "cdn.example.com,static.example.com"})},
        {"ws", vless(Transport::Ws{})},
        {"ws_path_host", vless(Transport::Ws{"/socket", "cdn.example.com"})},
        {"grpc", vless(Transport::Grpc{})},
        {"grpc_service_multi", vless(Transport::Grpc{"tunnel", "multi"})},
        {"xhttp", vless(Transport::Xhttp{})},
        {"xhttp_path_host_mode", vless(Transport::Xhttp{"/x", "cdn.example.com", "packet-up"})},
        {"httpupgrade", vless(Transport::HttpUpgrade{})},
        {"httpupgrade_path_host", vless(Transport::HttpUpgrade{"/up", "cdn.example.com"})},
        {"kcp", vless(Transport::Kcp{})},
        {"kcp_seed_header", vless(Transport::Kcp{"abc", "srtp"})},
    });
}

TEST(ProxyOutbound, EverySecurityMatchesItsGolden) {
    // The plain TLS golden is taken with an IP address, not a host name, as the server's address.
    Server tls_by_ip = vless(Transport::Tcp{}, Security::Tls{});
    tls_by_ip.address = "192.0.2.10";
    expect_goldens({
        {"tls", tls_by_ip},
        {"tls_sni_alpn_fingerprint",
         vless(Transport::Ws{"/", std::nullopt}, Security::Tls{"front.example.com", {"h2", "http/1.1"}, "firefox", false})},
        {"reality", vless(Transport::Tcp{}, Security::Reality{std::nullopt, std::nullopt, "cmVhbGl0eS1rZXk", std::nullopt,
                                                              std::nullopt})},
        {"reality_full", vless(Transport::Grpc{"svc", std::nullopt},
                               Security::Reality{"www.example.org", "safari", "cmVhbGl0eS1rZXk", "6ba85179e30d4fc2",
                                                 "/spider"})},
    });
}

// With flow unset the user object has no flow key at all, only id and encryption "none".
TEST(ProxyOutbound, VlessUserWithoutFlowHasOnlyIdAndEncryption) {
    const Json user = outbound(vless(Transport::Tcp{}))["settings"]["vnext"][0]["users"][0];
    EXPECT_EQ(user, (Json{{"encryption", "none"}, {"id", uuid}}));
}

// An empty string is a present value and is written as ""; only an unset optional is left out, as
// xhttp's host shows. An empty ALPN list adds no alpn key.
TEST(ProxyOutbound, PresentButEmptyTextsStayEmpty) {
    EXPECT_EQ(outbound(vless(Transport::Ws{"", ""}))["streamSettings"]["wsSettings"], (Json{{"host", ""}, {"path", ""}}));
    EXPECT_EQ(outbound(vless(Transport::Xhttp{"", std::nullopt, ""}))["streamSettings"]["xhttpSettings"],
              (Json{{"mode", ""}, {"path", ""}}));
    const Json tls = outbound(vless(Transport::Tcp{}, Security::Tls{"", {}, "", false}))["streamSettings"]["tlsSettings"];
    EXPECT_EQ(tls, (Json{{"allowInsecure", false}, {"fingerprint", ""}, {"serverName", ""}}));
}

// multiMode appears only for the exact lower-case text "multi"; "Multi", "gun", empty and unset
// all leave the key out, while serviceName is always written.
TEST(ProxyOutbound, MultiModeOnlyForExactlyMulti) {
    struct Case { std::optional<std::string> mode; bool multi; };
    const Case cases[] = {{"multi", true}, {"gun", false}, {"Multi", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("(none)"));
        const Json grpc = outbound(vless(Transport::Grpc{"svc", c.mode}))["streamSettings"]["grpcSettings"];
        EXPECT_EQ(grpc.contains("multiMode"), c.multi);
        if (c.multi) {
            EXPECT_EQ(grpc["multiMode"], true);
        }
        EXPECT_EQ(grpc["serviceName"], "svc");
    }
}

// The engine refuses any kcpSettings header or seed; they travel as UDP masks instead, the
// obfuscation mask first and the header mask last.
TEST(ProxyOutbound, KcpHeaderAndSeedBecomeMasks) {
    // The first mask has no settings when there is no seed and carries the seed as "value" when
    // there is one, even an empty seed.
    const Json plain = {{"type", "mkcp-legacy"}};
    auto seeded = [](const std::string& seed) { return Json{{"type", "mkcp-legacy"}, {"settings", {{"value", seed}}}}; };
    auto header = [](const std::string& h) { return Json{{"type", "mkcp-legacy"}, {"settings", {{"header", h}}}}; };
    struct Case { Transport::Kcp kcp; Json masks; };
    // A header of "none" counts as no header, so no second mask is added; "wechat-video" is
    // written as the mask "wechat", and the other header names pass through unchanged.
    const Case cases[] = {
        {{std::nullopt, std::nullopt}, Json::array({plain})},
        {{std::nullopt, "none"}, Json::array({plain})},
        {{"abc", "none"}, Json::array({seeded("abc")})},
        {{"", std::nullopt}, Json::array({seeded("")})},
        {{"abc", "srtp"}, Json::array({seeded("abc"), header("srtp")})},
        {{std::nullopt, "wechat-video"}, Json::array({plain, header("wechat")})},
        {{std::nullopt, "wireguard"}, Json::array({plain, header("wireguard")})},
        {{"k", "dtls"}, Json::array({seeded("k"), header("dtls")})},
        {{std::nullopt, "utp"}, Json::array({plain, header("utp")})},
        {{std::nullopt, "dns"}, Json::array({plain, header("dns")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.masks.dump());
        const Json stream = outbound(vless(c.kcp))["streamSettings"];
        EXPECT_EQ(stream["network"], "kcp");
        EXPECT_EQ(stream["kcpSettings"], Json::object());
        // kcpSettings is always an empty object; everything the link set for KCP lives only under
        // finalmask.udp.
        EXPECT_EQ(stream["finalmask"], (Json{{"udp", c.masks}}));
    }
}

// Both values of the link's insecure flag must give allowInsecure false.
TEST(ProxyOutbound, TlsNeverTurnsCertificateChecksOff) {
    for (const bool insecure : {true, false}) {
        const Json tls = outbound(vless(Transport::Tcp{}, Security::Tls{"a", {}, std::nullopt, insecure}));
        EXPECT_EQ(tls["streamSettings"]["tlsSettings"]["allowInsecure"], false);
    }
}

// The endpoint is the address, ":" and the port; an IPv6 literal is put in brackets first, and one
// already in brackets is not bracketed again.
TEST(ProxyOutbound, WireguardEndpointBracketsIpv6) {
    struct Case { std::string address; std::string endpoint; };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1:443"},
        {"wg.example.com", "wg.example.com:443"},
        {"2001:db8::1", "[2001:db8::1]:443"},
        {"::1", "[::1]:443"},
        {"[2001:db8::1]", "[2001:db8::1]:443"},  // already in brackets: left as it is
    };
    for (const auto& c : cases) {
        const Json wg = outbound(make(Protocol::Wireguard, wireguard_auth(), Transport::Tcp{}, Security::None{}, c.address));
        EXPECT_EQ(wg["settings"]["peers"][0]["endpoint"], c.endpoint) << c.address;
    }
}

// Lists of 0, 1, 2 and 4 bytes all leave reserved out; the three-byte list includes 0 and 255 to
// show the bytes are kept as they are.
TEST(ProxyOutbound, WireguardReservedOnlyWithExactlyThreeBytes) {
    const std::vector<std::vector<std::uint8_t>> lengths = {{}, {1}, {1, 2}, {0, 255, 7}, {1, 2, 3, 4}};
    for (const auto& reserved : lengths) {
        auto auth = wireguard_auth();
        auth.reserved = reserved;
        const Json settings = outbound(make(Protocol::Wireguard, auth))["settings"];
        if (reserved.size() == 3) {
            EXPECT_EQ(settings["reserved"], Json::array({reserved[0], reserved[1], reserved[2]}));
        } else {
            EXPECT_FALSE(settings.contains("reserved")) << reserved.size() << " bytes";
        }
    }
}

// A hand-edited store can pair a protocol with credentials of another; that must give an error,
// and the error must not carry the credentials.
TEST(ProxyOutbound, CredentialsOfAnotherProtocolAreRefused) {
    // Every credential text contains "secret", so the error text can be searched for that one word
    // to show no credential leaked into it.
    const std::vector<Auth> auths = {
        Auth::Vless{"uuid-secret", std::nullopt},
        Auth::Vmess{"uuid-secret", 0, "auto"},
        Auth::Trojan{"password-secret"},
        Auth::Shadowsocks{"aes-128-gcm", "password-secret"},
        Auth::Wireguard{"key-secret", "key-secret", std::nullopt, {}, {}, std::nullopt},
        Auth::UserPass{"user-secret", "password-secret"},
    };
    const Protocol protocols[] = {Protocol::Vless, Protocol::Vmess, Protocol::Trojan, Protocol::Shadowsocks,
                                  Protocol::Wireguard, Protocol::Socks, Protocol::Http};
    // Seven protocols times six credential kinds give 42 pairs; auth_matches_protocol picks the
    // expected outcome, so both Socks and Http must accept UserPass.
    for (const Protocol protocol : protocols) {
        for (const Auth& auth : auths) {
            Server server = make(protocol, auth);
            const auto result = config::proxy_outbound(server);
            if (auth_matches_protocol(server)) {
                EXPECT_TRUE(result.has_value()) << to_text(protocol);
                continue;
            }
            // The refusal must be a Json error whose text names the protocol; an ASSERT stops the
            // test at the first pair that breaks this.
            ASSERT_FALSE(result.has_value()) << to_text(protocol) << " with " << Auth::tags[auth.index()];
            ASSERT_NE(result.error().get_if<CoreError::Json>(), nullptr);
            const std::string text = result.error().to_string();
            EXPECT_NE(text.find(std::string(to_text(protocol))), std::string::npos) << text;
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        }
    }
}

// A link's HTTP header path and host reach the request head the engine sends: each
// comma-separated piece one entry of `path` and of the `Host` header (the engine picks one per
// connection). Without them the header stays as it was, and the engine sends its defaults.
TEST(ProxyOutbound, TcpHttpHeaderRequestComesFromTheLink) {
    // For example, "%2Fa%2C%20%2Fb%2C" decodes to "/a, /b," and gives the paths "/a" and "/b":
    // pieces are trimmed and empty ones dropped, so a lone "%2C" gives no path and the request key
    // is left out.
    struct Case { std::string query; Json header; };
    const Case cases[] = {
        {"type=tcp&headerType=http&path=%2Fv&host=cdn.example.com",
         {{"type", "http"}, {"request", {{"path", {"/v"}}, {"headers", {{"Host", {"cdn.example.com"}}}}}}}},
        {"type=tcp&headerType=http&path=%2Fa%2C%20%2Fb%2C&host=x.example%2Cy.example",
         {{"type", "http"}, {"request", {{"path", {"/a", "/b"}}, {"headers", {{"Host", {"x.example", "y.example"}}}}}}}},
        {"type=tcp&headerType=http&path=%2Fonly", {{"type", "http"}, {"request", {{"path", {"/only"}}}}}},
        {"type=tcp&headerType=http&host=h.example", {{"type", "http"}, {"request", {{"headers", {{"Host", {"h.example"}}}}}}}},
        {"type=tcp&headerType=http", {{"type", "http"}}},
        {"type=tcp&headerType=http&path=%2C", {{"type", "http"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Both schemes go through the same header handling and must give the same tcpSettings.
        for (const std::string scheme : {"vless", "trojan"}) {
            const auto server = links::parse_link(scheme + "://secret@127.0.0.1:8443?security=none&" + c.query);
            ASSERT_TRUE(server) << server.error().to_string();
            const Json stream = outbound(*server)["streamSettings"];
            EXPECT_EQ(stream["network"], "tcp");
            EXPECT_EQ(stream["tcpSettings"], (Json{{"header", c.header}})) << stream.dump();
        }
    }
}
