// Subscription bodies at the 32 MiB limit built to cost memory when read: one link holding a huge
// list or path, and the same as many links just under the longest link read. Each body is decoded
// and its links read in a child process, whose peak resident memory is reported ("peak_MiB",
// the body itself included); it is to stay under 200 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "links.hpp"
#include "subscription.hpp"

using namespace velmora;

namespace {

constexpr std::size_t body_bytes = std::size_t{32} << 20;

struct Shape {
    const char* name;
    std::string head;  // the link up to the repeated part
    std::string unit;  // repeated to fill the link
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"alpn commas", "vless://0b7c4f7e-6d2a-4c1b-9f3e-000000000001@h.example:443?security=tls&alpn=", ","},
        {"path slashes", "vless://0b7c4f7e-6d2a-4c1b-9f3e-000000000001@h.example:443/", "/"},
        {"wireguard addresses", "wireguard://key@h.example:51820?publickey=pub&address=", "a,"},
        {"wireguard reserved", "wireguard://key@h.example:51820?publickey=pub&reserved=", "1,"},
    };
    return all;
}

// One link of `link_bytes` (the whole body when that is the body's size), repeated line by line.
std::string hostile_body(const Shape& shape, std::size_t link_bytes) {
    std::string link = shape.head;
    while (link.size() + shape.unit.size() <= link_bytes) link += shape.unit;
    std::string body;
    body.reserve(body_bytes);
    while (body.size() + link.size() + 1 <= body_bytes) body.append(link).append("\n");
    return body;
}

// Reads `body` as a subscription does in a child; returns its peak resident memory in MiB.
double peak_mib_reading(const std::string& body, std::size_t& servers) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const auto text = subscription::decode_body(body);
        const std::size_t count = text ? links::parse_links(*text).servers.size() : 0;
        (void)!::write(pipe_ends[1], &count, sizeof count);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    servers = 0;
    (void)!::read(pipe_ends[0], &servers, sizeof servers);
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_HostileBody(benchmark::State& state) {
    const Shape& shape = shapes().at(static_cast<std::size_t>(state.range(0)));
    const bool one_link = state.range(1) == 0;
    const std::string body = hostile_body(shape, one_link ? body_bytes - 1 : links::max_link_bytes);
    state.SetLabel(std::string(shape.name) + (one_link ? ", one link" : ", links of 64 KiB"));
    double peak = 0;
    std::size_t servers = 0;
    for (auto _ : state) peak = std::max(peak, peak_mib_reading(body, servers));
    if (peak < 0) state.SkipWithError("the reading child failed");
    state.counters["peak_MiB"] = peak;
    state.counters["servers"] = static_cast<double>(servers);
}
BENCHMARK(BM_HostileBody)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
