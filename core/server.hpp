// The server model shared by the whole core library: one server's connection settings (`Server`)
// and a stored server (`ServerEntry`), with their JSON form inside profiles.json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"
#include "json_writer.hpp"

namespace velmora {

using OptionalText = std::optional<std::string>;

enum class Protocol : std::uint8_t { Vless, Vmess, Trojan, Shadowsocks, Wireguard, Socks, Http };

inline constexpr std::array<std::string_view, 7> protocol_texts = {
    "vless", "vmess", "trojan", "shadowsocks", "wireguard", "socks", "http"};

inline std::string_view to_text(Protocol p) { return protocol_texts[static_cast<std::size_t>(p)]; }

namespace auth {
struct Vless {
    std::string uuid;
    OptionalText flow;
    bool operator==(const Vless&) const = default;
};
struct Vmess {
    std::string uuid;
    std::uint32_t alter_id = 0;
    std::string security = "auto";
    bool operator==(const Vmess&) const = default;
};
struct Trojan {
    std::string password;
    bool operator==(const Trojan&) const = default;
};
struct Shadowsocks {
    std::string method;
    std::string password;
    bool operator==(const Shadowsocks&) const = default;
};
struct Wireguard {
    std::string private_key;
    std::string public_key;
    OptionalText preshared_key;
    std::vector<std::string> address;
    std::vector<std::uint8_t> reserved;
    std::optional<std::uint32_t> mtu;
    bool operator==(const Wireguard&) const = default;
};
struct UserPass {
    OptionalText user;
    OptionalText pass;
    bool operator==(const UserPass&) const = default;
};
}  // namespace auth

// The credentials of a server: one variant per protocol family.
struct Auth : std::variant<auth::Vless, auth::Vmess, auth::Trojan, auth::Shadowsocks, auth::Wireguard, auth::UserPass> {
    using Vless = auth::Vless;
    using Vmess = auth::Vmess;
    using Trojan = auth::Trojan;
    using Shadowsocks = auth::Shadowsocks;
    using Wireguard = auth::Wireguard;
    using UserPass = auth::UserPass;
    using variant::variant;
    static constexpr std::array<std::string_view, 6> tags = {
        "vless", "vmess", "trojan", "shadowsocks", "wireguard", "userpass"};
    bool operator==(const Auth&) const = default;
};

namespace transport {
// `path` and `host` belong to the HTTP header obfuscation (`header_type` "http"): the request
// line's path and the Host header the engine sends, each possibly a comma-separated list.
struct Tcp {
    OptionalText header_type;
    OptionalText path, host;
    bool operator==(const Tcp&) const = default;
};
struct Ws {
    OptionalText path, host;
    bool operator==(const Ws&) const = default;
};
struct Grpc {
    OptionalText service_name, mode;
    bool operator==(const Grpc&) const = default;
};
struct Xhttp {
    OptionalText path, host, mode;
    bool operator==(const Xhttp&) const = default;
};
struct HttpUpgrade {
    OptionalText path, host;
    bool operator==(const HttpUpgrade&) const = default;
};
struct Kcp {
    OptionalText seed, header_type;
    bool operator==(const Kcp&) const = default;
};
}  // namespace transport

// How the bytes travel between client and server.
struct Transport
    : std::variant<transport::Tcp, transport::Ws, transport::Grpc, transport::Xhttp, transport::HttpUpgrade, transport::Kcp> {
    using Tcp = transport::Tcp;
    using Ws = transport::Ws;
    using Grpc = transport::Grpc;
    using Xhttp = transport::Xhttp;
    using HttpUpgrade = transport::HttpUpgrade;
    using Kcp = transport::Kcp;
    using variant::variant;
    Transport() : variant(Tcp{}) {}
    static constexpr std::array<std::string_view, 6> tags = {"tcp", "ws", "grpc", "xhttp", "httpupgrade", "kcp"};
    bool operator==(const Transport&) const = default;
};

namespace security {
struct None {
    bool operator==(const None&) const = default;
};
struct Tls {
    OptionalText sni;
    std::vector<std::string> alpn;
    OptionalText fingerprint;
    bool allow_insecure = false;
    bool operator==(const Tls&) const = default;
};
struct Reality {
    OptionalText sni;
    OptionalText fingerprint;
    std::string public_key;
    OptionalText short_id;
    OptionalText spider_x;
    bool operator==(const Reality&) const = default;
};
}  // namespace security

// The encryption layer of a server.
struct Security : std::variant<security::None, security::Tls, security::Reality> {
    using None = security::None;
    using Tls = security::Tls;
    using Reality = security::Reality;
    using variant::variant;
    static constexpr std::array<std::string_view, 3> tags = {"none", "tls", "reality"};
    bool operator==(const Security&) const = default;
};

// One server's connection settings. Producers keep each protocol with its own Auth variant
// (socks and http use UserPass); see `auth_matches_protocol`.
struct Server {
    std::string name;
    Protocol protocol = Protocol::Vless;
    std::string address;
    std::uint16_t port = 0;
    Auth auth;
    Transport transport;
    Security security;
    bool operator==(const Server&) const = default;
};

// A hash over every field `operator==` compares, so that servers differing in any of them (only in
// a WebSocket path, say) fall apart in a hash table: merging a large list stays linear.
std::size_t hash_value(const Server& server);

// True when the server's Auth variant is the one its protocol uses. A hand-edited profiles.json can
// break the pairing; the link writer and the engine configuration refuse such a server.
bool auth_matches_protocol(const Server& server);

// A server as the profile store keeps it.
struct ServerEntry {
    std::string id;
    OptionalText group;
    OptionalText country;
    Server server;

    // A new entry with a fresh random id, no group and no country.
    static ServerEntry create(Server server);

    bool operator==(const ServerEntry&) const = default;
};

// The JSON form of a stored server inside profiles.json.
ServerEntry read_server_entry(const json::Node& node);  // throws json::ReadError
void write_server_entry(json::Writer& out, const ServerEntry& entry);

}  // namespace velmora
