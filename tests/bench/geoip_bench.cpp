// GeoIpDb on a generated file shaped like a shipped geoip.dat (about 20 MB: 250 two-letter
// entries and category entries, about a million IPv4 and 400,000 IPv6 ranges): load (read,
// decode, index), the heap the table keeps, and 24,000 lookups of mixed addresses.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "geoip.hpp"
#include "geoip_writer.hpp"
#include "temp_dir.hpp"

using namespace velmora;
namespace file = velmora::testing::geoip_file;
namespace ip = boost::asio::ip;

namespace {

// Resident memory of the process once malloc has given back what it can.
std::size_t resident_bytes() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr int country_count = 250;
constexpr int v4_ranges = 1'000'000;
constexpr int v6_ranges = 400'000;

// Ranges laid out as in shipped files: apart from each other, in rising order, each country's
// scattered over the address space; categories overlap them.
std::string big_geoip_dat() {
    std::mt19937_64 random(42);
    std::vector<std::vector<std::string>> cidrs(country_count);
    std::uint64_t next = 0x01000000;  // IPv4 as a 64-bit number, so that it cannot wrap
    for (int i = 0; i < v4_ranges; ++i) {
        const unsigned prefix = 20 + random() % 5;  // 256 to 4096 addresses
        const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
        next = (next + size - 1) / size * size;
        const auto address = static_cast<std::uint32_t>(next);
        const std::string bytes{static_cast<char>(address >> 24), static_cast<char>(address >> 16),
                                static_cast<char>(address >> 8), static_cast<char>(address)};
        cidrs[random() % country_count].push_back(file::cidr(bytes, prefix));
        next += size + random() % 512;
    }
    std::uint64_t high = 0x2001000000000000;  // the top 64 bits of an IPv6 address
    for (int i = 0; i < v6_ranges; ++i) {
        const unsigned prefix = 29 + random() % 20;
        const std::uint64_t size = std::uint64_t{1} << (64 - prefix);
        high = (high + size - 1) / size * size;
        std::string bytes(16, '\0');
        for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>(high >> (56 - 8 * b));
        cidrs[random() % country_count].push_back(file::cidr(bytes, prefix));
        high += size + (random() % 4) * size;
    }
    std::vector<std::string> entries;
    // Category entries first and last, as shipped files mix them in.
    entries.push_back(file::entry("PRIVATE", {file::cidr(file::ip("10.0.0.0"), 8), file::cidr(file::ip("192.168.0.0"), 16),
                                              file::cidr(file::ip("fc00::"), 7)}));
    for (int c = 0; c < country_count; ++c) {
        const std::string code{static_cast<char>('A' + c / 26), static_cast<char>('A' + c % 26)};
        entries.push_back(file::entry(code, cidrs[static_cast<std::size_t>(c)]));
    }
    entries.push_back(file::entry("CLOUDFLARE", {file::cidr(file::ip("104.16.0.0"), 12)}));
    entries.push_back(file::entry("TELEGRAM", {file::cidr(file::ip("91.108.4.0"), 22)}));
    return file::list(entries);
}

struct Fixture {
    testing::TempDir dir;
    std::filesystem::path path = dir / "geoip.dat";
    std::size_t bytes = 0;
    Fixture() {
        const std::string data = big_geoip_dat();
        bytes = data.size();
        std::ofstream(path, std::ios::binary) << data;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_GeoIpLoad(benchmark::State& state) {
    const auto& f = fixture();
    double kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto before = resident_bytes();
        state.ResumeTiming();
        auto db = GeoIpDb::load(f.path);
        state.PauseTiming();
        if (!db) state.SkipWithError(db.error().to_string().c_str());
        kept = static_cast<double>(resident_bytes()) - static_cast<double>(before);
        state.ResumeTiming();
        benchmark::DoNotOptimize(db);
    }
    state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
    state.counters["kept_MB"] = kept / 1e6;
}
BENCHMARK(BM_GeoIpLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GeoIp24000Lookups(benchmark::State& state) {
    const auto db = GeoIpDb::load(fixture().path).value();
    std::mt19937_64 random(7);
    std::vector<ip::address> addresses;
    for (int i = 0; i < 24000; ++i) {
        const auto v4 = ip::address_v4(static_cast<std::uint32_t>(random()));
        switch (i % 3) {
            case 0: addresses.emplace_back(v4); break;
            case 1: addresses.emplace_back(ip::make_address_v6(ip::v4_mapped, v4)); break;
            default: {
                ip::address_v6::bytes_type bytes{};
                bytes[0] = 0x20;
                bytes[1] = 0x01;
                bytes[2] = static_cast<unsigned char>(random() % 0x40);
                for (std::size_t b = 3; b < 16; ++b) bytes[b] = static_cast<unsigned char>(random());
                addresses.emplace_back(ip::address_v6(bytes));
            }
        }
    }
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto& address : addresses) found += db.country_of(address).has_value();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_GeoIp24000Lookups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
