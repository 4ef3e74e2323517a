// The program as a process under the virtual display: cold start until its first window is
// mapped (an empty store and 24,000 servers), side by side with a bare libadwaita window and with
// the longest the program's main loop stalls after the window is mapped, its memory when idle, and
// the time from SIGTERM to its exit, idle and connected in system-proxy mode through the stand-in
// engine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Starts the program (or `executable`) and waits for its first window; the seconds that took, or
// none (and the benchmark marked failed) when the display could not be opened or no window was
// mapped. The window goes to `mapped` when given.
std::optional<double> start_until_mapped(benchmark::State& state, std::unique_ptr<Program>& program, const User& user,
                                         const std::map<std::string, std::string>& env, Window* mapped = nullptr,
                                         const std::string& executable = {}) {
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
    program = std::make_unique<Program>(std::vector<std::string>{}, env, user.log(), false, executable);
    if (!display->wait_mapped(program->pid(), 30s, mapped)) {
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

// How quickly a program's main loop answers after its window was mapped, pinged every few
// milliseconds: GDK answers _NET_WM_PING from its main loop, so a turn of the loop that runs long
// shows as a late answer. The first answer waits for whatever the loop does right after the map
// (the first frame among it); the longest wait after that is the longest stall.
struct Responsiveness {
    double first_answer_ms = 0;
    double longest_stall_ms = 0;
};

std::optional<Responsiveness> watch_main_loop(Window window, std::chrono::milliseconds span) {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
    if (!display) return std::nullopt;
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    Responsiveness seen;
    const auto end = Clock::now() + span;
    for (long serial = 1; Clock::now() < end; ++serial) {
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = window;
        request.xclient.message_type = protocols;
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(ping);
        request.xclient.data.l[1] = serial;
        request.xclient.data.l[2] = static_cast<long>(window);
        const auto sent = Clock::now();
        XSendEvent(d, window, False, NoEventMask, &request);
        XFlush(d);
        bool answered = false;
        while (!answered) {
            while (!answered && XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                answered = event.type == ClientMessage && event.xclient.window == root &&
                           event.xclient.data.l[0] == static_cast<long>(ping) && event.xclient.data.l[1] == serial;
            }
            if (answered) break;
            if (Clock::now() - sent > 5s) return std::nullopt;
            pollfd ready{ConnectionNumber(d), POLLIN, 0};
            ::poll(&ready, 1, 100);
        }
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (serial == 1) {
            seen.first_answer_ms = waited;
        } else {
            seen.longest_stall_ms = std::max(seen.longest_stall_ms, waited);
        }
        std::this_thread::sleep_for(2ms);
    }
    return seen;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The bare window and the program, one after the other in every iteration, so that both meet the
// same machine: the medians of both, their ratio, and the longest main-loop stall of the program in
// the three seconds after its window was mapped (its lists fill meanwhile).
void BM_StartBesideABareWindow(benchmark::State& state) {
    const User user(static_cast<int>(state.range(0)));
    const std::string bare = velmora::testing::env_or("VELMORA_BARE_WINDOW", "");
    std::vector<double> bare_ms, program_ms, first_answer_ms;
    double longest_stall_ms = 0;
    for (auto _ : state) {
        std::unique_ptr<Program> window;
        const auto bare_took = start_until_mapped(state, window, user, user.environment(), nullptr, bare);
        if (!bare_took) break;
        window->wait_exit_blocking(20s);
        window.reset();

        std::unique_ptr<Program> program;
        Window mapped = 0;
        const auto took = start_until_mapped(state, program, user, user.environment(), &mapped);
        if (!took) break;
        state.SetIterationTime(*took);
        state.PauseTiming();
        const auto loop = watch_main_loop(mapped, 3s);
        stop(*program);
        state.ResumeTiming();
        if (!loop) {
            state.SkipWithError("the main loop did not answer within 5 s");
            break;
        }
        bare_ms.push_back(*bare_took * 1000);
        program_ms.push_back(*took * 1000);
        first_answer_ms.push_back(loop->first_answer_ms);
        longest_stall_ms = std::max(longest_stall_ms, loop->longest_stall_ms);
    }
    const double bare_median = median(bare_ms);
    state.counters["bare_ms"] = bare_median;
    state.counters["program_ms"] = median(program_ms);
    state.counters["ratio"] = bare_median > 0 ? median(program_ms) / bare_median : 0;
    state.counters["first_answer_ms"] = median(first_answer_ms);
    state.counters["longest_stall_ms"] = longest_stall_ms;
    std::printf("start beside a bare window, %lld servers: bare %.0f ms, program %.0f ms, ratio %.2f; "
                "first answer after the map %.0f ms, longest stall afterwards %.0f ms\n",
                static_cast<long long>(state.range(0)), bare_median, median(program_ms),
                bare_median > 0 ? median(program_ms) / bare_median : 0.0, median(first_answer_ms), longest_stall_ms);
}
BENCHMARK(BM_StartBesideABareWindow)->Arg(0)->Arg(server_count)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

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
