#include "engine_record.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "descriptor.hpp"
#include "lib.hpp"
#include "text.hpp"

namespace velmora::engine_record {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view header = "velmora engine record 1\n";
constexpr auto kill_wait = std::chrono::seconds(1);
constexpr auto lock_poll = std::chrono::milliseconds(20);
// /proc/PID/stat, comm and the boot id are far shorter.
constexpr std::size_t proc_file_limit = 4096;

// The content of a regular file of at most `limit` bytes, or the errno that kept it: a link in
// the last part of the path is not followed (ELOOP), nothing waits for a writer (a FIFO opens at
// once and is refused with the rest, EINVAL), and a larger file is EFBIG.
std::expected<std::string, int> read_small_file(const fs::path& path, std::size_t limit) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return std::unexpected(errno);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // /proc shows its files with size 0: the read goes on to the end, one byte past the limit.
    std::string bytes(limit + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > limit) return std::unexpected(EFBIG);
    bytes.resize(size);
    return bytes;
}

// Errors by which /proc says that a process is gone.
bool gone(int error) { return error == ENOENT || error == ESRCH; }

template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

// The next line of `text` after its key and one space; false when the line has another key.
bool take_field(std::string_view& text, std::string_view key, std::string_view& value) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return false;
    value = line.substr(key.size() + 1);
    text.remove_prefix(end + 1);
    return true;
}

// Two numbers parted by one space.
template <typename A, typename B>
bool parse_pair(std::string_view text, A& first, B& second) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return false;
    return parse_number(text.substr(0, space), first) && parse_number(text.substr(space + 1), second);
}

bool parse_process(std::string_view text, ProcessId& out) {
    return parse_pair(text, out.pid, out.start_time) && out.pid > 0;
}

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{.device = st.st_dev, .inode = st.st_ino};
}

// The process `pid` as /proc shows it: none when it has ended, the errno when /proc would not say.
std::expected<std::optional<ProcessId>, int> observe(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = read_small_file(fmt::format("/proc/{}/stat", pid), proc_file_limit);
    if (!stat) {
        if (gone(stat.error())) return std::nullopt;
        return std::unexpected(stat.error());
    }
    // "PID (COMM) STATE ...": the name may hold spaces and parentheses, so fields are counted from
    // the last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::unexpected(EINVAL);
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Field 3 (the state) is the first after the name, field 22 (the start time) the twentieth.
    if (fields.size() < 20) return std::unexpected(EINVAL);
    // An ended process waiting to be reaped runs nothing any more.
    if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    ProcessId id{.pid = pid};
    if (!parse_number(fields[19], id.start_time)) return std::unexpected(EINVAL);
    return id;
}

enum class Program : std::uint8_t { Engine, Other, Ended, Unknown };

// Whether the process `pid`, whose start time has been checked, runs the recorded engine file.
// Where /proc shows its program, the file decides: the device and inode recorded at the start (for
// a record of an earlier version, the engine file as it is now), so that neither a renamed
// file nor one named "xray (deleted)" passes. The kernel hides the program of an engine with file
// capabilities from its own user; then the pid, the start time and the boot have named the
// process already, and its name only confirms that it has not run another program since.
Program program_of(pid_t pid, const EngineRecord& record, const fs::path& executable) {
    struct stat st{};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &st) == 0) {
        const auto wanted = record.file ? record.file : file_id(executable);
        if (!wanted) return Program::Unknown;
        return FileId{.device = st.st_dev, .inode = st.st_ino} == *wanted ? Program::Engine : Program::Other;
    }
    if (gone(errno)) return Program::Ended;
    if (errno != EACCES && errno != EPERM) return Program::Unknown;
    const auto name = read_small_file(fmt::format("/proc/{}/comm", pid), proc_file_limit);
    if (!name) return gone(name.error()) ? Program::Ended : Program::Unknown;
    // The kernel names a process after the first 15 bytes of the file it ran.
    const std::string file_name = record.executable.filename().native().substr(0, 15);
    return text::trim(*name) == file_name ? Program::Engine : Program::Other;
}

bool same_engine(const fs::path& recorded, const fs::path& executable) {
    std::error_code first, second;
    const fs::path a = fs::weakly_canonical(recorded, first);
    const fs::path b = fs::weakly_canonical(executable, second);
    return !first && !second && a == b;
}

// True once the process behind `pidfd` has ended, waiting at most `limit`.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

enum class Lock : std::uint8_t { Taken, HeldElsewhere, Unavailable };

// The lock on `fd`, waited for at most `limit`.
Lock lock_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
        if (errno != EWOULDBLOCK && errno != EINTR) return Lock::Unavailable;
        if (std::chrono::steady_clock::now() >= deadline) return Lock::HeldElsewhere;
        std::this_thread::sleep_for(lock_poll);
    }
}

Leftover stop_recorded(const fs::path& file, const fs::path& executable, std::chrono::milliseconds grace) {
    const auto record = engine_record::read(file);
    if (!record) {
        // Nothing readable: a half-written record cannot exist (writes are atomic), so whatever
        // lies there is not a record to act on.
        engine_record::remove(file);
        return Leftover::None;
    }
    if (record->owner == process_id(::getpid())) return Leftover::Current;
    const std::string boot = boot_id();
    if (boot.empty()) return Leftover::Undecided;
    // An engine of another boot ended with it.
    if (record->boot_id != boot) {
        engine_record::remove(file);
        return Leftover::None;
    }
    if (!same_engine(record->executable, executable)) {
        engine_record::remove(file);
        return Leftover::NotOurs;
    }
    // The descriptor holds on to the process it was opened for: once its start time and program
    // have been checked, the pid cannot pass to another process before the signals are sent.
    const Descriptor pidfd(::pidfd_open(record->engine.pid, 0));
    if (pidfd.fd < 0) {
        if (errno != ESRCH) return Leftover::Undecided;
        engine_record::remove(file);
        return Leftover::None;
    }
    const auto now = observe(record->engine.pid);
    if (!now) return Leftover::Undecided;
    if (!*now) {
        engine_record::remove(file);
        return Leftover::None;
    }
    if ((*now)->start_time != record->engine.start_time) {
        engine_record::remove(file);
        return Leftover::NotOurs;
    }
    switch (program_of(record->engine.pid, *record, executable)) {
        case Program::Engine: break;
        case Program::Other: engine_record::remove(file); return Leftover::NotOurs;
        case Program::Ended: engine_record::remove(file); return Leftover::None;
        case Program::Unknown: return Leftover::Undecided;
    }
    if (::pidfd_send_signal(pidfd.fd, SIGTERM, nullptr, 0) != 0) {
        if (errno != ESRCH) return Leftover::Undecided;
        engine_record::remove(file);
        return Leftover::None;
    }
    Leftover outcome = Leftover::Stopped;
    bool ended = ended_within(pidfd.fd, grace);
    if (!ended) {
        ::pidfd_send_signal(pidfd.fd, SIGKILL, nullptr, 0);
        ended = ended_within(pidfd.fd, kill_wait);
        outcome = Leftover::Killed;
    }
    // An engine that has not ended yet keeps its record for the next try.
    if (ended) engine_record::remove(file);
    return outcome;
}

}  // namespace

std::optional<ProcessId> process_id(pid_t pid) { return observe(pid).value_or(std::nullopt); }

std::string boot_id() {
    const auto read = read_small_file("/proc/sys/kernel/random/boot_id", proc_file_limit);
    return read ? std::string(text::trim(*read)) : std::string();
}

Result<EngineRecord> describe(pid_t pid, const fs::path& executable) {
    const auto engine = process_id(pid);
    if (!engine) return std::unexpected(CoreError::io_message(executable, fmt::format("process {} has ended", pid)));
    const auto owner = process_id(::getpid());
    if (!owner) return std::unexpected(CoreError::io_message("/proc/self/stat", "cannot be read"));
    // The file the engine runs, as /proc shows it; the kernel hides it for an engine with file
    // capabilities, which has just been started from `executable`.
    auto file = file_id(fmt::format("/proc/{}/exe", pid));
    if (!file) file = file_id(executable);
    return EngineRecord{
        .engine = *engine, .boot_id = boot_id(), .owner = *owner, .file = file, .executable = executable};
}

Result<void> write(const fs::path& file, const EngineRecord& record) {
    const std::string file_line =
        record.file ? fmt::format("file {} {}\n", record.file->device, record.file->inode) : std::string();
    const std::string text = fmt::format("{}pid {} {}\nboot {}\nowner {} {}\n{}executable {}\n", header,
                                         record.engine.pid, record.engine.start_time, record.boot_id,
                                         record.owner.pid, record.owner.start_time, file_line,
                                         record.executable.native());
    if (text.size() > max_record_size) {
        return std::unexpected(CoreError::io_message(file, "the engine's path is too long to record"));
    }
    return lib::write_atomic(file, text);
}

std::optional<EngineRecord> read(const fs::path& file) {
    const auto content = read_small_file(file, max_record_size);
    if (!content) return std::nullopt;
    std::string_view text(*content);
    if (!text.starts_with(header)) return std::nullopt;
    text.remove_prefix(header.size());
    EngineRecord record;
    std::string_view pid, boot, owner;
    if (!take_field(text, "pid", pid) || !parse_process(pid, record.engine)) return std::nullopt;
    if (!take_field(text, "boot", boot) || boot.empty()) return std::nullopt;
    if (!take_field(text, "owner", owner) || !parse_process(owner, record.owner)) return std::nullopt;
    // Written since the engine's file is recorded; a record of an earlier version has none.
    if (std::string_view file_line; take_field(text, "file", file_line)) {
        FileId id;
        if (!parse_pair(file_line, id.device, id.inode)) return std::nullopt;
        record.file = id;
    }
    // The path is the rest of the file: it may hold any byte but NUL, a line end too.
    constexpr std::string_view key = "executable ";
    if (!text.starts_with(key) || !text.ends_with('\n') || text.size() <= key.size() + 1) return std::nullopt;
    record.boot_id = boot;
    record.executable = std::string(text.substr(key.size(), text.size() - key.size() - 1));
    return record;
}

void remove(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno == EISDIR) ::rmdir(file.c_str());
}

Leftover stop_leftover(const fs::path& file, const fs::path& executable, std::chrono::milliseconds grace) {
    // The lock file stays: removing it would let a third caller lock a new file while the second
    // still holds the old one.
    const fs::path lock_path(file.native() + ".lock");
    const Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // Without its folder there is no record either; an unwritable folder only loses the lock. A
    // caller that keeps the lock longer than any stop takes must not keep the engine from starting.
    if (lock.fd >= 0 && lock_within(lock.fd, lock_wait(grace)) == Lock::HeldElsewhere) return Leftover::Undecided;
    return stop_recorded(file, executable, grace);
}

std::chrono::milliseconds lock_wait(std::chrono::milliseconds grace) {
    return grace + kill_wait + std::chrono::seconds(1);
}

std::string_view to_string(Leftover outcome) {
    switch (outcome) {
        case Leftover::None: return "None";
        case Leftover::Current: return "Current";
        case Leftover::NotOurs: return "NotOurs";
        case Leftover::Stopped: return "Stopped";
        case Leftover::Killed: return "Killed";
        case Leftover::Undecided: return "Undecided";
    }
    return "Undecided";
}

}  // namespace velmora::engine_record
