// Host name lookups with the system resolver, for every lookup the program makes outside libcurl
// (latency probes, server countries). getaddrinfo cannot be interrupted: behind a network that
// drops DNS it takes as long as the resolver's own retries, or for ever. So the lookups run on
// threads of their own, never on the blocking pool (whose jobs a Connect waits for) and never
// through Asio's resolver (whose thread a process launch and the runtime's end join).
//
// A name that hangs must not hold up one that answers at once: every name gets a thread of its
// own, up to a hard ceiling, so a thread left in getaddrinfo by callers that gave up takes no
// other lookup's turn until the ceiling is reached. A name asked for again while its lookup runs
// joins it, and a definite answer is remembered for a short while, so that names that never
// answer hold one thread each however often they are asked for: addresses, "no such name", and a
// failure that took the resolver long. A failure that came at once (a network that is not up
// yet) is not: the next caller asks again, and a network that came back is used at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::name_lookup {

// The addresses of a name in the resolver's order, or why there are none: the resolver's text,
// "timed out", "no lookup thread free" or "cancelled".
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using Answer = std::expected<Endpoints, std::string>;

// What a caller that never got a thread is told.
inline constexpr const char* no_thread = "no lookup thread free";

// The threads that run the lookups. A thread starts when a name is to be looked up and none is
// idle, up to `ceiling` threads alive (in getaddrinfo, abandoned there, or idle); the names beyond
// wait in order, and one whose callers all stopped waiting is dropped without being looked up. An
// idle thread ends after `keep_alive`. Each thread has a stack of `stack_size`, so the ceiling
// bounds the memory the lookups can hold too. Remembered answers leave when their time is up, on a
// timer of `executor`, whether or not another lookup comes.
class Lookups {
public:
    static constexpr std::size_t default_ceiling = 512;
    static constexpr std::size_t stack_size = 1024 * 1024;
    static constexpr std::chrono::seconds keep_alive{10};
    // How long a definite answer serves later callers of the same name.
    static constexpr std::chrono::seconds remember{30};
    // At most this many answers are remembered; the oldest go first.
    static constexpr std::size_t remembered_names = 4096;
    // A name's answer keeps this many addresses, in the resolver's order: a probe tries a few in
    // turn and a country needs the first, while a name server may hand back thousands (glibc takes
    // them all over TCP), which the remembered answers of every name would hold.
    static constexpr std::size_t kept_addresses = 8;
    // A failure that took the resolver this long is its own time-out: asking again at once would
    // hold another thread as long, so it is remembered like an answer.
    static constexpr std::chrono::seconds slow_failure{1};

    // `executor` runs the timer that lets remembered answers go; `remember_for` is how long they
    // serve (shorter in tests).
    explicit Lookups(boost::asio::any_io_executor executor, std::size_t ceiling = default_ceiling,
                     std::chrono::steady_clock::duration remember_for = remember);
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

    // Addresses the remembered answers hold, of every name together.
    std::size_t remembered_addresses() const;

    struct State;
    struct Expiry;

    // An answer with the moment the lookup began for its caller: when a thread took it up, when
    // the caller joined a lookup already running, or at once for a literal or remembered answer.
    struct Timed {
        Answer answer;
        std::chrono::steady_clock::time_point began;
    };

private:
    friend boost::asio::awaitable<Timed> resolve_timed(Lookups&, std::string, std::uint16_t,
                                                       std::chrono::steady_clock::duration,
                                                       std::chrono::steady_clock::duration);
    std::shared_ptr<State> state_;
    // Held here alone, so that its timer goes with this object, before the executor's context.
    std::shared_ptr<Expiry> expiry_;
};

// Resolves `host` (a literal address too) and `port` to TCP endpoints on `lookups`' threads.
// `limit` counts from the moment the lookup begins (a thread took it up, or it joined one that
// runs): once it has passed the wait ends with "timed out". Waiting for a free thread is bounded
// by `thread_wait` apart, after which the wait ends with `no_thread`. A limit too large to add
// never passes. A cancel of the awaiting side ends the wait at once with "cancelled". Either way
// the lookup itself ends on its thread, and its late answer serves later callers when definite. A
// NUL in the host fails as an unknown name.
boost::asio::awaitable<Lookups::Timed> resolve_timed(Lookups& lookups, std::string host, std::uint16_t port,
                                                     std::chrono::steady_clock::duration limit,
                                                     std::chrono::steady_clock::duration thread_wait);

// The same without the moment it began; a free thread is waited for as long as `limit`.
boost::asio::awaitable<Answer> resolve(Lookups& lookups, std::string host, std::uint16_t port,
                                       std::chrono::steady_clock::duration limit);

// The same on the process-wide runtime's lookup threads.
boost::asio::awaitable<Lookups::Timed> resolve_timed(std::string host, std::uint16_t port,
                                                     std::chrono::steady_clock::duration limit,
                                                     std::chrono::steady_clock::duration thread_wait);
boost::asio::awaitable<Answer> resolve(std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit);

}  // namespace velmora::name_lookup
