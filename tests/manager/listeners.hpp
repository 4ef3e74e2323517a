// Loopback TCP listeners for latency probes, many at once and without a thread each: one that
// accepts, a port that refuses, and one whose full backlog makes the kernel drop new SYNs (a black
// hole).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tcp_targets.hpp"

namespace velmora::testing {

class Listener {
public:
    enum class Kind { Accepting, Closed, BlackHole };

    explicit Listener(Kind kind) : fd_(bound_socket("127.0.0.1")) {
        if (fd_ < 0) throw std::runtime_error("cannot bind a loopback socket");
        port_ = local_port(fd_);
        // A refusing port stays bound without listening: the kernel answers its SYNs with a reset,
        // and no later bind (the next listener here, or a test running beside) can take the port.
        if (kind == Kind::Closed) return;
        // The kernel completes handshakes by itself; nothing is ever accepted. A backlog of 0
        // holds one connection: two fill it, and later SYNs are dropped.
        ::listen(fd_, kind == Kind::Accepting ? 128 : 0);
        if (kind == Kind::BlackHole) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < 2; ++i) {
                const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
                fillers_.push_back(client);
            }
            ::usleep(20000);
        }
    }
    ~Listener() {
        for (int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace velmora::testing
