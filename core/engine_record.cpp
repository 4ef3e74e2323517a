#include "engine_record.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib.hpp"
#include "text.hpp"

namespace velmora::engine_record {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view header = "velmora engine record 1\n";
constexpr auto kill_wait = std::chrono::seconds(1);

std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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

bool parse_process(std::string_view text, ProcessId& out) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return false;
    return parse_number(text.substr(0, space), out.pid) && out.pid > 0 &&
           parse_number(text.substr(space + 1), out.start_time);
}

// The same file, compared by the paths the kernel shows: a file replaced by an engine update shows
// as "PATH (deleted)" in /proc/PID/exe of the process still running it.
bool runs(pid_t pid, const fs::path& executable) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (error) return false;
    const fs::path wanted = fs::weakly_canonical(executable, error);
    if (error) return false;
    return exe == wanted || exe.native() == wanted.native() + " (deleted)";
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

// Closes a descriptor at the end of its scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Leftover stop_recorded(const fs::path& file, const fs::path& executable, std::chrono::milliseconds grace) {
    std::error_code ignored;
    const auto record = engine_record::read(file);
    if (!record) {
        // Nothing readable: a half-written record cannot exist (writes are atomic), so this one is
        // not ours to act on.
        if (fs::exists(file, ignored)) engine_record::remove(file);
        return Leftover::None;
    }
    if (record->owner == process_id(::getpid())) return Leftover::Current;
    // An engine of another boot ended with it.
    if (record->boot_id != boot_id()) {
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
        const bool gone = errno == ESRCH;
        engine_record::remove(file);
        return gone ? Leftover::None : Leftover::NotOurs;
    }
    const auto now = process_id(record->engine.pid);
    if (!now) {
        engine_record::remove(file);
        return Leftover::None;
    }
    if (now->start_time != record->engine.start_time || !runs(record->engine.pid, executable)) {
        engine_record::remove(file);
        return Leftover::NotOurs;
    }
    if (::pidfd_send_signal(pidfd.fd, SIGTERM, nullptr, 0) != 0) {
        const bool gone = errno == ESRCH;
        engine_record::remove(file);
        return gone ? Leftover::None : Leftover::NotOurs;
    }
    Leftover outcome = Leftover::Stopped;
    if (!ended_within(pidfd.fd, grace)) {
        ::pidfd_send_signal(pidfd.fd, SIGKILL, nullptr, 0);
        ended_within(pidfd.fd, kill_wait);
        outcome = Leftover::Killed;
    }
    engine_record::remove(file);
    return outcome;
}

}  // namespace

std::optional<ProcessId> process_id(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string stat = read_small_file(fmt::format("/proc/{}/stat", pid));
    // "PID (COMM) STATE ...": the name may hold spaces and parentheses, so fields are counted from
    // the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Field 3 (the state) is the first after the name, field 22 (the start time) the twentieth.
    if (fields.size() < 20) return std::nullopt;
    // An ended process waiting to be reaped runs nothing any more.
    if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    ProcessId id{.pid = pid};
    if (!parse_number(fields[19], id.start_time)) return std::nullopt;
    return id;
}

std::string boot_id() {
    return std::string(text::trim(read_small_file("/proc/sys/kernel/random/boot_id")));
}

Result<EngineRecord> describe(pid_t pid, const fs::path& executable) {
    const auto engine = process_id(pid);
    if (!engine) return std::unexpected(CoreError::io_message(executable, fmt::format("process {} has ended", pid)));
    const auto owner = process_id(::getpid());
    if (!owner) return std::unexpected(CoreError::io_message("/proc/self/stat", "cannot be read"));
    return EngineRecord{.engine = *engine, .boot_id = boot_id(), .owner = *owner, .executable = executable};
}

Result<void> write(const fs::path& file, const EngineRecord& record) {
    const std::string text = fmt::format("{}pid {} {}\nboot {}\nowner {} {}\nexecutable {}\n", header,
                                         record.engine.pid, record.engine.start_time, record.boot_id,
                                         record.owner.pid, record.owner.start_time, record.executable.native());
    return lib::write_atomic(file, text);
}

std::optional<EngineRecord> read(const fs::path& file) {
    const std::string content = read_small_file(file);
    std::string_view text(content);
    if (!text.starts_with(header)) return std::nullopt;
    text.remove_prefix(header.size());
    EngineRecord record;
    std::string_view pid, boot, owner;
    if (!take_field(text, "pid", pid) || !parse_process(pid, record.engine)) return std::nullopt;
    if (!take_field(text, "boot", boot) || boot.empty()) return std::nullopt;
    if (!take_field(text, "owner", owner) || !parse_process(owner, record.owner)) return std::nullopt;
    // The path is the rest of the file: it may hold any byte but NUL, a line end too.
    constexpr std::string_view key = "executable ";
    if (!text.starts_with(key) || !text.ends_with('\n') || text.size() <= key.size() + 1) return std::nullopt;
    record.boot_id = boot;
    record.executable = std::string(text.substr(key.size(), text.size() - key.size() - 1));
    return record;
}

void remove(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

Leftover stop_leftover(const fs::path& file, const fs::path& executable, std::chrono::milliseconds grace) {
    // The lock file stays: removing it would let a third caller lock a new file while the second
    // still holds the old one.
    const fs::path lock_path(file.native() + ".lock");
    const Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Without its folder there is no record either; an unwritable folder only loses the lock.
    if (lock.fd >= 0) {
        while (::flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return stop_recorded(file, executable, grace);
}

}  // namespace velmora::engine_record
