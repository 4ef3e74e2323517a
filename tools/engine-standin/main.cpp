// A stand-in for the Xray-core engine, used only by tests. It speaks the engine's command line
// ("version", "run -test -c FILE", "run -c FILE"), checks documents like the engine's loader,
// serves each mixed inbound as a loopback-only proxy, prints in the engine's formats and ends
// cleanly on SIGTERM and SIGINT. The document's "standin" key makes it misbehave on purpose
// (behaviour.hpp).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "counters.hpp"
#include "document.hpp"
#include "output.hpp"
#include "proxy.hpp"
#include "stats_service.hpp"

// Tests build everything with sanitizers; the engine's exit codes must not change because of
// them (LeakSanitizer would exit with 23, the engine's configuration-error code).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace standin;
using Clock = std::chrono::steady_clock;

struct CommandLine {
    bool version = false;
    bool test = false;
    std::string config;
};

std::optional<CommandLine> read_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    if (args.size() == 1 && args[0] == "version") {
        out.version = true;
        return out;
    }
    if (args.empty() || args[0] != "run") return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-test") {
            out.test = true;
        } else if ((args[i] == "-c" || args[i] == "-config") && i + 1 < args.size()) {
            out.config = args[++i];
        } else if (args[i].starts_with("-c=")) {
            out.config = args[i].substr(3);
        } else {
            return std::nullopt;
        }
    }
    if (out.config.empty()) return std::nullopt;
    return out;
}

// The descriptors this process was given, e.g. "0 1 2".
std::string open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::ranges::sort(fds);
    std::string out;
    for (const int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out;
}

std::string monotonic_nanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
}

// How a release the tests build behaves, whatever document it is given: a line
// "standin-release: MODE" at the end of its executable (the loader reads only what the program's
// headers name), so that the release itself, not the document, carries its fault.
//   fails-at-run              `version` answers; every run, its configuration test included,
//                             crashes as a Go program does (a panic on standard error, exit 2)
//   fails-configuration-test  `version` and a run work; the configuration test fails as the engine
//                             does for a setting it no longer knows (exit 23)
//   fails-at-start            `version` and the configuration test work; every real start, after
//                             the usual record lines, records "panicked" and ends with a Go panic
//                             (exit 2)
std::string release_mode() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.seekg(0, std::ios::end);
    const std::streamoff size = self.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, 256);
    self.seekg(size - tail);
    std::string end(static_cast<std::size_t>(tail), '\0');
    self.read(end.data(), tail);
    constexpr std::string_view key = "\nstandin-release: ";
    const std::size_t at = end.rfind(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    return end.substr(begin, end.find('\n', begin) - begin);
}

[[noreturn]] void panic_as_go_does() {
    output::raw(2, "panic: runtime error: invalid memory address or nil pointer dereference\n"
                   "[signal SIGSEGV: segmentation violation code=0x1 addr=0x18 pc=0x1a2b3c4]\n\n"
                   "goroutine 1 [running]:\n"
                   "github.com/xtls/xray-core/app/router.(*Router).Init(0x0, {0x2c0e1f0, 0xc0001b6000})\n"
                   "\tgithub.com/xtls/xray-core/app/router/router.go:52 +0x64\n");
    ::_exit(2);
}

[[noreturn]] void exit_as_asked(const Phase& phase) {
    emit(phase.final);
    ::_exit(phase.exit_code.value_or(0));
}

// The signals wait_for_signals takes: blocked in every thread from the start, so that none is
// lost or acted on by default before the wait.
sigset_t awaited_signals(const Phase& phase) {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    if (!phase.default_sigterm) ::sigaddset(&set, SIGTERM);
    if (phase.exit_on_signal) ::sigaddset(&set, *phase.exit_on_signal);
    return set;
}

// Waits for SIGTERM and SIGINT (blocked in every thread) until `deadline`, or forever without
// one. Either signal ends the process with exit code 0, as the engine closes cleanly, unless
// SIGTERM is to be ignored. The phase's exit signal ends it as the phase asks.
void wait_for_signals(const Misbehaviour& misbehaviour, const Phase& phase, std::optional<Clock::time_point> deadline) {
    const sigset_t set = awaited_signals(phase);
    for (;;) {
        int signal = 0;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            signal = ::sigtimedwait(&set, nullptr, &wait);
        } else {
            signal = ::sigwaitinfo(&set, nullptr);
        }
        if (signal <= 0) continue;  // time-out or interruption: look at the deadline again
        record(misbehaviour, "signal " + std::to_string(signal));
        if (phase.exit_on_signal && signal == *phase.exit_on_signal) exit_as_asked(phase);
        if (signal == SIGTERM && phase.ignore_sigterm) continue;
        ::_exit(0);
    }
}

void deprecation_warnings(const Document& document) {
    if (document.log_level != "debug" && document.log_level != "info" && document.log_level != "warning") return;
    for (const char* feature : {"shadowsocks", "trojan", "vmess", "ws", "grpc", "httpupgrade"}) {
        for (const auto& used : document.protocols_and_transports) {
            if (used != feature) continue;
            output::warning(std::string("common/errors: The feature ") + feature +
                            " is deprecated, not recommended for using and might be removed. Please migrate to "
                            "VLESS with XHTTP or REALITY as soon as possible.");
            break;
        }
    }
}

[[noreturn]] void run(const CommandLine& command, const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = parse_file(command.config, error);
    const Misbehaviour misbehaviour = parsed ? read_misbehaviour(*parsed) : Misbehaviour{};
    const Phase& phase = command.test ? misbehaviour.test : misbehaviour.run;
    if (phase.banner) output::banner();
    const std::string mode = release_mode();
    if (mode == "fails-at-run") panic_as_go_does();
    if (mode == "fails-configuration-test" && command.test) {
        output::fail("main: failed to load config files: [" + command.config + "] > infra/conf: failed to build outbound config with tag proxy > "
                     "infra/conf: the setting \"encryption\" is no longer supported",
                     23);
    }
    if (!parsed) output::fail(error, 23);

    const char* asset_variable = std::getenv("XRAY_LOCATION_ASSET");
    std::string joined;
    for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    record(misbehaviour, std::string("phase ") + (command.test ? "test" : "run"));
    record(misbehaviour, "args " + joined);
    record(misbehaviour, "asset " + std::string(asset_variable ? asset_variable : ""));
    record(misbehaviour, "pid " + std::to_string(::getpid()));
    std::error_code ignored;
    record(misbehaviour, "fds " + open_descriptors());
    record(misbehaviour, "stdin " + std::filesystem::read_symlink("/proc/self/fd/0", ignored).string());

    if (!command.test && mode == "fails-at-start") {
        record(misbehaviour, "panicked");
        panic_as_go_does();
    }

    // The signals are taken by wait_for_signals only; every thread made later inherits the mask.
    const sigset_t handled = awaited_signals(phase);
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    if (phase.outlive_parent) {
        ::prctl(PR_SET_PDEATHSIG, 0);
        // Its output pipes lose their reader with the parent; a write must not end it either.
        ::signal(SIGPIPE, SIG_IGN);
    }

    const auto started = Clock::now();
    emit(phase.before);
    if (phase.kill_signal) {
        ::signal(*phase.kill_signal, SIG_DFL);
        sigset_t own;
        ::sigemptyset(&own);
        ::sigaddset(&own, *phase.kill_signal);
        ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
        ::raise(*phase.kill_signal);
        ::_exit(1);
    }
    if (phase.hang) wait_for_signals(misbehaviour, phase, std::nullopt);
    if (phase.exit_code && !phase.exit_after && !phase.exit_on_signal) exit_as_asked(phase);

    const auto document = read_document(*parsed, command.config, error);
    if (!document) output::fail(error, 23);
    // Without the variable the engine looks beside its own executable.
    const std::filesystem::path assets = asset_variable ? std::filesystem::path(asset_variable)
                                                        : std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
    if (auto missing = check_assets(*parsed, command.config, assets); !missing.empty()) output::fail(missing, 23);
    deprecation_warnings(*document);

    if (command.test) {
        output::raw(1, "Configuration OK.\n");
        ::_exit(0);
    }

    std::optional<Clock::time_point> exit_at;
    if (phase.exit_code && phase.exit_after) exit_at = started + *phase.exit_after;

    static TrafficCounters counters;
    if (document->stats.outbound_uplink || document->stats.outbound_downlink) {
        for (const auto& tag : document->outbound_tags) counters.declare(tag);
    }
    const std::string default_outbound = document->outbound_tags.empty() ? "" : document->outbound_tags.front();

    if (phase.listen) {
        if (phase.listen_delay.count() > 0) {
            wait_for_signals(misbehaviour, phase, std::min(Clock::now() + phase.listen_delay, exit_at.value_or(Clock::time_point::max())));
            if (exit_at && Clock::now() >= *exit_at) exit_as_asked(phase);
        }
        // The statistics API is up before the proxy port answers, which is what callers wait for.
        if (!start_stats_service(*parsed, *document, counters, error)) output::fail(error, 255);
        std::vector<std::pair<int, Route>> listeners;
        for (const auto& inbound : document->mixed_inbounds) {
            const auto listener = listen_inbound(inbound, error);
            if (!listener) output::fail(error, 255);
            listeners.emplace_back(*listener, Route{inbound.tag, default_outbound});
        }
        for (auto& [listener, route] : listeners) serve_inbound(listener, std::move(route), counters);
        record(misbehaviour, "listening " + monotonic_nanoseconds());
        output::warning("core: Xray 26.7.28 started");
        for (const auto& url : document->local_doh_urls) output::accepted("DNS", url, "local");
    }
    emit(phase.after);
    record(misbehaviour, "after written");
    wait_for_signals(misbehaviour, phase, exit_at);
    exit_as_asked(phase);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto command = read_command_line(args);
    if (!command) {
        output::raw(2, "usage: xray version | xray run [-test] -c FILE\n");
        return 2;
    }
    if (command->version) {
        output::banner();
        return 0;
    }
    run(*command, args);
}
