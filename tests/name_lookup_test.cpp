// Name lookups behind a network that drops DNS: this program's own getaddrinfo
// (support/unanswered_lookup.cpp) never answers names ending in ".unanswered.test".
#include "name_lookup.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime.hpp"
#include "unanswered_lookup.hpp"

using namespace velmora;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The timers of the lookups under test run on the process-wide runtime.
asio::any_io_executor workers() { return runtime::runtime().get_executor(); }

std::string unanswered(int n) { return "host" + std::to_string(n) + velmora::testing::unanswered_suffix; }
std::string never(int n) { return "never" + std::to_string(n) + velmora::testing::never_suffix; }
std::string answered(int n) { return "fast" + std::to_string(n) + velmora::testing::answered_suffix; }
std::string late(int n) { return "late" + std::to_string(n) + velmora::testing::late_suffix; }
std::string waking(int n) { return "wake" + std::to_string(n) + velmora::testing::waking_suffix; }
std::string missing(int n) { return "gone" + std::to_string(n) + velmora::testing::missing_suffix; }
std::string crowded(int n) { return "many" + std::to_string(n) + velmora::testing::crowded_suffix; }

// One lookup started on the process-wide runtime's workers, its answer and when it came.
class Started {
public:
    Started(name_lookup::Lookups& lookups, std::string host, Clock::duration limit, runtime::Runtime& rt = runtime::runtime()) {
        asio::co_spawn(asio::make_strand(rt.get_executor()), name_lookup::resolve(lookups, std::move(host), 80, limit),
                       asio::bind_cancellation_slot(stop_.slot(), [answer = answer_](std::exception_ptr thrown, name_lookup::Answer a) {
                           answer->set_value(thrown ? name_lookup::Answer(std::unexpected(std::string("threw"))) : std::move(a));
                       }));
    }
    // The answer, or none when it has not come within `limit`.
    std::optional<name_lookup::Answer> answer(std::chrono::milliseconds limit = 5s) {
        if (!future_.valid() || future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }
    std::string error(std::chrono::milliseconds limit = 5s) {
        auto a = answer(limit);
        if (!a) return "(no answer)";
        return *a ? std::string("(answered)") : a->error();
    }

private:
    asio::cancellation_signal stop_;
    std::shared_ptr<std::promise<name_lookup::Answer>> answer_ = std::make_shared<std::promise<name_lookup::Answer>>();
    std::future<name_lookup::Answer> future_ = answer_->get_future();
};

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 3s) {
    const auto deadline = Clock::now() + limit;
    while (!holds()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(NameLookup, NamesAndLiteralsAreAnswered) {
    name_lookup::Lookups lookups(workers());
    const auto literal = runtime::runtime().block_on(name_lookup::resolve(lookups, "192.0.2.7", 443, 1s));
    ASSERT_TRUE(literal);
    ASSERT_EQ(literal->size(), 1u);
    EXPECT_EQ(literal->front(), asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 443));
    EXPECT_EQ(lookups.threads(), 0u) << "a literal needs no lookup";

    const auto local = runtime::runtime().block_on(name_lookup::resolve(lookups, "localhost", 80, 5s));
    ASSERT_TRUE(local) << local.error();
    ASSERT_FALSE(local->empty());
    EXPECT_TRUE(local->front().address().is_loopback());
    EXPECT_EQ(local->front().port(), 80);

    const auto cut = runtime::runtime().block_on(name_lookup::resolve(lookups, std::string("localhost\0x", 11), 80, 5s));
    EXPECT_FALSE(cut);
}

// A lookup that never answers ends at its limit or at a cancel, whichever comes first, and the
// thread it leaves in getaddrinfo takes no other lookup's place.
TEST(NameLookup, TheLimitAndACancelEndTheWaitAtOnce) {
    struct Case {
        const char* name;
        Clock::duration limit;
        std::optional<std::chrono::milliseconds> cancel_after;
        const char* error;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"time limit", 300ms, std::nullopt, "timed out", 300ms},
        {"cancel", 60s, 200ms, "cancelled", 200ms},
        {"cancel, no limit", Clock::duration::max(), 200ms, "cancelled", 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        name_lookup::Lookups lookups(workers(), 2);
        const int begun = velmora::testing::unanswered_lookups();
        auto strand = asio::make_strand(runtime::runtime().get_executor());
        asio::cancellation_signal stop;
        std::promise<name_lookup::Answer> answered;
        const auto start = Clock::now();
        asio::co_spawn(strand, name_lookup::resolve(lookups, unanswered(1), 80, c.limit),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, name_lookup::Answer a) { answered.set_value(std::move(a)); }));
        if (c.cancel_after) {
            std::this_thread::sleep_for(*c.cancel_after);
            asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
        }
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(3s), std::future_status::ready) << "the wait outlasted the lookup's end";
        const auto took = Clock::now() - start;
        const auto answer = future.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.at_least + 1500ms);
        EXPECT_EQ(velmora::testing::unanswered_lookups(), begun + 1);

        // The thread still sits in getaddrinfo; the other one answers.
        const auto local = runtime::runtime().block_on(name_lookup::resolve(lookups, "localhost", 80, 5s));
        EXPECT_TRUE(local) << (local ? "" : local.error());
        EXPECT_LE(lookups.threads(), 2u);
    }
}

// No more than the ceiling of threads sit in getaddrinfo; the lookups beyond wait in order, a
// caller that got no thread in time is told so, and lookups whose callers gave up while they
// waited are never looked up.
TEST(NameLookup, AtMostTheCeilingOfLookupsRunAndAbandonedOnesAreDropped) {
    velmora::testing::set_unanswered_wait(800ms);
    name_lookup::Lookups lookups(workers(), 2);
    const int begun = velmora::testing::unanswered_lookups();
    std::vector<std::unique_ptr<Started>> long_ones;
    for (int i = 0; i < 2; ++i) long_ones.push_back(std::make_unique<Started>(lookups, unanswered(i), 60s));
    ASSERT_TRUE(eventually([&] { return velmora::testing::unanswered_lookups() == begun + 2; }));
    // Queued behind them, given up long before a thread comes free.
    std::vector<std::unique_ptr<Started>> short_ones;
    for (int i = 2; i < 6; ++i) short_ones.push_back(std::make_unique<Started>(lookups, unanswered(i), 100ms));
    for (auto& s : short_ones) EXPECT_EQ(s->error(1s), name_lookup::no_thread);
    EXPECT_EQ(velmora::testing::unanswered_lookups(), begun + 2);
    EXPECT_EQ(lookups.threads(), 2u);
    // Once the two return, a lookup still waited for runs; the abandoned ones never did.
    Started waited(lookups, "localhost", 10s);
    EXPECT_EQ(waited.error(5s), "(answered)");
    for (auto& s : long_ones) EXPECT_EQ(s->error(5s), gai_strerror(EAI_AGAIN));
    EXPECT_EQ(velmora::testing::unanswered_lookups(), begun + 2);
    velmora::testing::set_unanswered_wait(20s);
}

// The end of the runtime never waits for a thread in getaddrinfo: a caller still waiting is told,
// a lookup asked for afterwards fails at once, and a late answer finds nobody to resume.
TEST(NameLookup, ShutdownWaitsForNoLookup) {
    velmora::testing::set_unanswered_wait(1500ms);
    {
        runtime::Runtime rt(2);
        Started waiting(rt.name_lookups(), unanswered(1), 60s, rt);
        ASSERT_TRUE(eventually([&] { return rt.name_lookups().threads() == 1; }));
        std::this_thread::sleep_for(100ms);  // in getaddrinfo by now
        const auto start = Clock::now();
        rt.shutdown();
        EXPECT_LT(Clock::now() - start, 1s);
        // Told, but on a runtime that no longer runs anything.
        EXPECT_FALSE(waiting.answer(300ms));
    }
    name_lookup::Lookups lookups(workers());
    Started waiting(lookups, unanswered(2), 60s);
    ASSERT_TRUE(eventually([&] { return lookups.threads() == 1; }));
    const auto start = Clock::now();
    lookups.shutdown();
    EXPECT_EQ(waiting.error(1s), "shut down");
    EXPECT_EQ(Started(lookups, "localhost", 5s).error(1s), "shut down");
    EXPECT_LT(Clock::now() - start, 1s);
    // The threads return after their runtime went; they must find nothing to resume.
    std::this_thread::sleep_for(1800ms);
    velmora::testing::set_unanswered_wait(20s);
}

// Answers and time limits (which cancel the wait) meet on the lookup threads and both workers.
TEST(NameLookup, StressAnswersAndLimitsFromBothWorkers) {
    velmora::testing::set_unanswered_wait(3ms);
    name_lookup::Lookups lookups(workers(), 3);
    for (int round = 0; round < 30; ++round) {
        std::vector<std::unique_ptr<Started>> started;
        for (int i = 0; i < 16; ++i) {
            const bool answered = i % 2 == 0;
            const auto limit = std::chrono::microseconds(i % 4 == 1 ? 500 : 2000000);
            started.push_back(std::make_unique<Started>(lookups, answered ? "localhost" : unanswered(i), limit));
        }
        for (auto& s : started) {
            const auto answer = s->answer(10s);
            ASSERT_TRUE(answer.has_value()) << "round " << round;
        }
        EXPECT_LE(lookups.threads(), 3u);
    }
    velmora::testing::set_unanswered_wait(20s);
}

// Names that hang take no turn from names that answer: each has a thread of its own, and the
// threads whose callers all gave up take no place from the others. Today's callers: eight names
// that never answer (the old pool's whole width), then eight that answer at once.
TEST(NameLookup, NamesThatAnswerAreAnsweredAtOnceWhateverHangs) {
    struct Case {
        const char* name;
        int hanging;
        Clock::duration hanging_limit;
    };
    const Case cases[] = {
        {"still waited for", 8, 60s},
        {"given up", 8, 100ms},
        {"many still waited for", 40, 60s},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        name_lookup::Lookups lookups(workers());
        std::vector<std::unique_ptr<Started>> hanging;
        for (int i = 0; i < c.hanging; ++i) hanging.push_back(std::make_unique<Started>(lookups, never(100 * round + i), c.hanging_limit));
        ASSERT_TRUE(eventually([&] { return lookups.threads() >= static_cast<std::size_t>(c.hanging); }));
        std::vector<std::unique_ptr<Started>> fast;
        for (int i = 0; i < 8; ++i) fast.push_back(std::make_unique<Started>(lookups, answered(100 * round + i), 60s));
        for (auto& f : fast) EXPECT_EQ(f->error(3s), "(answered)");
        EXPECT_LE(lookups.threads(), name_lookup::Lookups::default_ceiling);
        // The callers still waiting are told before they go.
        lookups.shutdown();
        for (auto& h : hanging) EXPECT_TRUE(h->answer(5s));
        ++round;
    }
}

// Everybody asking for a name while it is looked up shares the one lookup; its answer, a failure
// that took the resolver long too, serves the next callers for a while without another.
TEST(NameLookup, ANameIsLookedUpOnceForEveryoneAndItsAnswerIsRemembered) {
    velmora::testing::set_late_wait(300ms);
    velmora::testing::set_unanswered_wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        name_lookup::Lookups::slow_failure + 300ms));
    struct Case {
        const char* name;
        std::string host;
        bool answers;
        int (*begun)();
    };
    const Case cases[] = {
        {"late answer", late(1), true, &velmora::testing::answered_lookups},
        {"failure after a long wait", unanswered(77), false, &velmora::testing::unanswered_lookups},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        name_lookup::Lookups lookups(workers());
        const int before = c.begun();
        std::vector<std::unique_ptr<Started>> callers;
        for (int i = 0; i < 20; ++i) callers.push_back(std::make_unique<Started>(lookups, c.host, 10s));
        for (auto& caller : callers) {
            const auto answer = caller->answer(5s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->has_value(), c.answers) << (*answer ? "" : answer->error());
        }
        EXPECT_EQ(c.begun(), before + 1);
        // Asked again at once: the remembered answer, with this caller's port, and no lookup.
        const auto start = Clock::now();
        const auto again = runtime::runtime().block_on(name_lookup::resolve(lookups, c.host, 8443, 10s));
        EXPECT_LT(Clock::now() - start, 200ms);
        EXPECT_EQ(again.has_value(), c.answers);
        if (again) {
            EXPECT_EQ(again->front().port(), 8443);
        }
        EXPECT_EQ(c.begun(), before + 1);
    }
    velmora::testing::set_late_wait(1s);
    velmora::testing::set_unanswered_wait(20s);
}

// The limit measures the lookup, not the wait for a thread: a lookup that gets its thread late
// still has its whole limit, and one that never gets a thread says so.
TEST(NameLookup, TheLimitCountsFromTheThreadAndNoThreadIsToldApart) {
    velmora::testing::set_late_wait(300ms);
    velmora::testing::set_unanswered_wait(1500ms);
    name_lookup::Lookups lookups(workers(), 1);
    Started blocking(lookups, unanswered(90), 60s);
    ASSERT_TRUE(eventually([&] { return lookups.threads() == 1; }));
    // Waits up to 5 s for the thread (free after 1.5 s), then has 1 s for a lookup of 0.3 s.
    auto strand = asio::make_strand(runtime::runtime().get_executor());
    auto timed = asio::co_spawn(strand, name_lookup::resolve_timed(lookups, late(90), 80, 1s, 5s), asio::use_future);
    Started starved(lookups, late(91), 200ms);
    EXPECT_EQ(starved.error(2s), name_lookup::no_thread);
    ASSERT_EQ(timed.wait_for(5s), std::future_status::ready);
    const auto got = timed.get();
    EXPECT_TRUE(got.answer) << got.answer.error();
    EXPECT_EQ(blocking.error(5s), gai_strerror(EAI_AGAIN));
    velmora::testing::set_late_wait(1s);
    velmora::testing::set_unanswered_wait(20s);
}

// No more threads than the ceiling, however many names never answer.
TEST(NameLookup, NamesThatNeverAnswerStayWithinTheCeiling) {
    name_lookup::Lookups lookups(workers(), 4);
    std::vector<std::unique_ptr<Started>> callers;
    for (int i = 0; i < 6; ++i) callers.push_back(std::make_unique<Started>(lookups, never(500 + i), 300ms));
    int timed_out = 0;
    int no_thread = 0;
    for (auto& caller : callers) {
        const auto error = caller->error(3s);
        if (error == "timed out") ++timed_out;
        if (error == name_lookup::no_thread) ++no_thread;
    }
    EXPECT_EQ(timed_out, 4);
    EXPECT_EQ(no_thread, 2);
    EXPECT_EQ(lookups.threads(), 4u);
}

// Callers of shared names join, give up, are cancelled and get remembered answers from both
// workers at once, while the lookups end on their threads.
TEST(NameLookup, StressSharedNamesFromBothWorkers) {
    velmora::testing::set_unanswered_wait(2ms);
    velmora::testing::set_late_wait(1ms);
    name_lookup::Lookups lookups(workers(), 6);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<Started>> started;
        for (int i = 0; i < 24; ++i) {
            const std::string host = i % 3 == 0 ? answered(round % 4) : i % 3 == 1 ? late(i % 5) : unanswered(300 + i % 4);
            const auto limit = std::chrono::microseconds(i % 4 == 1 ? 300 : 2000000);
            started.push_back(std::make_unique<Started>(lookups, host, limit));
        }
        for (auto& s : started) ASSERT_TRUE(s->answer(10s).has_value()) << "round " << round;
        EXPECT_LE(lookups.threads(), 6u);
    }
    velmora::testing::set_unanswered_wait(20s);
    velmora::testing::set_late_wait(1s);
}

// Only what the resolver says of the name itself is remembered: its addresses, "no such name" and a
// failure after the resolver's own long wait. A failure that came at once (the network not up yet)
// is the network's state, not the name's: the next caller asks again and gets the answer of a
// network that came back.
TEST(NameLookup, OnlyDefiniteAnswersAreRemembered) {
    velmora::testing::set_unanswered_wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        name_lookup::Lookups::slow_failure + 300ms));
    struct Case {
        const char* name;
        std::string host;
        int (*begun)();
        bool first_answers;
        bool remembered;
    };
    const Case cases[] = {
        {"addresses", answered(910), &velmora::testing::answered_lookups, true, true},
        {"no such name", missing(910), &velmora::testing::missing_lookups, false, true},
        {"a failure after a long wait", unanswered(910), &velmora::testing::unanswered_lookups, false, true},
        {"a failure at once, the network down", waking(910), &velmora::testing::waking_lookups, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        name_lookup::Lookups lookups(workers());
        velmora::testing::set_network_up(false);
        const int before = c.begun();
        const auto first = runtime::runtime().block_on(name_lookup::resolve(lookups, c.host, 80, 10s));
        EXPECT_EQ(first.has_value(), c.first_answers);
        velmora::testing::set_network_up(true);
        const auto second = runtime::runtime().block_on(name_lookup::resolve(lookups, c.host, 80, 10s));
        EXPECT_EQ(c.begun(), before + (c.remembered ? 1 : 2));
        if (c.remembered) {
            EXPECT_EQ(second.has_value(), first.has_value());
        } else {
            ASSERT_TRUE(second) << "the resolver was not asked again: " << second.error();
            EXPECT_TRUE(second->front().address().is_loopback());
        }
    }
    velmora::testing::set_network_up(true);
    velmora::testing::set_unanswered_wait(20s);
}

// A name server that answers each name with thousands of addresses: every caller gets the first
// few in the resolver's order, and the answers remembered of the most names the lookups keep stay
// small (a few dozen KiB per thousand names), not the hundreds of MB of every address.
TEST(NameLookup, RememberedAnswersHoldAFewAddressesPerNameHoweverManyCome) {
    constexpr int names = 5000;
    constexpr std::size_t bound_bytes = 1024 * 1024;
    name_lookup::Lookups lookups(workers());
    for (int first = 0; first < names; first += 500) {
        std::vector<std::unique_ptr<Started>> batch;
        for (int i = first; i < first + 500; ++i) batch.push_back(std::make_unique<Started>(lookups, crowded(i), 60s));
        // Every caller of the batch is waited for before anything is asserted: the callers must
        // not go while their lookups may still resume them.
        int unanswered_callers = 0;
        int other_answers = 0;
        for (auto& started : batch) {
            const auto answer = started->answer(60s);
            if (!answer || !*answer) {
                ++unanswered_callers;
            } else if ((*answer)->size() != name_lookup::Lookups::kept_addresses ||
                       (*answer)->front().address() != asio::ip::make_address("127.0.0.1")) {
                ++other_answers;
            }
        }
        ASSERT_EQ(unanswered_callers, 0);
        EXPECT_EQ(other_answers, 0) << "each caller gets the first addresses, in the resolver's order";
    }
    const std::size_t held = lookups.remembered_addresses();
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, name_lookup::Lookups::remembered_names * name_lookup::Lookups::kept_addresses);
    EXPECT_LT(held * sizeof(asio::ip::tcp::endpoint), bound_bytes);
}

// Remembered answers leave when their time is up, though no other lookup comes; then the name is
// looked up again.
TEST(NameLookup, ExpiredAnswersLeaveWithoutAnotherLookup) {
    name_lookup::Lookups lookups(workers(), name_lookup::Lookups::default_ceiling, 300ms);
    const int before = velmora::testing::answered_lookups();
    ASSERT_TRUE(runtime::runtime().block_on(name_lookup::resolve(lookups, answered(920), 80, 10s)));
    ASSERT_TRUE(runtime::runtime().block_on(name_lookup::resolve(lookups, answered(921), 80, 10s)));
    EXPECT_GE(lookups.remembered_addresses(), 2u);
    EXPECT_TRUE(eventually([&] { return lookups.remembered_addresses() == 0; }, 5s));
    EXPECT_EQ(velmora::testing::answered_lookups(), before + 2);
    ASSERT_TRUE(runtime::runtime().block_on(name_lookup::resolve(lookups, answered(920), 80, 10s)));
    EXPECT_EQ(velmora::testing::answered_lookups(), before + 3) << "the expired answer still served";
    EXPECT_EQ(lookups.remembered_addresses(), 1u);
}

// Answers expire on the timer while lookups of the same names join, time out, fail at once and are
// remembered from both workers, and the lookups shut down with the timer set.
TEST(NameLookup, StressExpiryBesideLookupsAndShutdown) {
    velmora::testing::set_unanswered_wait(2ms);
    velmora::testing::set_late_wait(1ms);
    velmora::testing::set_network_up(false);
    for (int round = 0; round < 40; ++round) {
        name_lookup::Lookups lookups(workers(), 6, std::chrono::microseconds(200 * (round % 5)));
        std::vector<std::unique_ptr<Started>> started;
        for (int i = 0; i < 24; ++i) {
            const std::string host = i % 4 == 0   ? answered(round % 3)
                                     : i % 4 == 1 ? late(i % 5)
                                     : i % 4 == 2 ? waking(i % 3)
                                                  : unanswered(400 + i % 4);
            const auto limit = std::chrono::microseconds(i % 5 == 1 ? 300 : 2000000);
            started.push_back(std::make_unique<Started>(lookups, host, limit));
        }
        for (auto& s : started) ASSERT_TRUE(s->answer(10s).has_value()) << "round " << round;
        if (round % 2 == 0) lookups.shutdown();
    }
    velmora::testing::set_network_up(true);
    velmora::testing::set_unanswered_wait(20s);
    velmora::testing::set_late_wait(1s);
}
