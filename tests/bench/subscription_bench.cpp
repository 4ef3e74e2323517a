// A large subscription (24,000 share links, Base64, wrapped at 76 columns) end to end: downloaded
// from a loopback server, decoded and parsed; then merged into a store that already holds it.
#include <benchmark/benchmark.h>

#include <string>

#include "base64.hpp"
#include "http.hpp"
#include "links.hpp"
#include "profile.hpp"
#include "runtime.hpp"
#include "subscription.hpp"
#include "test_server.hpp"

using namespace velmora;

namespace {

constexpr int server_count = 24000;

// Links of the kinds providers serve, each one different.
std::string large_link_list() {
    std::string links;
    for (int i = 0; i < server_count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                links += "vless://b831381d-6324-4d53-ad4f-" + std::to_string(100000000000 + i) + "@node" + n +
                         ".example.com:" + std::to_string(443 + i % 1000) +
                         "?encryption=none&security=tls&sni=sni.example.com&fp=chrome&alpn=h2%2Chttp%2F1.1"
                         "&type=ws&host=cdn.example.com&path=%2Fpath%3Fed%3D2048#Server%20" + n + "%20Frankfurt\n";
                break;
            case 1:
                links += "ss://" + base64::encode("2022-blake3-aes-128-gcm:c2VjcmV0LXBhc3N3b3Jk" + n,
                                                  base64::Alphabet::UrlSafe, false) +
                         "@10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":8388#SS%20" + n + "\n";
                break;
            default:
                links += "trojan://password-" + n + "@trojan" + n + ".example.org:443?security=tls&sni=t.example.org"
                         "&type=grpc&serviceName=svc#Trojan%20" + n + "\n";
                break;
        }
    }
    return links;
}

std::string wrapped(const std::string& encoded) {
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 38);
    for (std::size_t i = 0; i < encoded.size(); i += 76) out.append(encoded, i, 76).append("\n");
    return out;
}

void BM_FetchLargeBase64Subscription(benchmark::State& state) {
    const std::string body = wrapped(base64::encode(large_link_list(), base64::Alphabet::Standard, true));
    auto server = testing::TestServer::plain([&](const testing::ReceivedRequest&) {
        return testing::Reply{.headers = {{"Subscription-Userinfo", "upload=1; download=2; total=3"},
                                          {"Profile-Title", "base64:QmVuY2g="}},
                              .body = body};
    });
    const std::string address = server->url("/sub?token=bench");
    for (auto _ : state) {
        // A fresh client for every download, as the program does.
        const http::Client client(http::ClientOptions{.user_agent = "velmora-bench", .deadline = std::chrono::seconds(30)});
        auto fetched = runtime::runtime().block_on(subscription::fetch(client, address));
        if (!fetched || fetched->servers.size() != server_count) {
            state.SkipWithError("the subscription did not read");
            break;
        }
        benchmark::DoNotOptimize(fetched->servers.data());
    }
    state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_FetchLargeBase64Subscription)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeLargeSubscriptionIntoItself(benchmark::State& state) {
    FetchedSubscription fetched;
    const auto links = subscription::decode_body(large_link_list());
    const auto parsed = links::parse_links(*links);
    fetched.servers = parsed.servers;
    Profiles store;
    const std::string id = store.add_subscription("https://example.com/sub", fetched);
    store.selected = store.servers[12345].id;
    for (auto _ : state) {
        store.apply_subscription_update(id, fetched);
        benchmark::DoNotOptimize(store.servers.data());
    }
    if (store.servers.size() != server_count || store.selected != store.servers[12345].id) {
        state.SkipWithError("the merge changed the store");
    }
}
BENCHMARK(BM_MergeLargeSubscriptionIntoItself)->Unit(benchmark::kMillisecond);

// The part of an update that runs on the main thread: the servers made ready beforehand (on the
// runtime in the program) are matched against the stored ones and moved in.
void BM_MergePreparedLargeSubscription(benchmark::State& state) {
    FetchedSubscription fetched;
    const auto links = subscription::decode_body(large_link_list());
    fetched.servers = links::parse_links(*links).servers;
    Profiles store;
    const std::string id = store.add_subscription("https://example.com/sub", fetched);
    for (auto _ : state) {
        state.PauseTiming();
        IncomingServers incoming = IncomingServers::from(fetched.servers);
        state.ResumeTiming();
        store.apply_subscription_update(id, fetched, std::move(incoming));
        benchmark::DoNotOptimize(store.servers.data());
    }
    if (store.servers.size() != server_count) state.SkipWithError("the merge changed the store");
}
BENCHMARK(BM_MergePreparedLargeSubscription)->Unit(benchmark::kMillisecond);

// A second update of a list whose servers differ only in their WebSocket path: each one must find
// its twin through the hash, not by comparing it with every server of the same name and address.
void BM_MergeServersDifferingOnlyInTheirPath(benchmark::State& state) {
    FetchedSubscription fetched;
    for (int i = 0; i < server_count; ++i) {
        fetched.servers.push_back(Server{"Frankfurt", Protocol::Vless, "node.example.com", 443,
                                         Auth::Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt},
                                         Transport::Ws{"/ws" + std::to_string(i), "cdn.example.com"},
                                         Security::Tls{"sni.example.com", {"h2"}, "chrome", false}});
    }
    Profiles store;
    const std::string id = store.add_subscription("https://example.com/sub", fetched);
    for (auto _ : state) {
        store.apply_subscription_update(id, fetched);
        benchmark::DoNotOptimize(store.servers.data());
    }
    if (store.servers.size() != server_count) state.SkipWithError("the merge changed the store");
}
BENCHMARK(BM_MergeServersDifferingOnlyInTheirPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
