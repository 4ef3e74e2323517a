// The runtime tasks the manager starts: each owns copies of its inputs and touches no GObject.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "error.hpp"
#include "geoip.hpp"
#include "server.hpp"
#include "subscription.hpp"

namespace velmora::connection {

// The fastest of the servers a latency run has measured so far, for a search that cannot wait for
// the run's end. Written on the runtime as results come, read on the main thread.
class LatencyTally {
public:
    // The ids of the servers tested, in their order.
    explicit LatencyTally(std::vector<std::string> ids);

    void record(std::size_t index, const Result<std::uint32_t>& result);
    // The id of the fastest server so far (of a tie, the first in the list); none before any answered.
    std::optional<std::string> fastest() const;

private:
    const std::vector<std::string> ids_;
    mutable std::mutex mutex_;
    std::optional<std::size_t> best_;
    std::uint32_t best_ms_ = 0;
};

// Connect times of `servers`, in their order: dozens of probes at a time, 4 s each. Each is told to
// `tally` as it comes.
boost::asio::awaitable<std::vector<Result<std::uint32_t>>> latency_task(std::vector<Server> servers,
                                                                        std::shared_ptr<LatencyTally> tally);

// The same for the fastest-server search, which a Connect waits for: once `search_time_limit` has
// passed, the servers not measured yet count as not answering. A search that joins a test of all
// servers already running waits for it no longer than that either.
inline constexpr std::chrono::seconds search_time_limit{10};
boost::asio::awaitable<std::vector<Result<std::uint32_t>>> search_task(std::vector<Server> servers,
                                                                       std::shared_ptr<LatencyTally> tally);

// Downloads the subscription at `address`, trusting `ca_bundle` instead of the system's roots when
// given (tests only).
boost::asio::awaitable<Result<FetchedSubscription>> update_subscription_task(
    std::string address, std::optional<std::filesystem::path> ca_bundle);

// One server whose country is wanted.
struct CountryTarget {
    std::string id;
    std::string address;
    std::uint16_t port = 0;
};
using CountryCodes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The engine's geoip data at `geoip_path`, loaded once for the process; none when they cannot be
// loaded (logged as a warning), and the next call tries again.
boost::asio::awaitable<std::shared_ptr<const GeoIpDb>> geoip_database(std::filesystem::path geoip_path);

// The first address of `host` within the country lookup's limit of 5 s; none when it does not resolve.
boost::asio::awaitable<std::optional<boost::asio::ip::address>> resolve_for_country(std::string host, std::uint16_t port);

}  // namespace velmora::connection
