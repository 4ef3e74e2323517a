// Loading and saving a store the size of a large subscription (24,000 servers).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "profile.hpp"

using namespace velmora;

namespace {

// Builds 24,000 entries of two shapes: each i with i % 3 == 1 (1, 4, 7, …) becomes Shadowsocks
// over plain TCP without security, every other one stays VLESS over WebSocket with TLS, and ports
// cycle through 443 to 1442.
Profiles large_store() {
    Profiles p;
    p.subscriptions.push_back({"sub", "https://example.com/s", "Provider", UserInfo{1, 2, 3, 4}, 1, 86400, std::nullopt, std::nullopt});
    p.servers.reserve(24000);
    for (int i = 0; i < 24000; ++i) {
        Server s{"Server " + std::to_string(i) + " 🇩🇪 Frankfurt", Protocol::Vless, "node" + std::to_string(i) + ".example.com",
                 static_cast<std::uint16_t>(443 + i % 1000), Auth::Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", "xtls-rprx-vision"},
                 Transport::Ws{"/path?ed=2048", "cdn.example.com"}, Security::Tls{"sni.example.com", {"h2", "http/1.1"}, "chrome", false}};
        if (i % 3 == 1) {
            s.protocol = Protocol::Shadowsocks;
            s.auth = Auth::Shadowsocks{"2022-blake3-aes-128-gcm", "c2VjcmV0LXBhc3N3b3Jk"};
            s.transport = Transport::Tcp{};
            s.security = Security::None{};
        }
        ServerEntry e = ServerEntry::create(std::move(s));
        e.group = "sub";
        e.country = "DE";
        p.servers.push_back(std::move(e));
    }
    // The sixth entry's id is selected, so the selection is part of what gets saved and loaded.
    p.selected = p.servers[5].id;
    return p;
}

// The folder is named after the process id, so two benchmark processes running at once write
// different files; both file benchmarks remove that folder when done.
std::filesystem::path bench_file() {
    return std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid())) / "profiles.json";
}

void BM_ProfilesSave(benchmark::State& state) {
    const Profiles p = large_store();
    const auto file = bench_file();
    for (auto _ : state) {
        auto saved = p.save(file);
        // A failed save marks the benchmark failed with the error's own text.
        if (!saved) state.SkipWithError(saved.error().to_string());
    }
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_ProfilesSave)->Unit(benchmark::kMillisecond);

void BM_ProfilesToJson(benchmark::State& state) {
    const Profiles p = large_store();
    for (auto _ : state) {
        auto text = p.to_json();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ProfilesToJson)->Unit(benchmark::kMillisecond);

void BM_ProfilesLoad(benchmark::State& state) {
    const auto file = bench_file();
    // The file is written once before timing starts; the bytes counter reports its size next to
    // the load times.
    if (!large_store().save(file)) state.SkipWithError("cannot write the store");
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
    for (auto _ : state) {
        auto loaded = Profiles::load(file);
        // A load that succeeds but yields any count other than 24,000 is treated as a failure too.
        if (!loaded || loaded->servers.size() != 24000) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_ProfilesLoad)->Unit(benchmark::kMillisecond);

// Only the JSON text is parsed, with no file read and no store built, so comparing this with
// BM_ProfilesLoad shows what parsing alone costs.
void BM_JsonParseOnly(benchmark::State& state) {
    auto text = large_store().to_json();
    for (auto _ : state) {
        auto node = json::parse(*text);
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
