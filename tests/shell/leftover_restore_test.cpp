// The start-up restore of a desktop proxy left applied by an earlier run, with a KDE tool that
// answers at once and one that hangs: the hung one is abandoned at the bound and the backup stays
// for the next start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "../main_loop.hpp"
#include "private_xdg.hpp"
#include "../temp_dir.hpp"
#include "connection.hpp"
#include "paths.hpp"
#include "sysproxy.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::write_file;

// A kwriteconfig6 of the test's own, first on PATH: it waits until the release file exists.
class LeftoverRestore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment is set before the runtime starts its threads.
        root_ = velmora::testing::private_xdg_root("velmora-restore");
        fs::create_directories(root_ / "bin");
        write_file(root_ / "bin/kwriteconfig6",
                   "#!/bin/sh\nwhile [ ! -e \"" + (root_ / "release").string() + "\" ]; do sleep 0.02; done\n");
        fs::permissions(root_ / "bin/kwriteconfig6", fs::perms::owner_all);
        ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        // The program's loggers copy the default logger's sinks when they are made.
        spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    // A backup of KDE's settings pending in state.json, as a run killed while connected leaves it.
    static void leave_backup() {
        velmora::sysproxy::State state;
        state.proxy_backup = velmora::sysproxy::ProxyBackup{.kde = velmora::sysproxy::KdeBackup{.proxy_type = "0"}};
        fs::create_directories(velmora::paths::state_file().parent_path());
        ASSERT_TRUE(velmora::sysproxy::State::save(state, velmora::paths::state_file()));
    }

    static bool pending() { return velmora::SystemProxy(velmora::paths::state_file()).has_pending_backup(); }

    static inline fs::path root_;
    static inline std::ostringstream log_;
};

TEST_F(LeftoverRestore, AHungDesktopToolIsAbandonedAtTheBound) {
    const struct {
        const char* what;
        bool tool_answers;
        bool restored;
        std::chrono::milliseconds at_most;
    } cases[] = {
        {"tool answers", true, true, 5s},
        {"tool hangs", false, false, 2s},
    };
    for (const auto& c : cases) {
        leave_backup();
        fs::remove(root_ / "release");
        if (c.tool_answers) write_file(root_ / "release", "");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(velmora::connection::restore_leftover_proxy(500ms), c.restored) << c.what;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LE(took, c.at_most) << c.what;
        if (!c.restored) {
            EXPECT_GE(took, 500ms) << c.what;
        }
        EXPECT_EQ(log_.str().find("restore failed: timed out") != std::string::npos, !c.restored) << log_.str();
        EXPECT_EQ(pending(), !c.restored) << c.what;
        // The abandoned restore ends once the tool does; wait for it before the next case.
        write_file(root_ / "release", "");
        EXPECT_TRUE(velmora::testing::run_main_until([] { return !pending(); })) << c.what;
    }
}

}  // namespace
