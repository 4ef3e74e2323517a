// Host name lookups with the system resolver, for every lookup the program makes outside libcurl
// (latency probes, server countries). getaddrinfo cannot be interrupted: behind a network that
// drops DNS it takes as long as the resolver's own retries, or for ever. So the lookups run on a
// small set of threads of their own, never on the blocking pool (whose jobs a Connect waits for)
// and never through Asio's resolver (whose thread a process launch and the runtime's end join).
// A time limit or a cancel ends the wait at once; the thread may stay in getaddrinfo, and at most
// `in_flight` of them ever do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::name_lookup {

// The addresses of a name in the resolver's order, or why there are none: the resolver's text,
// "timed out" or "cancelled".
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using Answer = std::expected<Endpoints, std::string>;

// The threads that run the lookups. A thread starts when a lookup is asked for and none is idle,
// up to `in_flight`; the lookups beyond wait in order, and one whose caller stopped waiting (time
// limit, cancel) is dropped without being looked up. An idle thread ends after `keep_alive`.
class Lookups {
public:
    static constexpr std::size_t default_in_flight = 8;
    static constexpr std::chrono::seconds keep_alive{10};

    explicit Lookups(std::size_t in_flight = default_in_flight);
    Lookups(const Lookups&) = delete;
    Lookups& operator=(const Lookups&) = delete;
    // Shuts down.
    ~Lookups();

    // Takes no more lookups and lets the idle threads go, without waiting for any thread: one may
    // sit in getaddrinfo for as long as the resolver takes. The callers still waiting get "shut
    // down" (posted to their executors, which a runtime at its end no longer runs), and a lookup
    // asked for afterwards gets it at once; a late answer is dropped.
    void shutdown();

    // Threads started and not yet ended: in a lookup, or idle.
    std::size_t threads() const;

    struct State;

private:
    friend boost::asio::awaitable<Answer> resolve(Lookups&, std::string, std::uint16_t, std::chrono::steady_clock::duration);
    std::shared_ptr<State> state_;
};

// Resolves `host` (a literal address too) and `port` to TCP endpoints on `lookups`' threads.
// Ends with "timed out" once `limit` has passed since the call (a limit too large to add never
// passes), or with "cancelled" at once when the awaiting side is cancelled; both leave the lookup
// itself to end on its thread, and its late answer is dropped. A NUL in the host fails as an
// unknown name.
boost::asio::awaitable<Answer> resolve(Lookups& lookups, std::string host, std::uint16_t port,
                                       std::chrono::steady_clock::duration limit);

// The same on the process-wide runtime's lookup threads.
boost::asio::awaitable<Answer> resolve(std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit);

}  // namespace velmora::name_lookup
