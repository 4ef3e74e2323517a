// One system-proxy round trip: apply with its backup, then restore, on GSettings' memory backend with
// the real kwriteconfig6 and a D-Bus daemon of the benchmark's own.
#include <benchmark/benchmark.h>

#include "runtime.hpp"
#include "sysproxy.hpp"
#include "sysproxy_world.hpp"

namespace {

using namespace velmora;

void BM_ApplyRestoreRoundTrip(benchmark::State& state) {
    const SystemProxy proxy(testing::world().data / "velmora/state.json");
    for (auto _ : state) {
        const auto applied = runtime::runtime().block_on(proxy.apply(2080));
        if (!applied) {
            state.SkipWithError(applied.error().to_string());
            return;
        }
        const auto restored = runtime::runtime().block_on(sysproxy::restore(proxy));
        if (!restored) {
            state.SkipWithError(restored.error().to_string());
            return;
        }
    }
}
BENCHMARK(BM_ApplyRestoreRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora::testing::make_world();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    velmora::testing::end_world();
    return 0;
}
