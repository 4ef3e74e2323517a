#include "runtime.hpp"

#include <glib.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::app {

namespace {

// One turn of the queue's source runs items for at most this long before the main loop gets to
// look at other sources again: short enough for a frame, long enough that the loop's own overhead
// per turn does not dominate.
constexpr gint64 time_slice_us = 3000;

struct MainQueue {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> items;
    // Read without the lock by the source's prepare and check, which only need a hint.
    std::atomic<bool> has_items{false};
    GSource* source = nullptr;
    GMainContext* context = nullptr;
    asio::execution_context execution_context;
};

struct QueueSource {
    GSource base;
    MainQueue* queue;
};

gboolean queue_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(source)->queue->has_items.load(std::memory_order_acquire);
}

gboolean queue_check(GSource* source) {
    return reinterpret_cast<QueueSource*>(source)->queue->has_items.load(std::memory_order_acquire);
}

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
    MainQueue& queue = *reinterpret_cast<QueueSource*>(source)->queue;
    const gint64 until = g_get_monotonic_time() + time_slice_us;
    for (;;) {
        std::move_only_function<void()> item;
        {
            const std::lock_guard lock(queue.mutex);
            if (queue.items.empty()) {
                queue.has_items.store(false, std::memory_order_release);
                break;
            }
            item = std::move(queue.items.front());
            queue.items.pop_front();
        }
        // No exception may unwind into GLib; Asio's handlers do not throw, anything else is a bug
        // that must not take the main loop down with it.
        try {
            item();
        } catch (const std::exception& error) {
            g_critical("main-context item ended with an exception: %s", error.what());
        } catch (...) {
            g_critical("main-context item ended with an unknown exception");
        }
        item = nullptr;  // what the item held goes before the next one runs
        if (g_get_monotonic_time() >= until) break;
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

MainQueue& main_queue() {
    // Never destroyed: items may still be posted by runtime threads while the process exits.
    static MainQueue* const queue = [] {
        auto* made = new MainQueue;
        made->context = g_main_context_default();
        made->source = g_source_new(&queue_funcs, sizeof(QueueSource));
        reinterpret_cast<QueueSource*>(made->source)->queue = made;
        g_source_set_priority(made->source, G_PRIORITY_DEFAULT_IDLE);
        g_source_set_static_name(made->source, "velmora main-context queue");
        g_source_attach(made->source, made->context);
        return made;
    }();
    return *queue;
}

}  // namespace

namespace detail {

void post_to_main(std::move_only_function<void()> work) {
    MainQueue& queue = main_queue();
    bool was_empty;
    {
        const std::lock_guard lock(queue.mutex);
        was_empty = queue.items.empty();
        queue.items.push_back(std::move(work));
        queue.has_items.store(true, std::memory_order_release);
    }
    // One wake-up per batch: the source drains everything queued by the time it runs.
    if (was_empty) g_main_context_wakeup(queue.context);
}

asio::execution_context& main_execution_context() noexcept { return main_queue().execution_context; }

}  // namespace detail

bool on_runtime_thread() noexcept {
    char name[16] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
    return std::strncmp(name, runtime::thread_name, sizeof name) == 0;
}

#ifndef NDEBUG
void expect_main_thread(std::string_view what) noexcept {
    if (on_runtime_thread()) {
        g_error("%.*s used on a runtime thread; GObject and GTK calls belong to the main thread",
                static_cast<int>(what.size()), what.data());
    }
}
#endif

std::size_t queued_on_main() noexcept {
    MainQueue& queue = main_queue();
    const std::lock_guard lock(queue.mutex);
    return queue.items.size();
}

namespace {

// The end of a main-context coroutine: cancellation is a normal end, anything else is a bug.
void report_end(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) return;
        g_critical("main-context task failed: %s", error.what());
    } catch (const std::exception& error) {
        g_critical("main-context task failed: %s", error.what());
    } catch (...) {
        g_critical("main-context task failed with an unknown exception");
    }
}

}  // namespace

void spawn(MainTask<> task) { asio::co_spawn(MainExecutor{}, std::move(task), report_end); }

MainTask<> sleep(std::chrono::milliseconds duration) {
    struct Pending {
        std::optional<velmora::runtime::PendingHandler<void(boost::system::error_code)>> handler;
        GSource* source = nullptr;
    };
    co_await asio::async_initiate<decltype(use_main), void(boost::system::error_code)>(
        [duration](auto handler) {
            expect_main_thread("app::sleep");
            auto pending = std::make_shared<Pending>();
            pending->handler.emplace(std::move(handler));
            const auto ms = duration.count() < 0 ? 0u : static_cast<guint>(duration.count());
            pending->source = g_timeout_source_new(ms);
            auto* keep = new std::shared_ptr<Pending>(pending);
            g_source_set_callback(
                pending->source,
                +[](gpointer data) -> gboolean {
                    auto& p = **static_cast<std::shared_ptr<Pending>*>(data);
                    if (p.handler) {
                        auto h = std::move(*p.handler);
                        p.handler.reset();
                        std::move(h).complete({});
                    }
                    return G_SOURCE_REMOVE;
                },
                keep, +[](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
            auto slot = pending->handler->cancellation_slot();
            if (slot.is_connected()) {
                // Emitted on the main thread, as every cancellation of a main-context coroutine is.
                slot.assign([weak = std::weak_ptr(pending)](asio::cancellation_type) {
                    auto p = weak.lock();
                    if (!p || !p->handler) return;
                    auto h = std::move(*p->handler);
                    p->handler.reset();
                    g_source_destroy(p->source);
                    std::move(h).complete_from_cancellation(asio::error::operation_aborted);
                });
            }
            g_source_attach(pending->source, g_main_context_default());
            g_source_unref(pending->source);  // the context keeps it until it fired or was destroyed
        },
        use_main);
    co_await throw_if_cancelled();
}

// ---- ObjectTasks ----

ObjectTasks::~ObjectTasks() { cancel_all(); }

// Asio's spawn wraps the coroutine in a frame of its own whose last step, when the coroutine
// never waited on anything, is one more wait that throws once cancelled; the exception then leaves
// the spawn instead of reaching its handler. Two ways of getting there are closed here: a
// cancellation before the first step is only marked and the coroutine is never started (a spawn's
// first step always runs on a later turn), and a coroutine that cancels its own object's tasks
// before its first wait turns that throwing off before it ends.
MainTask<> ObjectTasks::run_object_task(std::shared_ptr<Running> running, MainTask<> task) {
    if (running->cancelled) co_return;
    running->started = true;
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
}

std::uint64_t ObjectTasks::spawn(MainTask<> task) {
    expect_main_thread("ObjectTasks::spawn");
    auto running = std::make_shared<Running>();
    const std::uint64_t id = table_->next_id++;
    table_->running.emplace(id, running);
    auto slot = running->signal.slot();
    asio::co_spawn(MainExecutor{}, run_object_task(running, std::move(task)),
                   asio::bind_cancellation_slot(
                       slot, [running, id, table = std::weak_ptr(table_)](std::exception_ptr failure) {
                           if (auto t = table.lock()) t->running.erase(id);
                           report_end(std::move(failure));
                       }));
    return id;
}

void ObjectTasks::cancel(std::uint64_t id) {
    const auto found = table_->running.find(id);
    if (found == table_->running.end()) return;
    const auto entry = found->second;
    table_->running.erase(found);
    entry->cancelled = true;
    if (entry->started) entry->signal.emit(asio::cancellation_type::all);
}

void ObjectTasks::cancel_all() {
    // Emitting may end a coroutine at once and change the table; work on a copy.
    auto running = std::move(table_->running);
    table_->running.clear();
    for (auto& [id, entry] : running) {
        entry->cancelled = true;
        if (entry->started) entry->signal.emit(asio::cancellation_type::all);
    }
}

std::size_t ObjectTasks::running() const { return table_->running.size(); }

// ---- waiting on the runtime ----

void refuse_on_runtime_thread(std::string_view what) {
    if (on_runtime_thread()) {
        throw std::logic_error(std::string(what) + " called on a runtime thread, where it would wait for itself");
    }
}

bool block_on_for(asio::awaitable<void> task, std::chrono::milliseconds limit) {
    refuse_on_runtime_thread("block_on_for");
    auto done = velmora::runtime::runtime().spawn(std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return false;
    done.get();
    return true;
}

bool block_on_or_cancel(asio::awaitable<void> task, std::chrono::milliseconds limit) {
    refuse_on_runtime_thread("block_on_or_cancel");
    const auto strand = asio::make_strand(velmora::runtime::runtime().get_executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto done = ended->get_future();
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [ended, signal](std::exception_ptr failure) {
                       ended->set_value(failure);
                   }));
    if (done.wait_for(limit) != std::future_status::ready) {
        // The signal belongs to the task's strand: emitted there, never beside a step of the task.
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
        return false;
    }
    if (auto failure = done.get()) std::rethrow_exception(failure);
    return true;
}

}  // namespace velmora::app
