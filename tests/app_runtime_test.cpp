/*
 * Exercises the bridge between the GLib main thread and the asio runtime. It covers items posted
 * through MainExecutor, spawned MainTask coroutines, on_runtime awaits that resume on the main
 * thread, ObjectTasks cancellation tied to a GObject's dispose, the blocking waits, and the
 * reference and signal-connection handles. Posted items and coroutine steps only run while the
 * main context iterates, so each test drives it with run_main_until or run_main_for. TestOwner
 * stands for an object that owns coroutines, and CriticalCounter turns the bridge's critical log
 * lines into a count.
 */
#include "../app/runtime.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "main_loop.hpp"
#include "object_ref.hpp"

using namespace velmora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;

// A GObject that owns coroutines, as the manager and dialogs do: dispose cancels them.
G_DECLARE_FINAL_TYPE(TestOwner, test_owner, TEST, OWNER, GObject)
struct _TestOwner {
    GObject parent;
    // Created in init and deleted only in finalize. The set therefore still exists when dispose
    // cancels it.
    app::ObjectTasks* tasks;
    // Incremented only by a coroutine that gets past its await. A cancelled coroutine must never
    // reach that step.
    int touched;
};
G_DEFINE_FINAL_TYPE(TestOwner, test_owner, G_TYPE_OBJECT)

static void test_owner_dispose(GObject* object) {
    // Dispose runs when the tests drop the last reference. Cancelling here stops coroutines that
    // hold a raw self pointer before finalize frees the object and its task set.
    TEST_OWNER(object)->tasks->cancel_all();
    G_OBJECT_CLASS(test_owner_parent_class)->dispose(object);
}
static void test_owner_finalize(GObject* object) {
    // The delete sits in finalize rather than dispose because GObject may call dispose more than
    // once, while finalize runs exactly once.
    delete TEST_OWNER(object)->tasks;
    G_OBJECT_CLASS(test_owner_parent_class)->finalize(object);
}
static void test_owner_class_init(TestOwnerClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = test_owner_dispose;
    G_OBJECT_CLASS(klass)->finalize = test_owner_finalize;
}
static void test_owner_init(TestOwner* self) { self->tasks = new app::ObjectTasks; }

namespace {

// The thread that runs the tests, compared against the thread ids recorded inside posted items and
// coroutines.
const std::thread::id main_thread = std::this_thread::get_id();

// A runtime task that waits until cancelled (or `limit`), telling whether cancellation reached it.
asio::awaitable<void> wait_on_runtime(std::shared_ptr<std::atomic<bool>> cancelled, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        cancelled->store(true);
        // Rethrowing keeps the cancellation visible to whoever awaits this work instead of turning
        // it into a normal return.
        throw;
    }
}

// Counts the critical lines logged while it lives (the bridge reports failed tasks that way).
struct CriticalCounter {
    int count = 0;
    CriticalCounter() {
        // The handler still forwards every message to g_log_default_handler, so counted lines are
        // printed as usual.
        previous = g_log_set_default_handler(
            +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
                if (level & G_LOG_LEVEL_CRITICAL) ++static_cast<CriticalCounter*>(self)->count;
                g_log_default_handler(domain, level, message, nullptr);
            },
            this);
    }
    // Restores the handler saved at construction. Copying is deleted because the installed handler
    // holds this object's address.
    ~CriticalCounter() { g_log_set_default_handler(previous, nullptr); }
    CriticalCounter(const CriticalCounter&) = delete;
    CriticalCounter& operator=(const CriticalCounter&) = delete;
    GLogFunc previous;
};

}  // namespace

// Four threads post 20000 items each. Order is checked per poster only, since items from different
// threads may interleave.
TEST(MainBridge, ItemsFromManyThreadsRunOnTheMainThreadInTheOrderEachPosted) {
    constexpr int threads = 4;
    constexpr int per_thread = 20000;
    std::vector<std::vector<int>> seen(threads);
    int off_main = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                asio::post(app::MainExecutor{}, [&, t, i] {
                    if (std::this_thread::get_id() != main_thread) ++off_main;
                    seen[t].push_back(i);
                });
            }
        });
    }
    // Joining first means every item is queued before the main loop runs. A queue length of zero
    // then means all 80000 items have run.
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(run_main_until([&] { return app::queued_on_main() == 0; }));
    EXPECT_EQ(off_main, 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t{per_thread}) << "thread " << t;
        for (int i = 0; i < per_thread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

// From the main thread, post, dispatch and spawn all defer their work, even dispatch, which plain
// asio may run inline on the executor's own thread. The expected order also shows the three queued
// items run first in, first out.
TEST(MainBridge, NothingRunsInsideTheCallerEvenFromTheMainThread) {
    std::vector<std::string> order;
    asio::post(app::MainExecutor{}, [&] { order.push_back("post"); });
    asio::dispatch(app::MainExecutor{}, [&] { order.push_back("dispatch"); });
    app::spawn([](std::vector<std::string>& o) -> app::MainTask<> {
        o.push_back("coroutine");
        co_return;
    }(order));
    order.push_back("caller");
    ASSERT_TRUE(run_main_until([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"caller", "post", "dispatch", "coroutine"}));
}

TEST(MainBridge, DrawingPriorityGetsTurnsWhileTheQueueDrains) {
    // Items that take 1 ms each: a queue that ran them all in one turn would keep a source at
    // GTK's redraw priority waiting for the whole batch.
    constexpr int items = 200;
    int done = 0;
    int done_when_redraw_ran = -1;
    for (int i = 0; i < items; ++i) {
        // 200 items of 1 ms each add up to at least 200 ms of queued work.
        asio::post(app::MainExecutor{}, [&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    }
    struct Probe {
        int* done;
        int* seen;
    } probe{&done, &done_when_redraw_ran};
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE + 20,
        +[](gpointer data) -> gboolean {
            // Records how many items had finished when this source got its turn. -1 means it has
            // not run yet.
            auto* p = static_cast<Probe*>(data);
            *p->seen = *p->done;
            return G_SOURCE_REMOVE;
        },
        &probe, nullptr);
    ASSERT_TRUE(run_main_until([&] { return done == items && done_when_redraw_ran >= 0; }));
    // Fewer than 100 items done means the bridge gave the main context back to higher-priority
    // sources partway through the queue, instead of running the whole batch in one dispatch.
    EXPECT_LT(done_when_redraw_ran, items / 2);
}

TEST(MainBridge, AwaitedRuntimeWorkResumesOnTheMainThreadWithItsResult) {
    struct Seen {
        std::thread::id worker, resumed;
        int value = 0;
        std::string failure;
        bool finished = false;
    } seen;
    app::spawn([](Seen& s) -> app::MainTask<> {
        // The value 42 is computed on a runtime thread and delivered at the co_await back on the
        // main thread.
        s.value = co_await app::on_runtime([](Seen& inner) -> asio::awaitable<int> {
            inner.worker = std::this_thread::get_id();
            co_return 42;
        }(s));
        s.resumed = std::this_thread::get_id();
        try {
            co_await app::on_runtime([]() -> asio::awaitable<void> {
                throw std::runtime_error("engine folder unreadable");
                // This co_return makes the lambda a coroutine. The throw then happens when the
                // runtime runs it, not when the lambda is called on the main thread, and the
                // exception must travel back to the catch.
                co_return;
            }());
        } catch (const std::runtime_error& error) {
            s.failure = error.what();
        }
        s.finished = true;
    }(seen));
    ASSERT_TRUE(run_main_until([&] { return seen.finished; }));
    EXPECT_EQ(seen.value, 42);
    EXPECT_NE(seen.worker, main_thread);
    EXPECT_EQ(seen.resumed, main_thread);
    EXPECT_EQ(seen.failure, "engine folder unreadable");
}

TEST(MainBridge, SleepWaitsOnTheMainContext) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slept{};
    std::thread::id resumed;
    app::spawn([](auto begin, auto& took, auto& thread) -> app::MainTask<> {
        co_await app::sleep(60ms);
        took = std::chrono::steady_clock::now() - begin;
        thread = std::this_thread::get_id();
    }(start, slept, resumed));
    // A nonzero duration doubles as the "finished" flag. The 2 s upper bound only rules out a
    // sleep that waited far too long.
    ASSERT_TRUE(run_main_until([&] { return slept.count() != 0; }));
    EXPECT_GE(slept, 60ms);
    EXPECT_LT(slept, 2s);
    EXPECT_EQ(resumed, main_thread);
}

TEST(MainBridge, CoroutineWhoseObjectIsGoneEndsWithoutTouchingIt) {
    auto* owner = static_cast<TestOwner*>(g_object_new(test_owner_get_type(), nullptr));
    std::promise<void> release;
    auto released = release.get_future().share();
    bool ended_empty = false;
    // Started outside the owner's tasks, holding only a weak reference.
    app::spawn([](app::WeakRef<TestOwner> weak, std::shared_future<void> gate, bool& empty) -> app::MainTask<> {
        co_await app::on_runtime([](std::shared_future<void> g) -> asio::awaitable<void> {
            g.wait();
            co_return;
        }(gate));
        auto strong = weak.lock();
        if (!strong) {
            empty = true;
            co_return;
        }
        strong->touched++;
    }(app::WeakRef<TestOwner>(owner), released, ended_empty));
    // After 20 ms the coroutine is parked in on_runtime, waiting on the gate.
    run_main_for(20ms);
    // This drops the only strong reference, because the WeakRef adds none. The object is disposed
    // and finalized while the coroutine still waits.
    g_object_unref(owner);
    release.set_value();
    ASSERT_TRUE(run_main_until([&] { return ended_empty; }));
}

TEST(MainBridge, DisposeCancelsTheRuntimeWorkItsCoroutinesAwait) {
    auto* owner = static_cast<TestOwner*>(g_object_new(test_owner_get_type(), nullptr));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto steps_after = std::make_shared<int>(0);
    // self is a raw pointer to an object that is freed by the end of the test. The counters are
    // shared pointers, so they stay valid whether or not the coroutine frames are destroyed.
    owner->tasks->spawn([](TestOwner* self, auto flag, auto after) -> app::MainTask<> {
        co_await app::on_runtime(wait_on_runtime(flag, 30s));
        ++*after;
        self->touched++;
    }(owner, cancelled, steps_after));
    owner->tasks->spawn([](TestOwner* self, auto after) -> app::MainTask<> {
        co_await app::sleep(30s);
        ++*after;
        self->touched++;
    }(owner, steps_after));
    run_main_for(30ms);
    // Both coroutines are parked: one in runtime work, one in a main-context sleep.
    EXPECT_EQ(owner->tasks->running(), 2u);
    g_object_unref(owner);  // the last reference: dispose cancels both
    ASSERT_TRUE(run_main_until([&] { return cancelled->load(); }, 5s));
    // The extra turns give a wrongly resumed step the chance to run before steps_after is checked.
    run_main_for(30ms);
    EXPECT_EQ(*steps_after, 0);
}

TEST(MainBridge, CancelledWorkThatEndsWithAnExceptionOfItsOwnIsACancellationNotAFailure) {
    // Whatever the runtime work throws once it has been cancelled, the awaiting coroutine ends as
    // cancelled: no critical "task failed" line, no step after the await.
    using namespace asio::experimental::awaitable_operators;
    struct Case {
        const char* name;
        std::function<asio::awaitable<int>()> work;
    };
    // The rows cover a plain cancelled wait, a cancelled race between two waits, and work that
    // replaces the cancellation with a runtime_error of its own.
    const Case cases[] = {
        {"a timer", []() -> asio::awaitable<int> {
             asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
             co_await timer.async_wait(asio::use_awaitable);
             co_return 1;
         }},
        {"two waits raced with ||, both cancelled", []() -> asio::awaitable<int> {
             asio::steady_timer first(co_await asio::this_coro::executor, 30s);
             asio::steady_timer second(co_await asio::this_coro::executor, 30s);
             co_await (first.async_wait(asio::use_awaitable) || second.async_wait(asio::use_awaitable));
             co_return 1;
         }},
        {"an error of its own made from the cancellation", []() -> asio::awaitable<int> {
             asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
             try {
                 co_await timer.async_wait(asio::use_awaitable);
             } catch (const boost::system::system_error&) {
                 throw std::runtime_error("the download was stopped");
             }
             co_return 1;
         }},
    };
    CriticalCounter criticals;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        criticals.count = 0;
        // A fresh task set for each row. It is destroyed at the end of the iteration, after
        // running() has reached zero.
        app::ObjectTasks tasks;
        int steps_after = 0;
        tasks.spawn([](std::function<asio::awaitable<int>()> work, int& after) -> app::MainTask<> {
            (void)co_await app::on_runtime(work());
            ++after;
        }(c.work, steps_after));
        run_main_for(20ms);
        tasks.cancel_all();
        ASSERT_TRUE(run_main_until([&] { return tasks.running() == 0; }, 5s));
        run_main_for(20ms);
        EXPECT_EQ(steps_after, 0);
        EXPECT_EQ(criticals.count, 0);
    }
}

// The counterpart of the test above: without cancellation, a runtime exception is rethrown in the
// coroutine. Because the coroutine catches it, nothing is logged as critical.
TEST(MainBridge, WorkThatFailsWithoutCancellationStillReachesTheCoroutine) {
    CriticalCounter criticals;
    std::string caught;
    app::spawn([](std::string& out) -> app::MainTask<> {
        try {
            co_await app::on_runtime([]() -> asio::awaitable<void> {
                throw std::runtime_error("no route to the server");
                co_return;
            }());
        } catch (const std::runtime_error& error) {
            out = error.what();
        }
    }(caught));
    ASSERT_TRUE(run_main_until([&] { return !caught.empty(); }, 5s));
    EXPECT_EQ(caught, "no route to the server");
    EXPECT_EQ(criticals.count, 0);
}

TEST(MainBridge, WorkThatFinishesAfterCancellationDoesNotResumeTheCoroutine) {
    // The runtime work ignores cancellation and completes anyway: the coroutine must still stop.
    app::ObjectTasks tasks;
    std::promise<void> release;
    auto gate = release.get_future().share();
    int steps_after = 0;
    tasks.spawn([](std::shared_future<void> g, int& after) -> app::MainTask<> {
        // The work blocks on the gate rather than on an asio wait, so cancellation cannot
        // interrupt it. It completes normally once the gate opens.
        co_await app::on_runtime([](std::shared_future<void> inner) -> asio::awaitable<void> {
            inner.wait();
            co_return;
        }(g));
        ++after;
    }(gate, steps_after));
    run_main_for(20ms);
    tasks.cancel_all();
    release.set_value();
    run_main_for(100ms);
    EXPECT_EQ(steps_after, 0);
    EXPECT_EQ(tasks.running(), 0u);
}

TEST(MainBridge, ACoroutineCancelledBeforeItsFirstWaitEndsQuietly) {
    // Cancelled in the turn that started it (a window closed right after a paste), or by its own
    // step (a coroutine that closes the object it belongs to): no critical line, no step after the
    // cancellation, nothing left running.
    struct Case {
        const char* name;
        bool cancel_at_once;
        std::function<app::MainTask<>(app::ObjectTasks&, int&)> body;
        int steps_expected;
    };
    // The expected counts show that cancellation takes effect at the coroutine's next suspension.
    // A step after cancel_all in the same turn still runs (1 in the last row), but a step after an
    // await does not (0).
    const Case cases[] = {
        {"before its first step", true,
         [](app::ObjectTasks&, int& steps) -> app::MainTask<> {
             ++steps;
             co_return;
         },
         0},
        {"by itself, then waits", false,
         [](app::ObjectTasks& tasks, int& steps) -> app::MainTask<> {
             tasks.cancel_all();
             co_await app::sleep(0ms);
             ++steps;
         },
         0},
        {"by itself, then ends without waiting", false,
         [](app::ObjectTasks& tasks, int& steps) -> app::MainTask<> {
             tasks.cancel_all();
             ++steps;
             co_return;
         },
         1},
    };
    CriticalCounter criticals;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        criticals.count = 0;
        app::ObjectTasks tasks;
        int steps = 0;
        tasks.spawn(c.body(tasks, steps));
        // This cancels before the main loop has run the coroutine's first step.
        if (c.cancel_at_once) tasks.cancel_all();
        run_main_for(50ms);
        EXPECT_EQ(steps, c.steps_expected);
        EXPECT_EQ(tasks.running(), 0u);
        EXPECT_EQ(criticals.count, 0);
    }
}

TEST(MainBridge, MainThreadWaitIsRefusedOnARuntimeThread) {
    // block_on called from inside a runtime coroutine must throw logic_error rather than wait.
    const bool refused = app::block_on([]() -> asio::awaitable<bool> {
        try {
            app::block_on([]() -> asio::awaitable<int> { co_return 1; }());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(refused);
    // On the main thread it waits and returns the value; with a limit it gives up in time.
    EXPECT_EQ(app::block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The work waits 1 s but the limit is 50 ms, so block_on_for gives up and returns false.
    EXPECT_FALSE(app::block_on_for(wait_on_runtime(flag, 1s), 50ms));
    EXPECT_TRUE(app::block_on_for([]() -> asio::awaitable<void> { co_return; }(), 5s));
}

TEST(MainBridge, ATaskGivenUpOnIsCancelledWhereItWaitsAndDoesNothingLater) {
    // 0 while it waits, 1 once cancelled, 2 had it run to its end.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    const auto waiting = [](std::shared_ptr<std::atomic<int>> out) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        try {
            co_await timer.async_wait(asio::use_awaitable);
            *out = 2;
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) *out = 1;
        }
    };
    // The 500 ms timer outlasts the 50 ms limit. The call returns false, and the task is cancelled
    // at its wait, which sets outcome to 1 through operation_aborted.
    EXPECT_FALSE(app::block_on_or_cancel(waiting(outcome), 50ms));
    EXPECT_TRUE(run_main_until([&] { return *outcome != 0; }, 5s));
    EXPECT_EQ(*outcome, 1);
    // Past the timer's end, nothing has changed it.
    run_main_for(600ms);
    EXPECT_EQ(*outcome, 1);
    // A task that ends in time is simply waited for.
    EXPECT_TRUE(app::block_on_or_cancel(waiting(outcome), 5s));
    EXPECT_EQ(*outcome, 2);
}

TEST(MainBridge, ReferencesAndConnectionsFollowTheObject) {
    GSimpleAction* action = g_simple_action_new("toggle", nullptr);
    const auto count = G_CALLBACK(+[](GSimpleAction*, GVariant*, int* n) { ++*n; });
    int activated = 0;
    app::WeakRef<GSimpleAction> weak(action);
    auto strong = app::ObjectRef<GSimpleAction>::share(action);
    {
        app::SignalConnection connection(action, g_signal_connect(action, "activate", count, &activated));
        g_action_activate(G_ACTION(action), nullptr);
        // Moving the connection keeps one handler; the moved-from handle disconnects nothing.
        app::SignalConnection moved = std::move(connection);
        g_action_activate(G_ACTION(action), nullptr);
    }
    g_action_activate(G_ACTION(action), nullptr);
    EXPECT_EQ(activated, 2);

    // This releases the reference from g_simple_action_new. `strong` still holds one, so the weak
    // reference still resolves to the same object.
    g_object_unref(action);  // the strong handle keeps it
    EXPECT_EQ(weak.lock().get(), action);
    // A connection that outlives its instance lets go quietly.
    app::SignalConnection late(action, g_signal_connect(action, "activate", count, &activated));
    // This drops the last reference. The action is finalized, so the weak reference comes back
    // empty and the later disconnect has no instance left to act on.
    strong.reset();
    EXPECT_FALSE(weak.lock());
    late.disconnect();
    EXPECT_FALSE(late.connected());
}

#ifndef NDEBUG
TEST(MainBridgeDeathTest, GObjectReferencesAreRefusedOnARuntimeThread) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // because the runtime already has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In builds without NDEBUG, creating a WeakRef on a runtime thread must abort with a message
    // that contains "runtime thread".
    EXPECT_DEATH(
        {
            auto* object = static_cast<GObject*>(g_object_new(test_owner_get_type(), nullptr));
            runtime::runtime().block_on([](GObject* o) -> asio::awaitable<void> {
                app::WeakRef<GObject> weak(o);
                co_return;
            }(object));
        },
        "runtime thread");
}
#endif

