// Latency probes: how long a TCP connect to a server takes (resolve, connect, close at once without
// sending anything), for one target or for a whole list with a bounded number of probes in flight;
// and a free loopback port for the engine's statistics service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server.hpp"

namespace velmora::latency {

using Timeout = std::chrono::steady_clock::duration;

// The connect time in whole milliseconds, or CoreError::Latency whose text begins with the target
// "host:port" (the host as given, no brackets added for IPv6).
using ProbeResult = Result<std::uint32_t>;

// One probe of `host` and `port`. The clock starts when the returned awaitable first runs; at
// `timeout` after that the probe ends with "HOST:PORT: timed out", a name lookup still running
// included. A timeout too large to add never expires. Host names are resolved on the runtime's
// name-lookup threads (name_lookup.hpp): a lookup that never answers holds one of those, never a
// thread of the blocking pool. The host is copied: the awaitable may outlive the caller's text.
boost::asio::awaitable<ProbeResult> probe(std::string_view host, std::uint16_t port, Timeout timeout);

// The step of test_all for one server: owns its address and runs probe with it.
boost::asio::awaitable<ProbeResult> probe_one(std::string address, std::uint16_t port, Timeout timeout);

// Probes every server (only its address and port are read; they are copied at once) with at most
// `limit` probes held at a time (0 counts as 1) and returns one result per server, in list order.
// A probe is held from its start until its result has been passed on, and results are passed on
// in list order: a finished probe whose predecessor still runs keeps its place and blocks the next
// start. Cancelling or dropping the awaitable ends every running probe and closes its socket.
boost::asio::awaitable<std::vector<ProbeResult>> test_all(std::span<const Server> servers, Timeout timeout, std::size_t limit);

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0, read back and closed.
// CoreError::Latency with the system's error text when no socket can be bound.
Result<std::uint16_t> free_port();

}  // namespace velmora::latency
