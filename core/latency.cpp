#include "latency.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "name_lookup.hpp"
#include "runtime.hpp"

namespace velmora::latency {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

CoreError failure(std::string what) { return CoreError::Latency{std::move(what)}; }

// The deadline of a probe that started at `start`; one that cannot be represented never expires.
Clock::time_point deadline_after(Clock::time_point start, Timeout timeout) {
    if (timeout <= Timeout::zero()) return start;
    if (start.time_since_epoch() >= Timeout::zero() && timeout > Timeout::max() - start.time_since_epoch()) {
        return Clock::time_point::max();
    }
    return start + timeout;
}

std::uint32_t elapsed_ms(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    if (elapsed < Clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// ---- one probe ----

// Resolves (unless the host is a literal address) and connects to each address in turn.
asio::awaitable<ProbeResult> attempt(std::string host, std::uint16_t port, std::string target, Clock::time_point start) {
    // The probe's own deadline ends the lookup's wait (measure), so the lookup needs none of its own.
    auto endpoints = co_await name_lookup::resolve(host, port, Timeout::max());
    if (!endpoints) co_return std::unexpected(failure(fmt::format("{}: {}", target, endpoints.error())));
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code last;
    for (const auto& endpoint : *endpoints) {
        tcp::socket socket(executor);
        auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!error) {
            const std::uint32_t ms = elapsed_ms(start);
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return ms;
        }
        last = error;
        if (error == asio::error::operation_aborted) break;
    }
    co_return std::unexpected(failure(fmt::format("{}: {}", target, last.message())));
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<ProbeResult> measure(std::string host, std::uint16_t port, Timeout timeout) {
    using namespace asio::experimental::awaitable_operators;
    const Clock::time_point start = Clock::now();
    std::string target = fmt::format("{}:{}", host, port);
    const Clock::time_point deadline = deadline_after(start, timeout);
    if (deadline == Clock::time_point::max()) co_return co_await attempt(std::move(host), port, std::move(target), start);
    auto outcome = co_await (attempt(host, port, target, start) || sleep_until(deadline));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::unexpected(failure(fmt::format("{}: timed out", target)));
}

// ---- the window of test_all ----

struct Target {
    std::string address;
    std::uint16_t port;
};

// One started probe. Every step of a test_all and the loop that collects them run on one strand,
// so this needs no lock.
struct Step {
    std::optional<ProbeResult> result;
    std::optional<runtime::PendingHandler<void(boost::system::error_code)>> waiter;
    asio::cancellation_signal stop;

    void finish(ProbeResult outcome) {
        result.emplace(std::move(outcome));
        if (!waiter) return;
        auto handler = std::move(*waiter);
        waiter.reset();
        std::move(handler).complete({});
    }
};

// Completes once `step` has its result; cancellation completes it with operation_aborted.
auto result_of(std::shared_ptr<Step> step) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [step](auto handler) {
            runtime::PendingHandler<void(boost::system::error_code)> pending(std::move(handler));
            if (step->result) {
                std::move(pending).complete({});
                return;
            }
            auto slot = pending.cancellation_slot();
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr(step)](asio::cancellation_type) {
                    const auto owner = weak.lock();
                    if (!owner || !owner->waiter) return;
                    auto waiting = std::move(*owner->waiter);
                    owner->waiter.reset();
                    std::move(waiting).complete_from_cancellation(asio::error::operation_aborted);
                });
            }
            step->waiter.emplace(std::move(pending));
        },
        asio::use_awaitable);
}

// The started steps in list order. Going away (the loop finished, failed or was dropped) stops
// every step still held, which closes its socket and timer.
struct Window {
    std::deque<std::shared_ptr<Step>> held;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        for (const auto& step : held) step->stop.emit(asio::cancellation_type::terminal);
    }
};

asio::awaitable<std::vector<ProbeResult>> run_window(std::vector<Target> targets, Timeout timeout, std::size_t limit) {
    const std::size_t effective = std::max<std::size_t>(limit, 1);
    const auto strand = co_await asio::this_coro::executor;
    std::vector<ProbeResult> results;
    results.reserve(targets.size());
    Window window;
    std::size_t next = 0;
    while (results.size() < targets.size()) {
        while (window.held.size() < effective && next < targets.size()) {
            auto step = std::make_shared<Step>();
            Target& target = targets[next++];
            asio::co_spawn(strand, probe_one(std::move(target.address), target.port, timeout),
                asio::bind_cancellation_slot(step->stop.slot(), [step](std::exception_ptr thrown, ProbeResult outcome) {
                    if (thrown) outcome = std::unexpected(failure("probe stopped"));
                    step->finish(std::move(outcome));
                }));
            window.held.push_back(std::move(step));
        }
        const std::shared_ptr<Step> front = window.held.front();
        co_await result_of(front);
        results.push_back(std::move(*front->result));
        window.held.pop_front();
    }
    co_return results;
}

asio::awaitable<std::vector<ProbeResult>> run_all(std::vector<Target> targets, Timeout timeout, std::size_t limit) {
    if (targets.empty()) co_return std::vector<ProbeResult>{};
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_window(std::move(targets), timeout, limit), asio::use_awaitable);
}

}  // namespace

asio::awaitable<ProbeResult> probe(std::string_view host, std::uint16_t port, Timeout timeout) {
    return measure(std::string(host), port, timeout);
}

asio::awaitable<ProbeResult> probe_one(std::string address, std::uint16_t port, Timeout timeout) {
    return measure(std::move(address), port, timeout);
}

asio::awaitable<std::vector<ProbeResult>> test_all(std::span<const Server> servers, Timeout timeout, std::size_t limit) {
    std::vector<Target> targets;
    targets.reserve(servers.size());
    for (const Server& server : servers) targets.push_back(Target{server.address, server.port});
    return run_all(std::move(targets), timeout, limit);
}

// Plain socket calls: nothing here waits, so the runtime is not needed.
Result<std::uint16_t> free_port() {
    const auto system_failure = [](int error) {
        return std::unexpected(failure("no free port on 127.0.0.1: " + std::system_category().message(error)));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_failure(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return system_failure(error);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace velmora::latency
