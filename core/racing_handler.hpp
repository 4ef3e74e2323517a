// A completion handler that two sides race to complete: an operation finishing on a thread of its
// own (the blocking pool, grpc++'s threads) and cancellation on the awaiting side. Whoever takes
// it first completes it; the other finds nothing and drops its outcome.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_type.hpp>

#include "pending_handler.hpp"

namespace velmora::runtime {

template <typename Signature>
class RacingHandler {
public:
    void put(PendingHandler<Signature> handler) {
        const std::lock_guard lock(mutex_);
        waiting_.emplace(std::move(handler));
    }

    // Whether the handler is still there for someone to complete.
    bool waiting() const {
        const std::lock_guard lock(mutex_);
        return waiting_.has_value();
    }

    std::optional<PendingHandler<Signature>> take() {
        const std::lock_guard lock(mutex_);
        auto handler = std::move(waiting_);
        waiting_.reset();
        return handler;
    }

private:
    mutable std::mutex mutex_;
    std::optional<PendingHandler<Signature>> waiting_;
};

// Puts `handler` into `racing`. When the awaiting side can be cancelled, its cancel takes the
// handler, unless the operation took it first, and completes it at once with `cancelled`.
template <typename Signature, typename... Args>
void put_cancellable(const std::shared_ptr<RacingHandler<Signature>>& racing, PendingHandler<Signature> handler,
                     Args... cancelled) {
    auto slot = handler.cancellation_slot();
    racing->put(std::move(handler));
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr(racing), ... values = std::move(cancelled)](asio::cancellation_type) mutable {
        const auto owner = weak.lock();
        if (!owner) return;
        if (auto taken = owner->take()) std::move(*taken).complete_from_cancellation(std::move(values)...);
    });
}

}  // namespace velmora::runtime
