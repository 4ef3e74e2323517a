// What crosses between the connection manager on the main thread and its session task on the
// runtime: the session's input, the events it reports and the stop requests it obeys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "engine_stage.hpp"
#include "error.hpp"
#include "profile.hpp"
#include "../core/runtime.hpp"
#include "server.hpp"

namespace velmora::connection {

// The session's input, copied from the profile store when the session starts, so that later edits
// of the store do not reach a running session.
struct SessionParams {
    Server server;
    std::vector<std::string> listed_domains;
    std::string dns{default_dns};
    std::vector<RouteRule> custom_rules;
    // The user's own engine configuration (JSON text); none for the built one.
    std::optional<std::string> config_override;
    std::uint16_t local_port = default_local_port;
    RoutePreset route_preset = RoutePreset::Smart;
    ApplyMode apply_mode = ApplyMode::SystemProxy;
    bool operator==(const SessionParams&) const = default;
};

// Traffic through the proxy outbound: totals since the engine started and the rates since the
// previous sample.
struct TrafficSample {
    std::uint64_t uplink_total = 0;
    std::uint64_t downlink_total = 0;
    double uplink_rate = 0;    // bytes per second
    double downlink_rate = 0;  // bytes per second
    bool operator==(const TrafficSample&) const = default;
};

namespace session_event {
struct Stage {
    EngineStage stage;
};
struct Log {
    std::string line;
};
// The system asks the user to permit tunnel mode: a password dialog that may stay open for minutes,
// during which nothing is being prepared.
struct PermissionAsked {};
// The connection is up; sent again after each successful engine restart.
struct Connected {
    // In system-proxy mode: whether the desktop now points at the local port. When it could not be
    // changed, only the local proxy works, and the user must not be told otherwise.
    bool system_proxy_applied = false;
};
// The desktop proxy could not be applied, and what the apply had written could not be taken back:
// the desktop may point at the local port until the way out restores the backup. Sent once,
// before the first Connected.
struct ProxyLeftChanged {
    CoreError error;
};
// The engine exited and will be started again; `attempt` counts from 1.
struct Restarting {
    std::uint32_t attempt = 0;
};
struct Stats {
    TrafficSample sample;
};
// The desktop's proxy settings could not be given back on the way out; the backup stays in
// state.json for the next start. Sent before the session's last message.
struct ProxyNotRestored {
    CoreError error;
};
// The session ended because a stop was requested.
struct Stopped {};
// The session ended with an error.
struct Failed {
    CoreError error;
};
}  // namespace session_event

// Every session ends with exactly one Stopped or Failed as its last message; a task the session
// started (the routing-data refresh) may still send Log lines afterwards.
struct SessionEvent : std::variant<session_event::Stage, session_event::Log, session_event::PermissionAsked,
                                   session_event::Connected,
                                   session_event::Restarting, session_event::Stats,
                                   session_event::ProxyNotRestored, session_event::ProxyLeftChanged,
                                   session_event::Stopped, session_event::Failed> {
    using Stage = session_event::Stage;
    using Log = session_event::Log;
    using PermissionAsked = session_event::PermissionAsked;
    using Connected = session_event::Connected;
    using Restarting = session_event::Restarting;
    using Stats = session_event::Stats;
    using ProxyNotRestored = session_event::ProxyNotRestored;
    using ProxyLeftChanged = session_event::ProxyLeftChanged;
    using Stopped = session_event::Stopped;
    using Failed = session_event::Failed;
    using variant::variant;
};

// The event channel: unbounded, from the session and its helpers to the manager's loop.
using EventSender = runtime::Sender<SessionEvent>;
using EventReceiver = runtime::Receiver<SessionEvent>;

inline std::pair<EventSender, EventReceiver> event_channel() { return runtime::unbounded_channel<SessionEvent>(); }

// Sends `event` without waiting; dropped silently when the loop has ended.
void emit_session_event(const EventSender& events, SessionEvent event);

// Wraps `stage` in SessionEvent::Stage and sends it like emit_session_event.
void emit_engine_stage(const EventSender& events, EngineStage stage);

// The installer's progress callback: emit_engine_stage bound to a copy of `events`.
ReportStage stage_reporter(EventSender events);

// A request to end the session. The stop channel holds at most `stop_channel_capacity` of them;
// further sends wait for room, and a send after the session ended completes at once with false.
// Dropping every StopSender counts as a stop too. A sender can await the session's end with
// `async_wait_closed`: the session drops its receiver only after its way out (desktop proxy
// restored, engine stopped) has run.
struct StopSignal {
    // Sent by a shut-down that has stopped waiting for the way out: a restore still running is
    // given up (its desktop tool killed, the backup kept for the next start) and the engine is
    // killed at once, so that nothing of the session outlives the process.
    bool give_up = false;
};
inline constexpr std::size_t stop_channel_capacity = 4;
using StopSender = runtime::Sender<StopSignal>;
using StopReceiver = runtime::Receiver<StopSignal>;

inline std::pair<StopSender, StopReceiver> stop_channel() {
    return runtime::bounded_channel<StopSignal>(stop_channel_capacity);
}

}  // namespace velmora::connection
