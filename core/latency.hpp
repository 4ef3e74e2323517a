// Latency probes: how long a TCP connect to a server takes (resolve, connect, close at once without
// sending anything), for one target or for a whole list with a bounded number of probes in flight;
// and a free loopback port for the engine's statistics service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// One probe of `host` and `port`. The clock starts when the name lookup begins (at once for a
// literal address or a name answered a moment ago): the wait for a free lookup thread is not the
// server's time. At `timeout` after that the probe ends with "HOST:PORT: timed out", a name lookup
// still running included; a probe that got no lookup thread within `timeout` ends with
// "HOST:PORT: no lookup thread free". A timeout too large to add never expires. Host names are
// resolved on the runtime's name-lookup threads (name_lookup.hpp): a lookup that never answers
// holds one of those, never a thread of the blocking pool. The host is copied: the awaitable may
// outlive the caller's text.
boost::asio::awaitable<ProbeResult> probe(std::string_view host, std::uint16_t port, Timeout timeout);

// The step of test_all for one server: owns its address and runs probe with it.
boost::asio::awaitable<ProbeResult> probe_one(std::string address, std::uint16_t port, Timeout timeout);

// The reason test_all gives a server it had no time to measure.
inline constexpr std::string_view not_tested_in_time = "not tested within the overall time limit";

// Told each result of a test_all as it comes (the server's index in the list and its result), on
// the test's own strand, never after the test has returned.
using ResultSink = std::function<void(std::size_t, const ProbeResult&)>;

// Probes every server (only its address and port are read; they are copied at once) and returns
// one result per server, in list order. Servers given by address and servers given by name each
// have `limit` places (0 counts as 1), taken in list order: a server given by address needs no
// lookup and never waits behind names whose lookups hang, nor a name behind addresses that do
// not answer. A slow probe holds only its own place: the next of its kind starts as soon as it
// ends. Once `overall` has passed since the start, the probes still running are stopped and every
// server not measured gets "HOST:PORT: " and `not_tested_in_time`. Cancelling or dropping the
// awaitable ends every running probe and closes its socket.
boost::asio::awaitable<std::vector<ProbeResult>> test_all(std::span<const Server> servers, Timeout timeout, std::size_t limit,
                                                          Timeout overall = Timeout::max(), ResultSink on_result = {});

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0, read back and closed.
// CoreError::Latency with the system's error text when no socket can be bound.
Result<std::uint16_t> free_port();

}  // namespace velmora::latency
