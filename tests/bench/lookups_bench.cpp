// Connect behind a network that drops DNS: 100 stored servers named by host whose lookups never
// answer (this program's own getaddrinfo, tests/support/unanswered_lookup.cpp, holds them 20 s),
// their countries being looked up and "Test all" under way, beside a plain Connect with one
// server given by address. The time is from Connect to connected; the counter is Disconnect's.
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

}  // namespace

BENCHMARK_MAIN();
