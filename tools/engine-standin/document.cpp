#include "document.hpp"

#include <algorithm>
#include <cctype>
#include <vector>
#include <fstream>
#include <sstream>

namespace standin {

namespace {

using nlohmann::json;

std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The engine matches key names without regard to case.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Objects iterate in sorted key order, so when "Port" and "port" both exist, "Port"
        // matches first, because uppercase sorts before lowercase.
        if (lower(it.key()) == lower(std::string(name))) return &it.value();
    }
    return nullptr;
}

std::string chain_for(const std::filesystem::path& file) {
    return "main: failed to load config files: [" + file.string() + "] > ";
}

// The first removed feature anywhere in the document, as the loader names it; empty when none.
std::string removed_feature(const json& value) {
    if (value.is_object()) {
        // This check runs at every object level, so an enabled allowInsecure under any key counts.
        // Here, and in the kcp check below, an object is checked before its children.
        if (const json* tls = member(value, "tlsSettings")) {
            const json* insecure = member(*tls, "allowInsecure");
            if (insecure && insecure->is_boolean() && insecure->get<bool>()) {
                return "infra/conf: failed to build TLS config > The feature allowInsecure has been removed, use "
                       "pinnedPeerCertSha256 instead";
            }
        }
        if (const json* kcp = member(value, "kcpSettings")) {
            if (member(*kcp, "header")) return "infra/conf: The feature kcpSettings.header has been removed";
            if (member(*kcp, "seed")) return "infra/conf: The feature kcpSettings.seed has been removed";
        }
        // The descent is depth-first in sorted key order, which defines "first" here.
        for (const auto& [key, child] : value.items()) {
            if (auto found = removed_feature(child); !found.empty()) return found;
        }
    } else if (value.is_array()) {
        for (const auto& child : value) {
            if (auto found = removed_feature(child); !found.empty()) return found;
        }
    }
    return {};
}

// Whether any string inside `value` starts with `prefix`.
bool names_prefix(const json& value, std::string_view prefix) {
    if (value.is_string()) return value.get_ref<const std::string&>().starts_with(prefix);
    if (value.is_structured()) {
        // Only the values of objects are visited, not their keys, so {"geoip:cn": 1} does not
        // match.
        return std::ranges::any_of(value, [&](const json& child) { return names_prefix(child, prefix); });
    }
    return false;
}

bool flag(const json* object, std::string_view name) {
    const json* value = object ? member(*object, name) : nullptr;
    // Only a JSON true counts: a missing key, a null object or the string "true" all give false.
    return value && value->is_boolean() && value->get<bool>();
}

StatsSettings read_stats(const json& document) {
    StatsSettings stats;
    // "stats": {} enables statistics, while "stats": true does not.
    stats.stats_enabled = member(document, "stats") && member(document, "stats")->is_object();
    if (const json* api = member(document, "api"); api && api->is_object()) {
        if (const json* listen = member(*api, "listen"); listen && listen->is_string()) stats.api_listen = listen->get<std::string>();
        if (const json* tag = member(*api, "tag"); tag && tag->is_string()) stats.api_tag = tag->get<std::string>();
        if (const json* services = member(*api, "services"); services && services->is_array()) {
            for (const auto& service : *services) {
                // Entries that are not strings are skipped without an error.
                if (service.is_string()) stats.api_services.push_back(service.get<std::string>());
            }
        }
    }
    const json* policy = member(document, "policy");
    // A missing policy or system gives a null pointer, and flag then returns false.
    const json* system = policy ? member(*policy, "system") : nullptr;
    stats.outbound_uplink = flag(system, "statsOutboundUplink");
    stats.outbound_downlink = flag(system, "statsOutboundDownlink");
    stats.inbound_uplink = flag(system, "statsInboundUplink");
    stats.inbound_downlink = flag(system, "statsInboundDownlink");
    return stats;
}

std::string text_of(const json* value, std::string fallback = {}) {
    // The fallback is used both when the value is missing and when it is not a string.
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

// Why the engine's UUID parser refuses `id`, empty when it takes it. Ids of 1 to 30 characters
// are turned into a UUID, 32 to 36 must be hex with dashes between the groups; anything else is
// refused with the id quoted as given.
std::string refused_id(const std::string& id) {
    // Sizes 0, 31 and anything above 36 are refused outright.
    if (id.empty() || id.size() == 31 || id.size() > 36) return "common/uuid: invalid UUID: " + id;
    if (id.size() <= 30) return {};
    std::size_t hex = 0;
    // For 32 to 36 characters, the hex digits are counted and the first character that is neither
    // hex nor a dash is reported. A 36-character UUID has 32 digits and 4 dashes and passes, while
    // 33 hex digits with no dash give the "-" error.
    for (const char c : id) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++hex;
        } else if (c != '-') {
            return std::string("encoding/hex: invalid byte: ") + c;
        }
    }
    return hex == 32 ? std::string() : "encoding/hex: invalid byte: -";
}

// The first user id of a VLESS or VMess outbound that the engine refuses, with its error chain.
std::string refused_user(const json& outbound) {
    const std::string protocol = text_of(member(outbound, "protocol"));
    if (protocol != "vless" && protocol != "vmess") return {};
    const json* settings = member(outbound, "settings");
    if (!settings) return {};
    std::vector<std::string> ids;
    // settings.id comes before the vnext users, so it is checked first.
    if (const json* id = member(*settings, "id"); id && id->is_string()) ids.push_back(id->get<std::string>());
    if (const json* vnext = member(*settings, "vnext"); vnext && vnext->is_array()) {
        for (const auto& node : *vnext) {
            const json* users = member(node, "users");
            if (!users || !users->is_array()) continue;
            for (const auto& user : *users) {
                if (const json* id = member(user, "id"); id && id->is_string()) ids.push_back(id->get<std::string>());
            }
        }
    }
    for (const auto& id : ids) {
        if (auto reason = refused_id(id); !reason.empty()) {
            // A missing tag leaves an empty name in the chain.
            return "infra/conf: failed to build outbound config with tag " + text_of(member(outbound, "tag")) +
                   " > infra/conf: failed to build outbound handler for protocol " + protocol + " > " + reason;
        }
    }
    return {};
}

}  // namespace

std::optional<json> parse_file(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Any failure to open is reported as "no such file or directory", whatever the cause.
        error = chain_for(file) + "open " + file.string() + ": no such file or directory";
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    try {
        // The arguments are no callback, throw on error, and ignore comments.
        return json::parse(bytes.str(), nullptr, true, true);
    } catch (const json::parse_error& parse) {
        error = chain_for(file) + "infra/conf/serial: failed to decode config > " + parse.what();
        return std::nullopt;
    }
}

std::optional<Document> read_document(const json& document, const std::filesystem::path& file, std::string& error) {
    if (!document.is_object()) {
        error = chain_for(file) + "infra/conf/serial: failed to decode config > the document is not an object";
        return std::nullopt;
    }
    // Removed features are checked before anything else, so a document that also has a bad port
    // reports the removed feature.
    if (auto removed = removed_feature(document); !removed.empty()) {
        error = chain_for(file) + removed;
        return std::nullopt;
    }
    Document out;
    out.stats = read_stats(document);
    if (const json* log = member(document, "log")) out.log_level = text_of(member(*log, "loglevel"), out.log_level);
    if (const json* inbounds = member(document, "inbounds"); inbounds && inbounds->is_array()) {
        for (const auto& inbound : *inbounds) {
            // Only the key lookup ignores case; the protocol value must be exactly "mixed".
            if (text_of(member(inbound, "protocol")) != "mixed") continue;
            MixedInbound mixed;
            mixed.tag = text_of(member(inbound, "tag"));
            mixed.listen = text_of(member(inbound, "listen"), mixed.listen);
            const json* port = member(inbound, "port");
            // The port must be a non-negative JSON integer of at most 65535. The string "1080", -1
            // and 1080.5 are all refused, while 0 is accepted.
            if (!port || !port->is_number_unsigned() || port->get<unsigned>() > 65535) {
                error = chain_for(file) + "infra/conf: failed to build inbound config > invalid port";
                return std::nullopt;
            }
            mixed.port = static_cast<std::uint16_t>(port->get<unsigned>());
            out.mixed_inbounds.push_back(std::move(mixed));
        }
    }
    if (const json* outbounds = member(document, "outbounds"); outbounds && outbounds->is_array()) {
        for (const auto& outbound : *outbounds) {
            if (auto refused = refused_user(outbound); !refused.empty()) {
                error = chain_for(file) + refused;
                return std::nullopt;
            }
            // Every outbound adds a tag, empty when it has none, so the list stays aligned with
            // document order.
            out.outbound_tags.push_back(text_of(member(outbound, "tag")));
            out.protocols_and_transports.push_back(text_of(member(outbound, "protocol")));
            if (const json* stream = member(outbound, "streamSettings")) {
                // A streamSettings object without a network still adds an empty entry.
                out.protocols_and_transports.push_back(text_of(member(*stream, "network")));
            }
        }
    }
    if (const json* dns = member(document, "dns")) {
        if (const json* servers = member(*dns, "servers"); servers && servers->is_array()) {
            for (const auto& server : *servers) {
                const std::string address = server.is_string() ? server.get<std::string>() : text_of(member(server, "address"));
                constexpr std::string_view local = "https+local://";
                if (address.starts_with(local)) out.local_doh_urls.push_back("https://" + address.substr(local.size()));
            }
        }
    }
    // Read last, after every check has passed; a malformed "standin" key ends the process here.
    out.misbehaviour = read_misbehaviour(document);
    return out;
}

std::string check_assets(const json& document, const std::filesystem::path& file, const std::filesystem::path& assets) {
    const json* routing = member(document, "routing");
    if (!routing) return {};
    // geoip is checked before geosite, and only the first missing file is reported.
    for (const auto& [prefix, name] : {std::pair{"geoip:", "geoip.dat"}, std::pair{"geosite:", "geosite.dat"}}) {
        if (!names_prefix(*routing, prefix)) continue;
        std::error_code ignored;
        // The error_code overload makes unreadable paths count as missing instead of throwing, and
        // a symlink to a regular file passes.
        if (!std::filesystem::is_regular_file(assets / name, ignored)) {
            return chain_for(file) + "infra/conf: failed to build routing configuration > infra/conf: failed to load " +
                   name + " > open " + (assets / name).string() + ": no such file or directory";
        }
    }
    return {};
}

}  // namespace standin
