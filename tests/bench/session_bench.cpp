// The connection session with the stand-in engine installed, local only: how long from the start
// to Connected and from a stop to Stopped, and how much processor time the process spends while a
// session stays connected (a tick a second, the main loop iterated).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../app/runtime.hpp"
#include "../../app/session.hpp"
#include "config.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "paths.hpp"
#include "main_loop.hpp"
#include "private_xdg.hpp"

using namespace velmora;
using namespace velmora::connection;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Set before any thread of the runtime exists.
const fs::path bench_root = testing::private_xdg_root("velmora-session-bench");

// Once per run: copying the engine again fails ("Text file busy") while the engine of the
// previous benchmark is still exiting.
void install() {
    static const bool installed = [] {
        testing::make_engine_folder(paths::core_dir(), {.version = "v26.7.28\n"});
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(paths::core_dir() / marker);
        return true;
    }();
    (void)installed;
}

SessionParams local_params(std::uint16_t port) {
    SessionParams p;
    p.server = Server{"loop", Protocol::Socks, "127.0.0.1", 9, Auth::UserPass{}, Transport::Tcp{}, Security::None{}};
    p.local_port = port;
    p.apply_mode = ApplyMode::LocalOnly;
    return p;
}

SessionSettings bench_settings() {
    SessionSettings s;
    // Installed and checked: no listing is asked; nothing may leave the machine anyway.
    s.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
    return s;
}

// The events of one session as they reach the main context.
struct Watch {
    bool connected = false;
    bool ended = false;
    std::chrono::steady_clock::time_point connected_at, ended_at;
};

app::MainTask<> watch(EventReceiver events, Watch& w) {
    while (auto event = co_await events.async_receive(app::use_main)) {
        if (std::holds_alternative<SessionEvent::Connected>(*event) && !w.connected) {
            w.connected = true;
            w.connected_at = std::chrono::steady_clock::now();
        }
        if (std::holds_alternative<SessionEvent::Stopped>(*event) || std::holds_alternative<SessionEvent::Failed>(*event)) {
            w.ended = true;
            w.ended_at = std::chrono::steady_clock::now();
        }
    }
}

// Iterates the main context until `flag` is set; a session that never gets there fails the
// benchmark instead of holding it up for good.
void iterate_until(benchmark::State& state, const bool& flag) {
    if (!velmora::testing::run_main_until([&] { return flag; }, 60s)) state.SkipWithError("the session did not answer");
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_SessionStartAndStop(benchmark::State& state) {
    install();
    double worst_start = 0, worst_stop = 0;
    for (auto _ : state) {
        auto [events, receiver] = event_channel();
        auto [stop, stop_receiver] = stop_channel();
        Watch w;
        app::spawn(watch(std::move(receiver), w));
        const auto started = std::chrono::steady_clock::now();
        spawn_session(local_params(*latency::free_port()), bench_settings(), std::move(events), std::move(stop_receiver));
        iterate_until(state, w.connected);
        const auto stopping = std::chrono::steady_clock::now();
        (void)stop.try_send(StopSignal{});
        iterate_until(state, w.ended);
        worst_start = std::max(worst_start, ms(w.connected_at - started));
        worst_stop = std::max(worst_stop, ms(w.ended_at - stopping));
        state.SetIterationTime(std::chrono::duration<double>(w.ended_at - started).count());
    }
    state.counters["start_to_connected_worst_ms"] = worst_start;
    state.counters["stop_to_stopped_worst_ms"] = worst_stop;
}
BENCHMARK(BM_SessionStartAndStop)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_SessionConnectedForAMinute(benchmark::State& state) {
    install();
    double share = 0;
    for (auto _ : state) {
        auto [events, receiver] = event_channel();
        auto [stop, stop_receiver] = stop_channel();
        Watch w;
        app::spawn(watch(std::move(receiver), w));
        spawn_session(local_params(*latency::free_port()), bench_settings(), std::move(events), std::move(stop_receiver));
        iterate_until(state, w.connected);
        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        const auto until = wall_before + 60s;
        // A timer keeps the loop turning as the application's would; the session ticks once a second.
        const guint tick = g_timeout_add(100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        const double cpu = cpu_seconds() - cpu_before;
        share = cpu / std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        (void)stop.try_send(StopSignal{});
        iterate_until(state, w.ended);
    }
    state.counters["cpu_share_of_one_core_percent"] = share * 100;
}
BENCHMARK(BM_SessionConnectedForAMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
