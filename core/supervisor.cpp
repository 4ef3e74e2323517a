#define BOOST_PROCESS_USE_STD_FS 1
#include "supervisor.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/posix/vfork_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include "child_process.hpp"
#include "descriptor.hpp"
#include "engine_record.hpp"
#include "log.hpp"
#include "text.hpp"

extern char** environ;

namespace velmora::supervisor {

namespace bp2 = boost::process::v2;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Removes the engine's record when the handle goes, after the engine has been killed and reaped.
struct RecordRemoval {
    std::filesystem::path file;
    ~RecordRemoval() {
        if (!file.empty()) engine_record::remove(file);
    }
};

struct EngineProcess::Child {
    RecordRemoval record;  // declared first: it goes last
    bp2::process process;
    // Taken before anything waits for the engine: a wait that reaped it while losing a race to a
    // timer would leave its pid free for another process, which a signal by pid could then reach.
    child_process::Pidfd pidfd;
    std::optional<int> status;  // the raw wait status, once the exit has been seen

    Child(bp2::process p, std::filesystem::path record_file)
        : record{std::move(record_file)}, process(std::move(p)), pidfd(child_process::pidfd_of(process)) {}

    // Through the engine's own descriptor; by pid only where none could be opened and no wait of
    // ours has reaped it yet.
    void signal(int number) const {
        if (pidfd.get() >= 0) {
            pidfd.signal(number);
        } else if (!status) {
            ::kill(process.id(), number);
        }
    }
    Child(Child&&) = delete;
    // The handle's own destructor kills a running engine with SIGKILL and reaps it. A reaped
    // engine's pid may belong to another process by now: it is never signalled again.
    ~Child() {
        if (status) process.detach();
    }
};

namespace {

constexpr std::string_view asset_variable = "XRAY_LOCATION_ASSET";

// In the child between vfork and exec: ask for SIGKILL when the spawning thread ends, and give up
// at once when the parent is already gone (the request would then never fire).
struct DieWithParent {
    pid_t parent;

    bp2::error_code on_exec_setup(bp2::posix::default_launcher&, const bp2::filesystem::path&, const char* const*) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {errno, bp2::system_category()};
        if (::getppid() != parent) ::_exit(127);
        return {};
    }
};

// In the child: a process group of its own. A terminal's Ctrl+C signals its whole foreground
// group; the engine must hear of the shut-down from the program, not die behind the session's
// back and be restarted while the program is stopping.
struct OwnProcessGroup {
    bp2::error_code on_exec_setup(bp2::posix::default_launcher&, const bp2::filesystem::path&, const char* const*) {
        if (::setpgid(0, 0) != 0) return {errno, bp2::system_category()};
        return {};
    }
};

// In the child between vfork and exec: its start time, written to `pipe` for the engine's record.
// Read here, while the child still runs this program: after the exec of an engine with file
// capabilities, /proc mounted with hidepid hides all of the engine from its own user.
struct ReportStartTime {
    int pipe;

    bp2::error_code on_exec_setup(bp2::posix::default_launcher&, const bp2::filesystem::path&, const char* const*) {
        if (pipe < 0) return {};
        const std::uint64_t start_time = engine_record::own_start_time();
        // One not sent is read from /proc after the exec instead.
        if (start_time != 0) {
            [[maybe_unused]] const ssize_t sent = ::write(pipe, &start_time, sizeof start_time);
        }
        return {};
    }
};

struct Launched {
    bp2::process process;
    asio::readable_pipe out;
    asio::readable_pipe err;
};

// Spawns the engine with `args`. vfork: the parent's other threads may hold locks that a forked
// copy could never release, and the exec error still comes back. With `start_time_pipe` the child
// writes its start time there before its exec.
Result<Launched> launch(const EnginePaths& paths, std::vector<std::string> args, int start_time_pipe = -1) {
    auto executor = runtime::runtime().get_executor();
    const EngineCommand command = engine_command(paths);
    asio::readable_pipe out(executor);
    asio::readable_pipe err(executor);
    bp2::error_code error;
    try {
        std::vector<const char*> env;
        env.reserve(command.environment.size() + 1);
        for (const auto& entry : command.environment) env.push_back(entry.c_str());
        env.push_back(nullptr);
        bp2::posix::vfork_launcher launcher;
        launcher.env = env.data();
        auto process = launcher(executor, error, command.program, args,
                                bp2::process_stdio{nullptr, out, err}, DieWithParent{::getpid()}, OwnProcessGroup{},
                                ReportStartTime{start_time_pipe});
        if (error) return std::unexpected(CoreError::io(paths.executable, error));
        return Launched{std::move(process), std::move(out), std::move(err)};
    } catch (const boost::system::system_error& failure) {  // making a pipe failed
        return std::unexpected(CoreError::io(paths.executable, failure.code()));
    }
}

// The child must be spawned by a runtime worker, whose life bounds the child's (see the header).
template <typename T>
asio::awaitable<T> on_worker(asio::awaitable<T> task) {
    if (runtime::runtime().on_worker()) co_return co_await std::move(task);
    co_return co_await asio::co_spawn(runtime::runtime().get_executor(), std::move(task), asio::use_awaitable);
}

Result<void> check_executable(const EnginePaths& paths) {
    struct stat st{};
    if (::stat(paths.executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(CoreError::CoreMissing{});
    // A file another user owns or may write to could be changed into any program between two runs,
    // and the engine may carry network capabilities: it is not run.
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(CoreError::io_message(paths.executable, "belongs to another user; it is not run"));
    }
    if ((st.st_mode & 022) != 0) {
        return std::unexpected(CoreError::io_message(paths.executable, "others may write to it; it is not run"));
    }
    return {};
}

// Reads the pipe to its end, keeping at most `limit` bytes.
asio::awaitable<void> collect(asio::readable_pipe& pipe, std::string& into, std::size_t limit) {
    std::array<char, 8192> buffer;
    for (;;) {
        auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        into.append(buffer.data(), std::min(n, limit - std::min(limit, into.size())));
        if (error) co_return;
    }
}

asio::awaitable<bp2::error_code> wait_exit(bp2::process& process) {
    bp2::error_code error;
    co_await process.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return error;
}

// `start_address`: the address a start waits for, when this check is part of one. A check that
// hangs is then the engine not answering in time, not a configuration it refused.
asio::awaitable<Result<void>> run_test(EnginePaths paths, std::filesystem::path config, Timings timings,
                                       std::optional<std::string> start_address = std::nullopt) {
    if (auto ok = check_executable(paths); !ok) co_return ok;
    auto launched = launch(paths, {"run", "-test", "-c", config.string()});
    if (!launched) co_return std::unexpected(launched.error());
    auto& [process, out, err] = *launched;
    const auto pidfd = child_process::pidfd_of(process);

    std::string out_text, err_text;
    asio::steady_timer limit(co_await asio::this_coro::executor, timings.test_limit);
    auto finished = co_await ((collect(out, out_text, test_output_limit) && collect(err, err_text, test_output_limit) &&
                               wait_exit(process)) ||
                              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    bool stopped = false;
    if (finished.index() == 1) {
        // Hung: the test is a complete run of its own and nobody else would ever end it.
        stopped = true;
        if (!pidfd.signal(SIGKILL) && pidfd.get() < 0) ::kill(process.id(), SIGKILL);
        const auto error = co_await wait_exit(process);
        if (error) co_return std::unexpected(CoreError::io(paths.executable, error));
    } else if (const auto error = std::get<0>(finished)) {
        co_return std::unexpected(CoreError::io(paths.executable, error));
    }
    if (!stopped && process.native_exit_code() == 0) co_return Result<void>{};
    // The engine's words reach the log and the messages: their control characters go.
    std::string output(text::trim(text::readable_lines(out_text) + text::readable_lines(err_text)));
    if (stopped) {
        if (!output.empty()) output += '\n';
        output += fmt::format("the configuration test was stopped after {:g} s",
                              std::chrono::duration<double>(timings.test_limit).count());
        // The output goes with the error: the engine may quote the document's ids in it, and only
        // the connection, which knows them, can take them out before anything is logged.
        if (start_address) co_return std::unexpected(CoreError::StartTimeout{std::move(*start_address), std::move(output)});
    }
    co_return std::unexpected(CoreError::ConfigRejected{std::move(output)});
}

// Whether something already listens on 127.0.0.1:port. SO_REUSEADDR, like the engine, so that
// connections of an earlier engine waiting out TIME_WAIT do not count.
bool port_taken(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// After the exit: every line still coming, until both pipes have ended or `limit` has passed.
asio::awaitable<std::string> last_lines(runtime::Receiver<std::string>& lines, std::chrono::milliseconds limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    std::string joined;
    bool first = true;
    for (;;) {
        auto next = co_await (lines.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 1) break;
        auto& [error, line] = std::get<0>(next);
        if (error || !line) break;
        if (!first) joined += '\n';
        joined += *line;
        first = false;
    }
    co_return joined;
}

asio::awaitable<bool> accepts_connections(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

// Starts the engine for a run and records it there: before the engine is ready, since a Velmora
// killed while it waits leaves an engine that may outlive it. A record that cannot be written
// costs only that safety net.
Result<Launched> launch_recorded(const EnginePaths& paths, const std::filesystem::path& config) {
    std::vector<std::string> args{"run", "-c", config.string()};
    if (paths.record.empty()) return launch(paths, std::move(args));
    int ends[2] = {-1, -1};
    // No pipe: the start time is read from /proc after the exec, where it may be hidden.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ends[0] = ends[1] = -1;
    const Descriptor reader(ends[0]);
    auto launched = [&] {
        const Descriptor writer(ends[1]);
        return launch(paths, std::move(args), writer.fd);
    }();
    if (!launched) return launched;
    // The launch returns once the child has run its exec: what it wrote is there.
    std::uint64_t start_time = 0;
    if (reader.fd < 0 || ::read(reader.fd, &start_time, sizeof start_time) != sizeof start_time) start_time = 0;
    auto record = engine_record::describe(launched->process.id(), start_time, paths.executable);
    if (auto aside = engine_record::set_aside_kept(paths.record); !aside) {
        log::get("velmora_core::supervisor")
            ->warn("the record of an engine an earlier run left could not be kept aside, and the new one replaces "
                   "it: {}",
                   aside.error());
    }
    if (record) {
        if (auto written = engine_record::write(paths.record, *record); !written) record = std::unexpected(written.error());
    }
    if (!record) log::get("velmora_core::supervisor")->warn("cannot record the engine: {}", record.error());
    return launched;
}

// The output of an engine start that found its port taken, with a last line when an engine that an
// earlier run left running may hold it: its record was kept because it could not be checked or
// read. The user is then told of that engine instead of being sent to change the port.
std::string with_leftover_note(const EnginePaths& paths, std::string output) {
    if (paths.record.empty()) return output;
    const auto kept = engine_record::kept_engine(paths.record, paths.executable);
    if (!kept) return output;
    output += fmt::format("\n{}{}", leftover_note, *kept > 0 ? fmt::format(" (process {})", *kept) : std::string());
    return output;
}

asio::awaitable<Result<EngineProcess>> run_start(EnginePaths paths, std::filesystem::path config, std::uint16_t port,
                                                 Timings timings) {
    const std::string address = fmt::format("127.0.0.1:{}", port);
    if (auto tested = co_await run_test(paths, config, timings, address); !tested) {
        co_return std::unexpected(tested.error());
    }
    if (port_taken(port)) {
        co_return std::unexpected(
            CoreError::EngineExited{"not started", with_leftover_note(paths, address + ": address already in use")});
    }
    auto launched = launch_recorded(paths, config);
    if (!launched) co_return std::unexpected(launched.error());

    auto [sender, receiver] = runtime::unbounded_channel<std::string>();
    auto executor = runtime::runtime().get_executor();
    asio::co_spawn(executor, forward_output_lines(std::move(launched->out), sender), asio::detached);
    asio::co_spawn(executor, forward_output_lines(std::move(launched->err), std::move(sender)), asio::detached);
    EngineProcess engine(std::make_unique<EngineProcess::Child>(std::move(launched->process), paths.record),
                         std::move(receiver));

    const auto deadline = Clock::now() + timings.start_deadline;
    asio::steady_timer pause(executor);
    for (;;) {
        if (auto reason = engine.exit_reason()) {
            if (reason->starts_with("wait error: ")) {
                co_return std::unexpected(CoreError::io_message(paths.executable, *reason));
            }
            std::string output = co_await last_lines(engine.lines, timings.exit_drain);
            if (output.find("address already in use") != std::string::npos) {
                output = with_leftover_note(paths, std::move(output));
            }
            co_return std::unexpected(CoreError::EngineExited{std::move(*reason), std::move(output)});
        }
        if (co_await accepts_connections(port)) co_return std::move(engine);
        if (Clock::now() >= deadline) {
            co_await EngineProcess::stop(std::move(engine), timings.stop_wait);
            co_return std::unexpected(CoreError::StartTimeout{address});
        }
        pause.expires_after(timings.poll_step);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

EngineCommand engine_command(const EnginePaths& paths) {
    EngineCommand command{paths.executable, {}};
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with(asset_variable) && text.size() > asset_variable.size() && text[asset_variable.size()] == '=') continue;
        command.environment.emplace_back(text);
    }
    command.environment.push_back(std::string(asset_variable) + "=" + paths.assets_dir.string());
    return command;
}

std::optional<pid_t> leftover_in_output(std::string_view output) {
    const auto at = output.rfind(leftover_note);
    if (at == std::string_view::npos || (at > 0 && output[at - 1] != '\n')) return std::nullopt;
    std::string_view rest = output.substr(at + leftover_note.size());
    constexpr std::string_view before = " (process ";
    pid_t pid = 0;
    if (rest.starts_with(before) && rest.ends_with(')')) {
        rest = rest.substr(before.size(), rest.size() - before.size() - 1);
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (error != std::errc{} || end != rest.data() + rest.size() || pid <= 0) return std::nullopt;
        return pid;
    }
    return rest.empty() ? std::optional<pid_t>(0) : std::nullopt;
}

std::string exit_reason_text(int raw_status) {
    const int low = raw_status & 0x7f;
    if (low == 0) return fmt::format("exit code {}", (raw_status >> 8) & 0xff);
    if (low != 0x7f) return fmt::format("signal {}", low);
    return "unknown";
}

// ---- EngineProcess ----

EngineProcess::EngineProcess(std::unique_ptr<Child> child, runtime::Receiver<std::string> receiver)
    : lines(std::move(receiver)), child_(std::move(child)) {}

EngineProcess::EngineProcess() : lines(runtime::unbounded_channel<std::string>().second) {}

EngineProcess::EngineProcess(EngineProcess&&) noexcept = default;
EngineProcess& EngineProcess::operator=(EngineProcess&&) noexcept = default;

EngineProcess::~EngineProcess() = default;

int EngineProcess::pid() const { return child_ ? child_->process.id() : -1; }

std::optional<std::string> EngineProcess::exit_reason() {
    if (!child_) return std::nullopt;
    if (!child_->status) {
        bp2::error_code error;
        if (child_->process.running(error)) return std::nullopt;
        if (error) return fmt::format("wait error: {}", error.message());
        child_->status = child_->process.native_exit_code();
    }
    return exit_reason_text(*child_->status);
}

asio::awaitable<void> EngineProcess::stop(EngineProcess engine, std::chrono::milliseconds wait) {
    if (!engine.child_) co_return;
    auto& child = *engine.child_;
    if (child.status || child.process.id() <= 0) co_return;
    child.signal(SIGTERM);
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto ended = co_await (wait_exit(child.process) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 0) {
        if (!std::get<0>(ended)) {
            child.status = child.process.native_exit_code();
        } else {
            // The wait failed (the engine was reaped elsewhere): its pid may name another process
            // by now, so it is never signalled again.
            child.process.detach();
        }
        co_return;
    }
    log::get("velmora_core::supervisor")->warn("xray did not exit after SIGTERM, killing");
    child.signal(SIGKILL);
    if (!co_await wait_exit(child.process)) child.status = child.process.native_exit_code();
}

asio::awaitable<Result<void>> test_config(const EnginePaths& paths, const std::filesystem::path& config, Timings timings) {
    co_return co_await on_worker(run_test(paths, config, timings));
}

asio::awaitable<Result<EngineProcess>> start(const EnginePaths& paths, const std::filesystem::path& config,
                                             std::uint16_t port, Timings timings) {
    co_return co_await on_worker(run_start(paths, config, port, timings));
}

asio::awaitable<void> forward_output_lines(asio::readable_pipe pipe, runtime::Sender<std::string> lines) {
    std::array<char, 8192> buffer;
    std::string pending;
    bool receiver_gone = false;
    for (;;) {
        auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (receiver_gone) {
            if (error) break;
            continue;  // read and dropped, so the engine never writes into a closed pipe
        }
        pending.append(buffer.data(), n);
        std::size_t begin = 0;
        for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
            std::string_view line(pending.data() + begin, end - begin);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!lines.send(text::readable(line))) {
                receiver_gone = true;
                break;
            }
        }
        pending.erase(0, receiver_gone ? pending.size() : begin);
        if (error) break;
    }
    if (!pending.empty() && !receiver_gone) lines.send(text::readable(pending));
}

}  // namespace velmora::supervisor
