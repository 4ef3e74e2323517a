// The fixed values of a connection session in one place. The product uses the defaults; tests
// pass shorter waits, a loopback release host and its certificate authority. Nothing here is read
// from the environment: whoever sets the release addresses chooses the program Velmora runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core_manager.hpp"
#include "http_client.hpp"
#include "supervisor.hpp"
#include "sysproxy.hpp"

namespace velmora::connection {

struct SessionSettings {
    // Sent with the release listing, the downloads and the routing-data requests.
    std::string user_agent = lib::product_user_agent();
    // The release listing and routing-data addresses, with the authority that may sign them.
    core_manager::Sources sources;
    // The engine's start, stop and last-output waits.
    supervisor::Timings supervisor;

    // Restarts of an engine that exited: at most `max_restarts` in a row, after `restart_base_delay`
    // doubled per earlier restart up to `restart_max_delay`; the count starts again once an engine
    // has run longer than `restart_reset_after`.
    std::uint32_t max_restarts = 3;
    std::chrono::milliseconds restart_base_delay{1000};
    std::chrono::milliseconds restart_max_delay{8000};
    std::chrono::milliseconds restart_reset_after{60000};

    // How often the engine is checked and its traffic counters read.
    std::chrono::milliseconds sample_period{1000};

    // The desktop proxy's waits: for state.lock and for each desktop tool.
    sysproxy::Limits proxy_limits;
    // The turns the desktop proxy's steps take within the process: the manager's, shared with its
    // restore of an earlier run's backup. None: the session takes turns only through state.lock.
    std::shared_ptr<sysproxy::Turns> proxy_turns;

    // Tunnel mode: the interface whose default route is awaited and the address probed through it.
    std::string tunnel_interface = "velmora0";
    std::string tunnel_probe_host = "1.1.1.1";
    std::uint16_t tunnel_probe_port = 443;
    std::chrono::milliseconds route_wait{20000};
};

}  // namespace velmora::connection
