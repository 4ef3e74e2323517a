// The loopback ends of a traffic test: an echo target behind the proxy, a relay in front of a
// server that keeps what the client sent first (to read an HTTP header off the wire), and a client
// that sends bytes through a local SOCKS5 port and checks that they come back intact.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tcp_targets.hpp"

namespace velmora::testing::traffic {

inline bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false on end of stream, error or timeout.
inline bool receive_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void set_timeouts(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listener on 127.0.0.1 (a port of its own, held from the start) that hands each accepted
// connection to `serve` on a thread of its own. The destructor shuts every socket and joins.
class Listener {
public:
    Listener() : fd_(bound_socket("127.0.0.1")) {
        if (fd_ < 0 || ::listen(fd_, 64) != 0) throw std::runtime_error("listen");
        port_ = local_port(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    virtual ~Listener() { stop(); }

    std::uint16_t port() const { return port_; }

protected:
    // Called by the derived class's constructor once it can serve.
    void start() {
        accepter_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                const std::lock_guard lock(mutex_);
                if (stopping_) {
                    ::close(peer);
                    return;
                }
                sockets_.push_back(peer);
                workers_.emplace_back([this, peer] { serve(peer); });
            }
        });
    }
    // Called by the derived class's destructor, before its members go.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(fd_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        for (auto& worker : workers_) worker.join();
        for (const int fd : sockets_) ::close(fd);
        ::close(fd_);
    }
    // Makes a further socket part of the shut-down (a relay's outgoing connection).
    void track(int fd) {
        const std::lock_guard lock(mutex_);
        sockets_.push_back(fd);
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    virtual void serve(int peer) = 0;

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread accepter_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> sockets_;
    std::list<std::thread> workers_;
};

// Sends back every byte it receives, until the peer ends.
class EchoTarget final : public Listener {
public:
    EchoTarget() { start(); }
    ~EchoTarget() override { stop(); }

    int connections() const { return connections_; }

private:
    void serve(int peer) override {
        ++connections_;
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !send_all(peer, buffer, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(peer, SHUT_RDWR);
    }

    std::atomic<int> connections_ = 0;
};

// Forwards each connection to 127.0.0.1:`target` and keeps the first bytes the client sent on it.
class RecordingRelay final : public Listener {
public:
    explicit RecordingRelay(std::uint16_t target) : target_(target) { start(); }
    ~RecordingRelay() override { stop(); }

    // The first bytes (up to 4 KiB) of each connection, in the order they were accepted.
    std::vector<std::string> heads() const {
        const std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void serve(int peer) override {
        const int upstream = connect_loopback(target_);
        if (upstream < 0) return;
        track(upstream);
        std::size_t slot = 0;
        {
            const std::lock_guard lock(mutex_);
            slot = heads_.size();
            heads_.emplace_back();
        }
        std::thread back([&] { pump(upstream, peer, nullptr); });
        pump(peer, upstream, &slot);
        back.join();
    }

    void pump(int from, int to, const std::size_t* slot) {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (slot != nullptr) {
                const std::lock_guard lock(mutex_);
                std::string& head = heads_[*slot];
                head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 4096 - std::min<std::size_t>(head.size(), 4096)));
            }
            if (!send_all(to, buffer, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t target_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

struct Outcome {
    bool ok = false;
    std::string detail;  // what went wrong, or "ok"
};

// Through the SOCKS5 proxy on 127.0.0.1:`proxy_port` (no authentication), asks for
// 127.0.0.1:`target_port`, sends `size` random bytes and reads them back while sending; ok when
// every byte came back unchanged. Each read and write waits at most `limit`.
inline Outcome socks5_echo(std::uint16_t proxy_port, std::uint16_t target_port, std::size_t size,
                           std::chrono::seconds limit = std::chrono::seconds(10)) {
    const int fd = connect_loopback(proxy_port);
    if (fd < 0) return {false, "cannot connect to the local proxy port"};
    set_timeouts(fd, limit);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    const unsigned char greeting[] = {5, 1, 0};
    unsigned char choice[2] = {};
    if (!send_all(fd, reinterpret_cast<const char*>(greeting), sizeof greeting) ||
        !receive_all(fd, reinterpret_cast<char*>(choice), sizeof choice)) {
        return {false, "no SOCKS5 greeting answer"};
    }
    if (choice[0] != 5 || choice[1] != 0) return {false, "SOCKS5 method refused"};
    unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target_port >> 8),
                                 static_cast<unsigned char>(target_port & 0xFF)};
    unsigned char reply[4] = {};
    if (!send_all(fd, reinterpret_cast<const char*>(request), sizeof request) ||
        !receive_all(fd, reinterpret_cast<char*>(reply), sizeof reply)) {
        return {false, "no SOCKS5 connect reply"};
    }
    if (reply[1] != 0) return {false, "SOCKS5 connect failed with code " + std::to_string(reply[1])};
    std::size_t rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : 0;
    if (reply[3] == 3) {
        unsigned char length = 0;
        if (!receive_all(fd, reinterpret_cast<char*>(&length), 1)) return {false, "short SOCKS5 reply"};
        rest = length + 2u;
    }
    std::string bound(rest, '\0');
    if (!receive_all(fd, bound.data(), rest)) return {false, "short SOCKS5 reply"};

    std::string data(size, '\0');
    std::mt19937_64 random{size ^ target_port};
    for (auto& byte : data) byte = static_cast<char>(random());
    std::atomic<bool> sent = false;
    std::thread writer([&] { sent = send_all(fd, data.data(), data.size()); });
    std::string echoed(size, '\0');
    std::size_t received = 0;
    while (received < size) {
        const ssize_t n = ::recv(fd, echoed.data() + received, size - received, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);  // a writer still blocked gives up now
    writer.join();
    if (received < size) {
        return {false, "received " + std::to_string(received) + " of " + std::to_string(size) + " bytes" +
                           (sent ? "" : " (sending failed too)")};
    }
    if (echoed != data) return {false, "the bytes that came back differ from those sent"};
    return {true, "ok"};
}

}  // namespace velmora::testing::traffic
