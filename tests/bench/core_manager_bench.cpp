// The engine installation end to end against a loopback HTTPS release host: listing, digest file,
// download with SHA-256, unpacking and VERSION. The host runs in a child process, so that its copy
// of the archive does not count towards the installer's memory. Reported: the time of one
// installation into an empty folder, and how far the installer's peak resident memory rises above
// its level before the installation.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core_manager.hpp"
#include "core_manager_site.hpp"
#include "runtime.hpp"
#include "test_server.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

constexpr const char* tag = "v26.7.28";

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// An archive of about `mib` MiB: an incompressible engine of two thirds of it and routing data.
std::string archive_of(std::size_t mib) {
    const std::size_t engine = mib * 2 / 3 * (1 << 20);
    const std::size_t data = (mib << 20) - engine;
    return testing::make_zip({{"xray", "#!/bin/sh\n" + random_bytes(engine, 1)},
                              {"geoip.dat", random_bytes(data / 2, 2)},
                              {"geosite.dat", random_bytes(data / 2, 3)},
                              {"README.md", "# Project X\n"},
                              {"LICENSE", "MPL-2.0\n"}});
}

struct Host {
    pid_t pid = -1;
    int stop_fd = -1;  // closing it ends the child
    unsigned short port = 0;
};

// Starts the release host in a child process. Called before the runtime's threads exist.
Host start_host(const testing::TestPki& pki, std::size_t mib) {
    int port_pipe[2];
    int stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        testing::ReleaseSite site(pki);
        site.publish({{.tag = tag, .archive = archive_of(mib)}});
        const std::string url = site.url("");
        const unsigned short port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char byte;
        while (::read(stop_pipe[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    Host host{pid, stop_pipe[1], 0};
    if (::read(port_pipe[0], &host.port, sizeof host.port) != sizeof host.port) std::abort();
    ::close(port_pipe[0]);
    return host;
}

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

struct Setup {
    fs::path work;
    std::unique_ptr<testing::TestPki> pki;
    Host small;  // 30 MiB
    Host large;  // 120 MiB
};
Setup* setup = nullptr;

void BM_InstallIntoAnEmptyFolder(benchmark::State& state) {
    const Host& host = state.range(0) == 30 ? setup->small : setup->large;
    const std::string base = "https://127.0.0.1:" + std::to_string(host.port);
    const core_manager::Sources sources{.releases_url = base + testing::ReleaseSite::listing_path,
                                        .geo_data_base = base + "/geo",
                                        .ca_bundle = setup->pki->ca_file};
    const fs::path dir = setup->work / "core";
    // Where the time goes: listing and digest file, download with hashing, unpacking.
    using Clock = std::chrono::steady_clock;
    Clock::time_point start, download_start, verifying, installing, done;
    const ReportStage report = [&](EngineStage stage) {
        const auto now = Clock::now();
        if (const auto* d = std::get_if<EngineStage::Downloading>(&stage); d && d->downloaded == 0) download_start = now;
        if (std::holds_alternative<EngineStage::Verifying>(stage)) verifying = now;
        if (std::holds_alternative<EngineStage::Installing>(stage)) installing = now;
        if (std::holds_alternative<EngineStage::Installed>(stage)) done = now;
    };
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double before_download_ms = 0, download_ms = 0, unpack_ms = 0;
    long peak_growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS");
        state.ResumeTiming();
        start = Clock::now();

        const auto manager = core_manager::CoreManager::create(dir, "velmora-bench", sources);
        auto installed = runtime::runtime().block_on(core_manager::ensure_installed(manager, report));

        state.PauseTiming();
        if (!installed || *installed != tag) {
            state.SkipWithError(installed ? "wrong version" : installed.error().to_string().c_str());
            break;
        }
        peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM") - before);
        before_download_ms += ms(download_start - start);
        download_ms += ms(verifying - download_start);
        unpack_ms += ms(done - installing);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["listing_ms"] = before_download_ms / runs;
    state.counters["download_ms"] = download_ms / runs;
    state.counters["unpack_ms"] = unpack_ms / runs;
    state.counters["archive_MiB"] = static_cast<double>(state.range(0));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth_kib) / 1024;
}
BENCHMARK(BM_InstallIntoAnEmptyFolder)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/velmora-bench-XXXXXX";
    Setup state{fs::path(::mkdtemp(pattern)), nullptr, {}, {}};
    state.pki = std::make_unique<testing::TestPki>(testing::TestPki::make(state.work));
    // Both hosts are forked before this process starts any thread.
    state.small = start_host(*state.pki, 30);
    state.large = start_host(*state.pki, 120);
    setup = &state;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The second child holds a copy of the first one's stop pipe: it goes first.
    for (const Host* host : {&state.large, &state.small}) {
        ::close(host->stop_fd);
        // A host that does not end within 10 s is killed, so that the run always ends.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(host->pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                ::kill(host->pid, SIGKILL);
                ::waitpid(host->pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    fs::remove_all(state.work);
    return 0;
}
