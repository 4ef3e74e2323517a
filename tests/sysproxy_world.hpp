// The private world of the system-proxy tests: temporary XDG folders, GSettings' memory backend, a
// fixed PATH and a D-Bus daemon of their own, all made in main() before any thread starts, so that
// a run by hand never touches a real desktop. Cases that need another environment run the test
// program again as a child ("--child SCENARIO ...").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace velmora::testing {

// Log lines of the core, kept for the tests to inspect.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> take();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

struct World {
    std::filesystem::path root;    // everything below is inside
    std::filesystem::path config;  // XDG_CONFIG_HOME
    std::filesystem::path data;    // XDG_DATA_HOME
    std::filesystem::path bin;     // test programs; not on PATH unless a case puts it there
    std::string search_path;       // PATH of the world
    std::filesystem::path kwriteconfig6;
    std::filesystem::path kreadconfig6;
    pid_t bus = -1;
    std::shared_ptr<CaptureSink> log;
};

// Makes the world and sets the environment; call first thing in main(), before any thread starts.
void make_world();
// Stops the D-Bus daemon and removes the folders.
void end_world();
const World& world();

// The child side of run_self: argv[1] is "--child". Never returns.
[[noreturn]] void child_main(int argc, char** argv);

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ChildResult {
    int exit_code = -1;  // the exit status, or minus the signal that ended the child
    std::string out;     // standard output
};

// Runs `argv` (argv[0] is an absolute path) with the world's environment and `changes`.
ChildResult run_program(const std::vector<std::string>& argv, const EnvChanges& changes = {});

// Runs this test program as a child with "--child" and `args`.
ChildResult run_self(const std::vector<std::string>& args, const EnvChanges& changes = {});

}  // namespace velmora::testing
