#include "http.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_client.hpp"
#include "runtime.hpp"
#include "pki_fixture.hpp"
#include "tcp_targets.hpp"
#include "test_server.hpp"

using namespace velmora;
using velmora::testing::Reply;
using velmora::testing::ReceivedRequest;
using velmora::testing::TestPki;
using velmora::testing::TestServer;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// What a test sees of one exchange: the response's fixed parts and the whole body.
struct Fetched {
    long status = 0;
    std::string url;
    std::vector<long> redirects;
    std::vector<http::Header> headers;
    std::optional<std::uint64_t> content_length;
    std::string body;
    std::uint64_t received = 0;
};

Result<Fetched> fetch(http::Client& client, std::string url, std::vector<http::Header> headers = {},
                      std::chrono::milliseconds read_pause = 0ms) {
    return runtime::runtime().block_on([&]() -> asio::awaitable<Result<Fetched>> {
        auto response = co_await client.get(http::Request{url, headers});
        if (!response) co_return std::unexpected(response.error());
        Fetched out{response->status(), response->url(), response->redirects(), response->headers(),
                    response->content_length(), {}, 0};
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) co_return std::unexpected(chunk.error());
            if (!*chunk) break;
            EXPECT_FALSE((*chunk)->empty());
            out.body += **chunk;
            if (read_pause.count() > 0) {
                timer.expires_after(read_pause);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        out.received = response->received();
        co_return out;
    }());
}

std::string network_message(const CoreError& error) {
    const auto* network = error.get_if<CoreError::Network>();
    return network ? network->message : "not a network error: " + error.to_string();
}

http::Client client_with(std::optional<std::filesystem::path> ca = std::nullopt,
                         std::optional<std::chrono::milliseconds> deadline = 10s) {
    return http::Client(http::ClientOptions{.user_agent = "velmora-test", .deadline = deadline, .ca_bundle = ca});
}

class HttpTest : public velmora::testing::PkiTest {};

}  // namespace

TEST(RedactUrl, KeepsOnlySchemeAndHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://sub.example.com/api/v1/client/subscribe?token=secret", "https://sub.example.com"},
        {"http://user:pass@127.0.0.1:8080/x#frag", "http://127.0.0.1:8080"},
        {"https://[::1]:443?token=a", "https://[::1]:443"},
        {"no address here", "(address)"},
        // A "://" in the query is not where the host starts.
        {"s:w?token=SECRET://x", "(address)"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(http::redact_url(url), expected) << url;
}

TEST_F(HttpTest, PlainRequestCarriesHeadersAndReturnsTheBody) {
    auto server = TestServer::plain([](const ReceivedRequest& r) {
        return Reply{.status = 200, .headers = {{"X-Echo-Agent", r.header("user-agent")}, {"X-Accept", r.header("accept")}},
                     .body = "vless://a\nvless://b\n"};
    });
    auto client = client_with();
    auto got = fetch(client, server->url("/sub"), {{"Accept", "text/plain, */*"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "vless://a\nvless://b\n");
    EXPECT_EQ(got->received, got->body.size());
    EXPECT_EQ(got->content_length, got->body.size());
    EXPECT_EQ(got->url, server->url("/sub"));
    EXPECT_TRUE(got->redirects.empty());
    EXPECT_EQ(http::find_header(got->headers, "x-echo-agent"), "velmora-test");
    EXPECT_EQ(http::find_header(got->headers, "X-ACCEPT"), "text/plain, */*");
    EXPECT_EQ(http::find_header(got->headers, "absent"), std::nullopt);
}

TEST_F(HttpTest, ErrorStatusesAreResponsesNotFailures) {
    auto server = TestServer::plain([](const ReceivedRequest& r) {
        return Reply{.status = r.target == "/gone" ? 410u : 503u, .body = "no"};
    });
    auto client = client_with();
    for (const auto& [path, status] : {std::pair{"/gone", 410L}, std::pair{"/busy", 503L}}) {
        auto got = fetch(client, server->url(path));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->status, status);
    }
}

TEST_F(HttpTest, HttpsIsVerifiedAgainstTheGivenAuthority) {
    auto handler = [](const ReceivedRequest&) { return Reply{.body = "secure"}; };
    auto trusted = TestServer::tls(handler, pki().server_cert_pem, pki().server_key_pem);
    auto self_signed = TestServer::tls(handler, pki().self_signed_cert_pem, pki().self_signed_key_pem);

    auto client = client_with(pki().ca_file);
    auto ok = fetch(client, trusted->url("/"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body, "secure");

    auto refused = fetch(client, self_signed->url("/"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get_if<CoreError::Network>()) << refused.error();

    // With the system's roots, the test authority means nothing either.
    auto system_roots = client_with();
    auto unknown = fetch(system_roots, trusted->url("/"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().get_if<CoreError::Network>()) << unknown.error();
}

TEST_F(HttpTest, RedirectsAreFollowedAndRecorded) {
    std::unique_ptr<TestServer> server;
    server = TestServer::plain([&](const ReceivedRequest& r) {
        if (r.target == "/a") return Reply{.status = 301, .headers = {{"Location", "/b?x=1"}}, .body = "moved"};
        if (r.target == "/b?x=1") return Reply{.status = 302, .headers = {{"Location", server->url("/c")}}};
        if (r.target == "/c") return Reply{.status = 303, .headers = {{"Location", "d"}}};
        if (r.target == "/d") return Reply{.status = 307, .headers = {{"Location", "/e"}}};
        if (r.target == "/e") return Reply{.status = 308, .headers = {{"Location", "/final"}}};
        if (r.target == "/final") return Reply{.headers = {{"X-Final", "yes"}}, .body = "landed"};
        // A 3xx without Location is an answer of its own.
        return Reply{.status = 300, .body = "choices"};
    });
    auto client = client_with();
    auto got = fetch(client, server->url("/a"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "landed");
    EXPECT_EQ(got->url, server->url("/final"));
    EXPECT_EQ(got->redirects, (std::vector<long>{301, 302, 303, 307, 308}));
    // Only the final response's headers are reported.
    EXPECT_EQ(http::find_header(got->headers, "x-final"), "yes");
    EXPECT_EQ(http::find_header(got->headers, "location"), std::nullopt);

    auto plain_300 = fetch(client, server->url("/other"));
    ASSERT_TRUE(plain_300) << plain_300.error();
    EXPECT_EQ(plain_300->status, 300);
    EXPECT_EQ(plain_300->body, "choices");
}

TEST_F(HttpTest, RedirectsLeaveOnlyForHttpAndNeverDowngradeFromHttps) {
    auto plain = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "plain"}; });
    auto secure = TestServer::tls(
        [&](const ReceivedRequest& r) {
            if (r.target == "/down") return Reply{.status = 302, .headers = {{"Location", plain->url("/")}}};
            if (r.target == "/ftp") return Reply{.status = 301, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
            if (r.target == "/file") return Reply{.status = 301, .headers = {{"Location", "file:///etc/passwd"}}};
            return Reply{.status = 302, .headers = {{"Location", "/loop"}}};
        },
        pki().server_cert_pem, pki().server_key_pem);
    auto client = client_with(pki().ca_file);
    const std::pair<const char*, const char*> cases[] = {
        {"/down", "redirect from https to http refused"},
        {"/ftp", "redirect refused: only http and https addresses are requested"},
        {"/file", "redirect refused: only http and https addresses are requested"},
        {"/loop", "too many redirects"},
    };
    for (const auto& [path, message] : cases) {
        auto got = fetch(client, secure->url(path));
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(network_message(got.error()), message) << path;
    }
    EXPECT_TRUE(plain->requests().empty());

    // The other way round is fine.
    auto secure_landing = TestServer::tls([](const ReceivedRequest&) { return Reply{.body = "up"}; },
                                          pki().server_cert_pem, pki().server_key_pem);
    auto upgrade = TestServer::plain([&](const ReceivedRequest&) {
        return Reply{.status = 301, .headers = {{"Location", secure_landing->url("/")}}};
    });
    auto up = fetch(client, upgrade->url("/"));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->body, "up");
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreRequested) {
    auto client = client_with();
    for (const char* url : {"ftp://127.0.0.1/list", "file:///etc/hostname", "gopher://127.0.0.1/"}) {
        auto got = fetch(client, url);
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(network_message(got.error()), "only http and https addresses are requested") << url;
    }
}

TEST_F(HttpTest, AnHttpsOnlyClientRequestsAndFollowsNothingElse) {
    auto plain = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "plain"}; });
    auto secure = TestServer::tls(
        [&](const ReceivedRequest& r) {
            if (r.target == "/down") return Reply{.status = 302, .headers = {{"Location", plain->url("/")}}};
            if (r.target == "/hop") return Reply{.status = 302, .headers = {{"Location", "/final"}}};
            return Reply{.body = "secure"};
        },
        pki().server_cert_pem, pki().server_key_pem);
    auto client = http::Client(http::ClientOptions{.user_agent = "velmora-test", .ca_bundle = pki().ca_file, .https_only = true});
    const std::pair<std::string, const char*> refused[] = {
        {plain->url("/direct"), "only https addresses are requested"},
        {secure->url("/down"), "redirect refused: only https addresses are requested"},
        {"ftp://127.0.0.1/list", "only https addresses are requested"},
    };
    for (const auto& [url, message] : refused) {
        auto got = fetch(client, url);
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(network_message(got.error()), message) << url;
    }
    EXPECT_TRUE(plain->requests().empty());

    auto hopped = fetch(client, secure->url("/hop"));
    ASSERT_TRUE(hopped) << hopped.error();
    EXPECT_EQ(hopped->body, "secure");
    EXPECT_EQ(hopped->redirects, (std::vector<long>{302}));
}

TEST_F(HttpTest, ABodyWithoutALengthEndsWithTheConnection) {
    const std::string body(300 * 1024, 'z');
    auto handler = [&](const ReceivedRequest&) { return Reply{.body = body, .piece = 64 * 1024, .until_close = true}; };
    auto plain = TestServer::plain(handler);
    auto secure = TestServer::tls(handler, pki().server_cert_pem, pki().server_key_pem);
    auto client = client_with(pki().ca_file);
    for (const auto& server : {plain.get(), secure.get()}) {
        auto got = fetch(client, server->url("/stream"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->content_length, std::nullopt);
        EXPECT_EQ(got->body.size(), body.size());
        EXPECT_EQ(got->body, body);
    }
}

TEST_F(HttpTest, TheDeadlineCoversTheWholeBody) {
    // Headers at once, then one byte every 50 ms for 1 s: a 300 ms deadline ends it.
    auto server = TestServer::plain([](const ReceivedRequest&) {
        return Reply{.body = std::string(20, 'x'), .piece = 1, .pause = 50ms};
    });
    auto client = client_with(std::nullopt, 300ms);
    const auto started = std::chrono::steady_clock::now();
    auto got = fetch(client, server->url("/slow?token=secret"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_NE(network_message(got.error()).find("timed out"), std::string::npos) << got.error();
    EXPECT_LT(took, 900ms);

    // Without a deadline the same transfer completes.
    auto patient = client_with(std::nullopt, std::nullopt);
    auto whole = fetch(patient, server->url("/slow"));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body.size(), 20u);
}

namespace {

// What became of a fetch raced against `patience`: none when it was still waiting then.
std::optional<Result<std::string>> fetch_patiently(const http::Client& client, http::Request request,
                                                   std::chrono::milliseconds read_pause = 0ms,
                                                   std::chrono::seconds patience = 20s) {
    using namespace asio::experimental::awaitable_operators;
    auto transfer = [&]() -> asio::awaitable<Result<std::string>> {
        auto response = co_await client.get(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        std::string body;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) co_return std::unexpected(chunk.error());
            if (!*chunk) co_return body;
            // The reader rests after its first piece only.
            if (body.empty() && read_pause.count() > 0) {
                timer.expires_after(read_pause);
                co_await timer.async_wait(asio::use_awaitable);
            }
            body += **chunk;
        }
    };
    return runtime::runtime().block_on([&]() -> asio::awaitable<std::optional<Result<std::string>>> {
        asio::steady_timer guard(co_await asio::this_coro::executor, patience);
        auto outcome = co_await (transfer() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(outcome));
    }());
}

}  // namespace

TEST_F(HttpTest, ATransferThatStallsFailsAndASlowReaderIsNoStall) {
    using Reason = CoreError::NetworkReason;
    const velmora::testing::BlackHole black_hole;
    const std::string body(4000, 'x');
    const std::string big(4 << 20, 'y');
    auto server = TestServer::tls(
        [&](const ReceivedRequest& r) {
            if (r.target == "/silent") return Reply{.body = body, .head_delay = 60s};
            if (r.target == "/headers-only") return Reply{.body = body, .stall_after = 0};
            if (r.target == "/one-byte") return Reply{.body = body, .stall_after = 1};
            if (r.target == "/trickle") return Reply{.body = body, .piece = 1, .pause = 100ms};
            if (r.target == "/steady") return Reply{.body = std::string(80000, 's'), .piece = 4000, .pause = 100ms};
            return Reply{.body = big};
        },
        pki().server_cert_pem, pki().server_key_pem);
    // No overall deadline: only the low-speed limit ends a transfer.
    const http::Client client(http::ClientOptions{.user_agent = "velmora-test",
                                                  .low_speed = http::LowSpeedLimit{.bytes = 1024, .window = 1s},
                                                  .ca_bundle = pki().ca_file});
    struct Case {
        const char* name;
        std::string url;
        std::optional<Reason> failure;  // none: the whole body arrives
        std::chrono::milliseconds read_pause{0};
    };
    const Case cases[] = {
        {"nothing after the request", server->url("/silent"), Reason::TimedOut},
        {"nothing after the headers", server->url("/headers-only"), Reason::TimedOut},
        {"nothing after one byte", server->url("/one-byte"), Reason::TimedOut},
        {"ten bytes a second", server->url("/trickle"), Reason::TimedOut},
        {"no connection ever made", "https://127.0.0.1:" + std::to_string(black_hole.port()) + "/", Reason::TimedOut},
        // Slow, but above the limit: 40 KB/s for 2 s, far enough above it that a sanitizer build on a
        // loaded machine does not fall below it.
        {"a steady slow transfer", server->url("/steady"), std::nullopt},
        // The transfer waits for its reader; that is no stall of the host's.
        {"a reader that rests longer than the window", server->url("/big"), std::nullopt, 2500ms},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto got = fetch_patiently(client, http::Request{c.url, {}}, c.read_pause);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(got.has_value()) << c.name << ": still waiting";
        if (!c.failure) {
            ASSERT_TRUE(*got) << c.name << ": " << got->error();
            continue;
        }
        ASSERT_FALSE(*got) << c.name;
        const auto* network = got->error().get_if<CoreError::Network>();
        ASSERT_NE(network, nullptr) << c.name << ": " << got->error();
        EXPECT_EQ(network->reason, *c.failure) << c.name << ": " << network->message;
        EXPECT_LT(took, 10s) << c.name;
    }
}

TEST_F(HttpTest, ARequestsOwnDeadlineReplacesTheClients) {
    // One byte every 50 ms for 1 s.
    auto server = TestServer::plain([](const ReceivedRequest&) {
        return Reply{.body = std::string(20, 'x'), .piece = 1, .pause = 50ms};
    });
    auto unlimited = client_with(std::nullopt, std::nullopt);
    auto hasty = client_with(std::nullopt, 300ms);
    struct Case {
        const char* name;
        const http::Client* client;
        std::optional<std::chrono::milliseconds> deadline;
        bool completes;
    };
    const Case cases[] = {
        {"a short one on a client without", &unlimited, 300ms, false},
        {"a long one on a client with a short one", &hasty, 10s, true},
        {"none: the client's", &hasty, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto got = fetch_patiently(*c.client, http::Request{server->url("/slow"), {}, c.deadline});
        ASSERT_TRUE(got.has_value()) << c.name << ": still waiting";
        EXPECT_EQ(got->has_value(), c.completes) << c.name;
        if (!c.completes && !*got) {
            const auto* network = got->error().get_if<CoreError::Network>();
            ASSERT_NE(network, nullptr) << c.name;
            EXPECT_EQ(network->reason, CoreError::NetworkReason::TimedOut) << c.name;
        }
    }
}

TEST_F(HttpTest, FailuresSayWhetherTheTimeRanOutOrNoConnectionOpened) {
    using Reason = CoreError::NetworkReason;
    auto slow = TestServer::plain([](const ReceivedRequest&) { return Reply{.head_delay = 2s}; });
    auto untrusted = TestServer::tls([](const ReceivedRequest&) { return Reply{}; }, pki().self_signed_cert_pem,
                                     pki().self_signed_key_pem);
    unsigned short closed_port = 0;
    {
        auto gone = TestServer::plain([](const ReceivedRequest&) { return Reply{}; });
        closed_port = gone->port();
    }
    struct Case {
        std::string name;
        std::string url;
        Reason reason;
    };
    const std::vector<Case> cases = {
        {"deadline", slow->url("/"), Reason::TimedOut},
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", Reason::CouldNotConnect},
        {"certificate", untrusted->url("/"), Reason::CouldNotConnect},
        {"scheme", "ftp://127.0.0.1/", Reason::Other},
    };
    auto client = client_with(pki().ca_file, 300ms);
    for (const auto& c : cases) {
        auto got = fetch(client, c.url);
        ASSERT_FALSE(got) << c.name;
        const auto* network = got.error().get_if<CoreError::Network>();
        ASSERT_NE(network, nullptr) << c.name << ": " << got.error();
        EXPECT_EQ(network->reason, c.reason) << c.name << ": " << network->message;
    }
}

TEST_F(HttpTest, FailuresNeverNameThePathOrQuery) {
    // Nothing listens on the port of a server that is gone.
    unsigned short port = 0;
    {
        auto gone = TestServer::plain([](const ReceivedRequest&) { return Reply{}; });
        port = gone->port();
    }
    auto client = client_with();
    auto got = fetch(client, "http://127.0.0.1:" + std::to_string(port) + "/api/secret-path?token=hunter2");
    ASSERT_FALSE(got);
    const std::string message = network_message(got.error());
    EXPECT_EQ(message.find("secret-path"), std::string::npos) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

TEST_F(HttpTest, LargeBodiesStreamWithBackpressure) {
    std::string big(6 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    auto server = TestServer::tls([&](const ReceivedRequest&) { return Reply{.body = big}; }, pki().server_cert_pem,
                                  pki().server_key_pem);
    auto client = client_with(pki().ca_file);
    // A slow reader lets the unread body pile up to the point where the transfer pauses.
    auto got = fetch(client, server->url("/big"), {}, 2ms);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body.size(), big.size());
    EXPECT_TRUE(got->body == big);
}

TEST_F(HttpTest, ConcurrentRequestsShareOneClient) {
    auto server = TestServer::plain([](const ReceivedRequest& r) { return Reply{.body = r.target}; });
    auto client = client_with();
    const auto bodies = runtime::runtime().block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::future<std::string>> pending;
        for (int i = 0; i < 24; ++i) {
            pending.push_back(asio::co_spawn(executor, [&, i]() -> asio::awaitable<std::string> {
                auto response = co_await client.get(http::Request{server->url("/" + std::to_string(i)), {}});
                if (!response) co_return response.error().to_string();
                std::string body;
                while (auto chunk = co_await response->next_chunk()) {
                    if (!*chunk) break;
                    body += **chunk;
                }
                co_return body;
            }, asio::use_future));
        }
        std::vector<std::string> out;
        asio::steady_timer timer(executor);
        for (auto& f : pending) {
            while (f.wait_for(0s) != std::future_status::ready) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            out.push_back(f.get());
        }
        co_return out;
    }());
    for (int i = 0; i < 24; ++i) EXPECT_EQ(bodies[i], "/" + std::to_string(i));
}

TEST_F(HttpTest, CancellingTheWaitAbortsTheExchange) {
    using namespace asio::experimental::awaitable_operators;
    auto server = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "late", .head_delay = 2s}; });
    auto client = client_with();
    const auto started = std::chrono::steady_clock::now();
    const bool timer_won = runtime::runtime().block_on([&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto first = co_await (client.get(http::Request{server->url("/"), {}}) || timer.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
    }());
    EXPECT_TRUE(timer_won);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(HttpTest, ProductClientSendsItsUserAgentAndHasAThirtySecondDeadline) {
    EXPECT_EQ(lib::product_user_agent(), "Velmora/0.1.0 (Linux)");
    auto client = lib::http_client(lib::product_user_agent());
    EXPECT_EQ(client.options().deadline, std::chrono::milliseconds(30s));
    EXPECT_FALSE(client.options().ca_bundle);
    auto server = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "ok"}; });
    auto got = fetch(client, server->url("/"));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("user-agent"), "Velmora/0.1.0 (Linux)");
}

// A line break in the user agent would start header lines of its own; such a client is never built.
TEST(HttpClientDeathTest, AUserAgentThatIsNoHeaderValueStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using namespace std::string_view_literals;
    for (const std::string_view agent : {"Velmora/0.1.0 (Linux)\r\nX-Injected: 1"sv, "Velmora\n"sv, "Velmora\0x"sv,
                                         "Velmora\x7f"sv}) {
        EXPECT_DEATH(lib::http_client(agent), "user agent is not a valid header value") << agent;
    }
    // Tabs and bytes above 127 are field content like any other.
    EXPECT_EQ(lib::http_client("Velmora\t0.1 \xC3\xA9").options().user_agent, "Velmora\t0.1 \xC3\xA9");
}

// libcurl keeps finished connections for reuse; one that its server closes becomes readable for
// good. Watching it like an active one would turn the runtime's workers into a busy loop.
TEST_F(HttpTest, IdleConnectionsClosedByTheServerCostNothing) {
    auto client = client_with();
    {
        auto server = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "x"}; });
        ASSERT_TRUE(fetch(client, server->url("/")));
    }  // the server goes, closing the connection the client keeps for reuse
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), 100ms);
}

// Servers may compress only when asked. Asked, libcurl would inflate what a paused reader leaves
// in a socket read into a buffer of its own, past the back-pressure and any size limit.
TEST_F(HttpTest, NoCompressionIsAskedForAndEncodedBodiesArriveAsSent) {
    const std::string sent = "\x1f\x8b not really gzip";
    auto server = TestServer::plain([&](const ReceivedRequest&) {
        return Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = sent};
    });
    auto client = client_with();
    auto got = fetch(client, server->url("/"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, sent);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("accept-encoding"), "");
}

namespace {

// Reads the whole body of one exchange whose task is cancelled once the response is on its way
// back: `hold` keeps the task's own strand busy until then, and the cancellation is emitted there.
// Returns the body, or the error that ended the exchange.
std::string read_with_late_cancellation(http::Client& client, const std::string& url, std::chrono::microseconds hold) {
    asio::cancellation_signal signal;
    std::promise<asio::any_io_executor> task_executor;
    // Named, so that what the coroutine captures lives until it is done.
    auto task = [&]() -> asio::awaitable<std::string> {
            co_await asio::this_coro::throw_if_cancelled(false);
            task_executor.set_value(co_await asio::this_coro::executor);
            auto response = co_await client.get(http::Request{url, {}});
            if (!response) co_return "get: " + response.error().to_string();
            // From here on the task takes no cancellation: whatever still aborts the body is the
            // one meant for the request.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            std::string body;
            for (;;) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) co_return "body: " + chunk.error().to_string();
                if (!*chunk) co_return body;
                body += **chunk;
            }
        };
    auto outcome = runtime::runtime().spawn(task(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::promise<void> emitted;
    asio::post(task_executor.get_future().get(), [&] {
        std::this_thread::sleep_for(hold);
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    emitted.get_future().wait();
    return outcome.get();
}

}  // namespace

// The cancellation of a wait that was answered already finds the answer on its way to the caller;
// it must not abort the exchange the caller is about to hold.
TEST_F(HttpTest, ACancellationAfterTheResponseArrivedLeavesItWhole) {
    auto server = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "the whole body"}; });
    auto client = client_with();
    EXPECT_EQ(read_with_late_cancellation(client, server->url("/"), 300ms), "the whole body");

    // The same race at every distance from the answer: a cancellation either fails the request
    // itself or leaves it whole, never the body of a response already handed out.
    for (int round = 0; round < 60; ++round) {
        const std::string outcome = read_with_late_cancellation(client, server->url("/"), std::chrono::microseconds(round * 40));
        EXPECT_TRUE(outcome == "the whole body" || outcome == "get: network error: request cancelled") << outcome;
    }
}

// Quitting while HTTPS downloads run must end the process cleanly: the runtime's threads stop
// before the TLS library cleans up at exit.
TEST_F(HttpTest, AProcessThatQuitsDuringHttpsDownloadsEndsCleanly) {
    const char* child = std::getenv("VELMORA_HTTP_EXIT_CHILD");
    ASSERT_NE(child, nullptr);
    // Bodies that keep both workers busy decrypting when the child quits.
    std::string body(1 << 20, 'v');
    auto server = TestServer::tls([&](const ReceivedRequest&) { return Reply{.body = body, .piece = 16384}; },
                                  pki().server_cert_pem, pki().server_key_pem);
    const std::string url = server->url("/list");
    const std::string ca = pki().ca_file.string();

    std::vector<std::string> environment;
    // The process-wide runtime stays until the end by design: no leak report for it.
    bool asan_options = false;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
        if (environment.back().starts_with("ASAN_OPTIONS=")) {
            environment.back() += ":detect_leaks=0";
            asan_options = true;
        }
    }
    if (!asan_options) environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    constexpr int runs = 50;
    constexpr int at_once = 3;
    std::vector<int> statuses;
    for (int started = 0; started < runs; started += at_once) {
        std::vector<pid_t> children;
        for (int i = 0; i < at_once && started + i < runs; ++i) {
            std::vector<char*> argv{const_cast<char*>(child), const_cast<char*>(url.c_str()),
                                    const_cast<char*>(ca.c_str()), nullptr};
            pid_t pid = 0;
            ASSERT_EQ(::posix_spawn(&pid, child, nullptr, nullptr, argv.data(), envp.data()), 0);
            children.push_back(pid);
        }
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
    std::vector<int> failed;
    std::ranges::copy_if(statuses, std::back_inserter(failed), [](int status) { return status != 0; });
    // 128 + a signal for a crash; 3 when no download got its first body within 20 seconds.
    EXPECT_EQ(failed, std::vector<int>{}) << "of " << runs << " runs";
}

// A redirect's own body is thrown away; a host that never ends it must neither hold the transfer
// nor slip past the limits that the caller's body counts against.
TEST_F(HttpTest, ARedirectsOwnBodyIsReadOnlyAFewKibibytes) {
    using Reason = CoreError::NetworkReason;
    auto handler = [](const ReceivedRequest& r) {
        if (r.target == "/endless") return Reply{.status = 302, .headers = {{"Location", "/final"}}, .body = "moved ", .endless = true};
        if (r.target == "/endless-loop") {
            return Reply{.status = 301, .headers = {{"Location", "/endless-loop"}}, .body = "again ", .endless = true};
        }
        if (r.target == "/long") return Reply{.status = 307, .headers = {{"Location", "/final"}}, .body = std::string(8 << 20, 'l')};
        if (r.target == "/short") return Reply{.status = 308, .headers = {{"Location", "/final"}}, .body = std::string(2000, 's')};
        if (r.target == "/trickle") {
            return Reply{.status = 302, .headers = {{"Location", "/final"}}, .body = std::string(4000, 't'), .piece = 1, .pause = 100ms};
        }
        return Reply{.body = "landed"};
    };
    auto plain = TestServer::plain(handler);
    auto secure = TestServer::tls(handler, pki().server_cert_pem, pki().server_key_pem);
    // As the installer's client: no overall deadline, only the low-speed limit.
    const http::Client client(http::ClientOptions{.user_agent = "velmora-test",
                                                  .low_speed = http::LowSpeedLimit{.bytes = 1024, .window = 1s},
                                                  .ca_bundle = pki().ca_file});
    struct Case {
        const char* path;
        std::optional<Reason> failure;  // none: the final body arrives
        const char* message = "";
    };
    const Case cases[] = {
        {"/endless", std::nullopt},
        {"/endless-loop", Reason::Other, "too many redirects"},
        {"/long", std::nullopt},
        {"/short", std::nullopt},
        // Its bytes count for the low-speed limit like any others.
        {"/trickle", Reason::TimedOut},
    };
    for (const auto* server : {plain.get(), secure.get()}) {
        for (const auto& c : cases) {
            const std::string name = server->url(c.path);
            const auto started = std::chrono::steady_clock::now();
            const auto got = fetch_patiently(client, http::Request{server->url(c.path), {}});
            const auto took = std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(got.has_value()) << name << ": still waiting";
            EXPECT_LT(took, 10s) << name;
            if (!c.failure) {
                ASSERT_TRUE(*got) << name << ": " << got->error();
                EXPECT_EQ(**got, "landed") << name;
                continue;
            }
            ASSERT_FALSE(*got) << name;
            const auto* network = got->error().get_if<CoreError::Network>();
            ASSERT_NE(network, nullptr) << name << ": " << got->error();
            EXPECT_EQ(network->reason, *c.failure) << name << ": " << network->message;
            if (*c.message != '\0') {
                EXPECT_EQ(network->message, c.message) << name;
            }
        }
    }
}

// ---- a name lookup that never answers ----

namespace {

// One run of http_exit_child in its lookup mode: the lines it printed, and how long after printing
// "quitting" it ended (none when it never printed that line).
struct LookupRun {
    std::vector<std::string> lines;
    std::optional<std::chrono::milliseconds> ended_after_quitting;
    bool killed = false;  // still running at the limit
};

LookupRun run_lookup_child(const std::string& scenario, std::chrono::seconds limit = 15s) {
    LookupRun run;
    const char* child = std::getenv("VELMORA_HTTP_EXIT_CHILD");
    if (child == nullptr) {
        ADD_FAILURE() << "VELMORA_HTTP_EXIT_CHILD is not set";
        return run;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {child, "lookup", scenario};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, child, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << child;
        return run;
    }
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + limit;
    std::optional<Clock::time_point> quitting;
    std::string pending;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
        if (left.count() <= 0) break;
        pollfd readable{out[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the end of the child's output: it is ending
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            run.lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (run.lines.back() == "quitting") quitting = Clock::now();
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= give_up) {
            run.killed = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (quitting && !run.killed) {
        run.ended_after_quitting = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitting.value());
    }
    return run;
}

// The text after `prefix` in the first line that starts with it.
std::optional<std::string> line_after(const LookupRun& run, std::string_view prefix) {
    for (const auto& line : run.lines) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
}

// The number that starts each line "<prefix><N>..."; -1 for a line without one ("still waiting").
std::vector<long long> numbers_of(const LookupRun& run, std::string_view prefix) {
    std::vector<long long> out;
    for (const auto& line : run.lines) {
        if (!line.starts_with(prefix)) continue;
        long long number = -1;
        const char* start = line.data() + prefix.size();
        if (std::from_chars(start, line.data() + line.size(), number).ec != std::errc()) number = -1;
        out.push_back(number);
    }
    return out;
}

// How many lookups of a name that is never answered the child began.
long long lookups_of(const LookupRun& run) {
    const auto counted = numbers_of(run, "lookups ");
    return counted.empty() ? -1 : counted.front();
}

std::string lines_of(const LookupRun& run) {
    std::string text;
    for (const auto& line : run.lines) text += "\n  " + line;
    return text + (run.killed ? "\n  (still running: killed)" : "");
}

}  // namespace

// Behind a network that drops DNS, libcurl's resolver thread sits in getaddrinfo for as long as the
// system's resolver tries. The transfer fails at its own limit all the same.
TEST(HttpLookupTest, ALookupThatNeverAnswersFailsAtTheTransfersLimit) {
    const LookupRun run = run_lookup_child("limit");
    for (const char* limit : {"connect limit ", "deadline "}) {
        const auto took = numbers_of(run, limit);
        ASSERT_EQ(took.size(), 1u) << limit << lines_of(run);
        // The limit is 1 s; the lookup would take 20 s.
        EXPECT_GE(took[0], 900) << limit << lines_of(run);
        EXPECT_LT(took[0], 4000) << limit << lines_of(run);
        EXPECT_THAT(line_after(run, limit).value_or(""), ::testing::HasSubstr("ms, timed out: ")) << lines_of(run);
    }
    // Each transfer did reach the lookup that never answers.
    EXPECT_GE(lookups_of(run), 2) << lines_of(run);
}

// Cancelling a transfer during its lookup answers at once, and never parks a worker of the runtime
// on the lookup: with both workers cancelling one each, other tasks still run.
TEST(HttpLookupTest, ACancelDuringALookupIsObeyedAtOnceAndHoldsNoWorker) {
    const LookupRun run = run_lookup_child("cancel");
    const auto other = numbers_of(run, "other task ");
    ASSERT_EQ(other.size(), 1u) << lines_of(run);
    EXPECT_GE(other[0], 0) << lines_of(run);
    EXPECT_LT(other[0], 1000) << lines_of(run);
    const auto cancels = numbers_of(run, "cancel ");
    ASSERT_EQ(cancels.size(), 2u) << lines_of(run);
    for (const long long late : cancels) {
        EXPECT_GE(late, 0) << lines_of(run);
        EXPECT_LT(late, 1000) << lines_of(run);
    }
    EXPECT_GE(lookups_of(run), 2) << lines_of(run);
}

// Quitting right after cancelling a transfer in its lookup ends the process at once.
TEST(HttpLookupTest, AProcessThatQuitsDuringALookupEndsAtOnce) {
    const LookupRun run = run_lookup_child("quit");
    ASSERT_TRUE(run.ended_after_quitting.has_value()) << lines_of(run);
    EXPECT_LT(*run.ended_after_quitting, 2s) << lines_of(run);
    EXPECT_GE(lookups_of(run), 1) << lines_of(run);
}
