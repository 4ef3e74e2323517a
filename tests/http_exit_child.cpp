// A program that http_test runs in two ways.
//
// `http_exit_child URL CA_FILE` returns from main while 40 HTTPS downloads are running, as the
// application does when the user quits during subscription updates. http_test runs it many times:
// the process must end cleanly every time, with the TLS library's clean-up never racing the
// runtime's threads.
//
// `http_exit_child lookup limit|cancel|quit` requests a host whose name lookup never answers, as
// behind a network that drops DNS: this program's own getaddrinfo (unanswered_lookup.cpp) holds
// every lookup of such a name for far longer than any limit. It prints what it measured, one line
// each, for http_test to judge:
//   limit   the transfer fails at its connect limit, and at the exchange's deadline
//   cancel  two cancelled transfers (one per worker) answer at once, and another task still runs
//   quit    prints "quitting" and returns from main right after cancelling a transfer in its lookup
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "http.hpp"
#include "runtime.hpp"
#include "unanswered_lookup.hpp"

namespace asio = boost::asio;
using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Downloads that have their first body piece. Not a local of main: downloads keep counting while
// the process exits, after main's frame is gone.
std::atomic<int> reading{0};

int quit_during_downloads(const std::string& url, const std::filesystem::path& ca) {
    constexpr int downloads = 40;
    http::Client client(http::ClientOptions{.user_agent = "velmora-test", .ca_bundle = ca});
    for (int i = 0; i < downloads; ++i) {
        runtime::runtime().spawn(
            [](http::Client shared, std::string address, std::atomic<int>& started) -> asio::awaitable<void> {
                auto response = co_await shared.get(http::Request{address, {}});
                if (!response) co_return;
                bool counted = false;
                for (;;) {
                    auto chunk = co_await response->next_chunk();
                    if (!chunk || !*chunk) co_return;
                    if (!counted) {
                        counted = true;
                        ++started;
                    }
                }
            }(client, url, reading),
            asio::detached);
    }
    // Quit as soon as the first body arrives: the other downloads are in their TLS handshakes or
    // reading, which is when the TLS library's clean-up hurts most.
    const auto give_up = Clock::now() + 20s;
    while (reading.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(100us);
    return reading.load() > 0 ? 0 : 3;
}

// ---- a name lookup that never answers ----

const std::string unanswered_url = std::string("https://velmora") + testing::unanswered_suffix + "/list";

// When the cancelling scenarios give up on their transfers.
constexpr auto cancel_after = 300ms;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string outcome_text(const Result<http::Response>& got) {
    if (got) return "a response";
    const auto* network = got.error().get_if<CoreError::Network>();
    if (network == nullptr) return got.error().to_string();
    return std::string(network->reason == CoreError::NetworkReason::TimedOut ? "timed out: " : "other: ") + network->message;
}

// The request fails by itself: once at the connect limit (the low-speed window), once at the
// exchange's own deadline.
int fail_at_the_limits() {
    const http::Client stalls(http::ClientOptions{.user_agent = "velmora-test",
                                                  .low_speed = http::LowSpeedLimit{.bytes = 1024, .window = 1s}});
    const http::Client hasty(http::ClientOptions{.user_agent = "velmora-test", .deadline = 1s});
    for (const auto& [name, client] : {std::pair{"connect limit", &stalls}, std::pair{"deadline", &hasty}}) {
        const auto started = Clock::now();
        const std::string outcome = runtime::runtime().block_on([](const http::Client* c) -> asio::awaitable<std::string> {
            co_return outcome_text(co_await c->get(http::Request{unanswered_url, {}}));
        }(client));
        say(std::string(name) + " " + std::to_string(ms_since(started)) + " ms, " + outcome);
    }
    say("lookups " + std::to_string(testing::unanswered_lookups()));
    return 0;
}

// Two transfers on two clients are cancelled during their lookups; with each cancellation on a
// worker of its own, a worker that waited for the lookup would leave none for other tasks.
int cancel_during_lookups() {
    using namespace asio::experimental::awaitable_operators;
    const http::Client first(http::ClientOptions{.user_agent = "velmora-test"});
    const http::Client second(http::ClientOptions{.user_agent = "velmora-test"});
    const auto started = Clock::now();
    std::vector<std::future<Clock::time_point>> answered;
    for (const http::Client* client : {&first, &second}) {
        answered.push_back(runtime::runtime().spawn(
            [](const http::Client* c) -> asio::awaitable<Clock::time_point> {
                asio::steady_timer timer(co_await asio::this_coro::executor, cancel_after);
                co_await (c->get(http::Request{unanswered_url, {}}) || timer.async_wait(asio::use_awaitable));
                co_return Clock::now();
            }(client),
            asio::use_future));
    }
    std::this_thread::sleep_for(cancel_after + 300ms);
    std::promise<void> ran;
    const auto posted = Clock::now();
    asio::post(runtime::runtime().get_executor(), [&ran] { ran.set_value(); });
    auto other = ran.get_future();
    if (other.wait_for(5s) == std::future_status::ready) {
        say("other task " + std::to_string(ms_since(posted)) + " ms");
    } else {
        say("other task still waiting");
    }
    for (auto& answer : answered) {
        if (answer.wait_for(5s) != std::future_status::ready) {
            say("cancel still waiting");
            continue;
        }
        const auto late = answer.get() - (started + cancel_after);
        say("cancel " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) + " ms");
    }
    say("lookups " + std::to_string(testing::unanswered_lookups()));
    // A task still waits for its answer when one never came: the process ends without it.
    std::fflush(stdout);
    std::_Exit(0);
}

// Quits the way the application does: the connection's transfer is cancelled, and the process
// ends without waiting for what that cancellation does.
int quit_during_lookup() {
    using namespace asio::experimental::awaitable_operators;
    const http::Client client(http::ClientOptions{.user_agent = "velmora-test"});
    runtime::runtime().spawn(
        [](http::Client shared) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, cancel_after);
            co_await (shared.get(http::Request{unanswered_url, {}}) || timer.async_wait(asio::use_awaitable));
        }(client),
        asio::detached);
    const auto give_up = Clock::now() + 10s;
    while (testing::unanswered_lookups() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // The cancellation has reached the transfer by now.
    std::this_thread::sleep_for(400ms);
    say("lookups " + std::to_string(testing::unanswered_lookups()));
    say("quitting");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "lookup") == 0) {
        const std::string scenario = argv[2];
        if (scenario == "limit") return fail_at_the_limits();
        if (scenario == "cancel") return cancel_during_lookups();
        if (scenario == "quit") return quit_during_lookup();
    } else if (argc == 3) {
        return quit_during_downloads(argv[1], argv[2]);
    }
    std::fprintf(stderr, "usage: http_exit_child URL CA_FILE | http_exit_child lookup limit|cancel|quit\n");
    return 2;
}
