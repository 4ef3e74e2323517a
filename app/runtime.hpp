// The bridge between the background runtime and the GTK main thread.
//
// `MainExecutor` is an Asio executor over the GLib default main context: work handed to it from
// any thread runs later on the thread that iterates that context, in the order it was handed over,
// never inside the caller. All of it goes through one queue and one GSource at idle priority, and a
// turn of that source stops after a short time slice, so GTK's input, layout and drawing (all of a
// higher priority) get their turn between items.
//
// On top of it: coroutines that run on the main context (`MainTask<T>`), `spawn` to start one,
// `on_runtime` to await a runtime task from one (it resumes on the main thread), `sleep` on the main
// context, `ObjectTasks` to cancel the coroutines started for a GObject in its dispose, and
// `block_on` for the two places where the main thread waits for the runtime.
//
// GLib only: no GTK type appears here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// The core runtime; a plain "runtime.hpp" would name this file.
#include "../core/runtime.hpp"

namespace velmora::app {

namespace asio = boost::asio;

namespace detail {
// Queues `work` for the main context and makes sure the context wakes up for it.
void post_to_main(std::move_only_function<void()> work);
asio::execution_context& main_execution_context() noexcept;
}  // namespace detail

class MainExecutor {
public:
    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return detail::main_execution_context();
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    MainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <typename F>
    void execute(F&& f) const {
        detail::post_to_main(std::move_only_function<void()>(std::forward<F>(f)));
    }

    bool operator==(const MainExecutor&) const noexcept = default;
};

// A coroutine that runs on the main context.
template <typename T = void>
using MainTask = asio::awaitable<T, MainExecutor>;

// The completion token that resumes a main-context coroutine on the main context.
inline constexpr asio::use_awaitable_t<MainExecutor> use_main{};

// True on a thread of the background runtime (its workers and its blocking pool).
bool on_runtime_thread() noexcept;

// Stops the process with a diagnostic naming `what` when called on a runtime thread. GObject and
// GTK calls belong to the main thread; the check runs in debug builds only.
#ifdef NDEBUG
inline void expect_main_thread(std::string_view) noexcept {}
#else
void expect_main_thread(std::string_view what) noexcept;
#endif

// Main-context items still queued (for tests and benchmarks).
std::size_t queued_on_main() noexcept;

// Throws operation_aborted when the calling coroutine has been cancelled. Used after every
// resumption that cancellation cannot interrupt, so that a cancelled coroutine goes no further.
inline MainTask<> throw_if_cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// Starts `task` on the main context; its first step runs on a later turn of the main loop, never
// inside the caller. An exception other than cancellation that ends it is logged as critical.
void spawn(MainTask<> task);

// Runs `task` on the runtime (on a strand of its own, so that a cancellation reaches it in order)
// and resumes the awaiting main-context coroutine on the main thread with its result. Cancelling the
// awaiting coroutine is passed on to `task`; a coroutine cancelled meanwhile does not resume after
// the result arrives and gets operation_aborted instead, also when `task` ended with an exception
// of its own: work that is cancelled may end in any way (two cancelled branches of `a || b` end with
// multiple_exceptions), and that is the cancellation, not a failure to report.
template <typename T>
MainTask<T> on_runtime(asio::awaitable<T> task) {
    auto strand = asio::make_strand(runtime::runtime().get_executor());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await asio::co_spawn(strand, std::move(task), use_main);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await throw_if_cancelled();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await asio::co_spawn(strand, std::move(task), use_main));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await throw_if_cancelled();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*value);
    }
}

// Waits on the main context; cancellation ends the wait at once with operation_aborted.
MainTask<> sleep(std::chrono::milliseconds duration);

// The coroutines started for one object (a GObject's Impl holds one). `cancel_all` belongs in the
// object's dispose: every coroutine still running is cancelled, the runtime work it awaits is
// cancelled where that work supports it, and the coroutine never runs another step.
class ObjectTasks {
public:
    ObjectTasks() = default;
    ObjectTasks(const ObjectTasks&) = delete;
    ObjectTasks& operator=(const ObjectTasks&) = delete;
    ~ObjectTasks();

    // Returns an id for `cancel`.
    std::uint64_t spawn(MainTask<> task);
    // Cancels the one coroutine `id` like `cancel_all`; nothing when it has ended.
    void cancel(std::uint64_t id);
    void cancel_all();
    // Coroutines started here that have not ended yet.
    std::size_t running() const;

private:
    struct Running {
        asio::cancellation_signal signal;
        // Until its first step the coroutine is only marked: see `run_object_task`.
        bool started = false;
        bool cancelled = false;
    };
    static MainTask<> run_object_task(std::shared_ptr<Running> running, MainTask<> task);
    struct Table {
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::shared_ptr<Running>> running;
    };
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// Blocks the main thread until `task` has run on the runtime, and returns its value. Only for
// start-up and shut-down. Refused on a runtime thread, where it would wait for itself:
// std::logic_error.
void refuse_on_runtime_thread(std::string_view what);

template <typename T>
T block_on(asio::awaitable<T> task) {
    refuse_on_runtime_thread("block_on");
    return runtime::runtime().block_on(std::move(task));
}

// The same with a time limit: false when `task` has not ended within `limit` (it goes on running).
bool block_on_for(asio::awaitable<void> task, std::chrono::milliseconds limit);

// The same, but a task that has not ended within `limit` is cancelled where it waits instead of
// going on unwatched: nothing it would do later can undo what comes after. Not waited for further.
bool block_on_or_cancel(asio::awaitable<void> task, std::chrono::milliseconds limit);

}  // namespace velmora::app
