// The privileged helper as built, run directly: what it refuses, what it sets, and the whole grant
// through a stand-in pkexec that runs it, read back by the real getcap. Setting file capabilities
// needs CAP_SETFCAP, which CI has as root; elsewhere these tests skip.
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"
#include "tun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

fs::path built_helper() {
    const char* path = std::getenv("VELMORA_HELPER");
    return path ? fs::path(path) : fs::path("helper/velmora-helper");
}

// The capabilities on `file` as libcap reads them, "" when it has none.
std::string file_capabilities(const fs::path& file) {
    cap_t caps = ::cap_get_file(file.c_str());
    if (caps == nullptr) return "";
    char* text = ::cap_to_text(caps, nullptr);
    std::string out = text ? text : "?";
    ::cap_free(text);
    ::cap_free(caps);
    return out;
}

// A folder tree base/velmora/core/xray as the program makes it, owned by root.
class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's checks and the capability set need root (CAP_SETFCAP)";
        // Others must be able to pass through the temporary folder for the unprivileged run.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(core_);
        write_file(engine_, "#!/bin/sh\n");
        fs::permissions(velmora_, fs::perms(0755));
        fs::permissions(core_, fs::perms(0700));
        fs::permissions(engine_, fs::perms(0755));
    }

    static void own(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

    TempDir dir_;
    fs::path velmora_ = dir_ / "velmora";
    fs::path core_ = velmora_ / "core";
    fs::path engine_ = core_ / "xray";
};

TEST_F(Helper, RefusesWhatIsNotOnItsAllowListAndChangesNothing) {
    struct Case {
        const char* name;
        // Prepares the tree and returns the arguments after the program name.
        std::function<std::vector<std::string>()> setup;
        std::optional<std::string> pkexec_uid = "0";
    };
    const std::string engine = engine_.string();
    const Case cases[] = {
        {"no arguments", [] { return std::vector<std::string>{}; }},
        {"no path", [] { return std::vector<std::string>{"grant-tun"}; }},
        {"another command", [&] { return std::vector<std::string>{"grant", engine}; }},
        {"an extra argument", [&] { return std::vector<std::string>{"grant-tun", engine, engine}; }},
        {"a relative path", [] { return std::vector<std::string>{"grant-tun", "velmora/core/xray"}; }},
        {"another file name", [&] {
             write_file(core_ / "xray2", "");
             return std::vector<std::string>{"grant-tun", (core_ / "xray2").string()};
         }},
        {"not inside velmora/core", [&] {
             fs::create_directories(dir_ / "other" / "core");
             write_file(dir_ / "other" / "core" / "xray", "");
             return std::vector<std::string>{"grant-tun", (dir_ / "other" / "core" / "xray").string()};
         }},
        {"a dot-dot component", [&] {
             fs::create_directory(dir_ / "via");
             return std::vector<std::string>{"grant-tun", (dir_ / "via" / ".." / "velmora" / "core" / "xray").string()};
         }},
        {"a doubled slash", [&] { return std::vector<std::string>{"grant-tun", "/" + engine}; }},
        {"a folder reached through a link", [&] {
             fs::create_directory(dir_ / "via");
             fs::create_directory_symlink(velmora_, dir_ / "via" / "velmora");
             return std::vector<std::string>{"grant-tun", (dir_ / "via" / "velmora" / "core" / "xray").string()};
         }},
        {"the file is a link", [&] {
             fs::rename(engine_, core_ / "real");
             fs::create_symlink(core_ / "real", engine_);
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"a second hard link", [&] {
             fs::create_hard_link(engine_, velmora_ / "copy");
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"not a regular file", [&] {
             fs::remove(engine_);
             EXPECT_EQ(::mkfifo(engine_.c_str(), 0644), 0);
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"a missing file", [&] {
             fs::remove(engine_);
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the file belongs to someone else", [&] {
             own(engine_, 12345);
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the invoking user is someone else", [&] { return std::vector<std::string>{"grant-tun", engine}; }, "12345"},
        {"PKEXEC_UID is no number", [&] { return std::vector<std::string>{"grant-tun", engine}; }, "0x0"},
        {"PKEXEC_UID is empty", [&] { return std::vector<std::string>{"grant-tun", engine}; }, ""},
        {"PKEXEC_UID is too large", [&] { return std::vector<std::string>{"grant-tun", engine}; }, "99999999999"},
        {"the file is writable by the group", [&] {
             fs::permissions(engine_, fs::perms(0775));
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the file is writable by others", [&] {
             fs::permissions(engine_, fs::perms(0757));
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the core folder is writable by others", [&] {
             fs::permissions(core_, fs::perms(0777));
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the core folder can be entered by others", [&] {
             fs::permissions(core_, fs::perms(0701));
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the core folder is open to the group", [&] {
             fs::permissions(core_, fs::perms(0750));
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the velmora folder belongs to someone else", [&] {
             own(velmora_, 12345);
             return std::vector<std::string>{"grant-tun", engine};
         }},
        {"the core folder is a link", [&] {
             fs::rename(core_, velmora_ / "elsewhere");
             fs::create_directory_symlink(velmora_ / "elsewhere", core_);
             return std::vector<std::string>{"grant-tun", engine};
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh, valid tree.
        fs::remove_all(velmora_);
        fs::remove_all(dir_ / "via");
        fs::remove_all(dir_ / "other");
        SetUp();
        std::vector<std::string> argv{built_helper().string()};
        for (auto& arg : c.setup()) argv.push_back(std::move(arg));
        std::vector<std::pair<std::string, std::string>> env;
        if (c.pkexec_uid) env.emplace_back("PKEXEC_UID", *c.pkexec_uid);
        const auto ended = testing::run_program(argv, env);
        EXPECT_TRUE(ended.exited_with(1)) << c.name << ": status " << ended.status << ": " << ended.error_output;
        EXPECT_TRUE(ended.error_output.starts_with("velmora-helper: ")) << c.name << ": " << ended.error_output;
        EXPECT_EQ(std::count(ended.error_output.begin(), ended.error_output.end(), '\n'), 1) << c.name;
        for (const auto& file : {engine_, core_ / "real", core_ / "xray2", velmora_ / "elsewhere" / "xray"}) {
            if (fs::is_regular_file(fs::symlink_status(file))) {
                EXPECT_EQ(file_capabilities(file), "") << c.name << ": " << file;
            }
        }
    }
}

// As pkexec runs it: as root for the user named in PKEXEC_UID, whose files these are; or run
// directly by root for root's own files.
TEST_F(Helper, SetsExactlyTheTwoCapabilities) {
    struct Case {
        uid_t owner;
        std::optional<std::string> pkexec_uid;
    };
    const Case cases[] = {
        {testing::unprivileged_uid, std::to_string(testing::unprivileged_uid)},
        {0, "0"},
        {0, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& path : {velmora_, core_, engine_}) own(path, c.owner);
        ASSERT_EQ(::removexattr(engine_.c_str(), "security.capability") == 0 || errno == ENODATA, true);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.pkexec_uid) env.emplace_back("PKEXEC_UID", *c.pkexec_uid);
        const auto ended = testing::run_program({built_helper().string(), "grant-tun", engine_.string()}, env);
        EXPECT_TRUE(ended.exited_with(0)) << c.owner << ": " << ended.status << ": " << ended.error_output;
        EXPECT_EQ(ended.error_output, "");
        EXPECT_EQ(file_capabilities(engine_), "cap_net_admin,cap_net_raw=ep") << c.owner;
    }
}

// Whatever the modes it finds, no other user can run an engine that carries the capabilities:
// an open core folder is refused, and the file keeps only its owner's bits.
TEST_F(Helper, NoOtherUserCanRunTheGrantedEngine) {
    struct Case {
        fs::perms core;
        fs::perms file;
        int exit_code;
        fs::perms file_after;
    };
    const Case cases[] = {
        {fs::perms(0755), fs::perms(0755), 1, fs::perms(0755)},
        {fs::perms(0711), fs::perms(0755), 1, fs::perms(0755)},
        {fs::perms(0700), fs::perms(0755), 0, fs::perms(0700)},
        {fs::perms(0700), fs::perms(0711), 0, fs::perms(0700)},
        {fs::perms(0700), fs::perms(0750), 0, fs::perms(0700)},
        {fs::perms(0700), fs::perms(04755), 0, fs::perms(0700)},
        {fs::perms(0700), fs::perms(0500), 0, fs::perms(0500)},
    };
    for (const auto& c : cases) {
        const std::string name = fmt::format("core {:o}, file {:o}", static_cast<unsigned>(c.core),
                                             static_cast<unsigned>(c.file));
        ASSERT_EQ(::removexattr(engine_.c_str(), "security.capability") == 0 || errno == ENODATA, true);
        fs::permissions(core_, c.core);
        fs::permissions(engine_, c.file);
        const auto ended = testing::run_program({built_helper().string(), "grant-tun", engine_.string()},
                                                {{"PKEXEC_UID", "0"}});
        EXPECT_TRUE(ended.exited_with(c.exit_code)) << name << ": " << ended.status << ": " << ended.error_output;
        EXPECT_EQ(fs::status(engine_).permissions(), c.file_after) << name;
        const bool granted = file_capabilities(engine_) == "cap_net_admin,cap_net_raw=ep";
        EXPECT_EQ(granted, c.exit_code == 0) << name;
        // The other user as the issue saw them: trying to run the file from a process of their own.
        const int runs = testing::run_unprivileged([&] { return ::access(engine_.c_str(), X_OK) == 0 ? 1 : 0; });
        if (granted) {
            EXPECT_EQ(runs, 0) << name << ": another user can run the granted engine";
        }
    }
}

// A normal user passes every check for their own file but lacks the right to set capabilities:
// exit 2, which the grant reports with the helper's line.
TEST_F(Helper, RunByANormalUserFailsTheSet) {
    for (const auto& path : {velmora_, core_, engine_}) own(path, testing::unprivileged_uid);
    const auto ended = testing::run_program({built_helper().string(), "grant-tun", engine_.string()}, {},
                                            testing::unprivileged_uid);
    EXPECT_TRUE(ended.exited_with(2)) << ended.status << ": " << ended.error_output;
    EXPECT_TRUE(ended.error_output.starts_with("velmora-helper: cannot set capabilities on ")) << ended.error_output;
    EXPECT_EQ(std::count(ended.error_output.begin(), ended.error_output.end(), '\n'), 1);
    EXPECT_EQ(file_capabilities(engine_), "");
}

// The whole grant: a stand-in pkexec runs the real helper, the real getcap reads the result. The
// data folder may be reached through a link (a linked home) or be written loosely in XDG_DATA_HOME.
TEST_F(Helper, GrantTurnsAMissingEngineIntoAGrantedOne) {
    const char* stand_ins = std::getenv("VELMORA_PKEXEC_STAND_INS");
    ASSERT_NE(stand_ins, nullptr);
    fs::create_directory_symlink(dir_.path(), dir_ / "linked-home");
    const std::string base = dir_.path().string();
    const fs::path engines[] = {
        engine_,
        dir_ / "linked-home" / "velmora" / "core" / "xray",
        base + "//velmora/./core/xray",
    };
    ::setenv("VELMORA_PKEXEC", (fs::path(stand_ins) / "as-pkexec").c_str(), 1);
    for (const auto& engine : engines) {
        ASSERT_EQ(::removexattr(engine_.c_str(), "security.capability") == 0 || errno == ENODATA, true);
        ASSERT_EQ(tun::capability_state(engine_), tun::CapabilityState::Missing);
        // The mount table is left out: whether this machine mounts /tmp nosuid is not under test.
        const auto result = runtime::runtime().block_on(
            tun::grant(built_helper(), engine, dir_ / "no-mount-table", tun::getcap_candidates()));
        EXPECT_TRUE(result) << engine << ": " << result.error();
        EXPECT_EQ(tun::capability_state(engine_), tun::CapabilityState::Granted) << engine;
        EXPECT_EQ(file_capabilities(engine_), "cap_net_admin,cap_net_raw=ep") << engine;
    }
    ::unsetenv("VELMORA_PKEXEC");
}

}  // namespace
}  // namespace velmora
