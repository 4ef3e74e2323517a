// Behind a network that drops DNS (this program's own getaddrinfo, tests/support/unanswered_lookup.cpp,
// holds names ending in ".unanswered.test" 20 s and answers those ending in ".answered.test" at once):
// - Connect with 100 stored servers whose lookups never answer, their countries being looked up
//   and "Test all" under way, beside a plain Connect with one server given by address. The time
//   is from Connect to connected; the counter is Disconnect's.
// - "Test all" and the fastest-server search over 1,000 servers of which half never resolve,
//   beside the same with every name answering. Targets: the search within 10 s, "Test all" within
//   60 s. The counter is the servers measured.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../../app/connection.hpp"
#include "../../core/latency.hpp"
#include "../main_loop.hpp"
#include "private_home.hpp"
#include "../support/engine_folder.hpp"
#include "../support/tcp_targets.hpp"
#include "../support/unanswered_lookup.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int unanswered_servers = 100;

// The private home, with the stand-in engine with fresh markers and a geoip.dat: nothing is
// downloaded, and servers without a country are looked up.
std::filesystem::path private_home() {
    static const std::filesystem::path home = [] {
        const std::filesystem::path dir = bench::private_home();
        const auto core = dir / "XDG_DATA_HOME/velmora/core";
        testing::make_engine_folder(core, {.version = "v26.7.28\n"});
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(core / marker);
        return dir;
    }();
    return home;
}

void write_store(bool with_unanswered, std::uint16_t local_port) {
    Profiles profiles;
    profiles.servers.push_back(ServerEntry{
        .id = "near",
        .server = Server{.name = "near", .protocol = Protocol::Socks, .address = "127.0.0.1", .port = 9, .auth = Auth::UserPass{}}});
    for (int i = 0; with_unanswered && i < unanswered_servers; ++i) {
        const std::string id = "far" + std::to_string(i);
        profiles.servers.push_back(ServerEntry{
            .id = id,
            .server = Server{.name = id, .protocol = Protocol::Socks, .address = id + testing::unanswered_suffix,
                             .port = 1080, .auth = Auth::UserPass{}}});
    }
    profiles.selected = "near";
    profiles.apply_mode = ApplyMode::LocalOnly;
    profiles.local_port = local_port;
    (void)profiles.save(private_home() / "XDG_CONFIG_HOME/velmora/profiles.json");
}

ManagerOptions options() {
    ManagerOptions o;
    // Installed and checked: no listing is asked; nothing may leave the machine anyway.
    o.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
    return o;
}

bool pump_until(benchmark::State& state, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    if (testing::run_main_until(done, limit)) return true;
    state.SkipWithError("a wait of the main loop timed out");
    return false;
}

bool flag(VelmoraConnectionManager* object, const char* name) {
    gboolean value = FALSE;
    g_object_get(object, name, &value, nullptr);
    return value != FALSE;
}

// state.range(0): 0 a plain Connect, 1 with the unanswered servers and "Test all" under way.
void BM_Connect(benchmark::State& state) {
    const bool unanswered = state.range(0) == 1;
    double disconnect_ms = 0;
    for (auto _ : state) {
        write_store(unanswered, *latency::free_port());
        auto* object = ConnectionManager::create(options());
        auto& manager = ConnectionManager::of(object);
        if (unanswered) {
            const int begun = testing::unanswered_lookups();
            manager.test_all();
            // The country lookup and the probes' lookups sit in getaddrinfo.
            if (!pump_until(state, [&] { return testing::unanswered_lookups() >= begun + 2; })) break;
        }
        const auto start = Clock::now();
        manager.connect();
        if (!pump_until(state, [&] { return flag(object, "connected"); })) break;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const auto stop = Clock::now();
        manager.disconnect();
        if (!pump_until(state, [&] { return !flag(object, "busy") && !flag(object, "connected"); })) break;
        disconnect_ms = std::max(disconnect_ms, std::chrono::duration<double, std::milli>(Clock::now() - stop).count());
        manager.finish_saving();
        g_object_unref(object);
    }
    state.counters["disconnect_worst_ms"] = disconnect_ms;
}
BENCHMARK(BM_Connect)->ArgName("unanswered_servers_after_test_all")->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);

constexpr int listed_servers = 1000;

// 1,000 servers on `port`; every second one, with `half_silent`, a name that never answers, named
// anew for each `run` so that no answer remembered from an earlier run serves it.
void write_large_store(bool half_silent, bool auto_select, std::uint16_t port, int run) {
    Profiles profiles;
    for (int i = 0; i < listed_servers; ++i) {
        const std::string id = "s" + std::to_string(i);
        const bool silent = half_silent && i % 2 == 1;
        const std::string address = silent ? "r" + std::to_string(run) + "-" + id + testing::unanswered_suffix
                                           : id + testing::answered_suffix;
        profiles.servers.push_back(ServerEntry{
            .id = id,
            .server = Server{.name = id, .protocol = Protocol::Socks, .address = address, .port = port, .auth = Auth::UserPass{}}});
    }
    profiles.selected = "s0";
    profiles.auto_select = auto_select;
    profiles.apply_mode = ApplyMode::LocalOnly;
    profiles.local_port = *latency::free_port();
    (void)profiles.save(private_home() / "XDG_CONFIG_HOME/velmora/profiles.json");
}

// state.range(0): 1 when half the names never answer; state.range(1): 1 for the fastest-server
// search (Connect with automatic selection, timed until the search ends), 0 for "Test all".
void BM_LatencyOfAThousand(benchmark::State& state) {
    const bool half_silent = state.range(0) == 1;
    const bool search = state.range(1) == 1;
    testing::AcceptingListener listener;
    static int run = 0;
    double measured = 0;
    for (auto _ : state) {
        write_large_store(half_silent, search, listener.port(), ++run);
        auto* object = ConnectionManager::create(options());
        auto& manager = ConnectionManager::of(object);
        const auto start = Clock::now();
        if (search) {
            manager.connect();
        } else {
            manager.test_all();
        }
        if (!pump_until(state, [&] { return !flag(object, "testing"); }, 300s)) break;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        measured = 0;
        for (int i = 0; i < listed_servers; ++i) {
            const auto value = manager.latency("s" + std::to_string(i));
            if (value && *value >= 0) ++measured;
        }
        if (search) {
            manager.disconnect();
            if (!pump_until(state, [&] { return !flag(object, "busy"); })) break;
        }
        manager.finish_saving();
        g_object_unref(object);
    }
    state.counters["servers_measured"] = measured;
}
BENCHMARK(BM_LatencyOfAThousand)->ArgNames({"half_never_resolve", "fastest_search"})
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
