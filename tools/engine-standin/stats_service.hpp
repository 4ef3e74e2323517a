// The stand-in engine's statistics service: gRPC xray.app.stats.command.StatsService on
// `api.listen` when `api.services` lists "StatsService", as the engine serves it.
//
//   QueryStats: every counter whose name contains the pattern (a plain substring; the empty
//               pattern matches all), sorted by name; with `reset` each listed counter restarts
//               from 0 after it was read.
//   GetStats:   one counter by its full name, NOT_FOUND "NAME not found." for an unknown name.
//
// Counters are "outbound>>>TAG>>>traffic>>>uplink" and "...>>>downlink" for every outbound, at 0
// from the start, when `policy.system.statsOutboundUplink` / `statsOutboundDownlink` is true.
//
// Test-only misbehaviour, under the document's "standin" key:
//
//   "standin": { "stats": {
//     "delay_ms": N,                            every reply waits N ms first
//     "fail": {"code": C, "message": "TEXT"},   every call ends with this gRPC status
//     "grow_per_second": {"uplink": U, "downlink": D}
//                                               the default outbound's counters grow by U and D
//                                               bytes a second without any traffic
//   } }
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "counters.hpp"
#include "document.hpp"

namespace standin {

// Starts the service when the document asks for it; it runs on threads of its own until the
// process ends. False, with the error chain that follows "Failed to start: " in `error`, when
// `api.listen` cannot be served.
bool start_stats_service(const nlohmann::json& parsed, const Document& document, TrafficCounters& counters,
                         std::string& error);

}  // namespace standin
