// A child whose exec fails must end at once: it is a copy of this program, and running this
// program's exit handlers there (the runtime's shutdown, sanitizer reports) can hang it for ever.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

pid_t test_process = 0;
std::string exit_marker;

// Registered once; writes the marker only when it runs in a process other than the test's own.
void mark_exit_in_copy() {
    if (::getpid() == test_process || exit_marker.empty()) return;
    std::ofstream(exit_marker) << "exit handlers ran in the child\n";
}

TEST(ChildProcess, AFailedExecRunsNoExitHandlerInTheCopy) {
    testing::TempDir dir;
    test_process = ::getpid();
    exit_marker = (dir.path() / "marker").string();
    static std::atomic<bool> registered = false;
    if (!registered.exchange(true)) std::atexit(mark_exit_in_copy);

    const fs::path not_executable = dir.path() / "tool";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        const char* name;
        fs::path program;
    };
    for (const Case& c : {Case{"not executable", not_executable}, Case{"missing", dir.path() / "missing"}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        EXPECT_THROW(child_process::launch(io.get_executor(), c.program, std::vector<std::string>{},
                                           boost::process::v2::process_stdio{nullptr, nullptr, nullptr}),
                     boost::system::system_error);
        ::usleep(100 * 1000);  // a copy that ran exit() would have written by now
        EXPECT_FALSE(fs::exists(exit_marker));
    }
    exit_marker.clear();
}

TEST(ChildProcess, StartsAProgramAndGivesItsExitCode) {
    boost::asio::io_context io;
    auto child = child_process::launch(io.get_executor(), "/bin/sh", std::vector<std::string>{"-c", "exit 7"});
    EXPECT_EQ(child.wait(), 7);
}

}  // namespace
}  // namespace velmora
