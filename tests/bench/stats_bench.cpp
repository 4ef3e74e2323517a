// stats::query_traffic against the stand-in engine's statistics service on a warm channel: the
// time of one call, and the heap after 10,000 calls in a row.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "config.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "runtime.hpp"
#include "stats.hpp"
#include "supervisor.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes handed out by malloc, large blocks (mapped on their own) included.
std::size_t heap_in_use() {
    // mallinfo2 reports its fields as size_t, so totals above 2 GiB do not wrap the way the older
    // mallinfo's int fields would.
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Engine {
    testing::TempDir dir;
    std::uint16_t api_port = latency::free_port().value();
    std::uint16_t local_port = latency::free_port().value();
    supervisor::EngineProcess process;

    // The members are already set here: the ports are taken before the body runs, so the config
    // can name them.
    Engine() {
        const auto engine_dir = dir / "core";
        const supervisor::EnginePaths paths{testing::make_engine_folder(engine_dir), engine_dir};
        config::EngineConfigInput input;
        input.server = Server{"Loopback", Protocol::Trojan, "127.0.0.1", 443, Auth::Trojan{"secret"}, Transport::Tcp{},
                              Security::Tls{}};
        input.local_port = local_port;
        input.api_port = api_port;
        const auto config = dir / "config.json";
        (void)config::write_json(config, config::build(input).value());
        // Without a running engine no figure means anything, so a failed start aborts the whole
        // run instead of skipping one benchmark.
        auto started = runtime::runtime().block_on(supervisor::start(paths, config, local_port));
        if (!started) {
            std::fprintf(stderr, "stand-in did not start: %s\n", started.error().to_string().c_str());
            std::abort();
        }
        process = std::move(*started);
    }
    // The destructor body runs before the members are destroyed, so the engine is stopped while
    // its folder still exists.
    ~Engine() { runtime::runtime().block_on(supervisor::EngineProcess::stop(std::move(process))); }
};

void BM_QueryTrafficWarm(benchmark::State& state) {
    Engine engine;
    auto client = stats::client(engine.api_port).value();
    // The first calls pay for setting up the channel; 100 untimed ones keep that out of the
    // figures.
    for (int i = 0; i < 100; ++i) (void)runtime::runtime().block_on(stats::query_traffic(client));  // warm up
    std::vector<double> us;
    for (auto _ : state) {
        const auto started = Clock::now();
        auto traffic = runtime::runtime().block_on(stats::query_traffic(client));
        // Each call's own time is kept as well as the framework's total, so that a median and a
        // 99th percentile can be read afterwards.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (!traffic) state.SkipWithError(traffic.error().to_string().c_str());
        benchmark::DoNotOptimize(traffic);
    }
    // With the fixed 2000 iterations the median is us[1000] and the 99th percentile us[1980].
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_QueryTrafficWarm)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The heap in use before and after 10,000 calls; the growth should stay near zero.
void BM_TenThousandQueriesHeap(benchmark::State& state) {
    Engine engine;
    auto client = stats::client(engine.api_port).value();
    // 1000 calls first, so that buffers grown by the early calls are already in `before`.
    for (int i = 0; i < 1000; ++i) (void)runtime::runtime().block_on(stats::query_traffic(client));
    for (auto _ : state) {
        const auto before = heap_in_use();
        for (int i = 0; i < 10000; ++i) {
            auto traffic = runtime::runtime().block_on(stats::query_traffic(client));
            benchmark::DoNotOptimize(traffic);
        }
        const auto after = heap_in_use();
        // Both sides become doubles before subtracting, so a heap that shrank gives a negative
        // figure instead of a wrapped size_t: 5,000,000 before and 4,998,000 after give -2.0 kB.
        state.counters["heap_growth_kB"] = (static_cast<double>(after) - static_cast<double>(before)) / 1000.0;
    }
}
// One iteration, so the loop and the counter above run exactly once.
BENCHMARK(BM_TenThousandQueriesHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
