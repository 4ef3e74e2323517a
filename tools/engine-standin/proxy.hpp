// The stand-in engine's mixed inbound: SOCKS5 (no authentication, CONNECT) and HTTP (CONNECT and
// plain forwarding) on one port, told apart by the first byte. It forwards only to loopback
// destinations (127.0.0.0/8, ::1, localhost), so no test traffic leaves the machine; any other
// destination is refused with the protocol's refusal and a "rejected" access line. Every
// connection gets one access line and its payload bytes count for the route's outbound.
#pragma once

#include <optional>
#include <string>

#include "counters.hpp"
#include "document.hpp"

namespace standin {

struct Route {
    std::string inbound_tag;
    std::string outbound_tag;
};

// Binds and listens on the inbound's address and port with SO_REUSEADDR, like the engine. The
// listening socket, or nothing with the error chain that follows "Failed to start: " in `error`.
std::optional<int> listen_inbound(const MixedInbound& inbound, std::string& error);

// Accepts and serves connections on threads of their own until the process ends.
void serve_inbound(int listener, Route route, TrafficCounters& counters);

}  // namespace standin
