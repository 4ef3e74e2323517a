// The one asynchronous runtime of the process: two I/O worker threads that run every background
// task (C++20 coroutines on Boost.Asio), a growing pool of threads for blocking work, and an
// unbounded multi-producer channel that a coroutine can await. Nothing here knows about GTK; the
// main-context side of the bridge lives with the application.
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
    // pool's threads; nothing of the runtime runs afterwards. The process-wide runtime does this at
    // exit, before the TLS library's own clean-up, which threads still driving transfers would
    // race. Only the first call does anything; on one of the runtime's own threads it does
    // nothing, as that thread cannot wait for itself.
    void shutdown();

    executor_type get_executor() noexcept { return io_.get_executor(); }
    BlockingPool& blocking_pool() noexcept { return blocking_; }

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

// A completion handler kept for later together with the executor it must run on and its
// cancellation slot, as asynchronous operations written by hand need it.
template <typename Signature>
class PendingHandler;

template <typename... Args>
class PendingHandler<void(Args...)> {
public:
    // Install a cancellation handler through `cancellation_slot()` afterwards, not on the
    // original handler's slot: wrapping the handler takes that slot over.
    template <typename Handler>
    explicit PendingHandler(Handler&& handler)
        : executor_(asio::get_associated_executor(handler, runtime().get_executor())),
          handler_(std::forward<Handler>(handler)),
          slot_(asio::get_associated_cancellation_slot(handler_)) {}

    asio::cancellation_slot cancellation_slot() const { return slot_; }

    // Runs the handler with `args` on its executor, never inside the caller. The cancellation
    // handler installed for it is dropped there too, just before: a cancellation slot belongs to
    // the awaiting side and is not to be touched from the completing thread.
    void complete(Args... args) && {
        asio::post(executor_, [handler = std::move(handler_), slot = slot_, ... values = std::move(args)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(values)...);
        });
    }

    // The same from within the cancellation handler itself, which must stay in place while it runs.
    void complete_from_cancellation(Args... args) && {
        asio::post(executor_, [handler = std::move(handler_), ... values = std::move(args)]() mutable {
            std::move(handler)(std::move(values)...);
        });
    }

private:
    asio::any_io_executor executor_;
    asio::any_completion_handler<void(Args...)> handler_;
    asio::cancellation_slot slot_;
};

// ---- unbounded channel ----

namespace detail {

template <typename T>
struct ChannelState {
    using Signature = void(boost::system::error_code, std::optional<T>);

    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::optional<PendingHandler<Signature>> waiting;
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending side; copies share the channel. Sending never blocks and never waits.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `value` for the receiver. False, and the value dropped, when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        if (state_->waiting) {
            auto handler = std::move(*state_->waiting);
            state_->waiting.reset();
            lock.unlock();
            std::move(handler).complete({}, std::move(value));
            return true;
        }
        state_->queue.push_back(std::move(value));
        return true;
    }

    bool is_closed() const {
        if (!state_) return true;
        const std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        const std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    // The last sender to go ends the stream: a waiting receiver learns it at once.
    void detach() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders > 0 || !state_->waiting) return;
        auto handler = std::move(*state_->waiting);
        state_->waiting.reset();
        lock.unlock();
        std::move(handler).complete({}, std::nullopt);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving side. Values arrive in the order they were sent; after the last sender is
// gone the queued values are still delivered, then the end of the stream (an empty optional).
template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    // The receiving side that is replaced goes like a destroyed one: its senders learn it.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Completes with the next value, or with an empty optional once every sender is gone and the
    // queue is empty. Per-operation cancellation completes it with operation_aborted. One receive
    // at a time.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {}) {
        using Signature = typename detail::ChannelState<T>::Signature;
        return asio::async_initiate<Token, Signature>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                if (!state->queue.empty() || state->senders == 0) {
                    std::optional<T> value;
                    if (!state->queue.empty()) {
                        value.emplace(std::move(state->queue.front()));
                        state->queue.pop_front();
                    }
                    lock.unlock();
                    PendingHandler<Signature>(std::move(handler)).complete({}, std::move(value));
                    return;
                }
                PendingHandler<Signature> pending(std::move(handler));
                auto slot = pending.cancellation_slot();
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s) return;
                        std::unique_lock inner(s->mutex);
                        if (!s->waiting) return;
                        auto waiting = std::move(*s->waiting);
                        s->waiting.reset();
                        inner.unlock();
                        std::move(waiting).complete_from_cancellation(asio::error::operation_aborted, std::nullopt);
                    });
                }
                state->waiting.emplace(std::move(pending));
            },
            token);
    }

    // The next value when one is queued, without waiting.
    std::optional<T> try_receive() {
        const std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    // Refuses further values; queued ones are dropped.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        const std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::runtime
