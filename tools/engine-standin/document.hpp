// The parts of an engine configuration document that the stand-in engine acts on, and the checks
// the real engine makes while loading one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "behaviour.hpp"

namespace standin {

struct MixedInbound {
    std::string tag;
    std::string listen = "0.0.0.0";
    std::uint16_t port = 0;
};

// The document's `api`, `policy` and `stats` sections, for a statistics service.
struct StatsSettings {
    bool stats_enabled = false;  // the document has a `stats` object
    std::optional<std::string> api_listen;  // `api.listen`, e.g. "127.0.0.1:10085"
    std::string api_tag;
    std::vector<std::string> api_services;  // `api.services`, e.g. "StatsService"
    bool outbound_uplink = false;  // `policy.system.statsOutboundUplink`
    bool outbound_downlink = false;
    bool inbound_uplink = false;
    bool inbound_downlink = false;
};

struct Document {
    std::vector<MixedInbound> mixed_inbounds;
    std::vector<std::string> outbound_tags;  // in document order; the first is the default route
    std::vector<std::string> protocols_and_transports;  // of the outbounds, for deprecation warnings
    std::vector<std::string> local_doh_urls;  // "https://..." for each "https+local://..." DNS server
    std::string log_level = "warning";
    StatsSettings stats;
    Misbehaviour misbehaviour;
};

// Reads a parsed document and checks it like the engine's loader (removed features fail the
// whole document). On failure the error chain that follows "Failed to start: " is returned in
// `error`. `file` only names the document in that chain.
std::optional<Document> read_document(const nlohmann::json& document, const std::filesystem::path& file,
                                      std::string& error);

// The checks that need the asset folder: geoip.dat and geosite.dat must exist there when the
// routing rules name "geoip:" or "geosite:" entries. Empty when fine, else the error chain.
std::string check_assets(const nlohmann::json& document, const std::filesystem::path& file,
                         const std::filesystem::path& assets);

// Parses the file as JSON (comments allowed, as the engine allows them).
std::optional<nlohmann::json> parse_file(const std::filesystem::path& file, std::string& error);

}  // namespace standin
