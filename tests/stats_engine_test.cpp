// The statistics client against the stand-in engine, started through the supervisor on the
// document config::build makes, with the ports latency::free_port gives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "error_what.hpp"
#include "runtime.hpp"
#include "stats.hpp"
#include "stats_command.grpc.pb.h"
#include "supervisor.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using namespace std::chrono_literals;
namespace command = xray::app::stats::command;
namespace vt = velmora::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Blocks the calling test thread on the shared runtime until the coroutine finishes and returns
// its value, so each test reads as plain sequential code.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    return runtime::runtime().block_on(std::move(task));
}

// Every test here runs with the proxy variables of a shell that was told to use a proxy that is
// not there: the statistics channel must not take them.
class DeadProxyVariables : public ::testing::Environment {
public:
    // The dead address uses a port that free_port has just reported as free, so nothing answers
    // there. All five variable spellings are set and both no_proxy spellings removed, so no
    // exclusion exempts loopback.
    void SetUp() override {
        const auto port = latency::free_port();
        ASSERT_TRUE(port);
        const std::string dead = "http://127.0.0.1:" + std::to_string(*port);
        for (const char* name : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
            ::setenv(name, dead.c_str(), 1);
        }
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
};
// Registering the environment at namespace scope makes gtest run its SetUp once, before any test
// in this binary. gtest takes ownership of the object.
[[maybe_unused]] auto* const dead_proxies = ::testing::AddGlobalTestEnvironment(new DeadProxyVariables);

// A blocking SOCKS5 CONNECT to 127.0.0.1:`target` through 127.0.0.1:`proxy`; the socket, or -1.
int socks5_connect(std::uint16_t proxy, std::uint16_t target) {
    // SOCK_CLOEXEC keeps this socket out of the engine processes the supervisor spawns.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(proxy);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return ::close(fd), -1;
    const unsigned char hello[] = {5, 1, 0};
    unsigned char answer[10];
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                     static_cast<unsigned char>(target & 0xff)};
    // MSG_WAITALL waits for exactly 2 bytes of method choice, then for the 10-byte reply that
    // carries an IPv4 bound address. answer[1] must be 0 both times, the chosen method and then
    // the success code. The comma expression above closes the socket and still returns -1.
    if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != 3 || ::recv(fd, answer, 2, MSG_WAITALL) != 2 || answer[1] != 0 ||
        ::send(fd, request, sizeof request, MSG_NOSIGNAL) != 10 || ::recv(fd, answer, 10, MSG_WAITALL) != 10 || answer[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback server that reads `expect` bytes from one connection, then answers `reply` bytes.
class ExchangeServer {
public:
    // Binding port 0 on loopback lets the kernel choose the port, and getsockname reads it back
    // for port(). Only one connection is ever accepted.
    ExchangeServer(std::size_t expect, std::size_t reply) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // The thread reads exactly `expect` bytes before writing `reply` bytes of 'd'. On a short
        // read it sends nothing and just closes, and the client sees that close instead.
        thread_ = std::thread([this, expect, reply] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            std::string in(expect, '\0');
            if (::recv(peer, in.data(), expect, MSG_WAITALL) == static_cast<ssize_t>(expect)) {
                const std::string out(reply, 'd');
                ::send(peer, out.data(), out.size(), MSG_NOSIGNAL);
            }
            ::close(peer);
        });
    }
    // shutdown on the listening socket makes a blocked accept return when no client came, so join
    // can finish. The fd is closed only after the thread is done with it.
    ~ExchangeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class StatsEngine : public ::testing::Test {
protected:
    // Both ports come from free_port before any engine starts. The API port serves the statistics
    // service, and the local port is the proxy inbound that the probe and the SOCKS5 connect use.
    void SetUp() override {
        paths.executable = vt::make_engine_folder(folder.path());
        paths.assets_dir = folder.path();
        const auto api = latency::free_port();
        const auto local = latency::free_port();
        ASSERT_TRUE(api && local);
        api_port = *api;
        local_port = *local;
    }
    // Stopping here also covers a test that failed an ASSERT while its engine was still running.
    void TearDown() override { stop(); }

    // Writes the document for the two ports (with the stand-in's statistics key) and starts it.
    void start(nlohmann::json stats_key = nlohmann::json::object()) {
        config::EngineConfigInput input;
        input.server = Server{"Loopback", Protocol::Trojan, "127.0.0.1", 443, Auth::Trojan{"secret"}, Transport::Tcp{},
                              Security::Tls{}};
        input.local_port = local_port;
        input.api_port = api_port;
        auto document = config::build(input);
        ASSERT_TRUE(document);
        (*document)["standin"] = {{"stats", stats_key}};
        const auto config_file = folder.path() / "config.json";
        ASSERT_TRUE(config::write_json(config_file, *document));
        auto started = run(supervisor::start(paths, config_file, local_port));
        ASSERT_TRUE(started) << started.error().to_string();
        engine = std::move(*started);
    }

    // stop() does nothing when no engine is running, so TearDown can call it after a test has
    // already stopped its engine.
    void stop() {
        if (engine) run(supervisor::EngineProcess::stop(std::move(*engine)));
        engine.reset();
    }

    // A stub of the service; with `use_proxy_variables` on a channel with grpc's defaults.
    std::unique_ptr<command::StatsService::Stub> stub(bool use_proxy_variables = false) {
        grpc::ChannelArguments arguments;
        // Setting GRPC_ARG_ENABLE_HTTP_PROXY to 0 makes the channel ignore the variables that
        // DeadProxyVariables set. With `use_proxy_variables` true, the channel keeps gRPC's
        // default and follows them to the dead port.
        if (!use_proxy_variables) arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
        return command::StatsService::NewStub(grpc::CreateCustomChannel(
            "ipv4:127.0.0.1:" + std::to_string(api_port), grpc::InsecureChannelCredentials(), arguments));
    }

    vt::TempDir folder;
    supervisor::EnginePaths paths;
    std::uint16_t api_port = 0;
    std::uint16_t local_port = 0;
    std::optional<supervisor::EngineProcess> engine;
};

// query and stats_error wrap the blocking call and extract the CoreError::Stats message from a
// failed result.
Result<stats::Traffic> query(StatsClient& client) { return run(stats::query_traffic(client)); }

std::string stats_error(const Result<stats::Traffic>& result) { return velmora::testing::error_what<CoreError::Stats>(result); }

}  // namespace

TEST_F(StatsEngine, ReadsTheExactPayloadBytesThroughTheProxy) {
    start();
    // The probe confirms the proxy inbound accepts connections before any counter is read.
    const auto probed = run(latency::probe("127.0.0.1", local_port, 3s));
    EXPECT_TRUE(probed) << probed.error().to_string();

    // The proxy variables are in force: a channel with grpc's defaults does not get through.
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        command::QueryStatsResponse reply;
        // This call is expected to fail because the default channel goes to the dead proxy. The 2
        // s deadline bounds the wait.
        EXPECT_FALSE(stub(true)->QueryStats(&context, command::QueryStatsRequest(), &reply).ok());
    }

    auto client = stats::client(api_port);
    ASSERT_TRUE(client);
    const auto before = query(*client);
    ASSERT_TRUE(before) << before.error().to_string();
    // A freshly started engine reports zero in both directions.
    EXPECT_EQ(*before, (stats::Traffic{0, 0}));

    // The two sizes differ, so an uplink swapped with the downlink would show up.
    constexpr std::size_t sent = 12345, received = 54321;
    ExchangeServer server(sent, received);
    const int fd = socks5_connect(local_port, server.port());
    ASSERT_GE(fd, 0);
    const std::string payload(sent, 'u');
    ASSERT_EQ(::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent));
    std::string back(received, '\0');
    ASSERT_EQ(::recv(fd, back.data(), received, MSG_WAITALL), static_cast<ssize_t>(received));
    ::close(fd);

    // The stand-in adds to its counters just after forwarding, so the last bytes may lag a moment.
    Result<stats::Traffic> after = stats::Traffic{};
    // Up to 40 reads 50 ms apart, about two seconds, stopping at the first exact match. An error
    // result is also retried.
    for (int i = 0; i < 40; ++i) {
        after = query(*client);
        if (after && *after == stats::Traffic{sent, received}) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, (stats::Traffic{sent, received}));
}

TEST_F(StatsEngine, FailsWhileStoppedAndRecoversSoonAfterARestart) {
    start();
    auto client = stats::client(api_port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(query(*client));
    stop();

    // Long enough for grpc's own backoff to have grown past several seconds.
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
        const auto failed = query(*client);
        EXPECT_TRUE(stats_error(failed).starts_with(client->endpoint() + ": UNAVAILABLE")) << stats_error(failed);
        std::this_thread::sleep_for(200ms);
    }

    start();
    const auto restarted = Clock::now();
    // Starting from an error makes the loop below query at least once.
    Result<stats::Traffic> again = std::unexpected(CoreError::Stats{"not asked yet"});
    // The loop retries every 50 ms for up to 5 s. The test still demands the first success within
    // 1.6 s of the restart, which the backoff built up while the engine was stopped must not
    // delay.
    while (!again && Clock::now() - restarted < 5s) {
        again = query(*client);
        if (!again) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_LT(Clock::now() - restarted, 1600ms);
    // The restarted engine's counters start again from zero.
    EXPECT_EQ(*again, (stats::Traffic{0, 0}));
}

TEST_F(StatsEngine, SlowAndFailingRepliesAreStatsErrors) {
    struct Case {
        const char* name;
        nlohmann::json key;
        std::string error;  // after "http://127.0.0.1:PORT: "
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    // In the first case the client gives up at its own deadline: somewhere from 1.9 s to before
    // 2.45 s, so before the 2.5 s delayed reply. In the other two cases the failure must arrive
    // within one second.
    const std::vector<Case> cases = {
        {"a reply held 2.5 s", {{"delay_ms", 2500}}, "DEADLINE_EXCEEDED: Deadline Exceeded", 1900ms, 2450ms},
        {"a failing status", {{"fail", {{"code", 14}, {"message", "stand-in says no"}}}}, "UNAVAILABLE: stand-in says no", 0ms, 1000ms},
        {"a failing status without a message", {{"fail", {{"code", 8}}}}, "RESOURCE_EXHAUSTED", 0ms, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own engine and stops it at the end of the loop body. If an ASSERT
        // fails first, TearDown stops it.
        start(c.key);
        auto client = stats::client(api_port);
        ASSERT_TRUE(client);
        const auto started = Clock::now();
        const auto failed = query(*client);
        const auto took = Clock::now() - started;
        // Codes 14 and 8 come back named UNAVAILABLE and RESOURCE_EXHAUSTED. With no message, only
        // the name follows the endpoint.
        EXPECT_EQ(stats_error(failed), client->endpoint() + ": " + c.error);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        stop();
    }
}

// The stand-in's service itself, as the later connection and window tests rely on it.
TEST_F(StatsEngine, StandInServesCountersLikeTheEngine) {
    // grow_per_second makes the proxy's uplink counter rise by about 100000 per second with no
    // traffic, while its downlink stays at 0.
    start({{"grow_per_second", {{"uplink", 100000}, {"downlink", 0}}}});
    auto service = stub();

    // Sends a QueryStats request with the given pattern and reset flag, expects OK, and returns
    // the counters as a name-to-value map. std::map sorts the names, which is the order the list
    // below is checked in.
    const auto query_stats = [&](const std::string& pattern, bool reset) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        command::QueryStatsRequest request;
        request.set_pattern(pattern);
        request.set_reset(reset);
        command::QueryStatsResponse reply;
        EXPECT_TRUE(service->QueryStats(&context, request, &reply).ok());
        std::map<std::string, std::int64_t> out;
        for (const auto& stat : reply.stat()) out[stat.name()] = stat.value();
        return out;
    };

    // Every outbound's pair exists; the pattern is a plain substring.
    const auto all = query_stats("", false);
    std::vector<std::string> names;
    for (const auto& [name, value] : all) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"outbound>>>block>>>traffic>>>downlink", "outbound>>>block>>>traffic>>>uplink",
                         "outbound>>>direct>>>traffic>>>downlink", "outbound>>>direct>>>traffic>>>uplink",
                         "outbound>>>dns-out>>>traffic>>>downlink", "outbound>>>dns-out>>>traffic>>>uplink",
                         "outbound>>>proxy>>>traffic>>>downlink", "outbound>>>proxy>>>traffic>>>uplink"}));
    EXPECT_EQ(query_stats(">>>direct>>>", false).size(), 2u);
    // Among these names, "out>>>traffic" occurs only inside "dns-out>>>traffic".
    EXPECT_EQ(query_stats("out>>>traffic", false).size(), 2u);  // dns-out's pair only
    EXPECT_TRUE(query_stats("no such counter", false).empty());

    // The proxy's uplink grows without traffic; a reset read starts it again from 0.
    std::this_thread::sleep_for(500ms);
    const std::string uplink = "outbound>>>proxy>>>traffic>>>uplink";
    // After 500 ms at 100000 per second the value is about 50000, and the 30000 to 150000 bounds
    // allow for scheduling. The reset read returns the grown value and zeroes it, so the next read
    // must be smaller.
    const auto grown = query_stats(uplink, true).at(uplink);
    EXPECT_GE(grown, 30000);
    EXPECT_LE(grown, 150000);
    const auto after_reset = query_stats(uplink, false).at(uplink);
    EXPECT_LT(after_reset, grown);
    EXPECT_EQ(query_stats("outbound>>>proxy>>>traffic>>>downlink", false).at("outbound>>>proxy>>>traffic>>>downlink"), 0);

    // GetStats: one counter by its full name.
    for (const auto& [name, code, message] : std::vector<std::tuple<std::string, grpc::StatusCode, std::string>>{
             {"outbound>>>direct>>>traffic>>>uplink", grpc::StatusCode::OK, ""},
             {"outbound>>>direct>>>traffic", grpc::StatusCode::NOT_FOUND, "outbound>>>direct>>>traffic not found."},
             {"nope", grpc::StatusCode::NOT_FOUND, "nope not found."}}) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        command::GetStatsRequest request;
        request.set_name(name);
        command::GetStatsResponse reply;
        const auto status = service->GetStats(&context, request, &reply);
        EXPECT_EQ(status.error_code(), code) << name;
        EXPECT_EQ(status.error_message(), message) << name;
        if (status.ok()) {
            EXPECT_EQ(reply.stat().name(), name);
            // No traffic goes through direct in this test, so its counter reads 0.
            EXPECT_EQ(reply.stat().value(), 0);
        }
    }
}
