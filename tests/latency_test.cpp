#include "latency.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "error_what.hpp"
#include "name_lookup.hpp"
#include "runtime.hpp"
#include "tcp_targets.hpp"
#include "unanswered_lookup.hpp"

using namespace velmora;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::AcceptingListener;
using velmora::testing::BlackHole;
using velmora::testing::RefusingPort;

namespace {

latency::ProbeResult run_probe(std::string host, std::uint16_t port, latency::Timeout timeout) {
    return runtime::runtime().block_on(latency::probe(host, port, timeout));
}

std::vector<latency::ProbeResult> run_test_all(const std::vector<Server>& servers, latency::Timeout timeout, std::size_t limit) {
    return runtime::runtime().block_on(latency::test_all(servers, timeout, limit));
}

Server server_at(std::string address, std::uint16_t port) {
    Server server;
    server.address = std::move(address);
    server.port = port;
    return server;
}

std::string error_text(const Result<std::uint32_t>& result) { return velmora::testing::error_what<CoreError::Latency>(result); }

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Exits with 0 when free_port fails with the system's reason once no descriptor is left.
[[noreturn]] void free_port_without_descriptors() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    const auto failed = latency::free_port();
    const auto* latency = failed ? nullptr : failed.error().get_if<CoreError::Latency>();
    std::_Exit(latency && latency->what.ends_with("Too many open files") ? 0 : 1);
}

}  // namespace

TEST(LatencyProbe, OutcomesOfOneConnect) {
    AcceptingListener listener;
    AcceptingListener six("::1");
    RefusingPort refusing;
    BlackHole hole;
    const auto ok_port = listener.port();
    const auto refused = std::to_string(refusing.port());
    const auto hole_port = std::to_string(hole.port());

    struct Case {
        std::string host;
        std::uint16_t port;
        latency::Timeout timeout;
        // Empty: the connect succeeds. Otherwise the whole error text, or its beginning when
        // `prefix_only` (the resolver's wording is the system's).
        std::string error;
        bool prefix_only = false;
        // The probe must end within this time; it must not end before it when `at_least` is set.
        latency::Timeout within = 2s;
        std::optional<latency::Timeout> at_least;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", ok_port, 3s, ""},
        // A name: resolved on the blocking pool; a refused ::1 before 127.0.0.1 is passed over.
        {"localhost", ok_port, 3s, ""},
        {"127.0.0.1", ok_port, latency::Timeout::max(), ""},
        {"127.0.0.1", refusing.port(), 5s, "127.0.0.1:" + refused + ": Connection refused", false, 1s},
        {"127.0.0.1", refusing.port(), latency::Timeout::max(), "127.0.0.1:" + refused + ": Connection refused", false, 1s},
        {"127.0.0.1", hole.port(), 300ms, "127.0.0.1:" + hole_port + ": timed out", false, 2s, 300ms},
        {"name.invalid", 80, 3s, "name.invalid:80: ", true},
        {"", 443, 3s, ":443: ", true},
        {"bad host name", 443, 3s, "bad host name:443: ", true},
        {std::string("127.0.0.1\0evil", 14), ok_port, 3s, std::string("127.0.0.1\0evil", 14) + ":" + std::to_string(ok_port) + ": ", true},
    };
    if (six.available()) {
        cases.push_back({"::1", six.port(), 3s, ""});
    } else {
        std::cerr << "no ::1 on this machine; its case is skipped\n";
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
        const auto started = Clock::now();
        const auto result = run_probe(c.host, c.port, c.timeout);
        const auto took = Clock::now() - started;
        EXPECT_LT(took, c.within);
        if (c.at_least) {
            EXPECT_GE(took, *c.at_least);
        }
        if (c.error.empty()) {
            EXPECT_TRUE(result) << error_text(result);
            continue;
        }
        ASSERT_FALSE(result);
        const std::string text = error_text(result);
        if (c.prefix_only) {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error);
            // The resolver's own text follows, not a time-out.
            EXPECT_GT(text.size(), c.error.size());
            EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
        EXPECT_EQ(result.error().to_string(), "latency test failed: " + text);
    }
}

TEST(LatencyProbe, MillisecondsCoverTheWholeConnect) {
    AcceptingListener listener;
    const auto result = run_probe("127.0.0.1", listener.port(), 3s);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_LT(*result, 1000u);
    // The connection was made and closed again.
    for (int i = 0; i < 100 && listener.accept_times().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener.accept_times().size(), 1u);
}

TEST(LatencyTestAll, EmptyListAndDuplicates) {
    EXPECT_TRUE(run_test_all({}, 1s, 8).empty());

    AcceptingListener listener;
    RefusingPort refusing;
    const std::vector<Server> servers = {
        server_at("127.0.0.1", listener.port()),
        server_at("127.0.0.1", refusing.port()),
        server_at("127.0.0.1", listener.port()),
    };
    const auto results = run_test_all(servers, 3s, 8);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]) << error_text(results[0]);
    EXPECT_EQ(error_text(results[1]), "127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused");
    EXPECT_TRUE(results[2]) << error_text(results[2]);
    for (int i = 0; i < 100 && listener.accept_times().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener.accept_times().size(), 2u);
}

// The first server hangs until the time-out; the others accept at once. Each case says how many
// of the others start while the first still runs: only running probes take a place.
TEST(LatencyTestAll, WindowStartsInListOrder) {
    constexpr auto timeout = 500ms;
    struct Case {
        std::size_t limit;
        std::size_t others;
        std::size_t started_early;  // how many of the others start while the first still runs
    };
    const std::vector<Case> cases = {
        {0, 1, 0},  // 0 counts as 1: one after another
        {1, 2, 0},
        {2, 2, 2},  // the second finishing frees its place: the third does not wait for the first
        {3, 2, 2},
    };
    BlackHole hole;
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        std::vector<std::unique_ptr<AcceptingListener>> others;
        std::vector<Server> servers = {server_at("127.0.0.1", hole.port())};
        for (std::size_t i = 0; i < c.others; ++i) {
            others.push_back(std::make_unique<AcceptingListener>());
            servers.push_back(server_at("127.0.0.1", others.back()->port()));
        }
        const auto started = Clock::now();
        const auto results = run_test_all(servers, timeout, c.limit);
        ASSERT_EQ(results.size(), servers.size());
        EXPECT_EQ(error_text(results[0]), "127.0.0.1:" + std::to_string(hole.port()) + ": timed out");
        for (std::size_t i = 0; i < c.others; ++i) {
            SCOPED_TRACE("server " + std::to_string(i + 1));
            EXPECT_TRUE(results[i + 1]) << error_text(results[i + 1]);
            // The connect completes in the kernel before the listener's thread takes it.
            for (int wait = 0; wait < 100 && others[i]->accept_times().empty(); ++wait) std::this_thread::sleep_for(10ms);
            const auto accepted = others[i]->accept_times();
            ASSERT_EQ(accepted.size(), 1u);
            if (i < c.started_early) {
                EXPECT_LT(accepted[0] - started, timeout);
            } else {
                EXPECT_GE(accepted[0] - started, timeout);
            }
        }
    }
}

// Dropping a running test_all ends its probes at once and closes their sockets.
TEST(LatencyTestAll, CancellingClosesEverySocket) {
    BlackHole hole;
    const std::vector<Server> servers(6, server_at("127.0.0.1", hole.port()));
    const std::size_t before = open_descriptors();

    auto strand = asio::make_strand(runtime::runtime().get_executor());
    asio::cancellation_signal stop;
    std::promise<bool> ended;
    asio::co_spawn(strand, latency::test_all(servers, latency::Timeout::max(), 4),
        asio::bind_cancellation_slot(stop.slot(), asio::bind_executor(strand,
            [&](std::exception_ptr thrown, std::vector<latency::ProbeResult>) { ended.set_value(thrown != nullptr); })));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(open_descriptors(), before);  // the probes hold their sockets
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());

    std::size_t after = open_descriptors();
    for (int i = 0; i < 200 && after > before; ++i) {
        std::this_thread::sleep_for(10ms);
        after = open_descriptors();
    }
    EXPECT_EQ(after, before);
}

// Behind a network that drops DNS, each probe of a "Test all" leaves its lookup in getaddrinfo long
// after it gave up. Those lookups hold a few threads of their own: the blocking pool, which a
// Connect's own steps need, stays free. After the other probes of names: its lookups stay for 20 s.
TEST(LatencyTestAll, NamesThatNeverAnswerLeaveTheBlockingPoolFree) {
    std::vector<Server> servers;
    for (int i = 0; i < 100; ++i) servers.push_back(server_at("s" + std::to_string(i) + velmora::testing::unanswered_suffix, 443));
    // Long enough for a new lookup thread to start on a loaded machine: a probe that waited that
    // long for one would say so instead.
    const auto results = run_test_all(servers, 400ms, 16);
    ASSERT_EQ(results.size(), servers.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(error_text(results[i]), servers[i].address + ":443: timed out");
    }
    const auto start = Clock::now();
    EXPECT_EQ(runtime::runtime().block_on(runtime::run_blocking([] { return 7; })), 7);
    EXPECT_LT(Clock::now() - start, 2s) << "a blocking job waited for the lookups";
    EXPECT_LE(runtime::runtime().name_lookups().threads(), name_lookup::Lookups::default_ceiling);
}

// Names that hang, answer late or never beside names that answer at once: every answering server
// is measured, in every round, each name is looked up once however often it is tested, and the
// lookup threads stay within their ceiling.
TEST(LatencyTestAll, EveryAnsweringServerIsMeasuredWhateverOtherNamesDo) {
    using velmora::testing::answered_suffix;
    using velmora::testing::late_suffix;
    using velmora::testing::never_suffix;
    using velmora::testing::unanswered_suffix;
    AcceptingListener listener;
    const auto at = [&](std::string name, const char* suffix) { return server_at(name + suffix, listener.port()); };
    struct Case {
        const char* name;
        std::vector<Server> servers;
        int rounds;
    };
    std::vector<Case> cases;
    {
        Case c{"8 hanging, then 8 answering", {}, 1};
        for (int i = 0; i < 8; ++i) c.servers.push_back(at("h" + std::to_string(i), never_suffix));
        for (int i = 0; i < 8; ++i) c.servers.push_back(at("a" + std::to_string(i), answered_suffix));
        cases.push_back(std::move(c));
    }
    {
        Case c{"200 mixed: at once, late, after 20 s, never", {}, 1};
        const char* suffixes[] = {answered_suffix, late_suffix, unanswered_suffix, never_suffix};
        for (int i = 0; i < 200; ++i) c.servers.push_back(at("m" + std::to_string(i), suffixes[i % 4]));
        cases.push_back(std::move(c));
    }
    {
        Case c{"names that never answer, over several rounds", {}, 3};
        for (int i = 0; i < 10; ++i) {
            c.servers.push_back(at("r" + std::to_string(i), never_suffix));
            c.servers.push_back(at("s" + std::to_string(i), answered_suffix));
        }
        cases.push_back(std::move(c));
    }
    velmora::testing::set_late_wait(500ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answers = [](const Server& server) {
            return server.address.ends_with(answered_suffix) || server.address.ends_with(late_suffix);
        };
        const auto silent = static_cast<int>(std::ranges::count_if(c.servers, [&](const Server& s) { return !answers(s); }));
        const int silent_before = velmora::testing::unanswered_lookups();
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto results = run_test_all(c.servers, 2s, 48);
            ASSERT_EQ(results.size(), c.servers.size());
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (answers(c.servers[i])) {
                    EXPECT_TRUE(results[i]) << error_text(results[i]);
                } else {
                    EXPECT_EQ(error_text(results[i]), c.servers[i].address + ":" + std::to_string(listener.port()) + ": timed out");
                }
            }
            EXPECT_LE(runtime::runtime().name_lookups().threads(), name_lookup::Lookups::default_ceiling);
        }
        EXPECT_EQ(velmora::testing::unanswered_lookups(), silent_before + silent) << "a silent name was asked again";
    }
    velmora::testing::set_late_wait(1s);
}

// An overall limit ends the whole test: the probes still running are stopped, and the servers
// not measured by then say so; those measured keep their times.
TEST(LatencyTestAll, TheOverallLimitEndsTheTestWithWhatWasMeasured) {
    AcceptingListener listener;
    BlackHole hole;
    std::vector<Server> servers = {server_at("127.0.0.1", listener.port())};
    for (int i = 0; i < 20; ++i) servers.push_back(server_at("127.0.0.1", hole.port()));
    servers.push_back(server_at("127.0.0.1", listener.port()));
    const auto start = Clock::now();
    const auto results = runtime::runtime().block_on(latency::test_all(servers, 60s, 4, 500ms));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 3s);
    ASSERT_EQ(results.size(), servers.size());
    EXPECT_TRUE(results[0]) << error_text(results[0]);
    const std::string not_tested = "127.0.0.1:" + std::to_string(hole.port()) + ": " + std::string(latency::not_tested_in_time);
    for (std::size_t i = 1; i + 1 < servers.size(); ++i) EXPECT_EQ(error_text(results[i]), not_tested) << i;
    EXPECT_EQ(error_text(results.back()),
              "127.0.0.1:" + std::to_string(listener.port()) + ": " + std::string(latency::not_tested_in_time));
}

// Servers given by address need no lookup and names need one: each kind has places of its own, so
// that a server of one kind that answers is measured at once behind a full window of the other
// kind that hangs (names whose lookups never answer, addresses that never accept).
TEST(LatencyTestAll, AServerOfOneKindIsNotHeldBehindTheOtherKindThatHangs) {
    AcceptingListener listener;
    BlackHole hole;
    struct Case {
        const char* name;
        std::vector<Server> servers;
    };
    std::vector<Case> cases;
    {
        Case c{"an address behind 100 names that never answer", {}};
        for (int i = 0; i < 100; ++i) {
            c.servers.push_back(server_at("lane" + std::to_string(i) + velmora::testing::unanswered_suffix, 443));
        }
        c.servers.push_back(server_at("127.0.0.1", listener.port()));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a name behind 100 addresses that never accept", {}};
        for (int i = 0; i < 100; ++i) c.servers.push_back(server_at("127.0.0.1", hole.port()));
        c.servers.push_back(server_at(std::string("lane") + velmora::testing::answered_suffix, listener.port()));
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Far longer than an answering probe takes, far shorter than one round of the hanging kind.
        const auto results = runtime::runtime().block_on(latency::test_all(c.servers, 60s, 8, 2s));
        ASSERT_EQ(results.size(), c.servers.size());
        EXPECT_TRUE(results.back()) << error_text(results.back());
        for (std::size_t i = 0; i + 1 < results.size(); ++i) EXPECT_FALSE(results[i]) << i;
    }
}

// Each result is told as it comes, from the test's strand, and none after the test returned.
TEST(LatencyTestAll, ResultsAreToldAsTheyCome) {
    AcceptingListener listener;
    BlackHole hole;
    const std::vector<Server> servers = {server_at("127.0.0.1", hole.port()), server_at("127.0.0.1", listener.port()),
                                         server_at("127.0.0.1", hole.port())};
    auto told = std::make_shared<std::vector<std::pair<std::size_t, bool>>>();
    auto test_returned = std::make_shared<std::atomic<bool>>(false);
    auto told_late = std::make_shared<std::atomic<bool>>(false);
    const auto results = runtime::runtime().block_on(
        latency::test_all(servers, 60s, 4, 1s, [told, test_returned, told_late](std::size_t index, const latency::ProbeResult& result) {
            if (test_returned->load()) told_late->store(true);
            told->emplace_back(index, result.has_value());
        }));
    test_returned->store(true);
    ASSERT_EQ(results.size(), servers.size());
    // The two holes were stopped at the overall limit: only the answer was told.
    EXPECT_EQ(*told, (std::vector<std::pair<std::size_t, bool>>{{1, true}}));
    std::this_thread::sleep_for(200ms);  // the stopped probes' completions run meanwhile
    EXPECT_FALSE(told_late->load());
}

TEST(LatencyFreePort, GivesABindablePortAndNamesSystemFailures) {
    const auto port = latency::free_port();
    ASSERT_TRUE(port) << port.error().to_string();
    EXPECT_NE(*port, 0);
    // The socket is closed again: the port can be bound at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);

    // With no descriptor left, the system's reason reaches the error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(free_port_without_descriptors(), ::testing::ExitedWithCode(0), "");
}
