// The parts of the connection session that are plain computation: the engine document it writes,
// the traffic rates of a sample and the restart delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "session_events.hpp"

namespace velmora::connection {

// The document for `config.json`: built from `params` with the statistics API on `api_port`, or
// the user's own document read as the custom-configuration dialog's check reads it
// (config_text::parse), with its "api" replaced by ours and an empty "stats" added when it has
// none. CoreError::CustomConfig when that text is not JSON (the reader's description with line and
// column) or not an object.
Result<nlohmann::json> engine_document(const SessionParams& params, std::uint16_t api_port);

// One reading of the proxy outbound's counters.
struct CounterReading {
    std::chrono::steady_clock::time_point time;
    std::uint64_t uplink = 0;
    std::uint64_t downlink = 0;
};

// The sample for `now`: rates are the counters' growth since `previous` over the time between the
// two (at least 1 ms; a counter that went down counts as no growth), both 0 without a previous one.
TrafficSample traffic_sample(const std::optional<CounterReading>& previous, const CounterReading& now);

// The wait before restart number `attempts` + 1: `base` doubled per earlier attempt, at most `max`.
std::chrono::milliseconds restart_delay(std::uint32_t attempts, std::chrono::milliseconds base,
                                        std::chrono::milliseconds max);

// "1s", "4s", or "250ms" for a delay that is no whole number of seconds.
std::string short_duration(std::chrono::milliseconds delay);

}  // namespace velmora::connection
