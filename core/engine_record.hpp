// The record of a running engine: a small file written when the engine starts and removed when it
// is stopped. A Velmora that was killed leaves the record behind; the next run reads it and stops
// the engine it names, which may still route the computer's traffic (an engine with file
// capabilities loses its parent-death signal and outlives the program).
//
// A record names a process by its pid, its start time and the boot it ran in, and says which
// program ran it and which Velmora started it. A process is stopped only when all of that still
// holds for it: a pid that now belongs to another program, or to a later process that happens to
// run the same file, is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

namespace velmora::engine_record {

// One process as /proc shows it: enough to tell it from any later process with the same pid.
struct ProcessId {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot (field 22 of /proc/PID/stat)
    bool operator==(const ProcessId&) const = default;
};

struct EngineRecord {
    ProcessId engine;
    std::string boot_id;  // /proc/sys/kernel/random/boot_id of the boot the engine ran in
    ProcessId owner;  // the Velmora process that started it
    std::filesystem::path executable;  // the engine file it was started from
    bool operator==(const EngineRecord&) const = default;
};

// The process `pid` as it runs now; none when there is no such process.
std::optional<ProcessId> process_id(pid_t pid);
// The current boot's id, or the empty text when it cannot be read.
std::string boot_id();

// The record of the engine `pid` that this process has just started from `executable`.
Result<EngineRecord> describe(pid_t pid, const std::filesystem::path& executable);

// Writes the record atomically. Io on failure.
Result<void> write(const std::filesystem::path& file, const EngineRecord& record);
// The record in `file`; none when there is none or it cannot be read as one.
std::optional<EngineRecord> read(const std::filesystem::path& file);
// Removes the record; a missing file is fine, other failures are ignored (a record whose process
// is gone is harmless: the next reader finds it no longer matches).
void remove(const std::filesystem::path& file);

// What became of a recorded engine.
enum class Leftover : std::uint8_t {
    None,  // no record, or its process has ended
    Current,  // the engine of this very process: left running, record kept
    NotOurs,  // the pid names another process now (or the record is from another boot or engine)
    Stopped,  // ours, and it ended after SIGTERM
    Killed,  // ours, and it ignored SIGTERM for `grace`: SIGKILL
};

// Stops the engine that `file` records, when it is still the process Velmora started from
// `executable`: SIGTERM, then SIGKILL after `grace`. Removes the record unless it is this process's
// own engine. Blocks (up to `grace` and a second) and holds a lock beside the record meanwhile, so
// that two callers at once stop it once and neither removes a record written after.
Leftover stop_leftover(const std::filesystem::path& file, const std::filesystem::path& executable,
                       std::chrono::milliseconds grace);

}  // namespace velmora::engine_record
