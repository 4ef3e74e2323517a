// The stand-in engine's test-only misbehaviour, read from the document's top-level key
// "standin" (the real engine ignores keys it does not know):
//
//   "standin": {
//     "record": "/path/record.txt",        every run appends what it saw there (see below)
//     "test": { ...phase... },             for "run -test -c FILE"
//     "run":  { ...phase... }              for "run -c FILE"
//   }
//
// A phase object (every member optional):
//   "before": [output...]   written right after the banner, before anything else
//   "after":  [output...]   written once the inbounds listen (run only)
//   "final":  [output...]   written just before a requested exit
//   "exit": C               exit with code C: at once after "before", or after "exit_after_ms"
//   "exit_after_ms": N      with "exit": keep running (and listening) for N ms first
//   "exit_on_signal": S     with "exit": keep running (and listening) until signal S arrives
//                           (recorded as "signal S"), so a test ends the run when it is ready
//   "kill_signal": S        after "before", end by signal S
//   "hang": true            after "before", wait for signals forever
//   "listen": false         never bind the inbounds
//   "listen_delay_ms": N    bind the inbounds N ms late
//   "ignore_sigterm": true  SIGTERM is recorded and otherwise ignored
//   "default_sigterm": true SIGTERM keeps its default action (the process dies of signal 15)
//   "banner": false         leave out the version banner, so tests can expect exact output
//   "outlive_parent": true  give up the parent-death signal and ignore SIGPIPE, so the process
//                           survives its parent like an engine with file capabilities run by a
//                           normal user (the kernel clears the signal when such a file is run;
//                           tests running as root cannot show that with a real capability)
// An output item is one of {"out": TEXT}, {"err": TEXT}, {"out_hex": HEX}, {"err_hex": HEX}
// (raw bytes, any value), {"flood_bytes": N} or {"flood_err_bytes": N} (N bytes of numbered
// lines on standard output or error).
//
// A release's own fault, which no document changes, is told by the end of its executable instead
// (see release_mode in main.cpp).
//
// Record lines: "phase test|run", "args A B C", "asset DIR", "pid N", "fds 0 1 2" (the open
// descriptors it was given), "stdin PATH" (what descriptor 0 is), "signal N" for every SIGTERM
// or SIGINT received, "listening NS" with CLOCK_MONOTONIC in nanoseconds when the inbounds listen,
// "after written" once the "after" items are out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

struct OutputItem {
    int fd = 1;
    std::string bytes;  // written as given
    std::size_t flood_bytes = 0;  // when set, a flood instead of `bytes`
};

struct Phase {
    std::vector<OutputItem> before, after, final;
    std::optional<int> exit_code;
    std::optional<std::chrono::milliseconds> exit_after;
    std::optional<int> exit_on_signal;
    std::optional<int> kill_signal;
    bool hang = false;
    bool listen = true;
    std::chrono::milliseconds listen_delay{0};
    bool ignore_sigterm = false;
    bool default_sigterm = false;
    bool banner = true;
    bool outlive_parent = false;
};

struct Misbehaviour {
    std::string record;  // empty: no record
    Phase test;
    Phase run;
};

// Reads the "standin" key; a missing key gives the engine's ordinary behaviour. Malformed
// values are the test's own fault and stop the stand-in with a message on standard error.
Misbehaviour read_misbehaviour(const nlohmann::json& document);

// Appends one line to the record file (nothing when there is none).
void record(const Misbehaviour& misbehaviour, const std::string& line);

// Writes the items in order.
void emit(const std::vector<OutputItem>& items);

}  // namespace standin
