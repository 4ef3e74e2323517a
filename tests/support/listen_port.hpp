// Ports on 127.0.0.1 for a listener that another process opens later, such as the engine's.
//
// A port that the kernel hands out as free (bind to port 0) lies in the ephemeral range, from which
// the local end of every outgoing connection on the machine is taken too: on a busy machine, with
// other tests connecting all the time, one of them may take it before the engine listens there,
// and the engine fails with "address already in use". A port below that range is only ever taken
// by a program that asks for it by number.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>

namespace velmora::testing {

// Whether a listener could be opened on 127.0.0.1:`port` now, as the engine opens one (reusing
// the address of connections that are only waiting out their close).
inline bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A free port between 10000 (above the ports services are commonly given) and the start of the
// ephemeral range, picked at random so that test programs running side by side rarely pick the
// same one. None when no such port is free, or the ephemeral range starts below 10000.
inline std::optional<std::uint16_t> unclaimed_port() {
    constexpr unsigned first = 10000;
    unsigned ephemeral = 32768;  // Linux's default, when the range cannot be read
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
    if (ephemeral <= first) return std::nullopt;
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(first, ephemeral - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (port_is_free(port)) return port;
    }
    return std::nullopt;
}

}  // namespace velmora::testing
