// Share link writing: the forms the readers accept, plus http:// for HTTP proxy servers.
#include <fmt/format.h>

#include "base64.hpp"
#include "links.hpp"

namespace velmora::links {

namespace {

std::string host_text(const std::string& address) {
    if (address.find(':') != std::string::npos) return fmt::format("[{}]", address);
    return address;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string query_text(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

// Indexes Transport::tags by the active alternative's position, so the order of the tag table must
// match the order of the variant's alternatives.
std::string_view transport_kind(const Transport& transport) { return Transport::tags[transport.index()]; }

// A JSON string with the escapes vmess readers expect; every byte that needs no escape is written
// as it is (non-ASCII text stays UTF-8).
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

// Builds a flat JSON object from the server's settings. The transport's settings are folded into
// the shared "type", "host" and "path" keys. The object is then Base64-encoded with the standard
// alphabet.
std::string vmess_link(const Server& server, const Auth::Vmess& auth) {
    std::string type = "none", host, path;
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Transport::Tcp>) {
                type = t.header_type.value_or("none");
                host = t.host.value_or("");
                path = t.path.value_or("");
            } else if constexpr (std::is_same_v<T, Transport::Kcp>) {
                type = t.header_type.value_or("none");
                path = t.seed.value_or("");
            } else if constexpr (std::is_same_v<T, Transport::Grpc>) {
                path = t.service_name.value_or("");
            } else {  // Ws, Xhttp, HttpUpgrade
                host = t.host.value_or("");
                path = t.path.value_or("");
            }
        },
        static_cast<const Transport::variant&>(server.transport));

    std::string tls, sni, alpn, fp;
    // Only Tls fills these four values. Reality and None leave them empty, and their keys are
    // still written with "" as the value.
    if (const auto* t = std::get_if<Security::Tls>(&server.security)) {
        tls = "tls";
        sni = t->sni.value_or("");
        alpn = join(t->alpn, ",");
        fp = t->fingerprint.value_or("");
    }

    // Every key is written, even when its value is empty. The array fixes their order in the JSON
    // text.
    const std::pair<std::string_view, std::string> fields[] = {
        {"v", "2"},
        {"ps", server.name},
        {"add", server.address},
        {"port", std::to_string(server.port)},
        {"id", auth.uuid},
        {"aid", std::to_string(auth.alter_id)},
        {"scy", auth.security},
        {"net", std::string(transport_kind(server.transport))},
        {"type", type},
        {"host", host},
        {"path", path},
        {"tls", tls},
        {"sni", sni},
        {"alpn", alpn},
        {"fp", fp},
    };
    std::string document = "{";
    for (const auto& [key, value] : fields) {
        // A size above 1 means at least one field follows the opening brace, so a comma goes
        // before every field except the first.
        if (document.size() > 1) document += ',';
        append_json_string(document, key);
        document += ':';
        append_json_string(document, value);
    }
    document += '}';
    return "vmess://" + base64::encode(document, base64::Alphabet::Standard, true);
}

std::string shadowsocks_link(const Server& server, const Auth::Shadowsocks& auth) {
    const std::string credentials = fmt::format("{}:{}", auth.method, auth.password);
    // 2022 ciphers carry their keys in standard Base64; these links are written percent-encoded.
    const std::string userinfo = auth.method.starts_with("2022-")
        ? percent_encode(credentials)
        : base64::encode(credentials, base64::Alphabet::UrlSafe, false);
    // The address is bracketed if it is IPv6 and the name goes into the percent-encoded fragment.
    // These links never carry a query.
    return fmt::format("ss://{}@{}:{}#{}", userinfo, host_text(server.address), server.port, percent_encode(server.name));
}

std::string user_pass_link(std::string_view scheme, const Server& server, const Auth::UserPass& auth) {
    std::string userinfo;
    // A user with no password gives the user alone. A password without a user is dropped.
    if (auth.user) userinfo = auth.pass ? fmt::format("{}:{}", *auth.user, *auth.pass) : *auth.user;
    QueryPairs pairs;
    // With no security, no pair is added. security_params would add "security=none", so skipping
    // it leaves a plain proxy link with no query at all.
    if (!(server.security == Security{Security::None{}})) security_params(server.security, pairs);

    std::string link = fmt::format("{}://", scheme);
    // The whole userinfo is percent-encoded, so the separating colon is written too: "bob:pw"
    // becomes "bob%3Apw".
    if (!userinfo.empty()) link += percent_encode(userinfo) + "@";
    link += fmt::format("{}:{}", host_text(server.address), server.port);
    if (!pairs.empty()) link += "?" + query_text(pairs);
    return link + "#" + percent_encode(server.name);
}

}  // namespace

// Keeps the RFC 3986 unreserved set as it is and writes every other byte as %XX in uppercase hex.
// That includes '/', ':' and each byte of multi-byte UTF-8, so "é" (0xC3 0xA9) becomes "%C3%A9".
// An empty input gives an empty string.
std::string percent_encode(std::string_view text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // The high nibble comes first, then the low one: 0x2F gives "%2F".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

void push_param(QueryPairs& pairs, std::string_view key, const OptionalText& value) {
    // An absent value adds nothing. A present but empty value still adds the key with an empty
    // value, as in "sni=".
    if (value) pairs.emplace_back(key, *value);
}

// "security" is always the first pair appended. Reality always writes pbk; its other fields appear
// only when set.
void security_params(const Security& security, QueryPairs& pairs) {
    if (const auto* tls = std::get_if<Security::Tls>(&security)) {
        pairs.emplace_back("security", "tls");
        push_param(pairs, "sni", tls->sni);
        if (!tls->alpn.empty()) pairs.emplace_back("alpn", join(tls->alpn, ","));
        push_param(pairs, "fp", tls->fingerprint);
        if (tls->allow_insecure) pairs.emplace_back("allowInsecure", "1");
    } else if (const auto* reality = std::get_if<Security::Reality>(&security)) {
        pairs.emplace_back("security", "reality");
        push_param(pairs, "sni", reality->sni);
        push_param(pairs, "fp", reality->fingerprint);
        pairs.emplace_back("pbk", reality->public_key);
        push_param(pairs, "sid", reality->short_id);
        push_param(pairs, "spx", reality->spider_x);
    } else {
        pairs.emplace_back("security", "none");
    }
}

void transport_params(const Transport& transport, QueryPairs& pairs) {
    // "type" always comes first. Each transport then adds only the optional keys that are set, in
    // a fixed order.
    pairs.emplace_back("type", transport_kind(transport));
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Transport::Tcp>) {
                push_param(pairs, "headerType", t.header_type);
                push_param(pairs, "path", t.path);
                push_param(pairs, "host", t.host);
            } else if constexpr (std::is_same_v<T, Transport::Grpc>) {
                push_param(pairs, "serviceName", t.service_name);
                push_param(pairs, "mode", t.mode);
            } else if constexpr (std::is_same_v<T, Transport::Xhttp>) {
                push_param(pairs, "path", t.path);
                push_param(pairs, "host", t.host);
                push_param(pairs, "mode", t.mode);
            } else if constexpr (std::is_same_v<T, Transport::Kcp>) {
                push_param(pairs, "seed", t.seed);
                push_param(pairs, "headerType", t.header_type);
            } else {  // Ws, HttpUpgrade
                push_param(pairs, "path", t.path);
                push_param(pairs, "host", t.host);
            }
        },
        static_cast<const Transport::variant&>(transport));
}

// The userinfo is percent-encoded and followed by '@' even when it is empty. The query is left out
// when there are no pairs. The fragment is always written, so an empty name still ends the link
// with "#".
std::string build_url(std::string_view scheme, std::string_view userinfo, const Server& server, const QueryPairs& pairs) {
    std::string link = fmt::format("{}://{}@{}:{}", scheme, percent_encode(userinfo), host_text(server.address), server.port);
    if (!pairs.empty()) link += "?" + query_text(pairs);
    return link + "#" + percent_encode(server.name);
}

std::optional<std::string> to_link(const Server& server) {
    // This check comes before any std::get below, so a mismatched auth alternative yields nullopt
    // instead of std::get throwing bad_variant_access.
    if (!auth_matches_protocol(server)) return std::nullopt;
    QueryPairs pairs;
    switch (server.protocol) {
        case Protocol::Vless: {
            const auto& auth = std::get<Auth::Vless>(server.auth);
            // VLESS always gets "encryption=none" as its first pair. Flow, security and transport
            // pairs follow in that order.
            pairs.emplace_back("encryption", "none");
            push_param(pairs, "flow", auth.flow);
            security_params(server.security, pairs);
            transport_params(server.transport, pairs);
            return build_url("vless", auth.uuid, server, pairs);
        }
        case Protocol::Trojan:
            security_params(server.security, pairs);
            transport_params(server.transport, pairs);
            return build_url("trojan", std::get<Auth::Trojan>(server.auth).password, server, pairs);
        case Protocol::Wireguard: {
            const auto& auth = std::get<Auth::Wireguard>(server.auth);
            pairs.emplace_back("publickey", auth.public_key);
            if (!auth.address.empty()) pairs.emplace_back("address", join(auth.address, ","));
            if (!auth.reserved.empty()) {
                std::vector<std::string> bytes;
                // Each reserved byte is written as a decimal number, so {1,2,3} joins to "1,2,3"
                // and ends up in the query as "1%2C2%2C3".
                for (const auto byte : auth.reserved) bytes.push_back(std::to_string(byte));
                pairs.emplace_back("reserved", join(bytes, ","));
            }
            push_param(pairs, "presharedkey", auth.preshared_key);
            if (auth.mtu) pairs.emplace_back("mtu", std::to_string(*auth.mtu));
            // WireGuard puts its private key in the userinfo part. build_url percent-encodes it,
            // so characters such as '+', '/' and '=' become %2B, %2F and %3D.
            return build_url("wireguard", auth.private_key, server, pairs);
        }
        // SOCKS and HTTP share user_pass_link; only the scheme differs.
        case Protocol::Socks: return user_pass_link("socks", server, std::get<Auth::UserPass>(server.auth));
        case Protocol::Http: return user_pass_link("http", server, std::get<Auth::UserPass>(server.auth));
        case Protocol::Shadowsocks: return shadowsocks_link(server, std::get<Auth::Shadowsocks>(server.auth));
        case Protocol::Vmess: return vmess_link(server, std::get<Auth::Vmess>(server.auth));
    }
    // Reached only when the protocol holds a value outside the enumerators handled by the switch.
    return std::nullopt;
}

}  // namespace velmora::links
