// The trial of a release before it is placed: the engine's own test of the document it is to run.
// A release whose engine answers `xray version` may still be unable to run what Velmora writes (a
// crash at start, a setting the release dropped); only its configuration test shows that. Not part
// of the installer's interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core_manager.hpp"

namespace velmora::core_manager::detail {

enum class TrialVerdict : unsigned char {
    passed,
    failed,      // the engine's own failure: the same bytes would fail the same way
    unfinished,  // it ran out of time, or could not be started for a reason of this machine's
};

struct Trial {
    TrialVerdict verdict = TrialVerdict::passed;
    std::string why;  // failed: the system's or the engine's words; unfinished: what ran out
};

// Runs `program run -test -c DOCUMENT` with the routing data of `assets`, killed at `limit`.
Trial test_configuration(const std::filesystem::path& program, const std::filesystem::path& assets,
                         const std::filesystem::path& document, std::chrono::milliseconds limit);

// A document with one outbound of every kind Velmora writes (each protocol, transport and
// security), for a trial that no connection gave a document for.
std::string every_outbound_document();

// The line of an engine's output that says why it failed ("Failed to start: ...", a panic), or its
// last line, with the control characters taken out (the log and the status show it) and cut to a
// sentence's length.
std::string engine_words(std::string_view output);

// In the staging folder: how many trials of the staged release ran out of time.
inline constexpr std::string_view unfinished_trials_note = "trial-unfinished";
// After this many, the release waits for another day's check: trying at every Connect for ever, each
// longer than the last, would be a loop.
inline constexpr unsigned unfinished_trials_limit = 3;

unsigned unfinished_trials(const std::filesystem::path& staging);
void count_unfinished_trial(const std::filesystem::path& staging);

// Tries the engine staged in `staging` with its own routing data on the manager's trial document,
// within the trial limit doubled for each earlier trial that ran out of time. A caller's document
// that the engine in place fails too says nothing about the release (a server of the user's may
// be what is wrong): the document of every outbound kind decides then.
Trial try_staged_release(const CoreManager& manager, const std::filesystem::path& staging);

// Whether a staged release whose trial (tagged `tag`) ran out of time, as `why` says, stays staged
// for a longer one at the next placing: not once `unfinished_trials_limit` of them have. Logs which.
bool kept_for_another_trial(const CoreManager& manager, std::string_view tag, const CoreError& why);

// Whether the staging folder holds release `tag` whole, waiting for another trial after one that ran
// out of time.
bool awaits_another_trial(const CoreManager& manager, std::string_view tag);

// What tunnel mode says when the engine in place is too old and the newest release `tag` cannot run
// here.
std::string tunnel_needs_newer(std::string_view tag);

// `error` for the program's log: a failed trial's words may quote the caller's document, ids and
// keys included, so only the caller, who knows them, passes them on.
std::string loggable(const CoreError& error);

}  // namespace velmora::core_manager::detail
