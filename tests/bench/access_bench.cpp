// The access-log parser over a realistic mix of engine output: access lines of every form,
// rejected and DNS lines, and plain log lines that are not access lines.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "access.hpp"

using namespace velmora;

namespace {

// The 1000 lines are built once, on first use, by the static local's initializer and reused by
// every benchmark iteration.
const std::vector<std::string>& engine_output() {
    static const std::vector<std::string> lines = [] {
        const std::string stamp = "2026/08/19 12:34:56.123456 ";
        const std::vector<std::string> kinds = {
            stamp + "from tcp:127.0.0.1:51324 accepted tcp:www.example.com:443 [mixed-in >> proxy]",
            stamp + "from tcp:127.0.0.1:51325 accepted udp:8.8.8.8:53 [mixed-in -> direct]",
            stamp + "from tcp:127.0.0.1:51326 accepted //cdn.example.net:443 [mixed-in >> proxy]",
            stamp + "from 127.0.0.1:51327 accepted http://example.org/index.html [mixed-in >> proxy]",
            stamp + "from tcp:127.0.0.1:51328 accepted tcp:ads.example.com:443 [mixed-in -> block]",
            stamp + "from tcp:10.0.0.2:40000 accepted tcp:192.168.1.1:80 [tun-in ==> direct] email: user@example.com",
            stamp + "from DNS accepted https://1.1.1.1/dns-query [local]",
            stamp + "from tcp:127.0.0.1:51329 rejected  proxy/socks: unknown Socks version: 71",
            stamp + "[Warning] core: Xray 26.7.28 started",
            stamp + "[Info] app/dispatcher: taking detour [proxy] for [tcp:www.example.com:443]",
        };
        std::vector<std::string> out;
        // The index modulo 10 cycles through the kinds, so each kind appears 100 times in order.
        for (int i = 0; i < 1000; ++i) out.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
        return out;
    }();
    return lines;
}

void BM_ParseLine(benchmark::State& state) {
    const auto& lines = engine_output();
    for (auto _ : state) {
        // DoNotOptimize keeps each parse result alive so the parse cannot be optimized away.
        for (const auto& line : lines) benchmark::DoNotOptimize(access::parse_line(line));
    }
    // Items are iterations times 1000 lines, so the reported rate is per parsed line.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseLine);

}  // namespace

BENCHMARK_MAIN();
