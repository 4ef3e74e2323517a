/*
 * Plain computations for the connection session: the engine's configuration document, traffic
 * rates from two counter readings, and the restart backoff with its label. The functions share no
 * state and need no call order.
 */
#include "session_steps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config.hpp"
#include "config_text.hpp"

namespace velmora::connection {

Result<nlohmann::json> engine_document(const SessionParams& params, std::uint16_t api_port) {
    if (!params.config_override) {
        // The built document fixes the engine's log level at warning and enables tunnel settings
        // only in tunnel mode.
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
    // The reader of the dialog's check, so a text the check accepted reads the same here.
    auto document = config_text::parse(*params.config_override);
    if (!document) return std::unexpected(CoreError::CustomConfig{document.error().to_string()});
    // Anything but an object has no place for the statistics API the session reads.
    if (!document->is_object()) {
        return std::unexpected(CoreError::CustomConfig{"the custom configuration must be a JSON object"});
    }
    return nlohmann::json(config_text::with_statistics(std::move(*document), api_port));
}

TrafficSample traffic_sample(const std::optional<CounterReading>& previous, const CounterReading& now) {
    TrafficSample sample{.uplink_total = now.uplink, .downlink_total = now.downlink};
    if (!previous) return sample;
    // The 1 ms floor keeps two readings taken at the same instant from dividing by zero; for
    // example, 3000 bytes over 0.5 s gives 6000 B/s.
    const double elapsed = std::max(std::chrono::duration<double>(now.time - previous->time).count(), 0.001);
    const auto growth = [](std::uint64_t before, std::uint64_t after) {
        // Subtracting only when the count grew keeps a lower reading from wrapping the unsigned
        // difference into a huge rate.
        return after > before ? static_cast<double>(after - before) : 0.0;
    };
    sample.uplink_rate = growth(previous->uplink, now.uplink) / elapsed;
    sample.downlink_rate = growth(previous->downlink, now.downlink) / elapsed;
    return sample;
}

std::chrono::milliseconds restart_delay(std::uint32_t attempts, std::chrono::milliseconds base,
                                        std::chrono::milliseconds max) {
    auto delay = base;
    // Doubling stops once max is reached, so a large attempt count cannot overflow. With base 1000
    // and max 8000, attempts 0, 2 and 5 give 1000, 4000 and 8000.
    for (std::uint32_t i = 0; i < attempts && delay < max; ++i) delay *= 2;
    return std::min(delay, max);
}

std::string short_duration(std::chrono::milliseconds delay) {
    // A delay of 4000 gives "4s", while 250 or 1500 stays in milliseconds, as "250ms" or "1500ms".
    if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
    return fmt::format("{}ms", delay.count());
}

}  // namespace velmora::connection
