// The one asynchronous runtime of the process: two I/O worker threads that run every background
// task (C++20 coroutines on Boost.Asio), a growing pool of threads for blocking work and the few
// threads of the name lookups (name_lookup.hpp); with it come the channels coroutines await
// (channel.hpp). Nothing here knows about GTK; the main-context side of the bridge lives with the
// application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "channel.hpp"
#include "name_lookup.hpp"
#include "pending_handler.hpp"
#include "racing_handler.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

// The name every thread of the runtime carries in /proc/<pid>/task/*/comm.
inline constexpr const char* thread_name = "velmora-io";

// Threads for work that blocks (archive extraction, loading large data files). A thread is started
// when a job arrives and none is idle, up to `max_threads`; an idle thread ends after `keep_alive`.
// Asio's thread_pool has a fixed size and cannot name its threads, hence this small pool.
class BlockingPool {
public:
    static constexpr std::size_t max_threads = 64;
    static constexpr std::chrono::seconds keep_alive{10};

    BlockingPool() = default;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues `job`; it runs on one of the pool's threads.
    void submit(std::move_only_function<void()> job);

    // Lets the jobs that are running finish and waits for every thread of the pool to end, at
    // most `limit`: a job that never ends (a drain loop whose owner was never destroyed) must not
    // hold the process at exit. Jobs still queued, or submitted later, never run. For the end of
    // the process.
    static constexpr std::chrono::seconds shutdown_limit{3};
    void shutdown(std::chrono::milliseconds limit = shutdown_limit);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool abandoned_ = false;  // after shutdown(): queued jobs stay queued
    std::condition_variable all_gone_;
};

class Runtime {
public:
    using executor_type = asio::io_context::executor_type;

    // Starts the workers; aborts the process when the system refuses to start them.
    explicit Runtime(std::size_t workers = 2);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the workers and waits for them. The process-wide runtime is never destroyed.
    ~Runtime();

    // Stops the workers after the handlers they are running, waits for them and for the blocking
    // pool's threads (never for a name lookup's); nothing of the runtime runs afterwards. The
    // process-wide runtime does this at exit, before the TLS library's own clean-up, which threads
    // still driving transfers would race. Only the first call does anything; on one of the runtime's own threads it does
    // nothing, as that thread cannot wait for itself.
    void shutdown();

    executor_type get_executor() noexcept { return io_.get_executor(); }
    BlockingPool& blocking_pool() noexcept { return blocking_; }
    name_lookup::Lookups& name_lookups() noexcept { return lookups_; }

    // True on one of this runtime's worker threads.
    bool on_worker() noexcept { return io_.get_executor().running_in_this_thread(); }

    // Starts `task` on the workers; `token` receives the outcome as co_spawn delivers it
    // (void(std::exception_ptr, T)): asio::detached, asio::use_future, a callback, ...
    // Each task runs on a strand of its own, which the coroutines it starts on its executor share:
    // a coroutine, the branches of its `a || b` and their cancellation handlers then never run on
    // both workers at once, which cancellation slots require.
    template <typename T, typename Token>
    auto spawn(asio::awaitable<T> task, Token&& token) {
        return asio::co_spawn(asio::make_strand(io_), std::move(task), std::forward<Token>(token));
    }

    // Blocks the calling thread until `task` has run on the workers and returns its value.
    // Never call this on a worker thread: it would wait for itself.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return spawn(std::move(task), asio::use_future).get();
    }

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<executor_type>> work_;
    std::vector<std::thread> workers_;
    BlockingPool blocking_;
    // After the context: the callers it never resumed go before the context does.
    name_lookup::Lookups lookups_;
    std::mutex shutdown_mutex_;
    bool shut_down_ = false;
};

// The process-wide runtime, built by the first call (also when several threads make it at once)
// and kept until the process ends.
Runtime& runtime();

// Runs `fn` on the runtime's blocking pool and resumes the awaiting coroutine on its own executor
// with the value `fn` returned (an exception `fn` throws is rethrown in the coroutine). The work
// cannot be cancelled once it started.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn, BlockingPool& pool = runtime().blocking_pool()) {
    using R = std::invoke_result_t<Fn&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    // Both live in this coroutine's frame, which stays put until the job has resumed it.
    std::optional<Stored> value;
    std::exception_ptr failure;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            pool.submit([&, handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        value.emplace(true);
                    } else {
                        value.emplace(fn());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// As run_blocking, for a wait that must yield to a stop: cancelling the awaiting side ends the wait
// at once with boost::system::system_error (operation_aborted), and `fn` runs on to its end on the
// pool, its value dropped. `fn` therefore owns everything it touches; the awaiting side may be gone
// when it ends.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_abandonable(Fn fn,
                                                                    BlockingPool& pool = runtime().blocking_pool()) {
    using R = std::invoke_result_t<Fn&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    using Signature = void(std::exception_ptr, std::optional<Stored>);
    [[maybe_unused]] std::optional<Stored> value = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [&pool, fn = std::move(fn)](auto handler) mutable {
            auto racing = std::make_shared<RacingHandler<Signature>>();
            put_cancellable(racing, PendingHandler<Signature>(std::move(handler)),
                            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                            std::optional<Stored>());
            pool.submit([racing, fn = std::move(fn)]() mutable {
                std::exception_ptr failure;
                std::optional<Stored> outcome;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        outcome.emplace(true);
                    } else {
                        outcome.emplace(fn());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                if (auto taken = racing->take()) std::move(*taken).complete(failure, std::move(outcome));
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace velmora::runtime
