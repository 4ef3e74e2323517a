#include "engine_record.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <string_view>
#include <system_error>
#include <thread>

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
// Errors by which /proc says that it does not show a process to this user.
bool hidden(int error) { return error == EACCES || error == EPERM; }

template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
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

// Field `number` (counted from 1, as proc(5) does; 3 or later) of a /proc/PID/stat line; empty when
// there is none. "PID (COMM) STATE ...": the name may hold spaces and parentheses, so fields are
// counted from the last ")". Allocates nothing (own_start_time runs it after vfork).
std::string_view stat_field(std::string_view stat, int number) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3;; ++field) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) return {};
        rest.remove_prefix(begin);
        const std::string_view value = rest.substr(0, rest.find_first_of(" \n"));
        if (field == number) return value;
        rest.remove_prefix(value.size());
    }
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
    const std::string_view state = stat_field(*stat, 3);
    if (state.empty()) return std::unexpected(EINVAL);
    // An ended process waiting to be reaped runs nothing any more.
    if (state == "Z" || state == "X") return std::nullopt;
    ProcessId id{.pid = pid};
    if (!parse_number(stat_field(*stat, 22), id.start_time)) return std::unexpected(EINVAL);
    return id;
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

enum class Program : std::uint8_t { Engine, Other, Ended };

// The path /proc shows as the program of a process started from `executable`: the kernel names
// the file by its folder's real path.
fs::path shown_path(const fs::path& executable) {
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(executable.parent_path(), error);
    return error ? executable : folder / executable.filename();
}

// The capabilities the tunnel grant gives the engine's file ("cap_net_admin,cap_net_raw=ep").
constexpr std::uint64_t granted_capabilities = (std::uint64_t{1} << CAP_NET_ADMIN) | (std::uint64_t{1} << CAP_NET_RAW);
// /proc/PID/status grows with the groups and the processors it lists.
constexpr std::size_t status_file_limit = 65536;

// Whether the process's permitted and effective capabilities both hold those of the grant.
std::expected<bool, int> carries_grant(pid_t pid) {
    const auto status = read_small_file(fmt::format("/proc/{}/status", pid), status_file_limit);
    if (!status) return std::unexpected(status.error());
    const auto holds = [&](std::string_view key) {
        const std::string line_start = fmt::format("\n{}:", key);
        const auto at = status->find(line_start);
        if (at == std::string::npos) return false;
        std::string_view value = std::string_view(*status).substr(at + line_start.size());
        value = text::trim(value.substr(0, value.find('\n')));
        std::uint64_t set = 0;
        return parse_number(value, set, 16) && (set & granted_capabilities) == granted_capabilities;
    };
    return holds("CapPrm") && holds("CapEff");
}

// Whether the process `pid`, whose start time has been checked, runs the recorded engine; why not,
// when /proc would not tell. Where /proc shows its program, the file decides together with its
// path: the device and inode recorded at the start (for a record of an earlier version, the engine
// file as it is now) and the engine's path, or that path marked " (deleted)" after an update
// replaced the file. So a forged record naming another program's file fails on the path, and a
// file named "xray (deleted)" on its inode. The kernel hides the program of an engine with file
// capabilities from its own user: then the process must bear the engine's name and hold the
// capabilities the grant gives, which a process of the user that merely hides itself and renames
// itself does not.
std::expected<Program, std::string> program_of(pid_t pid, const EngineRecord& record, const fs::path& executable) {
    const std::string exe = fmt::format("/proc/{}/exe", pid);
    struct stat st{};
    if (::stat(exe.c_str(), &st) == 0) {
        const auto wanted = record.file ? record.file : file_id(executable);
        if (!wanted) return std::unexpected(fmt::format("the engine file {} cannot be read", executable.string()));
        if (FileId{.device = st.st_dev, .inode = st.st_ino} != *wanted) return Program::Other;
        std::error_code error;
        const fs::path target = fs::read_symlink(exe, error);
        if (error) {
            if (gone(error.value())) return Program::Ended;
            return std::unexpected(fmt::format("cannot read {}: {}", exe, error.message()));
        }
        const fs::path path = shown_path(record.executable);
        return target == path || target.native() == path.native() + " (deleted)" ? Program::Engine : Program::Other;
    }
    if (gone(errno)) return Program::Ended;
    if (!hidden(errno)) return std::unexpected(fmt::format("cannot read {}: {}", exe, error_text(errno)));
    const auto name = read_small_file(fmt::format("/proc/{}/comm", pid), proc_file_limit);
    if (!name) {
        if (gone(name.error())) return Program::Ended;
        return std::unexpected(fmt::format("cannot read the name of process {}: {}", pid, error_text(name.error())));
    }
    // The kernel names a process after the first 15 bytes of the file it ran.
    const std::string file_name = record.executable.filename().native().substr(0, 15);
    if (text::trim(*name) != file_name) return Program::Other;
    const auto granted = carries_grant(pid);
    if (!granted) {
        if (gone(granted.error())) return Program::Ended;
        return std::unexpected(fmt::format("cannot read the status of process {}: {}", pid, error_text(granted.error())));
    }
    return *granted ? Program::Engine : Program::Other;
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

// Moves what lies at `file` to unreadable_path: the name itself, a link as a link. An earlier one
// there is replaced, so that no more than one is ever kept. Empty when it cannot be moved.
fs::path keep_aside(const fs::path& file) {
    const fs::path kept = unreadable_path(file);
    if (::rename(file.c_str(), kept.c_str()) == 0) return kept;
    // A folder in the way, or a folder to move where a file lies.
    if (errno == EEXIST || errno == ENOTEMPTY || errno == EISDIR || errno == ENOTDIR) {
        std::error_code ignored;
        fs::remove_all(kept, ignored);
        if (::rename(file.c_str(), kept.c_str()) == 0) return kept;
    }
    return {};
}

// Whether a file's status last changed in the current boot (a rename changes it).
bool changed_in_this_boot(const struct stat& st) {
    timespec now{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return true;
    // A second of slack for the clock's own steps.
    return st.st_ctim.tv_sec + 1 >= now.tv_sec - since_boot.tv_sec;
}

Stop stop_recorded(const fs::path& file, const fs::path& executable, std::chrono::milliseconds grace) {
    const auto loaded = load(file);
    if (!loaded) {
        // Writes are atomic, so no half-written record is ever found. Whatever lies there may be
        // the only trace of an engine that still holds the port: it is kept for the user, out of
        // the way of the next record, and never acted on.
        return Stop{.outcome = Leftover::Unreadable, .detail = loaded.error().to_string(), .kept = keep_aside(file)};
    }
    if (!*loaded) return {};
    const EngineRecord& record = **loaded;
    const pid_t pid = record.engine.pid;
    const auto ended = [&](Leftover outcome) {
        engine_record::remove(file);
        return Stop{.outcome = outcome, .engine = pid};
    };
    const auto undecided = [&](std::string why) {
        return Stop{.outcome = Leftover::Undecided, .engine = pid, .detail = std::move(why)};
    };

    if (record.owner == process_id(::getpid())) return Stop{.outcome = Leftover::Current, .engine = pid};
    const std::string boot = boot_id();
    if (boot.empty()) return undecided("the boot id cannot be read");
    // An engine of another boot ended with it.
    if (record.boot_id != boot) return ended(Leftover::None);
    if (!same_engine(record.executable, executable)) return ended(Leftover::NotOurs);
    // The descriptor holds on to the process it was opened for: once its start time and program
    // have been checked, the pid cannot pass to another process before the signals are sent. It
    // also tells whether the process runs where /proc hides it.
    const Descriptor pidfd(::pidfd_open(pid, 0));
    if (pidfd.fd < 0) {
        if (errno == ESRCH) return ended(Leftover::None);
        return undecided(fmt::format("process {} cannot be opened: {}", pid, error_text(errno)));
    }
    const auto now = observe(pid);
    if (!now) {
        if (hidden(now.error())) return undecided(fmt::format("/proc does not show process {} (mounted with hidepid)", pid));
        return undecided(fmt::format("/proc/{}/stat cannot be read: {}", pid, error_text(now.error())));
    }
    if (!*now) {
        if (ended_within(pidfd.fd, std::chrono::milliseconds(0))) return ended(Leftover::None);
        return undecided(fmt::format("/proc does not show process {}, which still runs (mounted with hidepid)", pid));
    }
    if ((*now)->start_time != record.engine.start_time) return ended(Leftover::NotOurs);
    const auto program = program_of(pid, record, executable);
    if (!program) return undecided(program.error());
    if (*program == Program::Other) return ended(Leftover::NotOurs);
    if (*program == Program::Ended) return ended(Leftover::None);

    if (::pidfd_send_signal(pidfd.fd, SIGTERM, nullptr, 0) != 0) {
        if (errno == ESRCH) return ended(Leftover::None);
        return undecided(fmt::format("process {} cannot be signalled: {}", pid, error_text(errno)));
    }
    Leftover outcome = Leftover::Stopped;
    bool over = ended_within(pidfd.fd, grace);
    if (!over) {
        ::pidfd_send_signal(pidfd.fd, SIGKILL, nullptr, 0);
        over = ended_within(pidfd.fd, kill_wait);
        outcome = Leftover::Killed;
    }
    // An engine that has not ended yet keeps its record for the next try.
    if (over) engine_record::remove(file);
    return Stop{.outcome = outcome, .engine = pid};
}

}  // namespace

std::optional<ProcessId> process_id(pid_t pid) { return observe(pid).value_or(std::nullopt); }

std::uint64_t own_start_time() noexcept {
    // Longer than any stat line up to field 22: the name is at most 15 bytes.
    char buffer[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::uint64_t start_time = 0;
    return parse_number(stat_field(std::string_view(buffer, size), 22), start_time) ? start_time : 0;
}

std::string boot_id() {
    const auto read = read_small_file("/proc/sys/kernel/random/boot_id", proc_file_limit);
    return read ? std::string(text::trim(*read)) : std::string();
}

Result<EngineRecord> describe(pid_t pid, std::uint64_t start_time, const fs::path& executable) {
    // The child is not reaped yet, so its pid names it still; /proc may hide it by now (hidepid).
    ProcessId engine{.pid = pid, .start_time = start_time};
    if (start_time == 0) {
        const auto seen = process_id(pid);
        if (!seen) return std::unexpected(CoreError::io_message(executable, fmt::format("process {} cannot be seen", pid)));
        engine = *seen;
    }
    const auto owner = process_id(::getpid());
    if (!owner) return std::unexpected(CoreError::io_message("/proc/self/stat", "cannot be read"));
    // The file the engine runs, as /proc shows it; the kernel hides it for an engine with file
    // capabilities, which has just been started from `executable`.
    auto file = file_id(fmt::format("/proc/{}/exe", pid));
    if (!file) file = file_id(executable);
    return EngineRecord{
        .engine = engine, .boot_id = boot_id(), .owner = *owner, .file = file, .executable = executable};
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

Result<std::optional<EngineRecord>> load(const fs::path& file) {
    const auto content = read_small_file(file, max_record_size);
    if (!content) {
        switch (content.error()) {
            case ENOENT:
            case ENOTDIR: return std::nullopt;
            case ELOOP: return std::unexpected(CoreError::io_message(file, "is a link, not an engine record"));
            case EINVAL: return std::unexpected(CoreError::io_message(file, "is not a regular file"));
            case EFBIG: return std::unexpected(CoreError::io_message(file, "is larger than any engine record"));
            default: return std::unexpected(CoreError::io_errno(file, content.error()));
        }
    }
    const auto malformed = [&] { return std::unexpected(CoreError::io_message(file, "is not an engine record")); };
    std::string_view text(*content);
    if (!text.starts_with(header)) return malformed();
    text.remove_prefix(header.size());
    EngineRecord record;
    std::string_view pid, boot, owner;
    if (!take_field(text, "pid", pid) || !parse_process(pid, record.engine)) return malformed();
    if (!take_field(text, "boot", boot) || boot.empty()) return malformed();
    if (!take_field(text, "owner", owner) || !parse_process(owner, record.owner)) return malformed();
    // Written since the engine's file is recorded; a record of an earlier version has none.
    if (std::string_view file_line; take_field(text, "file", file_line)) {
        FileId id;
        if (!parse_pair(file_line, id.device, id.inode)) return malformed();
        record.file = id;
    }
    // The path is the rest of the file: it may hold any byte but NUL, a line end too.
    constexpr std::string_view key = "executable ";
    if (!text.starts_with(key) || !text.ends_with('\n') || text.size() <= key.size() + 1) return malformed();
    record.boot_id = boot;
    record.executable = std::string(text.substr(key.size(), text.size() - key.size() - 1));
    return record;
}

std::optional<EngineRecord> read(const fs::path& file) { return load(file).value_or(std::nullopt); }

fs::path unreadable_path(const fs::path& file) { return file.native() + ".unreadable"; }

fs::path kept_path(const fs::path& file) { return file.native() + ".kept"; }

Result<void> set_aside_kept(const fs::path& file) {
    const auto record = read(file);
    if (!record || record->owner == process_id(::getpid())) return {};
    if (::rename(file.c_str(), kept_path(file).c_str()) != 0) {
        return std::unexpected(CoreError::io_errno(kept_path(file), errno));
    }
    return {};
}

void remove(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno == EISDIR) ::rmdir(file.c_str());
}

Stop stop_leftover(const fs::path& file, const fs::path& executable, std::chrono::milliseconds grace) {
    // The lock file stays: removing it would let a third caller lock a new file while the second
    // still holds the old one.
    const fs::path lock_path(file.native() + ".lock");
    const Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // Without its folder there is no record either; an unwritable folder only loses the lock. A
    // caller that keeps the lock longer than any stop takes must not keep the engine from starting.
    if (lock.fd >= 0 && lock_within(lock.fd, lock_wait(grace)) == Lock::HeldElsewhere) {
        const auto record = read(file);
        return Stop{.outcome = Leftover::Undecided,
                    .engine = record ? record->engine.pid : 0,
                    .detail = "another start is stopping it"};
    }
    return stop_recorded(file, executable, grace);
}

namespace {

// Whether the recorded process may still run: its pid runs a process that started when it did, or
// one /proc does not show (hidepid), which cannot be told from it. A pid that a later process took
// over is not the engine.
bool may_still_run(const ProcessId& engine) {
    const Descriptor pidfd(::pidfd_open(engine.pid, 0));
    if (pidfd.fd < 0) return errno != ESRCH;
    const auto now = observe(engine.pid);
    if (!now) return true;
    if (!*now) return !ended_within(pidfd.fd, std::chrono::milliseconds(0));
    return (*now)->start_time == engine.start_time;
}

// The real uid on the "Uid:" line of a /proc/PID/status.
std::optional<uid_t> real_uid(std::string_view status) {
    constexpr std::string_view key = "\nUid:";
    const auto at = status.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text::trim(status.substr(at + key.size()));
    rest = rest.substr(0, rest.find_first_of(" \t\n"));
    uid_t uid = 0;
    if (!parse_number(rest, uid)) return std::nullopt;
    return uid;
}

// Whether a process of this user that may be an engine run from `executable` still runs: one that
// /proc shows with the engine's name and whose program is that file, or, where the kernel hides
// its program (an engine with file capabilities), that carries the capabilities of the grant. A
// process /proc does not show at all is not counted: nothing about it can be told.
bool users_engine_runs(const fs::path& executable) {
    const uid_t user = ::getuid();
    const pid_t own = ::getpid();
    const std::string name = executable.filename().native().substr(0, 15);
    const EngineRecord unknown{.executable = executable};
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        pid_t pid = 0;
        if (!parse_number(entry.path().filename().native(), pid) || pid == own) continue;
        const auto status = read_small_file(entry.path() / "status", status_file_limit);
        if (!status || real_uid(*status) != user) continue;
        const auto comm = read_small_file(entry.path() / "comm", proc_file_limit);
        if (!comm || text::trim(*comm) != name) continue;
        const auto program = program_of(pid, unknown, executable);
        // Named as the engine and not to be told apart from it.
        if (!program || *program == Program::Engine) return true;
    }
    return false;
}

}  // namespace

std::optional<pid_t> kept_engine(const fs::path& file, const fs::path& executable) {
    const auto loaded = load(file);
    const auto own = process_id(::getpid());
    const std::string boot = boot_id();
    for (const auto& record : {loaded.value_or(std::nullopt), read(kept_path(file))}) {
        if (record && record->boot_id == boot && record->owner != own && may_still_run(record->engine)) {
            return record->engine.pid;
        }
    }
    // A record that could not be read, still in its place (it could not even be moved aside) or
    // moved aside in this boot, names no process: the engine it may have named is looked for
    // among the user's processes, so that a port another program holds is not put down to it.
    struct stat st{};
    const bool unreadable =
        !loaded || (::lstat(unreadable_path(file).c_str(), &st) == 0 && changed_in_this_boot(st));
    if (unreadable && users_engine_runs(executable)) return 0;
    return std::nullopt;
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
        case Leftover::Unreadable: return "Unreadable";
    }
    return "Undecided";
}

}  // namespace velmora::engine_record
