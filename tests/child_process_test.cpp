// A child whose exec fails must end at once: it is a copy of this program, and running this
// program's exit handlers there (the runtime's shutdown, sanitizer reports) can hang it for ever.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "child.hpp"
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

// A child past its limit is killed and reaped through its own descriptor, never by its pid, which
// may name another process once the child has been reaped. Here signals by pid fail, as they do
// for a process of another user: the wait must end all the same, the child with it.
TEST(WaitWithin, EndsAChildPastItsLimitThroughItsOwnDescriptor) {
    namespace asio = boost::asio;
    using namespace std::chrono_literals;
    bool waited = false;
    std::optional<int> code = 0;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread run([&] {
        // Only this thread and the processes it starts are concerned.
        if (!testing::fail_system_call(SYS_kill, 1, ~0u, EPERM)) return;
        asio::io_context io;
        auto child = child_process::launch(io.get_executor(), "/bin/sh", std::vector<std::string>{"-c", "exec sleep 20"});
        pid = child.id();
        asio::co_spawn(io, child_process::wait_within(child, 200ms), [&](std::exception_ptr failure, std::optional<int> got) {
            waited = !failure;
            code = got;
        });
        io.run_for(60s);
    });
    run.join();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GT(pid, 0) << "the filter or the start failed";
    EXPECT_TRUE(waited);
    EXPECT_EQ(code, std::nullopt);
    EXPECT_LT(took, 10s) << "the child was waited for until it ended on its own";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child is still there";
}

}  // namespace
}  // namespace velmora
