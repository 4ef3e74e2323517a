// Loopback TCP listeners for latency probes: one that accepts, a port that refuses, and one whose
// full backlog makes the kernel drop new SYNs (a black hole).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmora::testing {

class Listener {
public:
    enum class Kind { Accepting, Closed, BlackHole };

    explicit Listener(Kind kind) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a loopback socket");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // A refusing port stays bound without listening: the kernel answers its SYNs with a reset,
        // and no later bind (the next listener here, or a test running beside) can take the port.
        if (kind == Kind::Closed) return;
        // The kernel completes handshakes by itself; nothing is ever accepted. A backlog of 0
        // holds one connection: two fill it, and later SYNs are dropped.
        ::listen(fd_, kind == Kind::Accepting ? 128 : 0);
        if (kind == Kind::BlackHole) {
            for (int i = 0; i < 2; ++i) {
                const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
                fillers_.push_back(client);
            }
            ::usleep(20000);
        }
    }
    ~Listener() {
        for (int fd : fillers_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace velmora::testing
