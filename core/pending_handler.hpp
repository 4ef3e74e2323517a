// Completion handlers kept for later by the asynchronous operations written by hand (channels,
// racing completions, bus calls).
#pragma once

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace velmora::runtime {

namespace asio = boost::asio;

// The process-wide runtime's executor: where a handler without an executor of its own runs.
asio::any_io_executor default_executor();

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
        : executor_(asio::get_associated_executor(handler, default_executor())),
          handler_(std::forward<Handler>(handler)),
          slot_(asio::get_associated_cancellation_slot(handler_)),
          awaiting_side_(executor_ != default_executor()) {}

    asio::cancellation_slot cancellation_slot() const { return slot_; }

    // Runs the handler with `args` on its executor, never inside the caller. A cancellation slot
    // belongs to the awaiting side and is not to be touched from any other thread, so the
    // cancellation handler installed for the operation is dropped just before, and only when the
    // handler runs on an executor of its own (the awaiting task's strand). A handler without one
    // (an operation in a parallel group) runs on any worker, while the side that owns the slot may
    // be emitting on it: the cancellation handler stays, and must find nothing to do when it
    // comes late, as Asio's own operations do.
    void complete(Args... args) && {
        asio::post(executor_, [handler = std::move(handler_), slot = awaiting_side_ ? slot_ : asio::cancellation_slot(),
                               ... values = std::move(args)]() mutable {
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
    bool awaiting_side_;  // the handler runs where its cancellation slot is emitted
};

}  // namespace velmora::runtime
