#include "config_outbound.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "links.hpp"

namespace velmora::config {

namespace {

using nlohmann::json;

json endpoint(const Server& server) { return {{"address", server.address}, {"port", server.port}}; }

json vless_settings(const Server& server, const Auth::Vless& auth) {
    json user = {{"id", auth.uuid}, {"encryption", "none"}};
    if (auth.flow) user["flow"] = *auth.flow;
    json node = endpoint(server);
    node["users"] = json::array({user});
    return {{"vnext", json::array({node})}};
}

json vmess_settings(const Server& server, const Auth::Vmess& auth) {
    // alterId is ignored by the engine but kept so the outbound reads like the share link.
    json user = {{"id", auth.uuid}, {"alterId", auth.alter_id}, {"security", auth.security}};
    json node = endpoint(server);
    node["users"] = json::array({user});
    return {{"vnext", json::array({node})}};
}

json trojan_settings(const Server& server, const Auth::Trojan& auth) {
    json node = endpoint(server);
    node["password"] = auth.password;
    return {{"servers", json::array({node})}};
}

json shadowsocks_settings(const Server& server, const Auth::Shadowsocks& auth) {
    json node = endpoint(server);
    node["method"] = auth.method;
    node["password"] = auth.password;
    node["uot"] = true;
    return {{"servers", json::array({node})}};
}

// socks and http: a user is sent only with a user name; a lone password has nothing to go with.
json userpass_settings(const Server& server, const Auth::UserPass& auth) {
    json node = endpoint(server);
    if (auth.user) node["users"] = json::array({{{"user", *auth.user}, {"pass", auth.pass.value_or("")}}});
    return {{"servers", json::array({node})}};
}

// The engine splits the endpoint like Go's SplitHostPort, which needs an IPv6 address in brackets.
std::string wireguard_endpoint(const Server& server) {
    const bool needs_brackets = server.address.find(':') != std::string::npos && !server.address.starts_with('[');
    if (needs_brackets) return fmt::format("[{}]:{}", server.address, server.port);
    return fmt::format("{}:{}", server.address, server.port);
}

json wireguard_settings(const Server& server, const Auth::Wireguard& auth) {
    json peer = {{"endpoint", wireguard_endpoint(server)}, {"publicKey", auth.public_key}};
    if (auth.preshared_key) peer["preSharedKey"] = *auth.preshared_key;
    json settings = {
        {"secretKey", auth.private_key},
        {"address", auth.address.empty() ? json::array({"172.16.0.2/32"}) : json(auth.address)},
        {"peers", json::array({peer})},
        {"domainStrategy", "ForceIP"},
    };
    // The engine refuses `reserved` of any length but 3; without it the connection still works.
    if (auth.reserved.size() == 3) settings["reserved"] = auth.reserved;
    if (auth.mtu) settings["mtu"] = *auth.mtu;
    return settings;
}

// The engine dropped the mKCP header and seed settings; both now travel as UDP masks, the seed
// (obfuscation) mask first and the header mask last, the last one being outermost on the wire.
json kcp_masks(const Transport::Kcp& kcp) {
    json obfuscation = {{"type", "mkcp-legacy"}};
    if (kcp.seed) obfuscation["settings"] = {{"value", *kcp.seed}};
    json masks = json::array({obfuscation});
    if (kcp.header_type && *kcp.header_type != "none") {
        const std::string header = *kcp.header_type == "wechat-video" ? "wechat" : *kcp.header_type;
        masks.push_back({{"type", "mkcp-legacy"}, {"settings", {{"header", header}}}});
    }
    return masks;
}

// Each comma-separated piece of a link's path or host is one entry the engine picks from.
json text_list(const std::string& text) {
    json list = json::array();
    for (std::string& piece : links::comma_list(text)) list.push_back(std::move(piece));
    return list;
}

// The TCP header object. With the HTTP header the engine sends a request head: its path and
// Host header come from the link (the engine picks one entry of each list per connection), the
// rest keeps the engine's defaults. Without a path the engine sends "/"; without a host it sends
// its default headers.
json tcp_header(const Transport::Tcp& tcp) {
    json header = {{"type", *tcp.header_type}};
    if (*tcp.header_type != "http") return header;
    json request = json::object();
    if (tcp.path) {
        if (json paths = text_list(*tcp.path); !paths.empty()) request["path"] = std::move(paths);
    }
    if (tcp.host) {
        if (json hosts = text_list(*tcp.host); !hosts.empty()) request["headers"] = {{"Host", std::move(hosts)}};
    }
    if (!request.empty()) header["request"] = std::move(request);
    return header;
}

json path_and_host(const OptionalText& path, const OptionalText& host) {
    json settings = {{"path", path.value_or("/")}};
    if (host) settings["host"] = *host;
    return settings;
}

void add_transport(json& stream, const Transport& transport) {
    std::visit(
        [&stream]<typename T>(const T& t) {
            if constexpr (std::is_same_v<T, Transport::Tcp>) {
                stream["network"] = "tcp";
                if (t.header_type) stream["tcpSettings"] = {{"header", tcp_header(t)}};
            } else if constexpr (std::is_same_v<T, Transport::Ws>) {
                stream["network"] = "ws";
                stream["wsSettings"] = path_and_host(t.path, t.host);
            } else if constexpr (std::is_same_v<T, Transport::Grpc>) {
                stream["network"] = "grpc";
                json settings = {{"serviceName", t.service_name.value_or("")}};
                if (t.mode == "multi") settings["multiMode"] = true;
                stream["grpcSettings"] = std::move(settings);
            } else if constexpr (std::is_same_v<T, Transport::Xhttp>) {
                stream["network"] = "xhttp";
                json settings = path_and_host(t.path, t.host);
                if (t.mode) settings["mode"] = *t.mode;
                stream["xhttpSettings"] = std::move(settings);
            } else if constexpr (std::is_same_v<T, Transport::HttpUpgrade>) {
                stream["network"] = "httpupgrade";
                stream["httpupgradeSettings"] = path_and_host(t.path, t.host);
            } else if constexpr (std::is_same_v<T, Transport::Kcp>) {
                stream["network"] = "kcp";
                stream["kcpSettings"] = json::object();
                stream["finalmask"] = {{"udp", kcp_masks(t)}};
            }
        },
        transport);
}

void add_security(json& stream, const Security& security, const std::string& address) {
    std::visit(
        [&]<typename T>(const T& s) {
            if constexpr (std::is_same_v<T, Security::None>) {
                stream["security"] = "none";
            } else if constexpr (std::is_same_v<T, Security::Tls>) {
                stream["security"] = "tls";
                // The engine refuses `allowInsecure: true`: certificates are always checked. The
                // configuration builder warns about servers that ask otherwise.
                json settings = {{"serverName", s.sni.value_or(address)}, {"allowInsecure", false}};
                if (!s.alpn.empty()) settings["alpn"] = s.alpn;
                if (s.fingerprint) settings["fingerprint"] = *s.fingerprint;
                stream["tlsSettings"] = std::move(settings);
            } else if constexpr (std::is_same_v<T, Security::Reality>) {
                stream["security"] = "reality";
                stream["realitySettings"] = {
                    {"serverName", s.sni.value_or(address)},
                    {"fingerprint", s.fingerprint.value_or("chrome")},
                    {"publicKey", s.public_key},
                    {"shortId", s.short_id.value_or("")},
                    {"spiderX", s.spider_x.value_or("/")},
                };
            }
        },
        security);
}

json settings_for(const Server& server) {
    return std::visit(
        [&server]<typename A>(const A& auth) -> json {
            if constexpr (std::is_same_v<A, Auth::Vless>) return vless_settings(server, auth);
            else if constexpr (std::is_same_v<A, Auth::Vmess>) return vmess_settings(server, auth);
            else if constexpr (std::is_same_v<A, Auth::Trojan>) return trojan_settings(server, auth);
            else if constexpr (std::is_same_v<A, Auth::Shadowsocks>) return shadowsocks_settings(server, auth);
            else if constexpr (std::is_same_v<A, Auth::Wireguard>) return wireguard_settings(server, auth);
            else return userpass_settings(server, auth);
        },
        server.auth);
}

}  // namespace

Result<nlohmann::json> proxy_outbound(const Server& server) {
    if (!auth_matches_protocol(server)) {
        // Only the variant and protocol names go into the message, never the credentials.
        return std::unexpected(CoreError::json(JsonError{
            fmt::format("server credentials of kind `{}` do not belong to protocol `{}`",
                        Auth::tags[server.auth.index()], to_text(server.protocol)),
            std::nullopt, std::nullopt}));
    }
    // With the pairing checked, the Auth variant decides the settings and the protocol the name.
    json outbound = {{"protocol", to_text(server.protocol)}, {"settings", settings_for(server)}, {"tag", "proxy"}};
    if (server.protocol != Protocol::Wireguard) {
        json stream = json::object();
        add_transport(stream, server.transport);
        add_security(stream, server.security, server.address);
        outbound["streamSettings"] = std::move(stream);
    }
    return outbound;
}

}  // namespace velmora::config
