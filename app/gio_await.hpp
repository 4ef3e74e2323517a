// Awaiting GIO-style asynchronous operations (clipboard reads, file dialogs, file loads) from a
// main-context coroutine.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "object_ref.hpp"
#include "runtime.hpp"

namespace velmora::app {

// Starts the operation with `start(callback, user_data)` and resumes with its GAsyncResult, which
// the caller hands to the operation's finish function. The caller checks `throw_if_cancelled`
// afterwards: a GIO operation started without a GCancellable always completes.
template <typename Start>
MainTask<ObjectRef<GAsyncResult>> gio_async(Start start) {
    co_return co_await boost::asio::async_initiate<decltype(use_main), void(ObjectRef<GAsyncResult>)>(
        [&start](auto handler) {
            using Handler = decltype(handler);
            auto* boxed = new Handler(std::move(handler));
            start(
                +[](GObject*, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Handler> resume(static_cast<Handler*>(data));
                    (*resume)(ObjectRef<GAsyncResult>::share(result));
                },
                boxed);
        },
        use_main);
}

}  // namespace velmora::app
