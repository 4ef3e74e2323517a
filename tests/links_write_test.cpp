/*
 * Checks the exact text that links::to_link writes for each protocol: the order of query pairs,
 * percent-encoding, the userinfo forms and the JSON document inside vmess links. It also pushes
 * servers through to_link and back through parse_link and expects them equal. Generated servers
 * are compared after without_vmess_losses removes what the vmess document cannot carry. server
 * builds a baseline with only credentials set, link unwraps the optional text, and vmess_document
 * decodes the JSON of a vmess link.
 */
#include "base64.hpp"
#include "links.hpp"
#include "links_samples.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;

namespace {

// A fixed uuid lets expected links be written out in full.
const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Only name, protocol, address, port and auth are set. Transport and security keep the Server
// defaults, which a trojan link writes as security=none&type=tcp.
Server server(Protocol protocol, Auth auth, std::string address = "h.example", std::uint16_t port = 443) {
    Server s;
    s.name = "name";
    s.protocol = protocol;
    s.address = std::move(address);
    s.port = port;
    s.auth = std::move(auth);
    return s;
}

// Records a failure when to_link refuses and returns "", so the comparison that follows fails and
// shows the text.
std::string link(const Server& s) {
    const auto text = links::to_link(s);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// The JSON document inside a vmess link.
std::string vmess_document(const std::string& link_text) {
    EXPECT_TRUE(link_text.starts_with("vmess://")) << link_text;
    // Strips the eight-character scheme and decodes with the standard alphabet, requiring padding
    // as to_link writes it; "not base64" marks a failed decode.
    return base64::decode(link_text.substr(8), base64::Alphabet::Standard, base64::Padding::Required).value_or("not base64");
}

}  // namespace

TEST(ToLink, VlessPairOrderAndEscaping) {
    Server s = server(Protocol::Vless, Auth::Vless{uuid, std::nullopt});
    s.security = Security::Tls{"sni.example", {"h2", "http/1.1"}, std::nullopt, false};
    s.transport = Transport::Ws{"/ws", std::nullopt};
    // Pairs come in a fixed order: encryption, flow, security and its fields, then type and its
    // fields. Commas, slashes, plus and equals signs in values are percent-encoded.
    EXPECT_EQ(link(s), "vless://" + uuid +
        "@h.example:443?encryption=none&security=tls&sni=sni.example&alpn=h2%2Chttp%2F1.1&type=ws&path=%2Fws#name");

    s.auth = Auth::Vless{uuid, "xtls-rprx-vision"};
    s.security = Security::Reality{"s", "chrome", "PBK+/=", "ab", "/x"};
    s.transport = Transport::Grpc{"svc", "multi"};
    EXPECT_EQ(link(s), "vless://" + uuid + "@h.example:443?encryption=none&flow=xtls-rprx-vision&security=reality"
        "&sni=s&fp=chrome&pbk=PBK%2B%2F%3D&sid=ab&spx=%2Fx&type=grpc&serviceName=svc&mode=multi#name");
}

TEST(ToLink, TransportAndSecurityPairs) {
    struct Case { Transport transport; Security security; std::string query; };
    // An empty but present value is written, as in "sni=", while an absent one is dropped; pbk is
    // always written. allowInsecure appears only when true. Tcp writes path and host only after
    // headerType=http, and kcp writes seed before headerType.
    const Case cases[] = {
        {Transport::Tcp{}, Security::None{}, "security=none&type=tcp"},
        {Transport::Tcp{"http"}, Security::Tls{}, "security=tls&type=tcp&headerType=http"},
        {Transport::Tcp{"http", "/v,/w", "h"}, Security::None{}, "security=none&type=tcp&headerType=http&path=%2Fv%2C%2Fw&host=h"},
        {Transport::Ws{"/p", "h"}, Security::Tls{std::nullopt, {}, "chrome", true}, "security=tls&fp=chrome&allowInsecure=1&type=ws&path=%2Fp&host=h"},
        {Transport::Xhttp{"/x", "h", "auto"}, Security::Tls{""}, "security=tls&sni=&type=xhttp&path=%2Fx&host=h&mode=auto"},
        {Transport::HttpUpgrade{std::nullopt, "h"}, Security::None{}, "security=none&type=httpupgrade&host=h"},
        {Transport::Kcp{"seed", "srtp"}, Security::None{}, "security=none&type=kcp&seed=seed&headerType=srtp"},
        {Transport::Grpc{}, Security::Reality{std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}, "security=reality&pbk=&type=grpc"},
    };
    for (const auto& c : cases) {
        Server s = server(Protocol::Trojan, Auth::Trojan{"pw"});
        s.transport = c.transport;
        s.security = c.security;
        EXPECT_EQ(link(s), "trojan://pw@h.example:443?" + c.query + "#name");
    }
}

TEST(ToLink, HostsNamesAndUserInformation) {
    Server s = server(Protocol::Trojan, Auth::Trojan{"p@ss:w rd/+"}, "::1", 8443);
    s.name = "My server \xC3\xA9";
    // The userinfo escapes @, colon, space, slash and plus, and IPv6 hosts are bracketed. In the
    // fragment only letters, digits and -._~ stay, and an empty name leaves a bare "#".
    EXPECT_EQ(link(s), "trojan://p%40ss%3Aw%20rd%2F%2B@[::1]:8443?security=none&type=tcp#My%20server%20%C3%A9");
    s.name.clear();
    EXPECT_TRUE(link(s).ends_with("type=tcp#"));
    s.name = "a-b.c_d~e!*'()";
    EXPECT_TRUE(link(s).ends_with("#a-b.c_d~e%21%2A%27%28%29"));

    Server ss = server(Protocol::Shadowsocks, Auth::Shadowsocks{"aes-128-gcm", "pw"}, "2001:db8::1", 1);
    EXPECT_TRUE(link(ss).starts_with("ss://YWVzLTEyOC1nY206cHc@[2001:db8::1]:1#")) << link(ss);
    Server vm = server(Protocol::Vmess, Auth::Vmess{"u", 0, "auto"}, "::1", 1);
    // The JSON document keeps the IPv6 address without brackets.
    EXPECT_NE(vmess_document(link(vm)).find(R"("add":"::1")"), std::string::npos);
    Server wg = server(Protocol::Wireguard, Auth::Wireguard{"priv", "pub"}, "::1", 1);
    EXPECT_TRUE(link(wg).starts_with("wireguard://priv@[::1]:1?")) << link(wg);
    Server socks = server(Protocol::Socks, Auth::UserPass{}, "::1", 1);
    // Socks with no user and None security writes neither userinfo nor query.
    EXPECT_EQ(link(socks), "socks://[::1]:1#name");
}

TEST(ToLink, SocksAndHttp) {
    struct Case { Protocol protocol; OptionalText user, pass; Security security; std::string expected; };
    // A password without a user is dropped, and user and password are joined by an encoded colon,
    // so both empty gives "%3A". Transport is never written; security is written only when it is
    // not None.
    const Case cases[] = {
        {Protocol::Socks, std::nullopt, std::nullopt, Security::None{}, "socks://h.example:1080#name"},
        {Protocol::Socks, std::nullopt, "ignored", Security::None{}, "socks://h.example:1080#name"},
        {Protocol::Socks, "al ice", std::nullopt, Security::None{}, "socks://al%20ice@h.example:1080#name"},
        {Protocol::Socks, "alice", "se:cret", Security::None{}, "socks://alice%3Ase%3Acret@h.example:1080#name"},
        {Protocol::Socks, "", "", Security::None{}, "socks://%3A@h.example:1080#name"},
        {Protocol::Socks, "u", std::nullopt, Security::Tls{"s"}, "socks://u@h.example:1080?security=tls&sni=s#name"},
        {Protocol::Http, "u", "p", Security::None{}, "http://u%3Ap@h.example:1080#name"},
        {Protocol::Http, std::nullopt, std::nullopt, Security::Tls{}, "http://h.example:1080?security=tls#name"},
    };
    for (const auto& c : cases) {
        Server s = server(c.protocol, Auth::UserPass{c.user, c.pass}, "h.example", 1080);
        s.security = c.security;
        s.transport = Transport::Ws{"/never", "written"};
        EXPECT_EQ(link(s), c.expected);
    }
}

TEST(ToLink, Shadowsocks) {
    struct Case { std::string method, password, userinfo; };
    const Case cases[] = {
        {"2022-blake3-aes-128-gcm", "a+b/c=", "2022-blake3-aes-128-gcm%3Aa%2Bb%2Fc%3D"},
        {"2022blake3", "pw", base64::encode("2022blake3:pw", base64::Alphabet::UrlSafe, false)},
        {"2022", "pw", base64::encode("2022:pw", base64::Alphabet::UrlSafe, false)},
        {"aes-256-gcm", "\xFF\xFE?>", "YWVzLTI1Ni1nY206__4_Pg"},  // URL-safe alphabet, no padding
    };
    for (const auto& c : cases) {
        Server s = server(Protocol::Shadowsocks, Auth::Shadowsocks{c.method, c.password}, "h.example", 8388);
        s.transport = Transport::Ws{"/never"};
        s.security = Security::Tls{};
        EXPECT_EQ(link(s), "ss://" + c.userinfo + "@h.example:8388#name") << c.method;
    }
}

TEST(ToLink, Wireguard) {
    Server s = server(Protocol::Wireguard, Auth::Wireguard{"pr+iv=", "pu+b=", std::nullopt, {}, {}, std::nullopt}, "h.example", 51820);
    s.security = Security::Tls{};  // never written for WireGuard
    // The private key is the userinfo and publickey is always written. Then address, reserved,
    // presharedkey and mtu follow, with lists joined by encoded commas and empty lists or absent
    // values omitted.
    EXPECT_EQ(link(s), "wireguard://pr%2Biv%3D@h.example:51820?publickey=pu%2Bb%3D#name");

    s.auth = Auth::Wireguard{"k", "p", "psk", {"10.0.0.2/32", "fd00::2/128"}, {1, 2, 3}, 1420};
    EXPECT_EQ(link(s), "wireguard://k@h.example:51820?publickey=p&address=10.0.0.2%2F32%2Cfd00%3A%3A2%2F128"
        "&reserved=1%2C2%2C3&presharedkey=psk&mtu=1420#name");
}

TEST(ToLink, VmessDocument) {
    Server s = server(Protocol::Vmess, Auth::Vmess{uuid, 4, "aes-128-gcm"});
    s.transport = Transport::Grpc{"svc", "multi"};
    s.security = Security::Tls{"s", {"h2", "http/1.1"}, "chrome", true};
    // Members come in a fixed order, with port and aid written as strings. gRPC's service name
    // goes to path and its mode is lost.
    EXPECT_EQ(vmess_document(link(s)),
        R"({"v":"2","ps":"name","add":"h.example","port":"443","id":")" + uuid +
        R"(","aid":"4","scy":"aes-128-gcm","net":"grpc","type":"none","host":"","path":"svc","tls":"tls",)"
        R"("sni":"s","alpn":"h2,http/1.1","fp":"chrome"})");

    struct Case { Transport transport; Security security; std::string tail; };
    const Case cases[] = {
        {Transport::Tcp{}, Security::None{}, R"("net":"tcp","type":"none","host":"","path":"","tls":"","sni":"","alpn":"","fp":""})"},
        {Transport::Tcp{"http"}, Security::Tls{}, R"("net":"tcp","type":"http","host":"","path":"","tls":"tls","sni":"","alpn":"","fp":""})"},
        {Transport::Tcp{"http", "/v", "h,i"}, Security::None{}, R"("net":"tcp","type":"http","host":"h,i","path":"/v","tls":"","sni":"","alpn":"","fp":""})"},
        {Transport::Kcp{"sd", "srtp"}, Security::None{}, R"("net":"kcp","type":"srtp","host":"","path":"sd","tls":"","sni":"","alpn":"","fp":""})"},
        {Transport::Ws{"/w", "h"}, Security::Reality{"s", "f", "k", "i", "x"}, R"("net":"ws","type":"none","host":"h","path":"/w","tls":"","sni":"","alpn":"","fp":""})"},
        {Transport::Xhttp{"/x", std::nullopt, "auto"}, Security::None{}, R"("net":"xhttp","type":"none","host":"","path":"/x","tls":"","sni":"","alpn":"","fp":""})"},
        {Transport::HttpUpgrade{std::nullopt, "h"}, Security::None{}, R"("net":"httpupgrade","type":"none","host":"h","path":"","tls":"","sni":"","alpn":"","fp":""})"},
    };
    for (const auto& c : cases) {
        s.transport = c.transport;
        s.security = c.security;
        EXPECT_TRUE(vmess_document(link(s)).ends_with(c.tail)) << vmess_document(link(s));
    }
}

TEST(ToLink, VmessStringEscapes) {
    Server s = server(Protocol::Vmess, Auth::Vmess{"u", 0, "auto"});
    s.name = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9\xF0\x9F\x98\x80");
    const auto document = vmess_document(link(s));
    EXPECT_NE(document.find(R"("ps":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f\xC3\xA9\xF0\x9F\x98\x80\""), std::string::npos) << document;
    // The four spaces come from \t \n \f \r; \b, 0x01, 0x1f and 0x7f are dropped.
    const auto back = links::parse_link(link(s));
    ASSERT_TRUE(back) << back.error().to_string();
    // Read back as a name to show: the white space among the controls becomes spaces, the rest goes.
    EXPECT_EQ(back->name, "q\"b\\s/    \xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ToLink, RefusesCredentialsOfAnotherProtocol) {
    // to_link returns nullopt when the auth alternative does not belong to the protocol.
    EXPECT_EQ(links::to_link(server(Protocol::Vless, Auth::Trojan{"pw"})), std::nullopt);
    EXPECT_EQ(links::to_link(server(Protocol::Http, Auth::Vmess{})), std::nullopt);
    EXPECT_EQ(links::to_link(server(Protocol::Shadowsocks, Auth::UserPass{})), std::nullopt);
}

TEST(ToLink, PushParamAndPercentEncode) {
    links::QueryPairs pairs;
    // push_param skips an absent value but keeps an empty one.
    links::push_param(pairs, "a", std::nullopt);
    links::push_param(pairs, "b", "");
    links::push_param(pairs, "c", "v");
    EXPECT_EQ(pairs, (links::QueryPairs{{"b", ""}, {"c", "v"}}));
    // Only letters, digits and -._~ stay. Every other byte is encoded in upper-case hex, including
    // space, plus, percent itself and each byte of a UTF-8 sequence.
    EXPECT_EQ(links::percent_encode("AZaz09-._~ +%/:\x01\x7F\xC3\xA9"), "AZaz09-._~%20%2B%25%2F%3A%01%7F%C3%A9");
}

// What the vmess form cannot carry: the gRPC and XHTTP mode, allow_insecure and REALITY.
Server without_vmess_losses(Server s) {
    // Other protocols carry everything, so they are returned unchanged.
    if (s.protocol != Protocol::Vmess) return s;
    if (auto* grpc = std::get_if<Transport::Grpc>(&s.transport)) grpc->mode.reset();
    if (auto* xhttp = std::get_if<Transport::Xhttp>(&s.transport)) xhttp->mode.reset();
    if (auto* tls = std::get_if<Security::Tls>(&s.security)) tls->allow_insecure = false;
    // The document writes Reality as an empty tls, which reads back as None.
    if (std::holds_alternative<Security::Reality>(s.security)) s.security = Security::None{};
    return s;
}

TEST(RoundTrip, GeneratedServersOfEveryReadableProtocolReadBackEqual) {
    // A fixed seed makes any failure reproducible; 3000 servers give 500 of each of the six
    // protocols in mixed.
    samples::ServerGenerator generator(20251212);
    for (const Server& original : generator.mixed(3000)) {
        const auto text = links::to_link(original);
        ASSERT_TRUE(text);
        const auto back = links::parse_link(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().to_string();
        ASSERT_EQ(*back, without_vmess_losses(original)) << *text;
    }
}

TEST(RoundTrip, SocksUserNamesThatLookLikeBase64) {
    // These user names are also valid Base64 text, yet they must read back as plain user names.
    for (const char* user : {"alice123", "user", "YWxpY2U", "abcd"}) {
        const Server s = server(Protocol::Socks, Auth::UserPass{user, std::nullopt}, "h", 1080);
        const auto back = links::parse_link(link(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s) << user;
    }
}

// The HTTP header's path and host survive reading and writing in every link kind that has them;
// the texts are compared, so nothing of the link is lost or added on the way.
TEST(RoundTrip, TcpHttpHeaderPathAndHostOfEveryLinkKind) {
    // Path and host carry encoded commas. Comparing whole texts shows that pair order and encoding
    // survive a read and a write.
    const std::string query = "type=tcp&headerType=http&path=%2Fv%2C%2Fw&host=a.example%2Cb.example";
    for (const std::string& text : {
             "vless://" + uuid + "@h.example:443?encryption=none&security=none&" + query + "#name",
             "vless://" + uuid + "@h.example:443?encryption=none&security=tls&sni=s.example&" + query + "#name",
             "trojan://pw@h.example:443?security=tls&" + query + "#name",
         }) {
        const auto server = links::parse_link(text);
        ASSERT_TRUE(server) << text << ": " << server.error().to_string();
        EXPECT_EQ(link(*server), text);
    }

    const std::string document = R"({"v":"2","ps":"name","add":"h.example","port":"80","id":")" + uuid +
        R"(","aid":"0","scy":"auto","net":"tcp","type":"http","host":"a.example,b.example","path":"/v,/w",)"
        R"("tls":"","sni":"","alpn":"","fp":""})";
    const auto vmess = links::parse_link("vmess://" + base64::encode(document, base64::Alphabet::Standard, true));
    ASSERT_TRUE(vmess) << vmess.error().to_string();
    // The port, given as the string "80", is written back the same way.
    EXPECT_EQ(vmess_document(link(*vmess)), document);

    // The vmess URL form reads its transport like the other URL links.
    const auto vmess_url = links::parse_link("vmess://" + uuid + "@h.example:80?" + query + "#name");
    ASSERT_TRUE(vmess_url) << vmess_url.error().to_string();
    // The URL form gives the same document as the JSON form.
    EXPECT_EQ(vmess_document(link(*vmess_url)), document);

    // Without the HTTP header a path or host has no meaning and is not kept.
    const auto plain = links::parse_link("trojan://pw@h.example:443?security=tls&type=tcp&path=%2Fv&host=h#name");
    ASSERT_TRUE(plain);
    // The rewritten link drops path and host, because they come without headerType=http.
    EXPECT_EQ(link(*plain), "trojan://pw@h.example:443?security=tls&type=tcp#name");
}
