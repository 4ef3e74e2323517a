#include "runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

using namespace velmora;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string this_thread_name() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

std::vector<std::string> task_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

// Runs first in this program, so that these calls are the ones that build the runtime.
TEST(Runtime, ConcurrentFirstCallsBuildOneRuntime) {
    constexpr int callers = 8;
    std::barrier start(callers);
    std::vector<std::future<runtime::Runtime*>> seen;
    for (int i = 0; i < callers; ++i) {
        seen.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return &runtime::runtime();
        }));
    }
    std::set<runtime::Runtime*> distinct;
    for (auto& f : seen) distinct.insert(f.get());
    EXPECT_EQ(distinct.size(), 1u);
}

TEST(Runtime, ThreadsCarryTheRuntimeName) {
    auto& rt = runtime::runtime();
    // A task on a worker and a blocking job report the names of their own threads.
    const auto names = rt.block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
        std::string worker = this_thread_name();
        std::string blocking = co_await runtime::run_blocking([] { return this_thread_name(); });
        co_return std::pair(worker, blocking);
    }());
    EXPECT_EQ(names.first, "velmora-io");
    EXPECT_EQ(names.second, "velmora-io");

    // The process listing shows the two workers and the blocking thread under that name.
    const auto listed = task_names();
    EXPECT_GE(std::count(listed.begin(), listed.end(), "velmora-io"), 3);
}

TEST(Runtime, BlockingWorkLeavesTheWorkersFree) {
    auto& rt = runtime::runtime();
    // More blocking jobs than workers, each waiting for a signal that only a worker task sends:
    // if the jobs occupied the workers, the signal would never come.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    const auto result = rt.block_on([&]() -> asio::awaitable<int> {
        std::vector<std::future<int>> jobs;
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 4; ++i) {
            jobs.push_back(asio::co_spawn(executor, runtime::run_blocking([released, i] {
                EXPECT_FALSE(runtime::runtime().on_worker());
                released.wait_for(5s);
                return i;
            }), asio::use_future));
        }
        asio::steady_timer timer(executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        go.set_value();
        int sum = 0;
        for (auto& job : jobs) {
            // Poll without blocking the worker.
            while (job.wait_for(0s) != std::future_status::ready) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            sum += job.get();
        }
        co_return sum;
    }());
    EXPECT_EQ(result, 0 + 1 + 2 + 3);
}

TEST(Runtime, BlockingWorkResumesOnTheCallersExecutorAndCarriesExceptions) {
    auto& rt = runtime::runtime();
    const bool rethrown = rt.block_on([]() -> asio::awaitable<bool> {
        co_await runtime::run_blocking([] {});  // a job without a value
        EXPECT_TRUE(runtime::runtime().on_worker());
        try {
            co_await runtime::run_blocking([]() -> int { throw std::runtime_error("broken archive"); });
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "broken archive");
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(rethrown);
}

// A wait that yields to a stop: a cancel ends it at once while the job runs on; a job that ends
// first gives its value, or its exception. Both sides race in many rounds (TSan).
TEST(Runtime, AnAbandonableBlockingWaitEndsAtACancelAndOtherwiseCarriesTheOutcome) {
    using namespace asio::experimental::awaitable_operators;
    runtime::BlockingPool pool;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> job_ended = false;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = runtime::runtime().block_on([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer stop(co_await asio::this_coro::executor, 100ms);
        auto raced = co_await (runtime::run_blocking_abandonable([released, &job_ended] {
                                   released.wait_for(10s);
                                   job_ended = true;
                                   return 1;
                               }, pool) ||
                               stop.async_wait(asio::use_awaitable));
        co_return raced.index();
    }());
    EXPECT_EQ(outcome, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(job_ended);
    go.set_value();

    const auto carried = runtime::runtime().block_on([&]() -> asio::awaitable<std::string> {
        const int value = co_await runtime::run_blocking_abandonable([] { return 5; }, pool);
        co_await runtime::run_blocking_abandonable([] {}, pool);
        try {
            co_await runtime::run_blocking_abandonable([]() -> int { throw std::runtime_error("gone"); }, pool);
        } catch (const std::runtime_error& error) {
            co_return std::to_string(value) + " " + error.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(carried, "5 gone");

    for (int round = 0; round < 200; ++round) {
        runtime::runtime().block_on([&]() -> asio::awaitable<void> {
            asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::microseconds(round % 7 * 50));
            co_await (runtime::run_blocking_abandonable([round] { return round; }, pool) ||
                      stop.async_wait(asio::use_awaitable));
        }());
    }
}

TEST(Runtime, BlockOnReturnsTheTaskValue) {
    EXPECT_EQ(runtime::runtime().block_on([]() -> asio::awaitable<std::string> { co_return "done"; }()), "done");
}

TEST(Channel, DeliversEveryValueOfEveryProducerInOrderThenEnds) {
    auto [sender, receiver] = runtime::unbounded_channel<std::pair<int, int>>();
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, s = sender] {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(s.send({p, i}));
        });
    }
    { auto gone = std::move(sender); }  // only the producers' copies remain

    const auto outcome = runtime::runtime().block_on(
        [](runtime::Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::pair<bool, int>> {
            std::vector<int> next(producers, 0);
            bool ordered = true;
            int count = 0;
            while (auto value = co_await rx.async_receive()) {
                ordered = ordered && value->second == next[value->first];
                next[value->first] = value->second + 1;
                ++count;
            }
            co_return std::pair(ordered, count);
        }(std::move(receiver)));
    for (auto& t : threads) t.join();
    EXPECT_TRUE(outcome.first);
    EXPECT_EQ(outcome.second, producers * per_producer);
}

TEST(Channel, QueuedValuesOutliveTheSendersAndAClosedReceiverRefusesMore) {
    auto [sender, receiver] = runtime::unbounded_channel<std::string>();
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(sender.send("b"));
    auto spare = sender;
    { auto gone = std::move(sender); }
    { auto gone = std::move(spare); }
    const auto received = runtime::runtime().block_on(
        [](runtime::Receiver<std::string>& rx) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> all;
            while (auto value = co_await rx.async_receive()) all.push_back(*value);
            co_return all;
        }(receiver));
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));

    auto [tx, rx] = runtime::unbounded_channel<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));

    // A receiver replaced by another one is gone as well; the new one keeps its own channel.
    auto [old_tx, replaced] = runtime::unbounded_channel<int>();
    auto [new_tx, replacement] = runtime::unbounded_channel<int>();
    EXPECT_TRUE(old_tx.send(1));
    replaced = std::move(replacement);
    EXPECT_TRUE(old_tx.is_closed());
    EXPECT_FALSE(old_tx.send(2));
    EXPECT_TRUE(new_tx.send(3));
    EXPECT_EQ(replaced.try_receive(), 3);
}

TEST(Channel, AWaitingReceiveWakesForALateValueAndCanBeCancelled) {
    using namespace asio::experimental::awaitable_operators;
    auto [sender, receiver] = runtime::unbounded_channel<int>();

    // A value sent from another thread while the receiver waits.
    std::thread late([s = sender] {
        std::this_thread::sleep_for(20ms);
        s.send(7);
    });
    const auto value = runtime::runtime().block_on(
        [](runtime::Receiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.async_receive(); }(
            receiver));
    late.join();
    EXPECT_EQ(value, 7);

    // Nothing arrives: the timer wins and the receive is cancelled, leaving the channel usable.
    const bool timer_won = runtime::runtime().block_on([](runtime::Receiver<int>& rx) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
    }(receiver));
    EXPECT_TRUE(timer_won);
    sender.send(8);
    EXPECT_EQ(receiver.try_receive(), 8);
}

// Racing operations under `a || b`: whichever wins, the loser is cancelled from the task's own
// strand while its completion may be under way. Many rounds make the interleavings that once broke
// the cancellation slots (and show up under ThreadSanitizer) come round.
TEST(Runtime, RacingOperationsCancelEachOtherSafely) {
    using namespace asio::experimental::awaitable_operators;
    constexpr int rounds = 4000;

    // Two timers due at nearly the same moment.
    const int first_wins = runtime::runtime().block_on([]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        int wins = 0;
        for (int round = 0; round < rounds; ++round) {
            asio::steady_timer a(executor, std::chrono::microseconds(round % 3));
            asio::steady_timer b(executor, std::chrono::microseconds(round % 2));
            auto first = co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
            if (first.index() == 0) ++wins;
        }
        co_return wins;
    }());
    EXPECT_LE(first_wins, rounds);

    // A receive against a timer while another worker sends, raced under `||` and in a parallel
    // group of deferred operations (as the connection session waits for a stop, an engine line and
    // its tick). The group gives such operations no executor of their own: the receive completes
    // on whichever worker runs it, while the group cancels it from the task's strand. A value
    // handed to a receive that then loses the race goes with it, as with any completed operation;
    // the ones seen arrive once each.
    using Race = asio::awaitable<std::optional<int>> (*)(runtime::Receiver<int>&, asio::steady_timer&);
    const Race either = [](runtime::Receiver<int>& rx, asio::steady_timer& timer) -> asio::awaitable<std::optional<int>> {
        auto first = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
        co_return first.index() == 0 ? std::get<0>(first) : std::nullopt;
    };
    const Race group = [](runtime::Receiver<int>& rx, asio::steady_timer& timer) -> asio::awaitable<std::optional<int>> {
        auto [order, receive_error, value, timer_error] =
            co_await asio::experimental::make_parallel_group(rx.async_receive(asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        co_return receive_error ? std::nullopt : value;
    };
    for (const Race race : {either, group}) {
        SCOPED_TRACE(race == either ? "a || b" : "parallel group");
        auto [sender, receiver] = runtime::unbounded_channel<int>();
        std::vector<int> seen = runtime::runtime().block_on(
            [](runtime::Sender<int> tx, runtime::Receiver<int>& rx, Race contest) -> asio::awaitable<std::vector<int>> {
                auto executor = co_await asio::this_coro::executor;
                std::vector<int> values;
                for (int round = 0; round < rounds; ++round) {
                    asio::post(runtime::runtime().get_executor(), [tx, round] { tx.send(round); });
                    asio::steady_timer timer(executor, std::chrono::microseconds(round % 4));
                    if (auto value = co_await contest(rx, timer)) values.push_back(*value);
                    while (auto queued = rx.try_receive()) values.push_back(*queued);
                }
                co_return values;
            }(sender, receiver, race));
        EXPECT_LE(seen.size(), static_cast<std::size_t>(rounds));
        std::ranges::sort(seen);
        EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end());
    }
}

// A stop raced against a step (the connection session's pattern: a co_spawn'd step and a receive
// from its stop channel in one parallel group). The step moves from one wait to the next on the
// task's strand, as a step that launches a tool and then waits for it does; the stop comes from
// another thread at any point of that. It ends the step every time: the receive completes on the
// strand, so the group cancels the step from there, never from another worker while the strand
// sets up the step's next wait (ThreadSanitizer reports that race, and a cancellation lost in it
// left the step waiting).
TEST(Channel, AReceiveOnTheStrandEndsAStepRacedAgainstItWhereverTheStepIs) {
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        auto [sender, receiver] = runtime::bounded_channel<int>(1);
        // The task owns what it uses: a round that fails leaves it running.
        auto progress = std::make_shared<std::atomic<int>>(0);
        auto outcome = asio::co_spawn(
            asio::make_strand(runtime::runtime().get_executor()),
            [](runtime::Receiver<int> stop,
               std::shared_ptr<std::atomic<int>> waited) -> asio::awaitable<std::pair<bool, std::optional<int>>> {
                const auto executor = co_await asio::this_coro::executor;
                auto step = [](std::shared_ptr<std::atomic<int>> waits) -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    for (;;) {
                        timer.expires_after(std::chrono::microseconds(*waits % 3));
                        co_await timer.async_wait(asio::use_awaitable);
                        ++*waits;
                    }
                };
                auto [order, failure, stop_error, value] =
                    co_await asio::experimental::make_parallel_group(
                        asio::co_spawn(executor, step(waited), asio::deferred), runtime::receive_on(stop, executor))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                co_return std::pair(order[0] == 1 && failure != nullptr, stop_error ? std::nullopt : value);
            }(std::move(receiver), progress),
            asio::use_future);
        // A state of the step, not a duration: it is between its waits by now.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (progress->load() <= round % 5 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_GT(progress->load(), round % 5) << "round " << round << ": the step never waited";
        ASSERT_TRUE(sender.try_send(round));
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "round " << round << ": the stop was lost";
        const auto [step_cancelled, received] = outcome.get();
        EXPECT_TRUE(step_cancelled) << "round " << round;
        EXPECT_EQ(received, round);
    }
}

// Shutdown lets a running job finish, but a job that never ends (a drain loop whose owner lives on)
// must not hold the end of the process.
TEST(BlockingPool, ShutdownWaitsForRunningJobsUpToItsLimit) {
    {
        runtime::BlockingPool pool;
        std::promise<void> started;
        std::atomic<bool> finished = false;
        pool.submit([&] {
            started.set_value();
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        started.get_future().wait();
        pool.shutdown(5s);
        EXPECT_TRUE(finished);
    }
    runtime::BlockingPool pool;
    std::promise<void> started;
    std::atomic<bool> release = false;
    pool.submit([&] {
        started.set_value();
        while (!release) std::this_thread::sleep_for(5ms);
    });
    started.get_future().wait();
    const auto begun = std::chrono::steady_clock::now();
    pool.shutdown(200ms);
    const auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    release = true;  // the pool's destructor waits for its thread
}
