// The supervisor on the stand-in engine: how soon `supervisor::start` returns after the engine
// listens, and what `supervisor::test_config` costs over a bare posix_spawn and waitpid of the
// same command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "config.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "supervisor.hpp"
#include "temp_dir.hpp"

using namespace velmora;

namespace {

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 3 s and 250 ns give 3,000,000,250.
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The members are initialised in the order declared: `engine_dir` needs `dir`, and `paths` needs
// `engine_dir`, so reordering them would read unset paths.
struct Bench {
    testing::TempDir dir;
    std::filesystem::path engine_dir = dir / "core";
    // Only the path is formed here; the constructor body fills the folder afterwards.
    supervisor::EnginePaths paths{engine_dir / "xray", engine_dir};
    std::filesystem::path config = dir / "config.json";
    std::filesystem::path record = dir / "record.txt";
    std::uint16_t port = latency::free_port().value();

    Bench() {
        testing::make_engine_folder(engine_dir);
        config::EngineConfigInput input;
        input.server = Server{"Loopback", Protocol::Vless, "127.0.0.1", 443,
                              Auth::Vless{"b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt}, Transport::Tcp{},
                              Security::None{}};
        input.local_port = port;
        auto document = config::build(input).value();
        document["standin"] = {{"record", record.string()}};
        (void)config::write_json(config, document);
    }

    // The stand-in's last recorded listening time.
    long long listening_ns() const {
        std::istringstream in(testing::read_file(record));
        long long last = 0;
        // Each line is split into its first word and the rest: "listening 1500" gives key
        // "listening" and value " 1500", which stoll reads as 1500 past the leading space. Later
        // lines overwrite earlier ones, so after several starts the latest wins; with no such line
        // the result is 0.
        for (std::string key, value; in >> key && std::getline(in, value);) {
            if (key == "listening") last = std::stoll(value);
        }
        return last;
    }
};

void BM_StartReturnsAfterListening(benchmark::State& state) {
    Bench bench;
    double worst_ms = 0, total_ms = 0;
    for (auto _ : state) {
        auto engine = runtime::runtime().block_on(supervisor::start(bench.paths, bench.config, bench.port));
        // Taken straight after the start returns and before anything else, so the check below does
        // not add to it.
        const long long returned = monotonic_ns();
        if (!engine) {
            state.SkipWithError(engine.error().to_string().c_str());
            break;
        }
        // A return at 5,002,000,000 ns after listening began at 5,000,500,000 ns gives 1.5 ms.
        const double late_ms = static_cast<double>(returned - bench.listening_ns()) / 1e6;
        worst_ms = std::max(worst_ms, late_ms);
        total_ms += late_ms;
        // Stopping is kept out of the timed part, so each iteration times only the start.
        state.PauseTiming();
        runtime::runtime().block_on(supervisor::EngineProcess::stop(std::move(*engine)));
        state.ResumeTiming();
    }
    state.counters["after_listening_max_ms"] = worst_ms;
    // The mean over the iterations that ran, 20 unless an error ended the loop early.
    state.counters["after_listening_mean_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartReturnsAfterListening)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_TestConfig(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        auto tested = runtime::runtime().block_on(supervisor::test_config(bench.paths, bench.config));
        if (!tested) state.SkipWithError(tested.error().to_string().c_str());
    }
}
BENCHMARK(BM_TestConfig)->Iterations(50)->Unit(benchmark::kMillisecond);

// The same command with posix_spawn and waitpid, output to the null device.
void BM_TestConfigBareSpawn(benchmark::State& state) {
    Bench bench;
    const std::string asset = "XRAY_LOCATION_ASSET=" + bench.engine_dir.string();
    const std::string program = bench.paths.executable.string();
    const std::string file = bench.config.string();
    // The same "run -test -c" command, with the engine path as the program name.
    const char* argv[] = {program.c_str(), "run", "-test", "-c", file.c_str(), nullptr};
    // The child gets only the asset variable as its environment and nothing inherited.
    const char* envp[] = {asset.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // A run fails when the spawn fails, when waitpid reaps another child or fails, or when the
        // status is anything but a normal exit with code 0.
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)) != 0 ||
            ::waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("the bare test run failed");
        }
    }
    ::posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_TestConfigBareSpawn)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
