// Traffic through a real engine. The rest of the suite runs the stand-in engine, which accepts
// whatever we believe the engine wants; here a share link becomes an engine document through
// config::build and runs in Debian's v2ray 4.34, the older line of the engine family, against a
// real server made from the same link's values: v2ray itself and, where Debian has one written
// apart from this family, ss-server (shadowsocks-libev), trojan (trojan-gfw), microsocks and
// tinyproxy. 1 MiB goes both ways through the client's local SOCKS5 port to a loopback echo target
// and must come back intact. Everything runs on 127.0.0.1; every child is killed when its test
// ends, however it ends.
//
// What the older engine cannot speak is listed at the end (NotCovered), each with its reason, as a
// skipped test: the run's summary counts them as skipped, never as passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base64.hpp"
#include "config.hpp"
#include "links.hpp"
#include "loopback.hpp"
#include "pki_fixture.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using namespace velmora::testing::traffic;
using Json = nlohmann::json;
using velmora::testing::TempDir;

namespace {

constexpr std::size_t transfer_size = 1024 * 1024;
const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The programs, as meson found them (tests/traffic/meson.build); tools/packages.txt installs them.
std::string program(const char* variable) {
    const char* path = std::getenv(variable);
    return path != nullptr ? path : "";
}

void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// ---- the client: the document config::build makes, run by v2ray 4.34 ----

// The document for the older engine. Only what v2ray 4.34 cannot read is changed:
// - the "mixed" inbound (SOCKS and HTTP on one port) becomes "socks": 4.34 has no mixed inbound,
//   and the test speaks SOCKS5 to it;
// - sniffers other than "http" and "tls" are dropped: 4.34 refuses the document with "unknown
//   protocol: quic".
// Nothing else is touched; the outbound in particular stays exactly as built (checked by the
// caller). Members that 4.34 does not know ("dnsLog", "queryStrategy", the outbound's "uot" and
// "finalmask") are ignored by its reader.
void adapt_for_older_engine(Json& document) {
    for (Json& inbound : document["inbounds"]) {
        if (inbound["protocol"] == "mixed") inbound["protocol"] = "socks";
        if (inbound.contains("sniffing")) {
            Json kept = Json::array();
            for (const Json& name : inbound["sniffing"]["destOverride"]) {
                if (name == "http" || name == "tls") kept.push_back(name);
            }
            inbound["sniffing"]["destOverride"] = kept;
        }
    }
}

// The client document for `server` with its local proxy on `local_port`. The routing comes from
// the user's own preferences, not from editing the document: "only listed" with no listed domain
// and a rule that sends 127.0.0.1 through the server. The default preset would send the loopback
// target around the server (geoip:private goes direct) and needs the engine's geoip data, which
// Debian's v2ray does not ship.
Json client_document(const Server& server, std::uint16_t local_port) {
    config::EngineConfigInput input;
    input.server = server;
    input.local_port = local_port;
    input.log_level = "info";
    input.route_preset = RoutePreset::OnlyListed;
    input.custom_rules = {RouteRule{"127.0.0.1", RuleTarget::Proxy}};
    auto document = config::build(input);
    if (!document) throw std::runtime_error("config::build failed: " + document.error().to_string());
    const Json built_outbound = (*document)["outbounds"][0];
    adapt_for_older_engine(*document);
    if ((*document)["outbounds"][0] != built_outbound) throw std::runtime_error("the outbound changed");
    return *document;
}

// ---- the servers ----

struct TlsFiles {
    std::filesystem::path certificate, key;
};

// A v2ray server inbound made from the server's values as the link gave them. The HTTP header's
// paths are those written in the link (`header_paths`), not what the reader made of them.
Json v2ray_server_document(const Server& server, std::uint16_t port, const TlsFiles& tls,
                           const std::vector<std::string>& header_paths) {
    Json inbound = {{"listen", "127.0.0.1"}, {"port", port}, {"tag", "in"}};
    std::visit(
        [&]<typename A>(const A& auth) {
            if constexpr (std::is_same_v<A, Auth::Vmess>) {
                inbound["protocol"] = "vmess";
                inbound["settings"] = {{"clients", {{{"id", auth.uuid}, {"alterId", auth.alter_id}}}}};
            } else if constexpr (std::is_same_v<A, Auth::Vless>) {
                inbound["protocol"] = "vless";
                inbound["settings"] = {{"clients", {{{"id", auth.uuid}}}}, {"decryption", "none"}};
            } else if constexpr (std::is_same_v<A, Auth::Trojan>) {
                inbound["protocol"] = "trojan";
                inbound["settings"] = {{"clients", {{{"password", auth.password}}}}};
            } else if constexpr (std::is_same_v<A, Auth::Shadowsocks>) {
                inbound["protocol"] = "shadowsocks";
                inbound["settings"] = {{"method", auth.method}, {"password", auth.password}, {"network", "tcp"}};
            } else if constexpr (std::is_same_v<A, Auth::UserPass>) {
                Json accounts = Json::array();
                if (auth.user) accounts.push_back({{"user", *auth.user}, {"pass", auth.pass.value_or("")}});
                if (server.protocol == Protocol::Socks) {
                    inbound["protocol"] = "socks";
                    inbound["settings"] = {{"auth", auth.user ? "password" : "noauth"}, {"accounts", accounts}};
                } else {
                    inbound["protocol"] = "http";
                    inbound["settings"] = {{"accounts", accounts}};
                }
            } else {
                throw std::runtime_error("no v2ray server for this protocol");
            }
        },
        static_cast<const Auth::variant&>(server.auth));

    Json stream;
    std::visit(
        [&]<typename T>(const T& t) {
            if constexpr (std::is_same_v<T, Transport::Tcp>) {
                stream["network"] = "tcp";
                if (t.header_type) {
                    Json header = {{"type", *t.header_type}};
                    // The server checks the request path against its list; it does not check Host.
                    if (!header_paths.empty()) header["request"] = {{"path", header_paths}};
                    stream["tcpSettings"] = {{"header", header}};
                }
            } else if constexpr (std::is_same_v<T, Transport::Ws>) {
                stream["network"] = "ws";
                stream["wsSettings"] = {{"path", t.path.value_or("/")}};
            } else if constexpr (std::is_same_v<T, Transport::Kcp>) {
                stream["network"] = "kcp";
            } else {
                throw std::runtime_error("no v2ray server for this transport");
            }
        },
        static_cast<const Transport::variant&>(server.transport));
    if (std::holds_alternative<Security::Tls>(server.security)) {
        stream["security"] = "tls";
        stream["tlsSettings"] = {
            {"certificates", {{{"certificateFile", tls.certificate.string()}, {"keyFile", tls.key.string()}}}}};
    }
    inbound["streamSettings"] = stream;
    return {
        {"log", {{"loglevel", "debug"}}},
        {"inbounds", Json::array({inbound})},
        {"outbounds", Json::array({{{"protocol", "freedom"}, {"tag", "direct"}}})},
    };
}

enum class Counterpart { V2ray, SsServer, Trojan, Microsocks, Tinyproxy };

std::string counterpart_name(Counterpart c) {
    switch (c) {
        case Counterpart::V2ray: return "v2ray";
        case Counterpart::SsServer: return "ss-server";
        case Counterpart::Trojan: return "trojan";
        case Counterpart::Microsocks: return "microsocks";
        case Counterpart::Tinyproxy: return "tinyproxy";
    }
    return "?";
}

struct Case {
    std::string name;
    // The server as the user gets it for a given server port: read from a share link.
    std::function<Server(std::uint16_t)> server;
    Counterpart counterpart = Counterpart::V2ray;
    // The HTTP header's request paths and Host values the link writes (comma-separated there).
    std::vector<std::string> header_paths, header_hosts;
    // A relay in front of the server keeps the first bytes the client sends, so that the HTTP
    // header's path and Host can be read off the wire (plain TCP only).
    bool read_head = false;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

Server from_link(const std::string& link) {
    auto server = links::parse_link(link);
    if (!server) throw std::runtime_error("link not read: " + link + ": " + server.error().to_string());
    return *server;
}

// A link with "{port}" filled in.
std::function<Server(std::uint16_t)> share_link(std::string text) {
    return [text](std::uint16_t port) {
        std::string filled = text;
        filled.replace(filled.find("{port}"), 6, std::to_string(port));
        return from_link(filled);
    };
}

// A vmess link: the usual Base64 JSON document with these members besides address, port and id.
std::function<Server(std::uint16_t)> vmess(Json members) {
    return [members](std::uint16_t port) {
        Json document = {{"v", "2"}, {"ps", "traffic"}, {"add", "127.0.0.1"}, {"port", std::to_string(port)},
                         {"id", uuid}, {"aid", "0"}, {"scy", "auto"}};
        document.update(members);
        return from_link("vmess://" + base64::encode(document.dump(), base64::Alphabet::Standard, true));
    };
}

class TrafficFixture : public velmora::testing::PkiTest {
protected:
    void SetUp() override {
        for (const char* variable : {"VELMORA_V2RAY", "VELMORA_SS_SERVER", "VELMORA_TROJAN", "VELMORA_MICROSOCKS",
                                     "VELMORA_TINYPROXY"}) {
            const std::string path = program(variable);
            ASSERT_TRUE(!path.empty() && std::filesystem::exists(path))
                << variable << " names no program; tools/packages.txt installs v2ray, shadowsocks-libev, trojan, "
                               "microsocks and tinyproxy";
        }
        tls_ = {dir_ / "server.pem", dir_ / "server.key"};
        write_text(tls_.certificate, pki().server_cert_pem);
        write_text(tls_.key, pki().server_key_pem);
    }

    // Starts the counterpart for `server` and returns the port it listens on.
    std::uint16_t start_server(Counterpart counterpart, const Server& server,
                               const std::vector<std::string>& header_paths = {}) {
        const bool udp = std::holds_alternative<Transport::Kcp>(server.transport);
        const auto socket = udp ? Socket::Udp : Socket::Tcp;
        const std::string name = counterpart_name(counterpart);
        auto argv = [&](std::uint16_t port) -> std::vector<std::string> {
            const auto port_text = std::to_string(port);
            switch (counterpart) {
                case Counterpart::V2ray: {
                    const auto path = dir_ / "server.json";
                    write_text(path, v2ray_server_document(server, port, tls_, header_paths).dump(2));
                    return {program("VELMORA_V2RAY"), "-config", path.string()};
                }
                case Counterpart::SsServer: {
                    const auto& auth = std::get<Auth::Shadowsocks>(server.auth);
                    return {program("VELMORA_SS_SERVER"), "-s", "127.0.0.1", "-p", port_text, "-k", auth.password,
                            "-m", auth.method, "-v"};
                }
                case Counterpart::Trojan: {
                    // trojan-gfw always speaks TLS and hands what is not trojan to a fallback
                    // address, which must be given: a listener that accepts and closes.
                    const Json config = {
                        {"run_type", "server"},
                        {"local_addr", "127.0.0.1"},
                        {"local_port", port},
                        {"remote_addr", "127.0.0.1"},
                        {"remote_port", fallback_.port()},
                        {"password", {std::get<Auth::Trojan>(server.auth).password}},
                        {"log_level", 1},
                        {"ssl", {{"cert", tls_.certificate.string()}, {"key", tls_.key.string()}}},
                    };
                    const auto path = dir_ / "trojan.json";
                    write_text(path, config.dump(2));
                    return {program("VELMORA_TROJAN"), "-c", path.string()};
                }
                case Counterpart::Microsocks: {
                    std::vector<std::string> args = {program("VELMORA_MICROSOCKS"), "-i", "127.0.0.1", "-p", port_text};
                    const auto& auth = std::get<Auth::UserPass>(server.auth);
                    if (auth.user) args.insert(args.end(), {"-u", *auth.user, "-P", auth.pass.value_or("")});
                    return args;
                }
                case Counterpart::Tinyproxy: {
                    std::string config = "Port " + port_text + "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                         "MaxClients 20\nLogLevel Info\n";
                    const auto& auth = std::get<Auth::UserPass>(server.auth);
                    if (auth.user) config += "BasicAuth " + *auth.user + " " + auth.pass.value_or("") + "\n";
                    const auto path = dir_ / "tinyproxy.conf";
                    write_text(path, config);
                    return {program("VELMORA_TINYPROXY"), "-d", "-c", path.string()};
                }
            }
            return {};
        };
        auto [child, port] = start_listening(name, dir_.path(), socket, argv);
        server_ = std::move(child);
        return port;
    }

    // Starts v2ray 4.34 as the client of `server` and returns its local SOCKS5 port. It trusts the
    // test authority through SSL_CERT_FILE, which Go's TLS reads on Linux: the outbound itself
    // stays what the link made of it.
    std::uint16_t start_client(const Server& server) {
        auto argv = [&](std::uint16_t port) -> std::vector<std::string> {
            const auto path = dir_ / "client.json";
            write_text(path, client_document(server, port).dump(2));
            return {program("VELMORA_V2RAY"), "-config", path.string()};
        };
        auto [child, port] = start_listening("v2ray-client", dir_.path(), Socket::Tcp, argv,
                                             {{"SSL_CERT_FILE", pki().ca_file.string()}});
        client_ = std::move(child);
        return port;
    }

    std::string logs() {
        return "--- client log\n" + client_.log_text() + "\n--- server log\n" + server_.log_text();
    }

    TempDir dir_;
    TlsFiles tls_;
    velmora::testing::AcceptingListener fallback_;
    EchoTarget echo_;
    // Declared last: destroyed (killed) first, before the targets they talk to.
    Child server_;
    Child client_;
};

class Traffic : public TrafficFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Traffic, OneMebibyteEachWayArrivesIntact) {
    const Case& c = GetParam();
    const std::uint16_t server_port = start_server(c.counterpart, c.server(1), c.header_paths);
    std::optional<RecordingRelay> relay;
    if (c.read_head) relay.emplace(server_port);
    const Server server = c.server(relay ? relay->port() : server_port);
    const std::uint16_t local_port = start_client(server);

    Outcome outcome = socks5_echo(local_port, echo_.port(), transfer_size);
    // mKCP carries the stream in UDP datagrams. On a loopback loaded by the rest of the suite,
    // v2ray 4.34 has been seen to drop such a connection part-way (it closed its side at once and
    // 100 kB of the 1 MiB came back); a second transfer through the same two engines tells a bad
    // document, which fails every time, from that.
    if (!outcome.ok && std::holds_alternative<Transport::Kcp>(server.transport)) {
        std::printf("the first transfer over mKCP failed (%s); once more\n", outcome.detail.c_str());
        outcome = socks5_echo(local_port, echo_.port(), transfer_size);
    }
    EXPECT_TRUE(outcome.ok) << outcome.detail << "\n" << logs();
    EXPECT_GE(echo_.connections(), 1);

    if (relay) {
        // The request head the client sent: one of the link's paths and one of its hosts.
        const auto heads = relay->heads();
        ASSERT_FALSE(heads.empty());
        const std::string& head = heads.front();
        const std::string request_line = head.substr(0, head.find("\r\n"));
        EXPECT_TRUE(std::ranges::any_of(c.header_paths, [&](const std::string& p) { return request_line == "GET " + p + " HTTP/1.1"; }))
            << request_line;
        EXPECT_TRUE(std::ranges::any_of(c.header_hosts, [&](const std::string& h) {
            return head.find("\r\nHost: " + h + "\r\n") != std::string::npos;
        })) << head.substr(0, head.find("\r\n\r\n"));
    }
}

std::vector<Case> covered() {
    const std::string header = "type=tcp&headerType=http&path=%2Fvideo%2C%2Flive&host=cdn.example.com%2Cstatic.example.com";
    const Json vmess_header = {{"net", "tcp"}, {"type", "http"}, {"host", "cdn.example.com,static.example.com"},
                               {"path", "/video,/live"}};
    const std::vector<std::string> paths = {"/video", "/live"}, hosts = {"cdn.example.com", "static.example.com"};
    return {
        // VMess
        {"vmess_tcp", vmess({{"net", "tcp"}})},
        {"vmess_tcp_http_header_host_path", vmess(vmess_header), Counterpart::V2ray, paths, hosts, true},
        {"vmess_tcp_tls", vmess({{"net", "tcp"}, {"tls", "tls"}, {"sni", "localhost"}})},
        {"vmess_ws", vmess({{"net", "ws"}, {"path", "/ws"}, {"host", "localhost"}})},
        {"vmess_ws_tls", vmess({{"net", "ws"}, {"path", "/ws"}, {"tls", "tls"}})},
        {"vmess_kcp", vmess({{"net", "kcp"}})},
        // VLESS
        {"vless_tcp", share_link("vless://" + uuid + "@127.0.0.1:{port}?encryption=none&security=none&type=tcp#v")},
        {"vless_tcp_http_header_host_path",
         share_link("vless://" + uuid + "@127.0.0.1:{port}?encryption=none&security=none&" + header + "#v"),
         Counterpart::V2ray, paths, hosts, true},
        {"vless_tcp_http_header_tls",
         share_link("vless://" + uuid + "@127.0.0.1:{port}?encryption=none&security=tls&sni=localhost&" + header + "#v"),
         Counterpart::V2ray, paths, hosts},
        {"vless_tcp_tls", share_link("vless://" + uuid + "@127.0.0.1:{port}?security=tls&sni=localhost&type=tcp#v")},
        {"vless_ws", share_link("vless://" + uuid + "@127.0.0.1:{port}?type=ws&path=%2Fsocket&host=localhost#v")},
        {"vless_ws_tls", share_link("vless://" + uuid + "@127.0.0.1:{port}?security=tls&alpn=http%2F1.1&type=ws&path=%2Fws#v")},
        {"vless_kcp", share_link("vless://" + uuid + "@127.0.0.1:{port}?type=kcp#v")},
        {"vless_kcp_tls", share_link("vless://" + uuid + "@127.0.0.1:{port}?type=kcp&security=tls&sni=localhost#v")},
        // Trojan (TLS unless the link says otherwise)
        {"trojan_tcp_tls", share_link("trojan://s3cret@127.0.0.1:{port}?sni=localhost#t")},
        {"trojan_tcp_http_header_tls", share_link("trojan://s3cret@127.0.0.1:{port}?" + header + "#t"), Counterpart::V2ray,
         paths, hosts},
        {"trojan_ws_tls", share_link("trojan://s3cret@127.0.0.1:{port}?type=ws&path=%2Ftr#t")},
        {"trojan_tcp_tls_trojan_gfw", share_link("trojan://s3cret@127.0.0.1:{port}?sni=localhost#t"), Counterpart::Trojan},
        // Shadowsocks AEAD, current and legacy link forms
        {"shadowsocks_aes_256_gcm", share_link("ss://aes-256-gcm:pass%20word@127.0.0.1:{port}#s")},
        {"shadowsocks_chacha20", share_link("ss://" + base64::encode("chacha20-ietf-poly1305:pw", base64::Alphabet::UrlSafe, false) +
                                      "@127.0.0.1:{port}#s")},
        {"shadowsocks_aes_256_gcm_ss_server", share_link("ss://aes-256-gcm:pass%20word@127.0.0.1:{port}#s"),
         Counterpart::SsServer},
        {"shadowsocks_chacha20_ss_server", share_link("ss://chacha20-ietf-poly1305:pw@127.0.0.1:{port}#s"),
         Counterpart::SsServer},
        {"shadowsocks_aes_128_gcm_ss_server", share_link("ss://aes-128-gcm:pw@127.0.0.1:{port}#s"), Counterpart::SsServer},
        // SOCKS5 and HTTP proxies
        {"socks", share_link("socks://alice:pw@127.0.0.1:{port}#k")},
        {"socks_anonymous", share_link("socks5://127.0.0.1:{port}#k")},
        {"socks_anonymous_microsocks", share_link("socks5://127.0.0.1:{port}#k"), Counterpart::Microsocks},
        // HTTP proxies are written as http:// links but never read from them, so this
        // server is made as the import would make it from such a link.
        {"http", [](std::uint16_t port) {
             return Server{"h", Protocol::Http, "127.0.0.1", port, Auth::UserPass{"bob", "pw"}, Transport::Tcp{}, Security::None{}};
         }},
        {"http_tinyproxy", [](std::uint16_t port) {
             return Server{"h", Protocol::Http, "127.0.0.1", port, Auth::UserPass{"bob", "pw"}, Transport::Tcp{}, Security::None{}};
         }, Counterpart::Tinyproxy},
        {"http_anonymous_tinyproxy", [](std::uint16_t port) {
             return Server{"h", Protocol::Http, "127.0.0.1", port, Auth::UserPass{}, Transport::Tcp{}, Security::None{}};
         }, Counterpart::Tinyproxy},
    };
}

INSTANTIATE_TEST_SUITE_P(RealEngine, Traffic, ::testing::ValuesIn(covered()),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// With no server behind the link's port the transfer fails: nothing reaches the target.
class TrafficWithoutServer : public TrafficFixture {};

TEST_F(TrafficWithoutServer, TransferFails) {
    const velmora::testing::RefusingPort nothing;
    const Server server = from_link("vless://" + uuid + "@127.0.0.1:" + std::to_string(nothing.port()) +
                                    "?encryption=none&security=none&type=tcp#down");
    const std::uint16_t local_port = start_client(server);
    const Outcome outcome = socks5_echo(local_port, echo_.port(), transfer_size);
    EXPECT_FALSE(outcome.ok) << logs();
    EXPECT_EQ(echo_.connections(), 0);
}

// ---- what v2ray 4.34 cannot speak ----

struct NotCoveredKind {
    std::string name;
    std::string reason;
    // A link of the kind; when v2ray 4.34 refuses its document, `refusal` is the part of the
    // engine's message that says why, and the test checks that it still does.
    std::string link;
    std::string refusal;
};

std::ostream& operator<<(std::ostream& out, const NotCoveredKind& k) { return out << k.name; }

class NotCovered : public ::testing::TestWithParam<NotCoveredKind> {};

TEST_P(NotCovered, ByTheOlderEngine) {
    const NotCoveredKind& kind = GetParam();
    if (!kind.refusal.empty()) {
        const std::string v2ray = program("VELMORA_V2RAY");
        ASSERT_FALSE(v2ray.empty());
        TempDir dir;
        const auto path = dir / "client.json";
        write_text(path, client_document(from_link(kind.link), 1080).dump(2));
        Child check = Child::start({v2ray, "-test", "-config", path.string()}, dir / "test.log");
        const int status = check.wait();
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << kind.name << ": v2ray 4.34 now reads this kind; move it to the covered cases";
        EXPECT_NE(check.log_text().find(kind.refusal), std::string::npos) << check.log_text();
    }
    GTEST_SKIP() << "not covered: " << kind.reason;
}

const std::vector<NotCoveredKind> not_covered = {
    {"vless_reality",
     "REALITY exists only in Xray; v2ray 4.34 reads `security: reality` as no security at all, so it would "
     "connect in the clear and no 4.34 server can check REALITY",
     "", ""},
    {"vless_flow_vision",
     "the Vision flow (xtls-rprx-vision) exists only in Xray; v2ray 4.34 ignores the user's `flow`",
     "", ""},
    {"xhttp", "the XHTTP (SplitHTTP) transport came to Xray in 2024; v2ray 4.34 refuses the document",
     "vless://" + uuid + "@127.0.0.1:1?type=xhttp&path=%2Fx#x", "unknown transport protocol: xhttp"},
    {"httpupgrade", "the HTTPUpgrade transport is newer than v2ray 4.34, which refuses the document",
     "vless://" + uuid + "@127.0.0.1:1?type=httpupgrade&path=%2Fu#u", "unknown transport protocol: httpupgrade"},
    {"grpc", "the gRPC transport came with v2ray 4.36; 4.34 refuses the document",
     "vless://" + uuid + "@127.0.0.1:1?type=grpc&serviceName=svc#g", "unknown transport protocol: grpc"},
    {"wireguard", "v2ray 4.34 has no WireGuard outbound and refuses the document",
     "wireguard://cHJpdmF0ZS1rZXk%3D@127.0.0.1:1?publickey=cHVibGljLWtleQ%3D%3D#w", "unknown config id: wireguard"},
    {"shadowsocks_2022", "Shadowsocks 2022 ciphers are newer than v2ray 4.34, which refuses the document",
     "ss://2022-blake3-aes-128-gcm:YWJjZGVmZ2hpamtsbW5vcA%3D%3D@127.0.0.1:1#s", "unknown cipher method"},
    {"kcp_seed_or_header",
     "the document carries an mKCP seed and header as `finalmask` UDP masks, the current engine's form; "
     "v2ray 4.34 reads only kcpSettings.seed and .header, so it would speak mKCP without them (mKCP without "
     "seed and header is covered)",
     "", ""},
    {"h2_quic", "Velmora's model has no HTTP/2 or QUIC transport (a type=h2 link reads as TCP)", "", ""},
    {"tls_fingerprint", "v2ray 4.34 has no uTLS and ignores `fingerprint`; links with fp connect with Go's own TLS "
                        "hello, so the fingerprint itself is not exercised", "", ""},
    {"socks_password_microsocks",
     "v2ray 4.34's SOCKS client sends its user name and password in the same write as its greeting, before the "
     "server has chosen a method; microsocks 1.0.5 reads the greeting, drops the rest and waits. A SOCKS server "
     "with a password is covered with v2ray's own server, microsocks without one",
     "", ""},
    {"udp", "the suite moves TCP only; UDP through SOCKS5 (and Shadowsocks UDP over TCP, `uot`) is not covered",
     "", ""},
};

INSTANTIATE_TEST_SUITE_P(OlderEngine, NotCovered, ::testing::ValuesIn(not_covered),
                         [](const ::testing::TestParamInfo<NotCoveredKind>& param_info) { return param_info.param.name; });

}  // namespace
