/*
 * Serves the mixed inbounds. listen_inbound opens a listening socket and reports failures as the
 * engine's nested error chain. serve_inbound accepts on it in a detached thread and gives each
 * client its own detached thread. serve_connection peeks at the first byte to choose SOCKS5 or
 * HTTP. Both parsers read the destination, refuse anything off loopback with a "rejected" line,
 * print an "accepted" line, connect through connect_loopback and relay bytes both ways. Relayed
 * bytes are added to the route's outbound in the one TrafficCounters that every thread shares by
 * reference.
 */
#include "proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "output.hpp"

namespace standin {

namespace {

constexpr std::string_view refusal_reason = "standin: only loopback destinations are forwarded";

// Lower-cases the first letter of strerror's text, e.g. "Address already in use" becomes "address
// already in use", as the chains end with it.
std::string go_error_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string host_port(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Any family other than AF_INET is read as sockaddr_in6.
std::string address_text(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return host_port(host, port);
}

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    }
    return false;
}

// Judges the text alone: "localhost" in any case, or an IPv4 or IPv6 literal on loopback. Any
// other name returns false without being resolved.
bool is_loopback_name(std::string host) {
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// A TCP connection to a loopback destination, or -1. Names resolve only to loopback addresses.
int connect_loopback(const std::string& host, std::uint16_t port) {
    // The family is left unspecified, so IPv4 and IPv6 results both come back. Results off
    // loopback are skipped, and the loop stops at the first connect that succeeds.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* it = found; it && fd < 0; it = it->ai_next) {
        if (!is_loopback_address(it->ai_addr)) continue;
        fd = ::socket(it->ai_family, it->ai_socktype | SOCK_CLOEXEC, it->ai_protocol);
        if (fd >= 0 && ::connect(fd, it->ai_addr, it->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that would
        // end the process. A zero-byte send also counts as failure.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool read_exact(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, into, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies both ways until both sides have ended, counting payload for the route's outbound.
void relay(int client, int upstream, const Route& route, TrafficCounters& counters) {
    // Index 0 is the client and 1 the upstream, and open[i] holds while that side may still send.
    // Only upstream is closed here; serve_connection closes the client after the serve function
    // returns.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool open[2] = {true, true};
    char buffer[16384];
    while (open[0] || open[1]) {
        for (int i = 0; i < 2; ++i) fds[i].events = open[i] ? POLLIN : 0;
        // A timeout of -1 makes poll wait until either side has something.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            const int other = fds[1 - i].fd;
            // End of stream or an error from one side becomes a half-close of the other, so the
            // remaining direction keeps flowing until it ends too.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                open[i] = false;
                ::shutdown(other, SHUT_WR);
                continue;
            }
            // A failed send ends both directions at once.
            if (!send_all(other, {buffer, static_cast<std::size_t>(n)})) {
                open[0] = open[1] = false;
                break;
            }
            // Bytes from the client count as uplink and bytes from upstream as downlink, e.g. a
            // 100-byte request and a 2000-byte reply add 100 and 2000.
            if (i == 0) {
                counters.add_uplink(route.outbound_tag, static_cast<std::uint64_t>(n));
            } else {
                counters.add_downlink(route.outbound_tag, static_cast<std::uint64_t>(n));
            }
        }
    }
    ::close(upstream);
}

// "in >> out" when the inbound has a tag, e.g. "socks-in >> direct", otherwise the outbound tag
// alone.
std::string route_text(const Route& route) {
    return route.inbound_tag.empty() ? route.outbound_tag : route.inbound_tag + " >> " + route.outbound_tag;
}

// ---- SOCKS5 ----

void socks_reply(int client, unsigned char code) {
    const char reply[10] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
    send_all(client, {reply, sizeof reply});
}

void serve_socks(int client, const std::string& source, const Route& route, TrafficCounters& counters) {
    // The greeting is a version byte and a method count, then that many method bytes. Only method
    // 0 (no authentication) is accepted; otherwise 0xff answers that no method fits.
    unsigned char head[2];
    if (!read_exact(client, reinterpret_cast<char*>(head), 2)) return;
    std::string methods(head[1], '\0');
    if (!read_exact(client, methods.data(), methods.size())) return;
    if (methods.find('\0') == std::string::npos) {
        send_all(client, std::string_view("\x05\xff", 2));
        return;
    }
    send_all(client, std::string_view("\x05\x00", 2));

    // Request header: version, command, reserved, address type. request[1] is the command, and
    // request[3] is 1 for IPv4, 3 for a name or 4 for IPv6.
    unsigned char request[4];
    if (!read_exact(client, reinterpret_cast<char*>(request), 4)) return;
    std::string host;
    if (request[3] == 1 || request[3] == 4) {
        const int family = request[3] == 1 ? AF_INET : AF_INET6;
        char raw[16];
        if (!read_exact(client, raw, family == AF_INET ? 4 : 16)) return;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(family, raw, text, sizeof text);
        host = text;
    } else if (request[3] == 3) {
        // A name is one length byte followed by up to 255 bytes of text.
        unsigned char length = 0;
        if (!read_exact(client, reinterpret_cast<char*>(&length), 1)) return;
        host.resize(length);
        if (!read_exact(client, host.data(), length)) return;
    } else {
        socks_reply(client, 8);  // address type not supported
        return;
    }
    unsigned char port_bytes[2];
    if (!read_exact(client, reinterpret_cast<char*>(port_bytes), 2)) return;
    // The port is big-endian: bytes 0x1f 0x90 give 8080.
    const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    const std::string destination = "tcp:" + host_port(host, port);
    // Only command 1 (CONNECT) is served; others get code 7, command not supported.
    if (request[1] != 1) {
        output::rejected(source, destination, "proxy/socks: unsupported command");
        socks_reply(client, 7);
        return;
    }
    if (!is_loopback_name(host)) {
        output::rejected(source, destination, refusal_reason);
        socks_reply(client, 2);  // connection not allowed by ruleset
        return;
    }
    // The accepted line comes before the connect, so a refused upstream still leaves one.
    output::accepted(source, destination, route_text(route));
    const int upstream = connect_loopback(host, port);
    if (upstream < 0) {
        socks_reply(client, 5);  // connection refused
        return;
    }
    // Success is reported only once upstream is connected, and relaying starts right after.
    socks_reply(client, 0);
    relay(client, upstream, route, counters);
}

// ---- HTTP ----

// "host:port" (IPv6 in brackets) split; the default port when none is given.
bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host, std::uint16_t& port) {
    // Examples: "[::1]:8080" gives host "::1" and 8080. "localhost" gives "localhost" and the
    // default. "host:" also gives the default, since an empty port text counts as none.
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port_text = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    if (port_text.empty()) {
        port = default_port;
        return true;
    }
    // Digits only, with the range checked after each one: "70000" fails at its fifth digit.
    unsigned value = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Each status answer has an empty body and asks the client to close.
void http_status(int client, std::string_view status) {
    send_all(client, "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// The destination of an HTTP request, connected; or -1 after the client had its answer: 400 for a
// host that could not be read, 403 and a "rejected" line for one off loopback, `unreachable` when
// the connection fails.
int open_http_upstream(int client, bool host_read, const std::string& host, std::uint16_t port,
                       const std::string& source, const std::string& destination, const Route& route,
                       std::string_view unreachable) {
    if (!host_read) {
        output::rejected(source, destination, "proxy/http: malformed proxy host");
        http_status(client, "400 Bad Request");
        return -1;
    }
    if (!is_loopback_name(host)) {
        output::rejected(source, destination, refusal_reason);
        http_status(client, "403 Forbidden");
        return -1;
    }
    output::accepted(source, destination, route_text(route));
    const int upstream = connect_loopback(host, port);
    if (upstream < 0) http_status(client, unreachable);
    return upstream;
}

void serve_http(int client, const std::string& peer, const Route& route, TrafficCounters& counters) {
    // Reads until the blank line that ends the head. It gives up once more than 64 KiB has arrived
    // or the client stops sending. Body bytes that came in the same reads stay in head.
    std::string head;
    std::size_t end = std::string::npos;
    char buffer[4096];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > 65536) break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // The request line needs two spaces before its first CRLF, as in "GET / HTTP/1.1".
    const auto line_end = head.find("\r\n");
    const auto first_space = head.find(' ');
    const auto second_space = first_space == std::string::npos ? first_space : head.find(' ', first_space + 1);
    if (end == std::string::npos || second_space == std::string::npos || second_space > line_end) {
        output::rejected(peer, "", "proxy/http: malformed request");
        http_status(client, "400 Bad Request");
        return;
    }
    const std::string method = head.substr(0, first_space);
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    const std::string version = head.substr(second_space + 1, line_end - second_space - 1);
    std::string host;
    std::uint16_t port = 0;

    // A CONNECT target is an authority with 443 as its default port. It is printed as
    // "//host:port", with the source prefixed by "tcp:".
    if (method == "CONNECT") {
        const bool host_read = split_authority(target, 443, host, port);
        const int upstream = open_http_upstream(client, host_read, host, port, "tcp:" + peer, "//" + target, route,
                                                "503 Service Unavailable");
        if (upstream < 0) return;
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes the client sent after the request head belong to the tunnel.
        const std::string early = head.substr(end + 4);
        if (!early.empty() && send_all(upstream, early)) counters.add_uplink(route.outbound_tag, early.size());
        relay(client, upstream, route, counters);
        return;
    }

    constexpr std::string_view scheme = "http://";
    const auto path_start = target.find('/', scheme.size());
    // A target without the scheme skips split_authority and is answered with 400.
    const bool host_read =
        target.starts_with(scheme) &&
        split_authority(std::string_view(target).substr(scheme.size(), path_start - scheme.size()), 80, host, port);
    const int upstream = open_http_upstream(client, host_read, host, port, peer, target, route, "502 Bad Gateway");
    if (upstream < 0) return;
    // The request goes on in origin form, without the headers meant for the proxy.
    std::string forwarded = method + " " + (path_start == std::string::npos ? "/" : target.substr(path_start)) + " " +
                            version + "\r\n";
    // Walks the header lines from the one after the request line up to the blank line. Names are
    // compared lower-cased, so "Proxy-Connection" is dropped as well as "proxy-authorization".
    std::size_t at = line_end + 2;
    while (at < end + 2) {
        const auto next = head.find("\r\n", at);
        const std::string header = head.substr(at, next - at);
        std::string name = header.substr(0, header.find(':'));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!name.starts_with("proxy-")) forwarded += header + "\r\n";
        at = next + 2;
    }
    // The blank line ends the forwarded head, followed by any body bytes already read.
    forwarded += "\r\n" + head.substr(end + 4);
    if (!send_all(upstream, forwarded)) {
        ::close(upstream);
        return;
    }
    // The rewritten head is what counts as uplink, not the bytes the client sent.
    counters.add_uplink(route.outbound_tag, forwarded.size());
    relay(client, upstream, route, counters);
}

void serve_connection(int client, std::string peer, Route route, TrafficCounters& counters) {
    // Peeks rather than reads, so the first byte is still there for the parser: 5 is the SOCKS
    // version, and anything else is taken as HTTP. A client that closes before sending is just
    // closed.
    char first = 0;
    ssize_t n = 0;
    do {
        n = ::recv(client, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        if (first == 5) {
            serve_socks(client, "tcp:" + peer, route, counters);
        } else {
            serve_http(client, peer, route, counters);
        }
    }
    ::close(client);
}

}  // namespace

std::optional<int> listen_inbound(const MixedInbound& inbound, std::string& error) {
    const std::string where = host_port(inbound.listen, inbound.port);
    const std::string chain = "main: failed to start server > app/proxyman/inbound: failed to listen TCP on " +
                              std::to_string(inbound.port) + " > transport/internet: failed to listen on address: " +
                              where + " > transport/internet/tcp: failed to listen TCP on " + where + " > listen tcp " +
                              where + ": ";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST means the listen address must be a literal. A name fails with "invalid listen
    // address" and is not looked up.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(inbound.listen.c_str(), std::to_string(inbound.port).c_str(), &hints, &found) != 0) {
        error = chain + "invalid listen address";
        return std::nullopt;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // failure keeps the errno of the first step that failed. Only a bind failure adds a "bind: "
    // step; the other steps end the chain with the bare error text.
    int failure = 0;
    if (fd < 0) {
        failure = errno;
    } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        failure = errno;
    } else if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        failure = errno;
        error = chain + "bind: " + go_error_text(failure);
    } else if (::listen(fd, SOMAXCONN) != 0) {
        failure = errno;
    }
    ::freeaddrinfo(found);
    if (failure == 0) return fd;
    if (error.empty()) error = chain + go_error_text(failure);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
}

// Returns at once: accepting runs on a detached thread, and each client gets another detached
// thread with its own copy of the route. The counters are shared by reference, so they must
// outlive every thread.
void serve_inbound(int listener, Route route, TrafficCounters& counters) {
    std::thread([listener, route = std::move(route), &counters] {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (client < 0) {
                // Retries after an interruption, an aborted handshake or a descriptor limit. Any
                // other error ends the accept loop.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
                return;
            }
            std::thread(serve_connection, client, address_text(peer), route, std::ref(counters)).detach();
        }
    }).detach();
}

}  // namespace standin
