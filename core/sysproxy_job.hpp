// A blocking step of a system-proxy apply or restore that the operation can give up on.
//
// GSettings' writes (a settings service that does not answer) and GDBus' connection set-up block
// their thread, and neither can be stopped from outside once it runs. Such a step runs on the
// blocking pool, and the operation waits for it only within a limit and only until it is
// cancelled: then it ends at once, and the step is left to finish on its own. What the step may
// still do must not be mistaken for the operation's result, so the caller writes nothing to
// state.json after giving up.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime.hpp"

namespace velmora::sysproxy {

// Runs `step` on the blocking pool and gives its value, or none when it has not ended within
// `limit`. A cancelled wait ends with boost::system::system_error (operation_aborted). Either way
// `give_up` runs once at the give-up (to cancel what can be cancelled), and `hold` is kept until
// the step has really ended: the lock on state.lock stays taken while the step may still change
// the desktop, so that no other apply or restore works beside it.
template <typename Step>
boost::asio::awaitable<std::optional<std::invoke_result_t<Step&>>> run_abandonable(
    Step step, std::chrono::milliseconds limit, std::shared_ptr<const void> hold = {},
    std::function<void()> give_up = {}) {
    namespace asio = boost::asio;
    using Value = std::invoke_result_t<Step&>;
    // Shared with the step: it outlives a coroutine that gave up.
    struct Outcome {
        explicit Outcome(const asio::any_io_executor& executor)
            : ended(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer ended;  // cancelled when the step's value is in
        std::optional<Value> value;
        std::exception_ptr failure;
        bool done = false;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>(executor);
    runtime::runtime().blocking_pool().submit(
        [outcome, executor, step = std::move(step), hold = std::move(hold)]() mutable {
            std::optional<Value> value;
            std::exception_ptr failure;
            try {
                value.emplace(step());
            } catch (...) {
                failure = std::current_exception();
            }
            hold.reset();
            // The value is handed over on the coroutine's own executor, where it reads it.
            asio::post(executor, [outcome, value = std::move(value), failure]() mutable {
                outcome->value = std::move(value);
                outcome->failure = failure;
                outcome->done = true;
                outcome->ended.cancel();
            });
        });
    asio::steady_timer timer(executor, limit);
    co_await asio::experimental::make_parallel_group(outcome->ended.async_wait(asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (outcome->done) {
        if (outcome->failure) std::rethrow_exception(outcome->failure);
        co_return std::move(outcome->value);
    }
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (give_up) give_up();
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::nullopt;
}

}  // namespace velmora::sysproxy
