#include "config_routing.hpp"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace velmora::config {

namespace {

using nlohmann::json;

enum class Family { V4, V6 };

// An IPv4 address in dotted decimal (no leading zeros) or an IPv6 address in its textual form
// without a zone index, and nothing else. glibc's inet_pton refuses leading zeros in IPv4 parts.
std::optional<Family> address_family(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string c_text(text);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, c_text.c_str(), bytes.data()) == 1) return Family::V4;
    if (::inet_pton(AF_INET6, c_text.c_str(), bytes.data()) == 1) return Family::V6;
    return std::nullopt;
}

// "address/prefix" as the engine reads a CIDR range, rewritten without the "+" the engine refuses;
// none when the text is no such range. Leading zeros in the prefix are fine for the engine.
std::optional<std::string> cidr_range(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto family = address_family(text.substr(0, slash));
    if (!family) return std::nullopt;
    std::string_view prefix = text.substr(slash + 1);
    if (prefix.starts_with('+')) prefix.remove_prefix(1);
    if (prefix.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : prefix) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 128) return std::nullopt;  // above every family's maximum; stops overflow too
    }
    const unsigned maximum = *family == Family::V4 ? 32 : 128;
    if (value > maximum) return std::nullopt;
    return std::string(text.substr(0, slash + 1)).append(prefix);
}

constexpr std::array<std::string_view, 5> domain_prefixes = {"geosite:", "domain:", "full:", "regexp:", "keyword:"};

// The matching member of one custom rule: `ip` for addresses, ranges and geoip categories,
// `domain` for everything else.
std::pair<std::string_view, std::string> matcher(std::string_view pattern) {
    const std::string_view trimmed = text::trim(pattern);
    if (address_family(trimmed)) return {"ip", std::string(trimmed)};
    if (auto range = cidr_range(trimmed)) return {"ip", std::move(*range)};
    if (trimmed.starts_with("geoip:")) return {"ip", std::string(trimmed)};
    for (const std::string_view prefix : domain_prefixes) {
        if (trimmed.starts_with(prefix)) return {"domain", std::string(trimmed)};
    }
    return {"domain", "domain:" + std::string(trimmed)};
}

json rule(std::string_view key, json value, std::string_view outbound) {
    return {{"type", "field"}, {std::string(key), std::move(value)}, {"outboundTag", outbound}};
}

}  // namespace

nlohmann::json routing(const EngineConfigInput& input) {
    json rules = json::array();
    // The connection to the server itself must never be routed back into the proxy.
    rules.push_back(rule("domain", json::array({"full:" + input.server.address}), "direct"));
    if (input.tunnel) {
        rules.push_back({{"type", "field"},
                         {"inboundTag", json::array({"tun-in"})},
                         {"port", 53},
                         {"network", "udp,tcp"},
                         {"outboundTag", "dns-out"}});
    }
    for (const RouteRule& custom : input.custom_rules) {
        auto [key, value] = matcher(custom.pattern);
        rules.push_back(rule(key, json::array({std::move(value)}), to_text(custom.target)));
    }
    switch (input.route_preset) {
        case RoutePreset::All:
            rules.push_back(rule("ip", json::array({"geoip:private"}), "direct"));
            break;
        case RoutePreset::Smart:
            rules.push_back(rule("ip", json::array({"geoip:private"}), "direct"));
            rules.push_back(rule("domain", json::array({"geosite:private"}), "direct"));
            rules.push_back(rule("domain", json::array({"geosite:category-ads-all"}), "block"));
            break;
        case RoutePreset::OnlyListed: {
            if (!input.listed_domains.empty()) {
                json domains = json::array();
                for (const std::string& domain : input.listed_domains) domains.push_back("domain:" + domain);
                rules.push_back(rule("domain", std::move(domains), "proxy"));
            }
            // Everything not listed and not sent elsewhere by a custom rule goes around the server.
            rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "direct"}});
            break;
        }
    }
    return {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
}

}  // namespace velmora::config
