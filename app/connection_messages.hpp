// The one sentence a user reads for each core failure, and the toast after an import. The
// technical display text of an error goes only to the log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "redaction.hpp"
#include "session_events.hpp"

namespace velmora::connection {

// The translated sentence for `error`.
std::string user_message(const CoreError& error);

// The sentence for a subscription download from `address` that failed with `error`: one that could
// not reach the server or got no list from it names the subscription's host (never its path,
// query or user part); a time-out and every other failure read as `user_message` says.
std::string subscription_message(const CoreError& error, std::string_view address);

// What the program's log says of a failed connection. The engine's output that an error carries
// quotes what the engine refused (a malformed id, say) and names the hosts the user visited, and
// neither belongs in a log that outlives the session. `summary` is the error's display text with
// only the engine's error lines and what it printed outside its log (the reason it failed to
// start, a crash); `engine_lines` holds its other log lines, which name hosts, for debug level
// only. Access lines (with "from", or in the older line's form without it) are in neither, and
// both have `secrets` taken out (`redact`).
struct FailureLog {
    std::string summary;
    std::string engine_lines;  // empty when there are none
};
FailureLog failure_log(const CoreError& error, std::span<const std::string> secrets);

// The values the engine's document for `params` carries that must never reach the log: the
// server's id, password and keys, and the strings under such keys in a custom configuration.
std::vector<std::string> secret_values(const SessionParams& params);

// "Servers already added" for 0, else "%n server(s) added.".
std::string import_result_message(std::uint64_t count);

}  // namespace velmora::connection
