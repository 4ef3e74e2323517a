#include "latency.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

// Connects to each address in turn; the time is counted from `start`.
asio::awaitable<ProbeResult> connect_any(name_lookup::Endpoints endpoints, std::string target, Clock::time_point start) {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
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

// The clock starts when the lookup begins (at once for a literal address): the wait for a free
// lookup thread is no part of the server's time, and is bounded by `timeout` of its own.
asio::awaitable<ProbeResult> measure(std::string host, std::uint16_t port, Timeout timeout) {
    using namespace asio::experimental::awaitable_operators;
    std::string target = fmt::format("{}:{}", host, port);
    auto found = co_await name_lookup::resolve_timed(std::move(host), port, timeout, timeout);
    if (!found.answer) co_return std::unexpected(failure(fmt::format("{}: {}", target, found.answer.error())));
    const Clock::time_point deadline = deadline_after(found.began, timeout);
    if (deadline == Clock::time_point::max()) {
        co_return co_await connect_any(std::move(*found.answer), std::move(target), found.began);
    }
    auto outcome = co_await (connect_any(std::move(*found.answer), target, found.began) || sleep_until(deadline));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::unexpected(failure(fmt::format("{}: timed out", target)));
}

// ---- the window of test_all ----

struct Target {
    std::string address;
    std::uint16_t port;
};

// The results of a test_all as they come. Every step of a test_all and the loop that collects
// them run on one strand, so this needs no lock.
struct Progress {
    std::vector<std::optional<ProbeResult>> results;
    // The servers whose results came since the loop last looked.
    std::vector<std::size_t> unseen;
    std::optional<runtime::PendingHandler<void(boost::system::error_code)>> waiter;
    ResultSink on_result;
    // The test has returned: probes stopped at its end tell nobody.
    bool closed = false;

    void finish(std::size_t index, ProbeResult outcome) {
        if (closed) return;
        if (on_result) on_result(index, outcome);
        results[index].emplace(std::move(outcome));
        unseen.push_back(index);
        if (!waiter) return;
        auto handler = std::move(*waiter);
        waiter.reset();
        std::move(handler).complete({});
    }
};

// One started probe.
struct Step {
    bool done = false;
    asio::cancellation_signal stop;
};

// Completes once `progress` has a result the loop has not seen; cancellation completes it with
// operation_aborted.
auto news_of(std::shared_ptr<Progress> progress) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [progress](auto handler) {
            runtime::PendingHandler<void(boost::system::error_code)> pending(std::move(handler));
            if (!progress->unseen.empty()) {
                std::move(pending).complete({});
                return;
            }
            auto slot = pending.cancellation_slot();
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr(progress)](asio::cancellation_type) {
                    const auto owner = weak.lock();
                    if (!owner || !owner->waiter) return;
                    auto waiting = std::move(*owner->waiter);
                    owner->waiter.reset();
                    std::move(waiting).complete_from_cancellation(asio::error::operation_aborted);
                });
            }
            progress->waiter.emplace(std::move(pending));
        },
        asio::use_awaitable);
}

// The started steps. Going away (the loop finished, reached its overall limit, failed or was
// dropped) closes the progress to later results and stops every step still running, which closes
// its socket and timer.
struct Window {
    std::shared_ptr<Progress> progress;
    std::vector<std::shared_ptr<Step>> started;

    explicit Window(std::shared_ptr<Progress> progress) : progress(std::move(progress)) {}
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        progress->closed = true;
        for (const auto& step : started) {
            if (!step->done) step->stop.emit(asio::cancellation_type::terminal);
        }
    }
};

// Whether news came before `deadline` (false once it has passed).
asio::awaitable<bool> news_before(std::shared_ptr<Progress> progress, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (deadline == Clock::time_point::max()) {
        co_await news_of(std::move(progress));
        co_return true;
    }
    const auto outcome = co_await (news_of(std::move(progress)) || sleep_until(deadline));
    co_return outcome.index() == 0;
}

bool is_address(const std::string& host) {
    boost::system::error_code not_literal;
    asio::ip::make_address(host, not_literal);
    return !not_literal;
}

// The servers of one kind, in list order, and how many of them are started and running.
struct Lane {
    std::vector<std::size_t> indices;
    std::size_t next = 0;
    std::size_t running = 0;
};

asio::awaitable<std::vector<ProbeResult>> run_window(std::vector<Target> targets, Timeout timeout, std::size_t limit,
                                                     Clock::time_point deadline, ResultSink on_result) {
    const std::size_t effective = std::max<std::size_t>(limit, 1);
    const auto strand = co_await asio::this_coro::executor;
    auto progress = std::make_shared<Progress>();
    progress->results.resize(targets.size());
    progress->on_result = std::move(on_result);
    // Addresses first, names second; each server's lane.
    std::array<Lane, 2> lanes;
    std::vector<std::uint8_t> lane_of(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        lane_of[i] = is_address(targets[i].address) ? 0 : 1;
        lanes[lane_of[i]].indices.push_back(i);
    }
    std::size_t finished = 0;
    {
        Window window(progress);
        while (finished < targets.size()) {
            // Only running probes are counted: a slow one never holds back the starts behind it.
            for (Lane& lane : lanes) {
                while (lane.running < effective && lane.next < lane.indices.size()) {
                    auto step = std::make_shared<Step>();
                    const std::size_t index = lane.indices[lane.next++];
                    ++lane.running;
                    const Target& target = targets[index];
                    asio::co_spawn(strand, probe_one(target.address, target.port, timeout),
                        asio::bind_cancellation_slot(step->stop.slot(), [progress, step, index](std::exception_ptr thrown, ProbeResult outcome) {
                            if (thrown) outcome = std::unexpected(failure("probe stopped"));
                            step->done = true;
                            progress->finish(index, std::move(outcome));
                        }));
                    window.started.push_back(std::move(step));
                }
            }
            if (!co_await news_before(progress, deadline)) break;
            for (const std::size_t index : std::exchange(progress->unseen, {})) {
                --lanes[lane_of[index]].running;
                ++finished;
            }
        }
    }
    std::vector<ProbeResult> results;
    results.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto& result = progress->results[i];
        if (result) {
            results.push_back(std::move(*result));
        } else {
            results.push_back(std::unexpected(
                failure(fmt::format("{}:{}: {}", targets[i].address, targets[i].port, not_tested_in_time))));
        }
    }
    co_return results;
}

asio::awaitable<std::vector<ProbeResult>> run_all(std::vector<Target> targets, Timeout timeout, std::size_t limit,
                                                  Timeout overall, ResultSink on_result) {
    if (targets.empty()) co_return std::vector<ProbeResult>{};
    const auto deadline = deadline_after(Clock::now(), overall);
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_window(std::move(targets), timeout, limit, deadline, std::move(on_result)),
                                     asio::use_awaitable);
}

}  // namespace

asio::awaitable<ProbeResult> probe(std::string_view host, std::uint16_t port, Timeout timeout) {
    return measure(std::string(host), port, timeout);
}

asio::awaitable<ProbeResult> probe_one(std::string address, std::uint16_t port, Timeout timeout) {
    return measure(std::move(address), port, timeout);
}

asio::awaitable<std::vector<ProbeResult>> test_all(std::span<const Server> servers, Timeout timeout, std::size_t limit,
                                                   Timeout overall, ResultSink on_result) {
    std::vector<Target> targets;
    targets.reserve(servers.size());
    for (const Server& server : servers) targets.push_back(Target{server.address, server.port});
    return run_all(std::move(targets), timeout, limit, overall, std::move(on_result));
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
