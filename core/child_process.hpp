// Starting child processes.
//
// Boost.Process's default launcher forks, and when the exec fails it ends the copy with exit(): the
// copy then runs this program's exit handlers (the runtime's shutdown, sanitizer reports) in a
// process that has none of its threads, and can block for ever writing to a pipe whose reading end
// it inherited itself. The vfork launcher copies nothing and ends a failed child with _exit, and it
// reports the exec error to the caller all the same.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/posix/vfork_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::child_process {

// Starts `program` with `args`; throws boost::system::system_error when it cannot be started.
template <typename Executor, typename Args, typename... Inits>
boost::process::v2::basic_process<Executor> launch(Executor executor, const std::filesystem::path& program,
                                                    Args&& args, Inits&&... inits) {
    boost::process::v2::posix::vfork_launcher launcher;
    return launcher(std::move(executor), program.native(), std::forward<Args>(args), std::forward<Inits>(inits)...);
}

// Waits at most `limit` for `child` to end and gives its exit code; none when the limit ran out. A
// child still running then, or when the wait is cancelled (Cancel, Quit), is killed and reaped, so
// that no tool goes on changing things after its caller gave up on it. A cancelled wait ends with
// boost::system::system_error (operation_aborted), as any cancelled wait of a coroutine does.
template <typename Executor>
boost::asio::awaitable<std::optional<int>> wait_within(boost::process::v2::basic_process<Executor>& child,
                                                        std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [order, wait_error, code, timer_error] =
        co_await asio::experimental::make_parallel_group(child.async_wait(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (order[0] == 0 && !wait_error) co_return code;
    boost::system::error_code ignored;
    child.terminate(ignored);
    child.wait(ignored);
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (order[0] == 0) throw boost::system::system_error(wait_error);
    co_return std::nullopt;
}

}  // namespace velmora::child_process
