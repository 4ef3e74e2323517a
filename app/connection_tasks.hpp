// The runtime tasks the manager starts: each owns copies of its inputs and touches no GObject.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server.hpp"
#include "subscription.hpp"

namespace velmora::connection {

// Connect times of `servers`, in their order: at most 8 probes at a time, 4 s each.
boost::asio::awaitable<std::vector<Result<std::uint32_t>>> latency_task(std::vector<Server> servers);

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

// The country of each target from the geoip data at `geoip_path`, in target order; empty when the
// data cannot be loaded (logged as a warning).
boost::asio::awaitable<CountryCodes> lookup_countries_task(std::filesystem::path geoip_path,
                                                           std::vector<CountryTarget> targets);

}  // namespace velmora::connection
