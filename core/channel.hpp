// A multi-producer channel that coroutines await, bounded or not. Asio's experimental channel has
// no notion of its senders, so it can tell the receiver neither that the last sender is gone nor a
// sender that the receiver is gone; both are what the runtime's users need (an output stream ends
// with its process, a dropped stop sender means "stop", and shut-down waits for the receiver's
// end), hence this small one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pending_handler.hpp"

namespace velmora::runtime {

namespace detail {

template <typename T>
struct ChannelState {
    using ReceiveSignature = void(boost::system::error_code, std::optional<T>);
    using SendSignature = void(boost::system::error_code, bool);
    using ClosedSignature = void(boost::system::error_code);

    struct WaitingSender {
        std::uint64_t id;
        T value;
        PendingHandler<SendSignature> handler;
    };
    struct ClosedWaiter {
        std::uint64_t id;
        PendingHandler<ClosedSignature> handler;
    };

    explicit ChannelState(std::size_t limit) : capacity(limit < 1 ? 1 : limit) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::uint64_t next_id = 0;
    std::optional<PendingHandler<ReceiveSignature>> receiver;
    std::uint64_t receiver_id = 0;  // of the waiting receive
    std::deque<WaitingSender> waiting_senders;
    std::deque<ClosedWaiter> closed_waiters;
};

// A cancellation of a waiting operation: takes the waiter `id` out of the state's list `waiters`
// and completes it with operation_aborted and `args`; nothing when it is gone already.
template <typename State, typename Waiters, typename... Args>
void cancel_waiter(const std::weak_ptr<State>& weak, Waiters State::*waiters, std::uint64_t id, Args... args) {
    auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    auto& list = (*state).*waiters;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id != id) continue;
        auto handler = std::move(it->handler);
        list.erase(it);
        lock.unlock();
        std::move(handler).complete_from_cancellation(boost::asio::error::operation_aborted, args...);
        return;
    }
}

// Gives a waiter about to join the state's list `waiters` its id, and makes a cancellation of its
// operation take it out of that list again (completing it with `args`).
template <typename State, typename Waiters, typename Pending, typename... Args>
std::uint64_t enlist_cancellable(const std::shared_ptr<State>& state, Waiters State::*waiters, Pending& pending,
                                 Args... args) {
    const std::uint64_t id = state->next_id++;
    auto slot = pending.cancellation_slot();
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(state), waiters, id, args...](boost::asio::cancellation_type) {
            cancel_waiter(weak, waiters, id, args...);
        });
    }
    return id;
}

}  // namespace detail

template <typename T>
class Receiver;

// The sending side; copies share the channel. The channel ends for the receiver when the last
// sending side is gone.
template <typename T>
class Sender {
public:
    using State = detail::ChannelState<T>;

    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `value`, waiting while the channel is full. Completes with true once queued, with
    // false at once when the receiver is gone (also while waiting for room). Per-operation
    // cancellation of a waiting send completes it with operation_aborted and drops the value.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_send(T value, Token&& token = {}) {
        return boost::asio::async_initiate<Token, typename State::SendSignature>(
            [state = state_](auto handler, T v) {
                using Pending = PendingHandler<typename State::SendSignature>;
                std::unique_lock lock(state->mutex);
                if (!state->receiver_alive) {
                    lock.unlock();
                    Pending(std::move(handler)).complete({}, false);
                    return;
                }
                if (offer(*state, lock, v)) {
                    Pending(std::move(handler)).complete({}, true);
                    return;
                }
                Pending pending(std::move(handler));
                const auto id = detail::enlist_cancellable(state, &State::waiting_senders, pending, false);
                state->waiting_senders.push_back({id, std::move(v), std::move(pending)});
            },
            token, std::move(value));
    }

    // Queues `value` when there is room, without waiting: false, and the value dropped, when the
    // channel is full or the receiver is gone.
    bool try_send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        return state_->receiver_alive && offer(*state_, lock, value);
    }

    // The same for an unbounded channel, which is never full: false only when the receiver is gone.
    bool send(T value) const { return try_send(std::move(value)); }

    // Completes once the receiving side is gone (at once when it already is).
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_wait_closed(Token&& token = {}) {
        return boost::asio::async_initiate<Token, typename State::ClosedSignature>(
            [state = state_](auto handler) {
                using Pending = PendingHandler<typename State::ClosedSignature>;
                std::unique_lock lock(state->mutex);
                if (!state->receiver_alive) {
                    lock.unlock();
                    Pending(std::move(handler)).complete({});
                    return;
                }
                Pending pending(std::move(handler));
                const auto id = detail::enlist_cancellable(state, &State::closed_waiters, pending);
                state->closed_waiters.push_back({id, std::move(pending)});
            },
            token);
    }

    bool is_closed() const {
        if (!state_) return true;
        const std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

    // Hands `value` to a waiting receive, or queues it when there is room, and releases `lock`;
    // false, with `value` untouched and `lock` still held, when the channel is full.
    static bool offer(State& state, std::unique_lock<std::mutex>& lock, T& value) {
        if (state.receiver) {
            auto receiver = std::move(*state.receiver);
            state.receiver.reset();
            lock.unlock();
            std::move(receiver).complete({}, std::move(value));
            return true;
        }
        if (state.queue.size() >= state.capacity) return false;
        state.queue.push_back(std::move(value));
        lock.unlock();
        return true;
    }

    void attach() {
        if (!state_) return;
        const std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void detach() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders > 0 || !state_->receiver) return;
        auto receiver = std::move(*state_->receiver);
        state_->receiver.reset();
        lock.unlock();
        std::move(receiver).complete({}, std::nullopt);
    }

    std::shared_ptr<State> state_;
};

// The one receiving side. Values arrive in the order they were queued (waiting senders in the order
// they began to wait); once every sender is gone and the queue is empty, the end (an empty optional).
template <typename T>
class Receiver {
public:
    using State = detail::ChannelState<T>;

    Receiver(Receiver&&) noexcept = default;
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

    // Completes with the next value or the end. Per-operation cancellation completes it with
    // operation_aborted; a value handed over just before the cancellation is still delivered with
    // success, so a caller that reads the outcome of a cancelled receive loses nothing.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {}) {
        return boost::asio::async_initiate<Token, typename State::ReceiveSignature>(
            [state = state_](auto handler) {
                using Pending = PendingHandler<typename State::ReceiveSignature>;
                std::unique_lock lock(state->mutex);
                if (auto value = take(*state, lock)) {
                    Pending(std::move(handler)).complete({}, std::move(value));
                    return;
                }
                if (state->senders == 0) {
                    lock.unlock();
                    Pending(std::move(handler)).complete({}, std::nullopt);
                    return;
                }
                Pending pending(std::move(handler));
                // The id keeps a cancellation that comes after this receive completed (see
                // `PendingHandler::complete`) from taking a later receive instead.
                const std::uint64_t id = state->next_id++;
                auto slot = pending.cancellation_slot();
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s) return;
                        std::unique_lock inner(s->mutex);
                        if (!s->receiver || s->receiver_id != id) return;
                        auto waiting = std::move(*s->receiver);
                        s->receiver.reset();
                        inner.unlock();
                        std::move(waiting).complete_from_cancellation(boost::asio::error::operation_aborted,
                                                                      std::nullopt);
                    });
                }
                state->receiver.emplace(std::move(pending));
                state->receiver_id = id;
            },
            token);
    }

    // The next value when one is queued, without waiting.
    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        return take(*state_, lock);
    }

    // True once every sender is gone and nothing is queued: a receive would report the end.
    bool ended() const {
        const std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Refuses further values: queued ones are dropped, waiting senders complete with false and
    // senders waiting for the end learn it.
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return;
        state_->receiver_alive = false;
        std::deque<T> dropped;
        dropped.swap(state_->queue);
        auto senders = std::move(state_->waiting_senders);
        auto closed = std::move(state_->closed_waiters);
        state_->waiting_senders.clear();
        state_->closed_waiters.clear();
        lock.unlock();
        for (auto& waiting : senders) std::move(waiting.handler).complete({}, false);
        for (auto& waiting : closed) std::move(waiting.handler).complete({});
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Takes the front value and lets the longest-waiting sender's value in behind the rest; the
    // lock is released before that sender is completed.
    static std::optional<T> take(State& state, std::unique_lock<std::mutex>& lock) {
        if (state.queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state.queue.front()));
        state.queue.pop_front();
        if (!state.waiting_senders.empty()) {
            auto admitted = std::move(state.waiting_senders.front());
            state.waiting_senders.pop_front();
            state.queue.push_back(std::move(admitted.value));
            lock.unlock();
            std::move(admitted.handler).complete({}, true);
        } else {
            lock.unlock();
        }
        return value;
    }

    std::shared_ptr<State> state_;
};

// A receive to race in a parallel group (deferred) whose other branches run on `executor`, a
// task's strand: it completes there. Unbound, its handler has no executor and runs on any worker,
// and the group emits its cancellations into the other branches from there, into a co_spawn'd
// step's coroutine straight away, while the strand may be running that coroutine as it sets up its
// next wait. Cancellation slots allow no such thing: a stop could be lost, and the step wait on.
template <typename T>
auto receive_on(Receiver<T>& receiver, const boost::asio::any_io_executor& executor) {
    return receiver.async_receive(boost::asio::bind_executor(executor, boost::asio::deferred));
}

// A channel that holds at most `capacity` values (at least one); senders wait for room.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that is never full: `send` never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return bounded_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace velmora::runtime
