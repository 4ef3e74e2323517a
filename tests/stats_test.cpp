/*
 * Tests the statistics client and stats::pick_traffic without an engine. pick_traffic gets
 * QueryStatsResponse messages built by hand. The client talks to RawServer, a generic callback
 * gRPC server on loopback that replies with whatever bytes the test sets, or holds the call until
 * the client cancels. Each test drives stats::query_traffic either blocking through the runtime or
 * spawned on a strand with a cancellation slot. It then checks the Traffic values, the error text
 * with its endpoint prefix, how long the call took, the methods the server saw and how many of its
 * calls were cancelled.
 */
#include "stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "protobuf_wire.hpp"
#include "error_what.hpp"
#include "runtime.hpp"
#include "stats_command.pb.h"
#include "tcp_targets.hpp"

using namespace velmora;
namespace asio = boost::asio;
namespace command = xray::app::stats::command;
namespace wire = velmora::testing::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A gRPC server on 127.0.0.1 that answers every call with bytes of the test's making (so that a
// reply can be malformed), or holds it until the client gives up.
class RawServer {
public:
    // `bytes` is sent as the whole serialized reply, so a test can send bytes that do not parse.
    // With `hold` set, the call gets no reply and stays open until the client cancels it.
    struct Answer {
        std::string bytes;
        bool hold = false;
    };

    RawServer() {
        grpc::ServerBuilder builder;
        int port = 0;
        // Asking for port 0 lets gRPC choose a free port and write it into `port` during
        // BuildAndStart. If `port` is still 0 afterwards, the listen failed.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterCallbackGenericService(&service_);
        server_ = builder.BuildAndStart();
        if (!server_ || port == 0) throw std::runtime_error("cannot start the gRPC server");
        port_ = static_cast<std::uint16_t>(port);
    }
    // Shutdown waits up to one second for calls in flight and then cancels them, so held calls
    // still end through OnCancel.
    ~RawServer() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

    std::uint16_t port() const { return port_; }
    // Each reactor copies the answer in OnReadDone, so a change applies to every call whose
    // request arrives after it.
    void answer_with(Answer answer) {
        const std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    int cancelled() const { return cancelled_; }
    std::vector<std::string> methods() const {
        const std::lock_guard lock(mutex_);
        return methods_;
    }

private:
    // One reactor serves each call. It records the method, reads one request message, then replies
    // or holds according to the current answer, and deletes itself in OnDone.
    class Reactor : public grpc::ServerGenericBidiReactor {
    public:
        Reactor(RawServer& server, grpc::GenericCallbackServerContext* context) : server_(server) {
            {
                const std::lock_guard lock(server_.mutex_);
                server_.methods_.push_back(context->method());
            }
            StartRead(&request_);
        }
        // The answer is copied under the mutex first, so the whole call uses one answer even if a
        // test changes it meanwhile.
        void OnReadDone(bool ok) override {
            Answer answer;
            {
                const std::lock_guard lock(server_.mutex_);
                answer = server_.answer_;
            }
            // `ok` is false when no request message arrived; the call then ends with INTERNAL.
            if (!ok) {
                finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
                return;
            }
            if (answer.hold) return;  // until the client cancels
            // A call is finished once: a cancellation that comes later must not finish it again.
            if (finished_.exchange(true)) return;
            grpc::Slice slice(answer.bytes);
            reply_ = grpc::ByteBuffer(&slice, 1);
            StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
        }
        // Every cancellation is counted, even one that arrives after the reply was already sent.
        // finish() keeps the call from being finished a second time.
        void OnCancel() override {
            ++server_.cancelled_;
            finish(grpc::Status::CANCELLED);
        }
        void OnDone() override { delete this; }

    private:
        // OnReadDone and OnCancel share finished_, so whichever reaches it first finishes the call
        // and the other does nothing.
        void finish(grpc::Status status) {
            if (!finished_.exchange(true)) Finish(std::move(status));
        }
        RawServer& server_;
        grpc::ByteBuffer request_;
        grpc::ByteBuffer reply_;
        std::atomic<bool> finished_{false};
    };

    class Service : public grpc::CallbackGenericService {
    public:
        explicit Service(RawServer& server) : server_(server) {}
        grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
            return new Reactor(server_, context);
        }

    private:
        RawServer& server_;
    };

    // service_ is declared before server_, so it is constructed before the constructor registers
    // it and destroyed after the server.
    Service service_{*this};
    std::unique_ptr<grpc::Server> server_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::string> methods_;
    // It is atomic because OnCancel runs on gRPC's threads while the test thread reads the count.
    std::atomic<int> cancelled_{0};
};

// Builds a QueryStatsResponse by hand. A stat message holds the name in field 1 and the value as a
// varint in field 2, and the stat is then wrapped as field 1 of the reply. A negative value goes
// on the wire as its 64-bit two's complement.
std::string stat_bytes(std::string_view name, std::int64_t value) {
    std::string stat;
    wire::bytes_field(stat, 1, name);
    wire::varint_field(stat, 2, static_cast<std::uint64_t>(value));
    std::string reply;
    wire::bytes_field(reply, 1, stat);
    return reply;
}

Result<stats::Traffic> query(StatsClient& client) { return runtime::runtime().block_on(stats::query_traffic(client)); }

std::string stats_error(const Result<stats::Traffic>& result) { return velmora::testing::error_what<CoreError::Stats>(result); }

}  // namespace

// Only the exact uplink and downlink names of the proxy outbound count. A later entry overwrites
// an earlier one, even when the later value is negative, and a negative value counts as 0.
TEST(StatsPick, ExactNamesLaterEntriesAndNoNegatives) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> stats;
        stats::Traffic expected;
    };
    const std::vector<Case> cases = {
        {"no entries", {}, {0, 0}},
        {"only the downlink", {{"outbound>>>proxy>>>traffic>>>downlink", 1234}}, {0, 1234}},
        {"both among others",
            {{"outbound>>>direct>>>traffic>>>uplink", 7}, {"outbound>>>proxy>>>traffic>>>uplink", 10},
                {"inbound>>>socks>>>traffic>>>downlink", 8}, {"outbound>>>proxy>>>traffic>>>downlink", 20}},
            {10, 20}},
        {"a duplicate: the later one wins",
            {{"outbound>>>proxy>>>traffic>>>uplink", 5}, {"outbound>>>proxy>>>traffic>>>uplink", 3}}, {3, 0}},
        {"case variants and extra characters are other counters",
            {{"Outbound>>>proxy>>>traffic>>>uplink", 1}, {"outbound>>>PROXY>>>traffic>>>downlink", 2},
                {"outbound>>>proxy>>>traffic>>>uplink ", 3}, {"xoutbound>>>proxy>>>traffic>>>downlink", 4}},
            {0, 0}},
        {"a negative value counts as 0",
            {{"outbound>>>proxy>>>traffic>>>uplink", -5}, {"outbound>>>proxy>>>traffic>>>downlink", INT64_MIN}}, {0, 0}},
        {"a later negative value replaces an earlier count",
            {{"outbound>>>proxy>>>traffic>>>downlink", 99}, {"outbound>>>proxy>>>traffic>>>downlink", -1}}, {0, 0}},
        {"the largest value", {{"outbound>>>proxy>>>traffic>>>uplink", INT64_MAX}}, {INT64_MAX, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command::QueryStatsResponse reply;
        for (const auto& [name, value] : c.stats) {
            auto* stat = reply.add_stat();
            stat->set_name(name);
            stat->set_value(value);
        }
        // Traffic is {uplink, downlink}. For example, "only the downlink" with 1234 expects {0,
        // 1234}.
        EXPECT_EQ(stats::pick_traffic(reply), c.expected);
    }
}

// The listener records every accept. After 100 ms it must have none, which shows that making the
// client opens no connection.
TEST(StatsClient, MakesNoConnectionUntilTheFirstCall) {
    velmora::testing::AcceptingListener listener;
    auto client = stats::client(listener.port());
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(client->endpoint(), "http://127.0.0.1:" + std::to_string(listener.port()));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(listener.accept_times().empty());
}

// Replies that are no QueryStatsResponse fail the call; the same client then reads a good one.
TEST(StatsClient, BadRepliesFailAndTheClientStaysUsable) {
    RawServer server;
    auto client = stats::client(server.port());
    ASSERT_TRUE(client);
    // These four replies must each fail to parse as a QueryStatsResponse. group_never_ended is a
    // lone key with nothing after it, and cut_off drops the last byte of a valid stat.
    std::string not_utf8_name = stat_bytes("outbound>>>proxy>>>traffic>>>uplink\xff", 1);
    const std::string past_the_end = "\x0a\x7f\x0a\x01";
    std::string group_never_ended;
    wire::key(group_never_ended, 7, 3);
    std::string cut_off = stat_bytes("outbound>>>proxy>>>traffic>>>uplink", 1);
    cut_off.pop_back();
    // The downlink stat comes first and the uplink second. pick_traffic matches by name, so the
    // expected result is {99, 4321}.
    const std::string good = stat_bytes("outbound>>>proxy>>>traffic>>>downlink", 4321) + stat_bytes("outbound>>>proxy>>>traffic>>>uplink", 99);

    // A good reply follows every bad one on the same client, which shows that a failed parse
    // leaves the channel usable.
    for (const auto& bad : {not_utf8_name, past_the_end, group_never_ended, cut_off}) {
        server.answer_with({bad});
        const auto failed = query(*client);
        const std::string error = stats_error(failed);
        ASSERT_FALSE(error.empty());
        EXPECT_TRUE(error.starts_with(client->endpoint() + ": ")) << error;

        server.answer_with({good});
        const auto read = query(*client);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, (stats::Traffic{99, 4321}));
    }
    // The request went to the engine's method with the proxy outbound's pattern.
    for (const auto& method : server.methods()) EXPECT_EQ(method, "/xray.app.stats.command.StatsService/QueryStats");
}

TEST(StatsClient, NothingListeningFailsFast) {
    velmora::testing::RefusingPort refusing;
    auto client = stats::client(refusing.port());
    ASSERT_TRUE(client);
    // Three calls in a row each have to end as UNAVAILABLE within 1.5 s.
    for (int i = 0; i < 3; ++i) {
        const auto started = Clock::now();
        const auto failed = query(*client);
        EXPECT_LT(Clock::now() - started, 1500ms);
        EXPECT_TRUE(stats_error(failed).starts_with(client->endpoint() + ": UNAVAILABLE")) << stats_error(failed);
    }
}

// Cancelling the awaiting coroutine ends the wait at once and cancels the call on the wire.
TEST(StatsClient, CancellingTheCoroutineCancelsTheCall) {
    RawServer server;
    server.answer_with({"", true});
    auto client = stats::client(server.port());
    ASSERT_TRUE(client);

    // The query runs on a strand, and the cancellation signal is emitted from a handler posted to
    // that same strand. An asio cancellation_signal must not be emitted from another thread while
    // the operation runs.
    auto strand = asio::make_strand(runtime::runtime().get_executor());
    asio::cancellation_signal stop;
    // The completion handler reports "exception" if the coroutine threw, and otherwise the stats
    // error text. It passes this through a promise that the test thread waits on.
    std::promise<std::string> ended;
    asio::co_spawn(strand, stats::query_traffic(*client),
        asio::bind_cancellation_slot(stop.slot(), asio::bind_executor(strand, [&](std::exception_ptr thrown, Result<stats::Traffic> result) {
            ended.set_value(thrown ? "exception" : stats_error(result));
        })));
    // The test waits up to about a second for the held call to reach the server, so the
    // cancellation lands on a call that is already on the wire.
    for (int i = 0; i < 100 && server.methods().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.methods().size(), 1u);
    const auto cancelled_at = Clock::now();
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(1s), std::future_status::ready);
    // The coroutine has to end with gRPC's CANCELLED status, and the server's OnCancel has to run
    // exactly once.
    EXPECT_EQ(outcome.get(), client->endpoint() + ": CANCELLED: cancelled");
    for (int i = 0; i < 100 && server.cancelled() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.cancelled(), 1);
    EXPECT_LT(Clock::now() - cancelled_at, 1500ms);
}

// Clients made and dropped one after another, some while a call is held and then cancelled: the
// call's context and buffers must stay until grpc++ is done with them (sanitizers watch here).
TEST(StatsClient, ClientsComeAndGoWithCallsInFlight) {
    RawServer server;
    const std::string good = stat_bytes("outbound>>>proxy>>>traffic>>>uplink", 7);
    // Each round makes and drops a new client against the same server. Even rounds read normally
    // and expect the uplink 7. Odd rounds hold the call and cancel it.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const bool hold = round % 2 == 1;
        server.answer_with({good, hold});
        auto client = stats::client(server.port());
        ASSERT_TRUE(client);
        if (!hold) {
            const auto read = query(*client);
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(read->uplink, 7u);
            continue;
        }
        auto strand = asio::make_strand(runtime::runtime().get_executor());
        asio::cancellation_signal stop;
        std::promise<void> ended;
        asio::co_spawn(strand, stats::query_traffic(*client),
            asio::bind_cancellation_slot(stop.slot(), asio::bind_executor(strand, [&](std::exception_ptr, Result<stats::Traffic>) {
                ended.set_value();
            })));
        // The test waits until the server has seen one more call than before, so the call is in
        // flight when it is cancelled.
        const auto seen = server.methods().size();
        for (int i = 0; i < 200 && server.methods().size() == seen; ++i) std::this_thread::sleep_for(5ms);
        asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(ended.get_future().wait_for(1s), std::future_status::ready);
        // Dropped at once, while grpc++ may still be ending the cancelled call.
    }
}
