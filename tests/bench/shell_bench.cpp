// The program as a process under the virtual display: cold start until its first window is
// mapped (an empty store and 24,000 servers), its memory when idle, and the time from SIGTERM to
// its exit, idle and connected in system-proxy mode through the stand-in engine.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../shell/connected_user.hpp"
#include "../shell/program_fixture.hpp"
#include "x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::ConnectedUser;
using velmora::testing::Program;
using velmora::testing::TempDir;
using velmora::testing::X11Windows;
using Clock = std::chrono::steady_clock;

constexpr int server_count = 24000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A user of its own for each run, with an empty store or one of 24,000 servers (no subscriptions,
// so nothing is fetched at start).
class User {
public:
    explicit User(int servers) {
        if (servers == 0) return;
        velmora::Profiles profiles;
        for (int i = 0; i < servers; ++i) {
            velmora::Server server{.name = "Server " + std::to_string(i), .protocol = velmora::Protocol::Vless,
                                   .address = "10." + std::to_string(i / 65536 % 256) + "." +
                                              std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                                   .port = 443, .auth = velmora::Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}};
            profiles.servers.push_back(velmora::ServerEntry{.id = "id-" + std::to_string(i), .country = "DE", .server = server});
        }
        profiles.selected = "id-0";
        (void)profiles.save(home_ / ".config/velmora/profiles.json");
    }

    std::map<std::string, std::string> environment() const { return velmora::testing::user_environment(home_.path()); }
    std::filesystem::path log() const { return home_ / "program.log"; }
    const std::filesystem::path& home() const { return home_.path(); }

private:
    TempDir home_;
};

// Starts the program and waits for its first window; the seconds that took, or none (and the
// benchmark marked failed) when the display could not be opened or no window was mapped.
std::optional<double> start_until_mapped(benchmark::State& state, std::unique_ptr<Program>& program, const User& user,
                                         const std::map<std::string, std::string>& env) {
    // The virtual display has been seen to refuse connections for a moment right after it started.
    std::optional<X11Windows> display;
    for (int attempt = 0; attempt < 50 && !(display && display->open()); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(100ms);
        display.emplace();
    }
    if (!display->open()) {
        state.SkipWithError("cannot open the display");
        return std::nullopt;
    }
    display->follow_maps();
    const auto start = Clock::now();
    program = std::make_unique<Program>(std::vector<std::string>{}, env, user.log());
    if (!display->wait_mapped(program->pid(), 30s)) {
        state.SkipWithError(("no window mapped:\n" + program->output()).c_str());
        return std::nullopt;
    }
    return seconds_since(start);
}

void stop(Program& program) {
    ::kill(program.pid(), SIGTERM);
    program.wait_exit_blocking(20s);
}

// Sends SIGTERM and times the way to the exit, as this iteration's time; false when it did not end.
bool time_sigterm_to_exit(benchmark::State& state, Program& program) {
    const auto start = Clock::now();
    ::kill(program.pid(), SIGTERM);
    if (!program.wait_exit_blocking(20s)) {
        state.SkipWithError("did not exit");
        return false;
    }
    state.SetIterationTime(seconds_since(start));
    return true;
}

void BM_ColdStartToFirstWindowMapped(benchmark::State& state) {
    const User user(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<Program> program;
        const auto took = start_until_mapped(state, program, user, user.environment());
        if (!took) break;
        state.SetIterationTime(*took);
        state.PauseTiming();
        stop(*program);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdStartToFirstWindowMapped)->Arg(0)->Arg(server_count)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// One figure of /proc/PID/status in KiB.
long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    while (status >> name) {
        if (name == key + ":") {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

void BM_IdleMemoryFiveSecondsAfterMapping(benchmark::State& state) {
    const User user(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<Program> program;
        if (!start_until_mapped(state, program, user, user.environment())) break;
        std::this_thread::sleep_for(5s);
        state.counters["RssAnon_MiB"] = static_cast<double>(status_kib(program->pid(), "RssAnon")) / 1024.0;
        state.counters["VmRSS_MiB"] = static_cast<double>(status_kib(program->pid(), "VmRSS")) / 1024.0;
        stop(*program);
    }
}
BENCHMARK(BM_IdleMemoryFiveSecondsAfterMapping)->Arg(0)->Arg(server_count)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SigtermToExitIdle(benchmark::State& state) {
    const User user(0);
    for (auto _ : state) {
        std::unique_ptr<Program> program;
        if (!start_until_mapped(state, program, user, user.environment())) break;
        std::this_thread::sleep_for(1s);
        if (!time_sigterm_to_exit(state, *program)) break;
    }
}
BENCHMARK(BM_SigtermToExitIdle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SigtermToExitConnectedInSystemProxyMode(benchmark::State& state) {
    const User user(0);
    ConnectedUser connected(user.home());
    auto env = user.environment();
    connected.adjust(env);
    if (!connected.start_settings(env)) {
        state.SkipWithError("no dconf service");
        return;
    }
    int restored = 0;
    for (auto _ : state) {
        if (!connected.write_profiles()) {
            state.SkipWithError("cannot write the store");
            break;
        }
        std::unique_ptr<Program> program;
        if (!start_until_mapped(state, program, user, env)) break;
        const auto limit = Clock::now() + 20s;
        while (Clock::now() < limit && !(connected.kde().find("ProxyType=1") != std::string::npos && connected.engines() == 1)) {
            std::this_thread::sleep_for(10ms);
        }
        // Past the last steps of connecting (the KIO signal, the first traffic sample).
        std::this_thread::sleep_for(1s);
        if (!time_sigterm_to_exit(state, *program)) break;
        const bool given_back = !connected.backup_pending() && connected.engines() == 0 &&
                                connected.gnome() == velmora::testing::users_gnome_keys;
        if (!given_back) {
            std::fprintf(stderr, "not given back: backup %d, engines %d, GNOME %s, KDE:\n%s\n%s\n",
                         connected.backup_pending(), connected.engines(), connected.gnome().mode.c_str(),
                         connected.kde().c_str(), program->output().c_str());
        }
        restored += given_back;
    }
    state.counters["restored_runs"] = restored;
}
BENCHMARK(BM_SigtermToExitConnectedInSystemProxyMode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
