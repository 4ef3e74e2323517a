#include "sysproxy_world.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "lib.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "sysproxy.hpp"
#include "sysproxy_gnome.hpp"
#include "sysproxy_kde.hpp"

extern char** environ;

void locked_backend_lock(const std::vector<std::string>& keys);  // tests/sysproxy_locked_backend.cpp
void locked_backend_make_default();
void locked_backend_slow_down(int ms);

namespace velmora::testing {

namespace {

World the_world;

[[noreturn]] void give_up(const std::string& why) {
    std::cerr << "sysproxy test world: " << why << "\n";
    std::exit(2);
}

void make_folder(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Starts a dbus-daemon of the tests' own and points DBUS_SESSION_BUS_ADDRESS at it.
void start_bus(World& w) {
    const auto daemon = lib::find_program("dbus-daemon");
    if (!daemon) give_up("dbus-daemon is not installed");
    const std::string address = "--address=unix:path=" + (w.root / "bus").string();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) give_up("pipe failed");
    w.bus = ::fork();
    if (w.bus == 0) {
        ::dup2(pipe_fds[1], 3);
        ::execl(daemon->c_str(), "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
                "--print-address=3", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(pipe_fds[1]);
    std::string printed;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') printed += c;
    ::close(pipe_fds[0]);
    if (printed.empty()) give_up("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", printed.c_str(), 1);
}

}  // namespace

void make_world() {
    World& w = the_world;
    std::string pattern = "/tmp/velmora-sysproxy-XXXXXX";
    if (!::mkdtemp(pattern.data())) give_up("mkdtemp failed");
    w.root = pattern;
    // Children that give up root must still reach their folders.
    ::chmod(w.root.c_str(), 0755);
    w.config = w.root / "config";
    w.data = w.root / "data";
    w.bin = w.root / "bin";
    for (const auto& folder : {w.config, w.data, w.bin, w.root / "cache", w.root / "home"}) make_folder(folder, 0755);
    make_folder(w.root / "runtime", 0700);
    ::setenv("XDG_CONFIG_HOME", w.config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", w.data.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (w.root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (w.root / "runtime").c_str(), 1);
    ::setenv("HOME", (w.root / "home").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
    ::unsetenv("XDG_DATA_DIRS");
    // KConfig and GLib also read the system-wide folders; an empty one keeps a machine's own files
    // out of the comparisons.
    make_folder(w.root / "xdg", 0755);
    ::setenv("XDG_CONFIG_DIRS", (w.root / "xdg").c_str(), 1);
    w.search_path = "/usr/local/bin:/usr/bin:/bin";
    ::setenv("PATH", w.search_path.c_str(), 1);
    const auto writer = lib::find_program("kwriteconfig6");
    const auto reader = lib::find_program("kreadconfig6");
    if (!writer || !reader) give_up("kwriteconfig6 and kreadconfig6 are needed (libkf6config-bin)");
    w.kwriteconfig6 = *writer;
    w.kreadconfig6 = *reader;
    start_bus(w);

    w.log = std::make_shared<CaptureSink>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("tests", w.log));
}

void end_world() {
    World& w = the_world;
    if (w.bus > 0) {
        ::kill(w.bus, SIGTERM);
        ::waitpid(w.bus, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(w.root, ignored);
}

// ---- the child side ----

namespace {

std::string gnome_summary() {
    auto gnome = sysproxy::Gnome::detect();
    if (!gnome) return "gnome: none";
    const auto b = gnome->read_backup();
    return "gnome: mode=" + b.mode + " http=" + b.http.host + ":" + std::to_string(b.http.port);
}

}  // namespace

void child_main(int argc, char** argv) {
    int i = 2;
    if (i < argc && std::string_view(argv[i]) == "--as-nobody") {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        ++i;
    }
    if (i >= argc) _exit(4);
    // VELMORA_TEST_DEADLINE_S: a child that waits for ever fails its case instead of hanging it.
    if (const char* deadline = std::getenv("VELMORA_TEST_DEADLINE_S")) ::alarm(static_cast<unsigned>(std::atoi(deadline)));
    // VELMORA_TEST_NO_LOCKS: every flock fails with ENOLCK, as on an NFS home without a lock service.
    if (std::getenv("VELMORA_TEST_NO_LOCKS")) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(6);
        }
    }
    const std::string scenario = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    // Log lines go to standard output, where the parent reads them.
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern("%l %n: %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("child", out));

    // GSETTINGS_BACKEND=velmora-locked with the keys to lock, comma-separated (none: nothing yet).
    if (const char* locked = std::getenv("VELMORA_TEST_LOCKED")) {
        locked_backend_make_default();
        std::vector<std::string> keys;
        for (std::string_view rest = locked; !rest.empty();) {
            const auto comma = rest.find(',');
            keys.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        locked_backend_lock(keys);
    }

    // VELMORA_TEST_LIMITS="LOCK_MS,TOOL_MS": shorter waits than the product's.
    sysproxy::Limits limits;
    if (const char* given = std::getenv("VELMORA_TEST_LIMITS")) {
        const std::string text = given;
        limits.lock_wait = std::chrono::milliseconds(std::stoi(text.substr(0, text.find(','))));
        limits.tool_run = std::chrono::milliseconds(std::stoi(text.substr(text.find(',') + 1)));
    }
    const SystemProxy proxy(paths::state_file(), limits);
    Result<void> result;
    const auto restore_now = [&] {
        auto restored = runtime::runtime().block_on(sysproxy::restore(proxy));
        if (!restored) return Result<void>(std::unexpected(restored.error()));
        std::printf("outcome: restored=%s left_alone=%s\n", restored->restored ? "yes" : "no",
                    restored->left_alone ? "yes" : "no");
        return Result<void>{};
    };
    if (scenario == "apply") {
        result = runtime::runtime().block_on(proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(0)))));
    } else if (scenario == "restore") {
        result = restore_now();
    } else if (scenario == "apply-cancel") {
        // An apply cancelled after args[1] ms, as a session's stop cancels it; with args[2], not
        // before that file exists (a step is then waiting), however slow the machine.
        const auto strand = boost::asio::make_strand(runtime::runtime().get_executor());
        boost::asio::cancellation_signal cancel;
        auto done = boost::asio::co_spawn(
            strand, proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(0)))),
            boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        bool ready = done.wait_for(std::chrono::milliseconds(std::stoi(args.at(1)))) == std::future_status::ready;
        const auto waited = std::chrono::steady_clock::now();
        while (!ready && args.size() > 2 && !std::filesystem::exists(args[2]) &&
               std::chrono::steady_clock::now() - waited < std::chrono::seconds(30)) {
            ready = done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
        }
        // How long the operation takes to end once cancelled.
        const auto started = std::chrono::steady_clock::now();
        if (!ready) boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
        try {
            result = done.get();
            std::printf("ended: %s\n", result ? "ok" : result.error().to_string().c_str());
        } catch (const boost::system::system_error& e) {
            std::printf("ended: %s\n", e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what());
        }
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf("took_ms: %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    } else if (scenario == "restore-cancel-when") {
        // A restore cancelled once the file args[0] exists (a step of it is then waiting), as the
        // start-up gives up on one; then the child lives on for args[1] ms, long enough for a step
        // left running to finish, and says whether the backup is still pending.
        const auto strand = boost::asio::make_strand(runtime::runtime().get_executor());
        boost::asio::cancellation_signal cancel;
        auto done = boost::asio::co_spawn(strand, sysproxy::restore(proxy),
                                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        const auto waited = std::chrono::steady_clock::now();
        while (!std::filesystem::exists(args.at(0)) && std::chrono::steady_clock::now() - waited < std::chrono::seconds(30) &&
               done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        }
        const auto cancelled_at = std::chrono::steady_clock::now();
        boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
        try {
            const auto restored = done.get();
            std::printf("ended: %s\n", restored ? "ok" : restored.error().to_string().c_str());
        } catch (const boost::system::system_error& e) {
            std::printf("ended: %s\n", e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what());
        }
        const auto took = std::chrono::steady_clock::now() - cancelled_at;
        std::printf("took_ms: %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(1))));
        std::printf("pending: %s\n", proxy.has_pending_backup() ? "true" : "false");
    } else if (scenario == "restore-then-apply") {
        // A restore still running (one abandoned at start-up) when a connection applies.
        auto restoring = runtime::runtime().spawn(sysproxy::restore(proxy), boost::asio::use_future);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(1))));
        result = runtime::runtime().block_on(proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(0)))));
        const auto first = restoring.get();
        std::printf("first restore: %s\n", first ? "ok" : first.error().to_string().c_str());
    } else if (scenario == "apply-lock-restore") {
        // The user's own settings, then an apply, then the administrator locks keys, then the
        // restore at disconnect.
        if (auto gnome = sysproxy::Gnome::detect()) gnome->restore(sysproxy::GnomeBackup{"auto", false, {"corp"}, {}, {}, {}, false});
        const auto applied = runtime::runtime().block_on(proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(0)))));
        std::printf("apply: %s\n", applied ? "ok" : applied.error().to_string().c_str());
        std::vector<std::string> keys(args.begin() + 1, args.end());
        locked_backend_lock(keys);
        result = restore_now();
        std::printf("pending: %s\n", proxy.has_pending_backup() ? "true" : "false");
    } else if (scenario == "apply-slow-restore") {
        // An apply, then a settings service that takes args[1] ms over each write, then the
        // restore; the child lives on for twice that and says whether the backup is still pending.
        const auto applied = runtime::runtime().block_on(proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(0)))));
        std::printf("apply: %s\n", applied ? "ok" : applied.error().to_string().c_str());
        const int slow = std::stoi(args.at(1));
        locked_backend_slow_down(slow);
        const auto started = std::chrono::steady_clock::now();
        result = restore_now();
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf("took_ms: %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * slow));
        std::printf("pending: %s\n", proxy.has_pending_backup() ? "true" : "false");
    } else if (scenario == "retry-given-up-then-apply") {
        // The user's own GNOME settings, a connection of an earlier run that left them pointed at
        // args[0], then a settings service that takes args[2] ms over each write. The start-up
        // restore's later try is given up once it has written its first key (Connect cancels it),
        // and the connection applies args[1] through a handle of the same process.
        if (auto gnome = sysproxy::Gnome::detect()) {
            gnome->restore(sysproxy::GnomeBackup{"auto", false, {"corp"}, {"corp-proxy", 3128}, {}, {}, true});
        }
        const auto earlier = runtime::runtime().block_on(proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(0)))));
        std::printf("earlier apply: %s\n", earlier ? "ok" : earlier.error().to_string().c_str());
        const int slow = std::stoi(args.at(2));
        locked_backend_slow_down(slow);
        const auto strand = boost::asio::make_strand(runtime::runtime().get_executor());
        boost::asio::cancellation_signal cancel;
        auto retry = boost::asio::co_spawn(strand, sysproxy::restore(SystemProxy(proxy)),
                                           boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        // The restore writes the mode first.
        const auto waited = std::chrono::steady_clock::now();
        const auto mode = [] { return sysproxy::Gnome::detect()->read_backup().mode; };
        while (mode() != "auto" && std::chrono::steady_clock::now() - waited < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
        try {
            const auto restored = retry.get();
            std::printf("retry: %s\n", restored ? "ok" : restored.error().to_string().c_str());
        } catch (const boost::system::system_error& e) {
            std::printf("retry: %s\n", e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what());
        }
        result = runtime::runtime().block_on(proxy.apply(static_cast<std::uint16_t>(std::stoi(args.at(1)))));
        // Long enough for every write the given-up restore had left to make.
        std::this_thread::sleep_for(std::chrono::milliseconds(12 * slow));
        const auto now = sysproxy::Gnome::detect()->read_backup();
        const auto endpoint = [](const sysproxy::Endpoint& e) { return e.host + ":" + std::to_string(e.port); };
        std::printf("desktop: %s %s %s %s\n", now.mode.c_str(), endpoint(now.http).c_str(), endpoint(now.https).c_str(),
                    endpoint(now.socks).c_str());
    } else if (scenario == "many-at-once") {
        // args[0] applies and restores of one process started at once, alternating, on a settings
        // service that takes args[1] ms over each write; each is cancelled after a random time or
        // left to end. Then one more restore, which must find the backup and the desktop of one
        // operation after another, and give the user's own settings back.
        if (auto gnome = sysproxy::Gnome::detect()) {
            gnome->restore(sysproxy::GnomeBackup{"auto", false, {"corp"}, {"corp-proxy", 3128}, {}, {}, true});
        }
        locked_backend_slow_down(std::stoi(args.at(1)));
        const int count = std::stoi(args.at(0));
        std::mt19937 random(7);
        std::uniform_int_distribution<int> cancel_after(-40, 60);  // below 0: not cancelled
        struct Running {
            boost::asio::strand<boost::asio::any_io_executor> strand;
            boost::asio::cancellation_signal cancel;
            std::future<void> done;
            int cancel_ms;
        };
        std::vector<std::unique_ptr<Running>> running;
        const auto operation = [](SystemProxy handle, int n) -> boost::asio::awaitable<void> {
            if (n % 2 == 0) {
                (void)co_await handle.apply(static_cast<std::uint16_t>(3000 + n));
            } else {
                (void)co_await sysproxy::restore(handle);
            }
        };
        for (int n = 0; n < count; ++n) {
            // Built in place: a cancellation signal cannot be moved.
            std::unique_ptr<Running> r(
                new Running{boost::asio::make_strand(runtime::runtime().get_executor()), {}, {}, cancel_after(random)});
            r->done = boost::asio::co_spawn(r->strand, operation(proxy, n),
                                            boost::asio::bind_cancellation_slot(r->cancel.slot(), boost::asio::use_future));
            running.push_back(std::move(r));
        }
        const auto started = std::chrono::steady_clock::now();
        for (auto& r : running) {
            if (r->cancel_ms >= 0) {
                std::this_thread::sleep_until(started + std::chrono::milliseconds(r->cancel_ms));
                boost::asio::post(r->strand, [&r] { r->cancel.emit(boost::asio::cancellation_type::all); });
            }
        }
        for (auto& r : running) {
            try {
                r->done.get();
            } catch (const boost::system::system_error&) {
                // Cancelled where it waited.
            }
        }
        result = restore_now();
        const auto now = sysproxy::Gnome::detect()->read_backup();
        const auto endpoint = [](const sysproxy::Endpoint& e) { return e.host + ":" + std::to_string(e.port); };
        std::printf("desktop: %s %s\n", now.mode.c_str(), endpoint(now.http).c_str());
        std::printf("pending: %s\n", proxy.has_pending_backup() ? "true" : "false");
    } else if (scenario == "notify") {
        result = runtime::runtime().block_on(sysproxy::notify_kio(limits.tool_run));
    } else if (scenario == "pending") {
        std::printf("pending: %s\n", proxy.has_pending_backup() ? "true" : "false");
    } else if (scenario == "detect") {
        std::printf("%s\n", gnome_summary().c_str());
    } else {
        _exit(5);
    }
    spdlog::default_logger()->flush();
    if (scenario != "pending" && scenario != "detect" && scenario != "restore-cancel-when") {
        std::printf("result: %s\n", result ? "ok" : result.error().to_string().c_str());
        std::printf("%s\n", gnome_summary().c_str());
    }
    std::fflush(stdout);
    // The last crash point: apply has returned, nothing else has run.
    if (std::find(args.begin(), args.end(), "--die") != args.end()) ::raise(SIGKILL);
    // The runtime's threads are still running; a child ends here without tearing anything down.
    _exit(0);
}

std::vector<std::string> CaptureSink::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                 spdlog::level::to_string_view(msg.level).size()) +
                     " " + std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
}

const World& world() { return the_world; }

ChildResult run_program(const std::vector<std::string>& argv, const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : changes) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    // Everything the child needs is built before the fork: only exec runs after it.
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], 1);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(pipe_fds[1]);
    ChildResult result;
    result.out = read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

ChildResult run_self(const std::vector<std::string>& args, const EnvChanges& changes) {
    std::vector<std::string> argv = {"/proc/self/exe", "--child"};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges env = changes;
    // A child ends with _exit while the runtime runs, and the fork of a program that cannot be
    // started exits in a copy of it: neither is a leak worth a report.
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan && !env.contains("ASAN_OPTIONS")) {
        env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    }
    return run_program(argv, env);
}

}  // namespace velmora::testing
