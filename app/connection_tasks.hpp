// The runtime tasks the manager starts: each owns copies of its inputs and touches no GObject.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Connect times of `servers`, in their order: dozens of probes at a time, 4 s each.
boost::asio::awaitable<std::vector<Result<std::uint32_t>>> latency_task(std::vector<Server> servers);

// The same for the fastest-server search, which a Connect waits for: once `search_time_limit` has
// passed, the servers not measured yet count as not answering.
inline constexpr std::chrono::seconds search_time_limit{10};
boost::asio::awaitable<std::vector<Result<std::uint32_t>>> search_task(std::vector<Server> servers);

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
