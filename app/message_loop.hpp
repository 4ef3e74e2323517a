// The frame of a main-context loop that applies the messages of a channel to one GObject, such as
// the connection manager's session event loop.
#pragma once

#include <optional>
#include <utility>

#include "object_ref.hpp"
#include "runtime.hpp"

namespace velmora::app {

// On its first step the loop turns `owner` into a strong reference; when the object is already
// gone it ends at once and `handle` is never called. Otherwise it keeps the object alive while it
// runs and calls `handle(object, message)` on the main thread for each message, strictly in the
// order they were queued, and ends when every sender is gone and the queue is empty. Cancellation
// (the owner's ObjectTasks) ends it between two messages.
template <typename Object, typename Message, typename Handle>
MainTask<> run_message_loop(WeakRef<Object> owner, runtime::Receiver<Message> messages, Handle handle) {
    ObjectRef<Object> object = owner.lock();
    if (!object) co_return;
    for (;;) {
        std::optional<Message> next = co_await messages.async_receive(use_main);
        if (!next) break;
        co_await throw_if_cancelled();
        handle(object.get(), std::move(*next));
    }
}

}  // namespace velmora::app
