// What one engine configuration document is built from: the selected server and the user's
// connection preferences. The builders copy what they use and keep nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile.hpp"
#include "server.hpp"

namespace velmora::config {

struct EngineConfigInput {
    // Domains sent through the server by RoutePreset::OnlyListed.
    std::vector<std::string> listed_domains;
    // DNS server address; "https://" in it becomes "https+local://" so the engine resolves the
    // resolver's own name without going through itself.
    std::string dns{default_dns};
    std::string log_level = "warning";
    // The user's rules, in the order they apply.
    std::vector<RouteRule> custom_rules;
    Server server;
    // The local mixed (SOCKS and HTTP) proxy port on 127.0.0.1.
    std::uint16_t local_port = default_local_port;
    // Loopback port of the engine's statistics API; none for a preview.
    std::optional<std::uint16_t> api_port;
    RoutePreset route_preset = RoutePreset::Smart;
    // Tunnel mode: adds the tunnel inbound and the rule that answers its DNS queries.
    bool tunnel = false;
};

}  // namespace velmora::config
