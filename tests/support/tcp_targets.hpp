// Loopback TCP targets for connect probes: a listener that accepts and notes when each connection
// arrived, a port that refuses, and a listener whose queue is full so that further connects hang.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// A TCP socket bound to `address` (IPv4 or IPv6 text) port 0; -1 when the family or address is
// not available on this machine.
inline int bound_socket(const std::string& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) != 1) return -1;
        length = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &four->sin_addr) != 1) return -1;
        length = sizeof *four;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) throw std::runtime_error("getsockname");
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Accepts every connection on its own thread and closes it at once.
class AcceptingListener {
public:
    explicit AcceptingListener(const std::string& address = "127.0.0.1") : fd_(bound_socket(address)) {
        if (fd_ < 0) return;
        if (::listen(fd_, 64) != 0) throw std::runtime_error("listen");
        port_ = local_port(fd_);
        thread_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;  // shut down
                }
                {
                    const std::lock_guard lock(mutex_);
                    accepted_.push_back(std::chrono::steady_clock::now());
                }
                ::close(peer);
            }
        });
    }
    AcceptingListener(const AcceptingListener&) = delete;
    AcceptingListener& operator=(const AcceptingListener&) = delete;
    ~AcceptingListener() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    // False when the address could not be bound (no IPv6 on this machine, for example).
    bool available() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    std::vector<std::chrono::steady_clock::time_point> accept_times() const {
        const std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
};

// A port that answers every connect with a reset: bound, never listening, kept for the object's
// life so that nobody else takes it meanwhile.
class RefusingPort {
public:
    RefusingPort() : fd_(bound_socket("127.0.0.1")) {
        if (fd_ < 0) throw std::runtime_error("bind");
        port_ = local_port(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A listener with a backlog of 0 whose queue is filled with connections it never accepts; Linux
// then drops further SYNs, so a connect neither succeeds nor fails until the client gives up.
class BlackHole {
public:
    BlackHole() : fd_(bound_socket("127.0.0.1")) {
        if (fd_ < 0 || ::listen(fd_, 0) != 0) throw std::runtime_error("listen");
        port_ = local_port(fd_);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port_);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connect until one is left hanging: the queue is full from then on.
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) throw std::runtime_error("socket");
            ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, 200) == 0) {
                ::close(fd);
                return;
            }
            fillers_.push_back(fd);
        }
        throw std::runtime_error("the listen queue never filled");
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    ~BlackHole() {
        for (const int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace velmora::testing
