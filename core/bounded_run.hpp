// Runs a program of the engine folder to its end or a time limit, whichever comes first, and keeps
// the start of what it printed: a trial of an engine must neither hang a Connect nor leave anything
// of the program running. Blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bounded_run {

enum class End : unsigned char {
    not_started,  // posix_spawn failed; `spawn_error` says why
    exited,       // it ended by itself within the limit; `status` is its wait status
    timed_out,    // still running at the limit: it was killed with its process group
    lost,         // it could not be waited for
};

struct Outcome {
    End end = End::not_started;
    int spawn_error = 0;
    int status = 0;
    // Standard output and error together, as they came, up to the caller's limit.
    std::string output;
};

// Whether an error of posix_spawn is the program file's own or its place's: missing, not
// executable, on a noexec mount, not a program for this machine. A lack of memory or processes says
// nothing about the file.
bool fault_of_the_file(int spawn_error);

// Runs `program` with `args` (its own process group, standard input the null device, every signal
// at its default) in `environment` ("NAME=value" entries; none:
// this process's). At `limit` the whole group is killed; so is it once the program has ended, for a
// script's children may still hold its output.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::optional<std::vector<std::string>>& environment, std::chrono::milliseconds limit,
            std::size_t output_limit);

}  // namespace velmora::bounded_run
