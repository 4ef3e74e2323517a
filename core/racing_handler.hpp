// A completion handler that two sides race to complete: an operation finishing on a thread of its
// own (the blocking pool, grpc++'s threads) and cancellation on the awaiting side. Whoever takes
// it first completes it; the other finds nothing and drops its outcome.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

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

}  // namespace velmora::runtime
