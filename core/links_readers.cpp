// Readers of the links in the plain URL form: vless, trojan, socks and wireguard.
#include <algorithm>

#include <fmt/format.h>

#include "links.hpp"
#include "links_detail.hpp"
#include "text.hpp"

namespace velmora::links::detail {

namespace {

Server server_from(const UrlParts& parts, Protocol protocol, Auth auth) {
    Server server;
    server.name = default_name(parts);
    server.protocol = protocol;
    server.address = parts.host;
    server.port = parts.port;
    server.auth = std::move(auth);
    return server;
}

// The user name and password of a socks link. A user part without ":" may be the Base64 of
// "user:password"; it is taken as that only when it decodes to UTF-8 text holding ":", so that a
// plain user name that happens to be valid Base64 ("alice123") stays a user name.
Auth::UserPass socks_credentials(const std::string& userinfo) {
    if (userinfo.empty()) return {};
    std::string credentials = userinfo;
    if (userinfo.find(':') == std::string::npos) {
        if (auto decoded = decode_base64(userinfo);
            decoded && text::is_valid_utf8(*decoded) && decoded->find(':') != std::string::npos) {
            credentials = std::move(*decoded);
        }
    }
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return {credentials, std::nullopt};
    return {credentials.substr(0, colon), credentials.substr(colon + 1)};
}

// A WireGuard key parameter. Keys are standard Base64 and often hold "+", which form decoding
// turns into a space when the link did not escape it; a key never holds a space, so every space
// goes back to "+" before the value is trimmed.
OptionalText key_param(const Query& query, std::string_view key) {
    const std::string* found = query.find(key);
    if (!found) return std::nullopt;
    std::string value = *found;
    std::replace(value.begin(), value.end(), ' ', '+');
    return non_empty(value);
}

}  // namespace

Result<Server> parse_vless(std::string_view link) {
    auto parts = parse_url(link);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->userinfo.empty()) return std::unexpected(malformed("vless link without uuid"));
    if (const auto encryption = param(parts->query, "encryption"); encryption && *encryption != "none") {
        return std::unexpected(malformed(fmt::format("unsupported vless encryption `{}`", *encryption)));
    }
    auto security = parse_security(parts->query, false);
    if (!security) return std::unexpected(std::move(security.error()));
    Server server = server_from(*parts, Protocol::Vless, Auth::Vless{parts->userinfo, param(parts->query, "flow")});
    server.transport = parse_transport(parts->query);
    server.security = std::move(*security);
    return server;
}

Result<Server> parse_trojan(std::string_view link) {
    auto parts = parse_url(link);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->userinfo.empty()) return std::unexpected(malformed("trojan link without password"));
    auto security = parse_security(parts->query, true);
    if (!security) return std::unexpected(std::move(security.error()));
    Server server = server_from(*parts, Protocol::Trojan, Auth::Trojan{parts->userinfo});
    server.transport = parse_transport(parts->query);
    server.security = std::move(*security);
    return server;
}

Result<Server> parse_socks(std::string_view link) {
    auto parts = parse_url(link);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto security = parse_security(parts->query, false);
    if (!security) return std::unexpected(std::move(security.error()));
    Server server = server_from(*parts, Protocol::Socks, socks_credentials(parts->userinfo));
    server.security = std::move(*security);
    return server;
}

Result<Server> parse_wireguard(std::string_view link) {
    auto parts = parse_url(link);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->userinfo.empty()) return std::unexpected(malformed("wireguard link without private key"));
    const Query& query = parts->query;

    Auth::Wireguard auth;
    auth.private_key = parts->userinfo;
    auto public_key = key_param(query, "publickey");
    if (!public_key) public_key = key_param(query, "pbk");
    if (!public_key) return std::unexpected(malformed("wireguard link without `publickey`"));
    auth.public_key = std::move(*public_key);
    auth.preshared_key = key_param(query, "presharedkey");
    if (!auth.preshared_key) auth.preshared_key = key_param(query, "psk");
    if (const auto address = param(query, "address")) {
        if (auto checked = check_list_length("address", *address); !checked) return std::unexpected(std::move(checked.error()));
        auth.address = comma_list(*address);
    }
    if (const auto reserved = param(query, "reserved")) {
        if (auto checked = check_list_length("reserved", *reserved); !checked) return std::unexpected(std::move(checked.error()));
        for (const auto& piece : comma_list(*reserved)) {
            // Pieces that are not a byte value are dropped without an error.
            if (const auto value = parse_decimal(piece, 255)) auth.reserved.push_back(static_cast<std::uint8_t>(*value));
        }
    }
    if (const auto mtu = param(query, "mtu")) {
        if (const auto value = parse_decimal(*mtu, 0xFFFFFFFF)) auth.mtu = static_cast<std::uint32_t>(*value);
    }
    return server_from(*parts, Protocol::Wireguard, std::move(auth));
}

}  // namespace velmora::links::detail
