// Reads the proxy outbound's traffic counters from the engine's statistics service: gRPC over
// cleartext HTTP/2 on a loopback port, the QueryStats call of xray.app.stats.command.StatsService.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace xray::app::stats::command {
class QueryStatsResponse;
}

namespace velmora {

namespace stats::detail {
struct Connection;
}

// A client of one engine's statistics port. The channel connects lazily on the first call and
// again on the next call after a failure. Used by one task at a time; movable, not copyable.
class StatsClient {
public:
    explicit StatsClient(std::unique_ptr<stats::detail::Connection> connection);
    StatsClient(StatsClient&&) noexcept;
    StatsClient& operator=(StatsClient&&) noexcept;
    ~StatsClient();

    // "http://127.0.0.1:PORT", the address named in error texts.
    const std::string& endpoint() const;
    stats::detail::Connection& connection() { return *connection_; }

private:
    std::unique_ptr<stats::detail::Connection> connection_;
};

namespace stats {

// Cumulative byte counts of the proxy outbound since the engine started.
struct Traffic {
    std::uint64_t uplink = 0;
    std::uint64_t downlink = 0;
    bool operator==(const Traffic&) const = default;
};

inline constexpr const char* traffic_pattern = "outbound>>>proxy>>>traffic>>>";
inline constexpr const char* uplink_counter = "outbound>>>proxy>>>traffic>>>uplink";
inline constexpr const char* downlink_counter = "outbound>>>proxy>>>traffic>>>downlink";
// The limit of one call, connecting included.
inline constexpr std::chrono::seconds call_timeout{2};

// A client for 127.0.0.1:`port`. Opens no connection. The channel ignores the proxy variables of
// the environment (the statistics port is local; a proxy there would be the engine itself) and
// retries a refused connection after at most about a second, so that counters come back soon
// after an engine restart.
Result<StatsClient> client(std::uint16_t port);

// One QueryStats call for the proxy outbound's counters, failing fast when the engine cannot be
// reached and after call_timeout at the latest. Cancelling the awaiting coroutine cancels the
// call. Any failure (no connection, time-out, a non-OK status, a reply that does not decode) is
// CoreError::Stats naming the endpoint and the status; the client stays usable.
boost::asio::awaitable<Result<Traffic>> query_traffic(StatsClient& client);

// The uplink and downlink counters of a reply: exact names only, a later entry with the same name
// replaces an earlier one, a negative value counts as 0, an absent counter is 0.
Traffic pick_traffic(const xray::app::stats::command::QueryStatsResponse& reply);

}  // namespace stats

}  // namespace velmora
