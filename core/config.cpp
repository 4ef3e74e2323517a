/*
 * Builds the engine's configuration document for one connection and writes a JSON document to a
 * file. build turns the selected server into the proxy outbound first and returns its error before
 * anything else is assembled. It then adds the inbounds, DNS, the direct, block and dns-out
 * outbounds that routing rules name by tag, routing, statistics, and the API only when a port is
 * given. write_json serialises before touching the file system.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "text.hpp"

namespace velmora::config {

namespace {

using nlohmann::json;

// The engine must reach a DNS-over-HTTPS resolver by resolving its name locally; through itself
// the lookup would wait for the lookup.
std::string local_dns(std::string_view dns) {
    constexpr std::string_view from = "https://";
    constexpr std::string_view to = "https+local://";
    std::string out;
    std::size_t start = 0;
    for (std::size_t hit = dns.find(from); hit != std::string_view::npos; hit = dns.find(from, start)) {
        out.append(dns.substr(start, hit - start)).append(to);
        start = hit + from.size();
    }
    return out.append(dns.substr(start));
}

json sniffing() { return {{"destOverride", json::array({"http", "tls", "quic"})}, {"enabled", true}}; }

json mixed_inbound(std::uint16_t port) {
    return {
        {"listen", "127.0.0.1"},
        {"port", port},
        {"protocol", "mixed"},
        {"settings", {{"udp", true}}},
        {"sniffing", sniffing()},
        {"tag", "mixed-in"},
    };
}

json tunnel_inbound() {
    // Copied so that only the tunnel inbound's sniffing carries routeOnly set to false, while the
    // mixed inbound keeps the plain object.
    json tunnel_sniffing = sniffing();
    tunnel_sniffing["routeOnly"] = false;
    return {
        {"protocol", "tun"},
        {"settings",
         {
             {"autoOutboundsInterface", "auto"},
             {"autoSystemRoutingTable", json::array({"0.0.0.0/0", "::/0"})},
             {"gateway", json::array({"198.18.0.1/30", "fdfe:dcba:9876::1/126"})},
             {"mtu", 1500},
             {"name", "velmora0"},
         }},
        {"sniffing", std::move(tunnel_sniffing)},
        {"tag", "tun-in"},
    };
}

void warn_if_insecure(const Server& server) {
    const auto* tls = std::get_if<Security::Tls>(&server.security);
    // Only TLS servers asking to skip checks are reported; a Wireguard server gets no
    // streamSettings from proxy_outbound, so its TLS fields never reach the engine.
    if (!tls || !tls->allow_insecure || server.protocol == Protocol::Wireguard) return;
    log::get("velmora_core::config")
        ->warn("server \"{}\" ({}:{}) asks to skip certificate checks, which the engine no longer allows; "
               "connecting with certificate checks on",
               text::escape_for_log(server.name), text::escape_for_log(server.address), server.port);
}

}  // namespace

Result<nlohmann::json> build(const EngineConfigInput& input) {
    // The outbound comes first so that a credentials mismatch fails the whole build before any
    // warning is logged.
    auto proxy = proxy_outbound(input.server);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    warn_if_insecure(input.server);

    // The mixed inbound is always present and always first; the tunnel inbound follows only in
    // tunnel mode.
    json inbounds = json::array({mixed_inbound(input.local_port)});
    if (input.tunnel) inbounds.push_back(tunnel_inbound());

    json document = {
        {"log", {{"access", ""}, {"dnsLog", false}, {"loglevel", input.log_level}}},
        {"dns", {{"queryStrategy", "UseIPv4"}, {"servers", json::array({local_dns(input.dns), "localhost"})}}},
        {"inbounds", std::move(inbounds)},
        {"outbounds",
         json::array({
             std::move(*proxy),
             {{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}, {"tag", "direct"}},
             {{"protocol", "blackhole"}, {"settings", json::object()}, {"tag", "block"}},
             {{"protocol", "dns"}, {"settings", json::object()}, {"tag", "dns-out"}},
         })},
        {"routing", routing(input)},
        {"stats", json::object()},
        // The statistics client reads the proxy outbound's counters, which exist only with these.
        {"policy", {{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}}},
    };
    // The API section appears only when a port is given, while stats and the policy counters are
    // present either way.
    if (input.api_port) {
        document["api"] = {
            {"listen", fmt::format("127.0.0.1:{}", *input.api_port)},
            {"services", json::array({"StatsService"})},
            {"tag", "api"},
        };
    }
    return document;
}

Result<void> write_json(const std::filesystem::path& path, const nlohmann::json& document) {
    // Serialised first, so that a document that cannot be written leaves no file behind.
    auto text = velmora::json::dump_pretty(document);
    if (!text) return std::unexpected(CoreError::json(std::move(text.error())));
    // replace_extension swaps only the last extension: "engine.json" gives "engine.json.tmp", and
    // a name without an extension gets ".json.tmp" appended.
    std::filesystem::path temporary = path;
    temporary.replace_extension("json.tmp");
    return lib::write_atomic(path, temporary, *text);
}

}  // namespace velmora::config
