#include "session_steps.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "config.hpp"

namespace velmora::connection {

namespace {

// nlohmann reports a byte position only; the user edits lines and columns.
CoreError not_json(std::string_view text, const nlohmann::json::parse_error& error) {
    const std::size_t end = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    // The library's message starts with its own exception prefix and repeats the position.
    std::string message = error.what();
    if (const auto colon = message.rfind(": "); colon != std::string::npos) message = message.substr(colon + 2);
    return CoreError::CustomConfig{JsonError{message, line, column}.to_string()};
}

}  // namespace

Result<nlohmann::json> engine_document(const SessionParams& params, std::uint16_t api_port) {
    if (!params.config_override) {
        return config::build(config::EngineConfigInput{
            .listed_domains = params.listed_domains,
            .dns = params.dns,
            .log_level = "warning",
            .custom_rules = params.custom_rules,
            .server = params.server,
            .local_port = params.local_port,
            .api_port = api_port,
            .route_preset = params.route_preset,
            .tunnel = params.apply_mode == ApplyMode::Tunnel,
        });
    }
    const std::string& text = *params.config_override;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected(not_json(text, error));
    }
    // Anything but an object has no place for the statistics API, and the engine would refuse it.
    if (!document.is_object()) {
        return std::unexpected(CoreError::CustomConfig{"the custom configuration must be a JSON object"});
    }
    document["api"] = {
        {"tag", "api"},
        {"listen", fmt::format("127.0.0.1:{}", api_port)},
        {"services", nlohmann::json::array({"StatsService"})},
    };
    if (!document.contains("stats")) document["stats"] = nlohmann::json::object();
    return document;
}

TrafficSample traffic_sample(const std::optional<CounterReading>& previous, const CounterReading& now) {
    TrafficSample sample{.uplink_total = now.uplink, .downlink_total = now.downlink};
    if (!previous) return sample;
    const double elapsed = std::max(std::chrono::duration<double>(now.time - previous->time).count(), 0.001);
    const auto growth = [](std::uint64_t before, std::uint64_t after) {
        return after > before ? static_cast<double>(after - before) : 0.0;
    };
    sample.uplink_rate = growth(previous->uplink, now.uplink) / elapsed;
    sample.downlink_rate = growth(previous->downlink, now.downlink) / elapsed;
    return sample;
}

std::chrono::milliseconds restart_delay(std::uint32_t attempts, std::chrono::milliseconds base,
                                        std::chrono::milliseconds max) {
    auto delay = base;
    for (std::uint32_t i = 0; i < attempts && delay < max; ++i) delay *= 2;
    return std::min(delay, max);
}

std::string short_duration(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
    return fmt::format("{}ms", delay.count());
}

}  // namespace velmora::connection
