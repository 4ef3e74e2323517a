// Reading a large subscription's worth of share links (24,000 links of every readable protocol,
// about 6 MB) and writing the servers back as links.
#include <benchmark/benchmark.h>

#include "links.hpp"
#include "links_samples.hpp"

using namespace velmora;

namespace {

constexpr std::size_t link_count = 24000;

// The links of generated servers, one per line. Names are lengthened to the size that providers'
// names reach (flag, city, tariff), which brings the text to about 6 MB.
const std::string& link_text() {
    static const std::string text = [] {
        samples::ServerGenerator generator(7);
        std::string out;
        for (Server& server : generator.mixed(link_count)) {
            server.name += " \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt am Main | premium";
            out += links::to_link(server).value_or("");
            out += "\r\n";
        }
        return out;
    }();
    return text;
}

void BM_ParseLinks(benchmark::State& state) {
    const std::string& text = link_text();
    for (auto _ : state) {
        auto parsed = links::parse_links(text);
        if (parsed.servers.size() != link_count) state.SkipWithError("not every link was read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["megabytes"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseLinks)->Unit(benchmark::kMillisecond);

void BM_ToLink(benchmark::State& state) {
    const auto servers = links::parse_links(link_text()).servers;
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const Server& server : servers) bytes += links::to_link(server).value_or("").size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["servers"] = static_cast<double>(servers.size());
}
BENCHMARK(BM_ToLink)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
