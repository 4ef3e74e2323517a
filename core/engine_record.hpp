// The record of a running engine: a small file written when the engine starts and removed when it
// is stopped. A Velmora that was killed leaves the record behind; the next run reads it and stops
// the engine it names, which may still route the computer's traffic (an engine with file
// capabilities loses its parent-death signal and outlives the program).
//
// A record names a process by its pid, its start time and the boot it ran in, and says which
// program ran it (its path, and the device and inode of the file) and which Velmora started it. A
// process is stopped only when all of that still holds for it: a pid that now belongs to another
// program, or to a later process that happens to run the same file, is never signalled. Where /proc
// shows the process's program, both the file and its path must be the engine's. The kernel hides
// the program of an engine with file capabilities from its own user (/proc/PID/exe cannot be
// read); such a process must carry the engine's name and the capabilities the tunnel grant gives.
// Where /proc hides the whole process (mounted with hidepid), nothing can be checked: the process
// is left alone and its record kept, so that the user can be told which process may hold the port.
//
// What lies in a record's place and cannot be read as one is never dropped: it may be the only
// trace of an engine that still runs. It is moved aside and the caller says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velmora::engine_record {

// One process as /proc shows it: enough to tell it from any later process with the same pid.
struct ProcessId {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot (field 22 of /proc/PID/stat)
    bool operator==(const ProcessId&) const = default;
};

// One file, wherever it is linked or whatever it has been renamed to.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

struct EngineRecord {
    ProcessId engine;
    std::string boot_id;  // /proc/sys/kernel/random/boot_id of the boot the engine ran in
    ProcessId owner;  // the Velmora process that started it
    // The file the engine runs; none in a record written by an earlier version.
    std::optional<FileId> file;
    std::filesystem::path executable;  // the engine file it was started from
    bool operator==(const EngineRecord&) const = default;
};

// The largest record read: a path of the longest kind and the other lines fit well.
inline constexpr std::size_t max_record_size = 8192;

// The process `pid` as it runs now; none when there is no such process.
std::optional<ProcessId> process_id(pid_t pid);
// The start time of the calling process (field 22 of /proc/self/stat), 0 when it cannot be read.
// Allocates nothing and calls only open, read and close: made for a child between vfork and exec,
// while it is still dumpable and /proc shows it to its parent's user even when mounted with
// hidepid (after the exec of a file with capabilities it no longer does).
std::uint64_t own_start_time() noexcept;
// The current boot's id, or the empty text when it cannot be read.
std::string boot_id();

// The record of the engine `pid` that this process has just started from `executable` and not yet
// reaped. `start_time` is the one the child read before its exec (own_start_time); 0: read now.
Result<EngineRecord> describe(pid_t pid, std::uint64_t start_time, const std::filesystem::path& executable);

// Writes the record atomically. Io on failure, and for a record over max_record_size.
Result<void> write(const std::filesystem::path& file, const EngineRecord& record);
// The record in `file`; none when there is none. Io saying why when something else lies there:
// only a regular file of at most max_record_size in the record's form is a record; it is read
// never through a link and never waiting (a FIFO there is no record).
Result<std::optional<EngineRecord>> load(const std::filesystem::path& file);
// The record in `file`; none when there is none or it cannot be read as one.
std::optional<EngineRecord> read(const std::filesystem::path& file);
// Where stop_leftover moves what lies in the place of `file` and cannot be read as a record.
std::filesystem::path unreadable_path(const std::filesystem::path& file);
// Where a record kept at `file` goes when a new engine is recorded there (set_aside_kept).
std::filesystem::path kept_path(const std::filesystem::path& file);
// Before a new engine is recorded at `file`: a record still there that another run wrote is one
// that stop_leftover kept, because its engine could not be checked and may still run. It moves to
// kept_path (replacing an older one there), so that the new record does not write over the only
// trace of that engine. A record of this process's own is left to be replaced. Io when it cannot
// be moved.
Result<void> set_aside_kept(const std::filesystem::path& file);
// Removes the record: the name, never what a link there points to; a folder only when it is empty.
// A missing file is fine, other failures are ignored (a record whose process is gone is harmless:
// the next reader finds it no longer matches).
void remove(const std::filesystem::path& file);

// What became of a recorded engine.
enum class Leftover : std::uint8_t {
    None,  // no record, or its process has ended
    Current,  // the engine of this very process: left running, record kept
    NotOurs,  // the pid names another process now (or the record is from another boot or engine)
    Stopped,  // ours, and it ended after SIGTERM
    Killed,  // ours, and it ignored SIGTERM for `grace`: SIGKILL
    // The process may be ours but could not be checked or signalled, or another caller kept the
    // lock: left alone, record kept for a later try
    Undecided,
    // What lies in the record's place cannot be read as a record: moved to unreadable_path, nothing
    // signalled
    Unreadable,
};

// What stop_leftover found and did.
struct Stop {
    Leftover outcome = Leftover::None;
    pid_t engine = 0;  // the recorded engine's pid; 0 when no record could be read
    // Undecided: what could not be checked; Unreadable: why the record could not be read
    std::string detail;
    std::filesystem::path kept;  // Unreadable: where it was moved; empty when it could not be moved
};

// Stops the engine that `file` records, when it is still the process Velmora started from
// `executable`: SIGTERM, then SIGKILL after `grace`. Removes the record unless it is this process's
// own engine or a process that still runs and may be ours, and moves aside what cannot be read as
// a record. Blocks (up to `grace` and a second) and holds a lock beside the record meanwhile, so
// that two callers at once stop it once and neither removes a record written after; the lock is
// waited for as long as another caller may need it (lock_wait), then the record is left alone
// (Undecided).
Stop stop_leftover(const std::filesystem::path& file, const std::filesystem::path& executable,
                   std::chrono::milliseconds grace);

// An engine an earlier run may have left running, as the records at `file` say once its stop has
// been tried: the pid of a record kept there or at kept_path whose process still runs with the
// recorded start time (or runs where /proc hides it) and is not this process's own engine; or 0
// when a record that could not be read lies there or was moved aside in this boot and a process of
// this user that may be an engine from `executable` still runs (its program that file, or where
// /proc hides the program, the engine's name and the tunnel grant's capabilities). None when
// nothing says so. Reads only the records, the set-aside file's status and /proc; never blocks.
std::optional<pid_t> kept_engine(const std::filesystem::path& file, const std::filesystem::path& executable);

// How long stop_leftover waits for the lock: as long as another caller's stop may take, and a
// little more.
std::chrono::milliseconds lock_wait(std::chrono::milliseconds grace);

// "None", "Current", "NotOurs", "Stopped", "Killed", "Undecided" or "Unreadable".
std::string_view to_string(Leftover outcome);

}  // namespace velmora::engine_record
