// The start-up restore of a desktop proxy left applied by an earlier run, with a KDE tool that
// answers at once, one that fails and one that hangs: the hung one is abandoned at the bound, a
// failure is put into words for the user, and the backup stays for the next start. A state.json
// that cannot be read is set aside and said so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "../main_loop.hpp"
#include "private_xdg.hpp"
#include "../temp_dir.hpp"
#include "connection.hpp"
#include "paths.hpp"
#include "runtime.hpp"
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
        write_file(root_ / "bin/kwriteconfig6", "#!/bin/sh\n[ -e \"" + (root_ / "fail").string() +
                                                    "\" ] && exit 3\nwhile [ ! -e \"" + (root_ / "release").string() +
                                                    "\" ]; do sleep 0.02; done\n");
        fs::permissions(root_ / "bin/kwriteconfig6", fs::perms::owner_all);
        ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        // The program's loggers copy the default logger's sinks when they are made.
        spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    // A backup of KDE's settings pending in state.json and KDE pointed at the port, as a run killed
    // while connected leaves them.
    static void leave_backup() {
        velmora::sysproxy::State state;
        state.proxy_backup =
            velmora::sysproxy::ProxyBackup{.kde = velmora::sysproxy::KdeBackup{.proxy_type = "0"}, .port = 2080};
        fs::create_directories(velmora::paths::state_file().parent_path());
        ASSERT_TRUE(velmora::sysproxy::State::save(state, velmora::paths::state_file()));
        fs::create_directories(root_ / "config");
        write_file(root_ / "config/kioslaverc", "[Proxy Settings]\nProxyType=1\n");
    }

    static bool pending() { return velmora::SystemProxy(velmora::paths::state_file()).has_pending_backup(); }

    static inline fs::path root_;
    static inline std::ostringstream log_;
};

TEST_F(LeftoverRestore, AHungDesktopToolIsAbandonedAtTheBound) {
    const struct {
        const char* what;
        bool tool_answers;
        bool tool_fails;
        bool restored;
        const char* problem;  // a part of the sentence for the user; "" for none
        std::chrono::milliseconds bound;
        std::chrono::milliseconds at_most;
    } cases[] = {
        {"tool answers", true, false, true, "", 10s, 10s},
        {"tool fails", true, true, false, "could not be restored, so the system proxy still points to Velmora.", 10s,
         10s},
        {"tool hangs", false, false, false,
         "could not be restored in time, so the system proxy still points to Velmora.", 500ms, 2s},
    };
    for (const auto& c : cases) {
        leave_backup();
        fs::remove(root_ / "release");
        fs::remove(root_ / "fail");
        if (c.tool_answers) write_file(root_ / "release", "");
        if (c.tool_fails) write_file(root_ / "fail", "");
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = velmora::connection::restore_leftover_proxy({}, c.bound);
        EXPECT_EQ(outcome.restored, c.restored) << c.what;
        EXPECT_EQ(outcome.pending, !c.restored) << c.what;
        if (*c.problem) {
            ASSERT_TRUE(outcome.problem) << c.what;
            EXPECT_NE(outcome.problem->find(c.problem), std::string::npos) << *outcome.problem;
        } else {
            EXPECT_FALSE(outcome.problem) << *outcome.problem;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LE(took, c.at_most) << c.what;
        if (!c.tool_answers) {
            EXPECT_GE(took, c.bound) << c.what;
        }
        EXPECT_EQ(log_.str().find("restore failed: timed out") != std::string::npos, !c.tool_answers) << log_.str();
        EXPECT_EQ(pending(), !c.restored) << c.what;
        // A restore given up on is over: with the tool free again it writes nothing later on, and
        // the backup waits for the next start.
        fs::remove(root_ / "fail");
        write_file(root_ / "release", "");
        if (!c.tool_answers) {
            velmora::testing::run_main_for(500ms);
            EXPECT_TRUE(pending()) << c.what;
        }
    }
}

TEST_F(LeftoverRestore, ARestoreGivenUpOnNeverUndoesTheNextConnection) {
    leave_backup();
    write_file(root_ / "release", "");
    const fs::path state = velmora::paths::state_file();
    const velmora::SystemProxy proxy(state);
    {
        // Another process holds state.lock for longer than start-up waits.
        const int held = ::open((state.parent_path() / "state.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const auto outcome = velmora::connection::restore_leftover_proxy({}, 500ms);
        ASSERT_TRUE(outcome.problem);
        EXPECT_NE(outcome.problem->find("could not be restored in time"), std::string::npos) << *outcome.problem;
        ::close(held);
    }
    // The first connection applies as soon as the lock is free.
    const auto applied = velmora::runtime::runtime().block_on(proxy.apply(3000));
    ASSERT_TRUE(applied) << applied.error();
    velmora::testing::run_main_for(500ms);
    // The connection's backup, the user's own settings, is still there: nothing restored it.
    const auto saved = velmora::sysproxy::State::load(state);
    ASSERT_TRUE(saved && saved->proxy_backup);
    EXPECT_EQ(saved->proxy_backup->kde, (velmora::sysproxy::KdeBackup{.proxy_type = "0"}));
    EXPECT_EQ(saved->proxy_backup->port, 3000);
    // Its disconnect gives the user's settings back.
    ASSERT_TRUE(velmora::runtime::runtime().block_on(velmora::sysproxy::restore(proxy)));
    EXPECT_FALSE(pending());
}

std::string status_text(VelmoraConnectionManager* manager) {
    g_autofree char* text = nullptr;
    g_object_get(manager, "status-text", &text, nullptr);
    return text ? text : "";
}

TEST_F(LeftoverRestore, ARestoreGivenUpAtStartIsTriedAgainOnceTheLockIsFreeAndTheStatusFollows) {
    leave_backup();
    write_file(root_ / "release", "");
    const fs::path state = velmora::paths::state_file();
    VelmoraConnectionManager* manager = velmora::ConnectionManager::create();
    auto& impl = velmora::ConnectionManager::of(manager);
    {
        // Another process holds state.lock for longer than start-up waits, and for a while after.
        const int held = ::open((state.parent_path() / "state.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const auto outcome = velmora::connection::restore_leftover_proxy(impl.proxy_turns(), 500ms);
        ASSERT_TRUE(outcome.pending);
        impl.restore_leftover_later();
        EXPECT_EQ(status_text(manager), "Proxy still Velmora’s until restored");
        velmora::testing::run_main_for(3s);
        EXPECT_TRUE(pending());
        EXPECT_EQ(status_text(manager), "Proxy still Velmora’s until restored");
        ::close(held);
    }
    // Free again: a later try gives the backup back, and the status says so.
    EXPECT_TRUE(velmora::testing::run_main_until([] { return !pending(); }, 30s));
    EXPECT_TRUE(velmora::testing::run_main_until([&] { return status_text(manager) == "Disconnected"; }, 5s))
        << status_text(manager);
    velmora::testing::run_main_for(200ms);
    impl.cancel_tasks();
    g_object_unref(manager);
}

TEST_F(LeftoverRestore, AnUnreadableStateFileIsSetAsideAndSaidOnce) {
    const fs::path state = velmora::paths::state_file();
    fs::create_directories(state.parent_path());
    write_file(state, "{\"proxy_backup\": {\"gnome\": ");
    write_file(root_ / "release", "");
    const auto outcome = velmora::connection::restore_leftover_proxy({}, 10s);
    EXPECT_FALSE(outcome.restored);
    ASSERT_TRUE(outcome.problem);
    EXPECT_NE(outcome.problem->find("could not be read. The file was kept as " + state.string() + ".broken-"),
              std::string::npos)
        << *outcome.problem;
    EXPECT_FALSE(fs::exists(state));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(state.parent_path())) {
        if (entry.path().filename().string().starts_with("state.json.broken-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(velmora::testing::read_file(kept.front()), "{\"proxy_backup\": {\"gnome\": ");

    // The next connection can keep a backup again, and the next start has nothing to say.
    const velmora::SystemProxy proxy(state);
    const auto applied = velmora::runtime::runtime().block_on(proxy.apply(2080));
    EXPECT_TRUE(applied) << applied.error();
    EXPECT_TRUE(pending());
    fs::remove(state);
    const auto again = velmora::connection::restore_leftover_proxy({}, 10s);
    EXPECT_FALSE(again.problem);
}

}  // namespace
