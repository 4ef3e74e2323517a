// Runs the connection engine as a child process: tests a configuration file with the engine's
// test mode, starts the engine and waits until its local proxy port accepts connections,
// forwards its output as text lines, tells why it ended and stops it. No global state: every
// operation works on what it is given.
//
// The engine dies with this process: the child asks the kernel for SIGKILL when the thread that
// spawned it ends (PR_SET_PDEATHSIG). That thread is always one of the runtime's workers, which
// live as long as the process. The kernel drops this request for an executable with file
// capabilities (tunnel mode); there the engine outlives a crashed Velmora.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "error.hpp"
#include "runtime.hpp"

namespace velmora::supervisor {

namespace asio = boost::asio;

struct EnginePaths {
    std::filesystem::path executable;  // the engine folder joined with "xray"
    std::filesystem::path assets_dir;  // the engine folder (geoip.dat, geosite.dat)
    // Where a started engine is recorded while it runs (engine_record.hpp); empty: not recorded.
    std::filesystem::path record;
};

// What every engine run is made of, besides its arguments. Standard input is the null device,
// standard output and error are pipes to this process, no other descriptor is inherited, and
// arguments go straight to the program, never through a shell.
struct EngineCommand {
    std::filesystem::path program;
    // "NAME=value" entries: the caller's environment with XRAY_LOCATION_ASSET set to the assets.
    std::vector<std::string> environment;
};

EngineCommand engine_command(const EnginePaths& paths);

// The waits of the supervisor. Tests shorten them; the product uses the defaults.
struct Timings {
    std::chrono::milliseconds start_deadline{8000};  // until the port must accept connections
    std::chrono::milliseconds poll_step{100};  // between two readiness checks
    std::chrono::milliseconds stop_wait{3000};  // after SIGTERM, before SIGKILL
    std::chrono::milliseconds test_limit{30000};  // a configuration test is killed after this
    std::chrono::milliseconds exit_drain{1000};  // for the last lines of an engine that ended
};

// The last line of EngineExited's output when the engine's port was taken and an engine that an
// earlier run left running may hold it, followed by " (process N)" when its pid is known.
inline constexpr std::string_view leftover_note = "an engine that an earlier run left running may hold the port";

// Whether EngineExited's `output` ends with that line: the engine's pid, 0 when it is not known.
std::optional<pid_t> leftover_in_output(std::string_view output);

// A configuration test keeps at most this much of each output stream; the rest is read and dropped.
inline constexpr std::size_t test_output_limit = 1 << 20;

// "exit code N", "signal N" or "unknown" for a raw wait status.
std::string exit_reason_text(int raw_status);

// A running engine, owned by one task at a time. Dropping it kills the engine with SIGKILL and
// reaps it.
class EngineProcess {
public:
    // An empty handle: no engine, and `lines` has already ended. (Asio's co_spawn needs one.)
    EngineProcess();
    EngineProcess(EngineProcess&&) noexcept;
    EngineProcess& operator=(EngineProcess&&) noexcept;
    ~EngineProcess();

    // Every line the engine writes on standard output or error, without its line end, in the
    // order the two readers took them; the stream ends once both pipes have ended.
    runtime::Receiver<std::string> lines;

    // None while the engine runs, else why it ended ("wait error: ..." when the check itself
    // fails). Never blocks; once seen, the exit is remembered.
    std::optional<std::string> exit_reason();

    // SIGTERM unless the engine has already ended, up to `wait` for it to exit, then SIGKILL with
    // a WARN on `velmora_core::supervisor`. Never fails.
    static asio::awaitable<void> stop(EngineProcess engine, std::chrono::milliseconds wait = Timings{}.stop_wait);

    int pid() const;

    // Made by `start` only (the child handle's type lives in supervisor.cpp).
    struct Child;
    EngineProcess(std::unique_ptr<Child> child, runtime::Receiver<std::string> receiver);

private:
    std::unique_ptr<Child> child_;
};

// Runs "run -test -c CONFIG" to its end (killed after `timings.test_limit`). Nothing on success;
// CoreMissing when the executable is not a regular file; Io naming the executable when it cannot
// be run; ConfigRejected with the trimmed output (standard output, then standard error, as
// text::readable_lines gives them) when the engine refuses the file.
asio::awaitable<Result<void>> test_config(const EnginePaths& paths, const std::filesystem::path& config,
                                          Timings timings = {});

// Tests the configuration, checks that 127.0.0.1:port is free, starts "run -c CONFIG" and returns
// once 127.0.0.1:port accepts a TCP connection. With a record path the engine is recorded there as
// soon as it runs, and the record goes when the engine is stopped or its handle dropped. Besides
// the errors of test_config: EngineExited (the exit reason and every line the engine wrote, joined
// by "\n"; the reason "not started" when the port was taken before the engine ran; when the port
// is taken and the records at the record path say that an earlier run's engine may still run,
// the leftover_note line last), StartTimeout ("127.0.0.1:port") after the engine was stopped, or
// when its configuration check did not end within `timings.test_limit` (the engine did not
// answer; the check's output is in the error's `output`), Io when it cannot be started.
asio::awaitable<Result<EngineProcess>> start(const EnginePaths& paths, const std::filesystem::path& config,
                                             std::uint16_t port, Timings timings = {});

// Reads one output pipe to its end and sends each line, as text::readable gives it, with "\n" and
// one "\r" before it removed (a last line without "\n" is sent as it is). Once the receiver is gone
// the rest is read and dropped, so the engine never meets a closed pipe.
asio::awaitable<void> forward_output_lines(asio::readable_pipe pipe, runtime::Sender<std::string> lines);

}  // namespace velmora::supervisor
