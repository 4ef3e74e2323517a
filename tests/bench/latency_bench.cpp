// latency::test_all over 1,000 loopback targets, half listening and half refusing, 8 at a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "latency.hpp"
#include "runtime.hpp"
#include "tcp_targets.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

void BM_TestAllThousandLoopbackTargets(benchmark::State& state) {
    // A few ports of each kind, shared by the targets, so that the bench needs no thousand threads.
    std::vector<std::unique_ptr<testing::AcceptingListener>> listening;
    std::vector<std::unique_ptr<testing::RefusingPort>> refusing;
    for (int i = 0; i < 10; ++i) {
        listening.push_back(std::make_unique<testing::AcceptingListener>());
        refusing.push_back(std::make_unique<testing::RefusingPort>());
    }
    std::vector<Server> servers(1000);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        servers[i].address = "127.0.0.1";
        servers[i].port = i % 2 == 0 ? listening[i / 2 % 10]->port() : refusing[i / 2 % 10]->port();
    }
    for (auto _ : state) {
        auto results = runtime::runtime().block_on(latency::test_all(servers, 4s, 8));
        std::size_t ok = 0;
        for (const auto& r : results) ok += r.has_value();
        if (ok != 500) state.SkipWithError("not half of the probes succeeded");
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_TestAllThousandLoopbackTargets)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
