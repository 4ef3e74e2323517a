// Tunnel-mode checks: the getcap reader, the mount and route tables, the grant command and the
// grant itself against stand-in programs for pkexec and getcap.
#include "tun.hpp"
#include "tun_owner_only.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using tun::CapabilityState;

// Sets or clears an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

fs::path stand_in(const std::string& name) {
    const char* dir = std::getenv("VELMORA_PKEXEC_STAND_INS");
    return fs::path(dir ? dir : "tests/pkexec") / name;
}

// A getcap that prints `output` and ends with `exit_code`, whatever it is asked.
fs::path fake_getcap(const TempDir& dir, const std::string& output, int exit_code, const std::string& name = "getcap") {
    const fs::path path = dir / name;
    write_file(path, "#!/bin/sh\nprintf '%s' '" + output + "'\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// ---- getcap output ----

TEST(ParseGetcap, ReadsBothOutputStylesAndInsistsOnBothCapabilitiesAndFlags) {
    struct Case {
        const char* output;
        CapabilityState expected;
    };
    const Case cases[] = {
        {"/home/u/.local/share/velmora/core/xray cap_net_admin,cap_net_raw=ep\n", CapabilityState::Granted},
        {"/home/u/my dir/xray = cap_net_raw,cap_net_admin+ep", CapabilityState::Granted},
        {"/x/xray cap_net_admin,cap_net_raw=eip", CapabilityState::Granted},
        {"/X/XRAY CAP_NET_ADMIN,CAP_NET_RAW=EP", CapabilityState::Granted},
        {"  \t/x/xray cap_net_admin,cap_net_raw=ep  \n\n", CapabilityState::Granted},
        {"cap_net_admin,cap_net_raw=ep", CapabilityState::Granted},
        {"/x/xray cap_net_admin=ep", CapabilityState::Missing},
        {"/x/xray cap_net_raw+ep", CapabilityState::Missing},
        {"/x/xray cap_net_admin,cap_net_raw=p", CapabilityState::Missing},
        {"/x/xray cap_net_admin,cap_net_raw=e", CapabilityState::Missing},
        // Only the list after the last space counts, not the path.
        {"/cap_net_admin,cap_net_raw=ep/xray cap_chown=ep", CapabilityState::Missing},
        {"", CapabilityState::Missing},
        {" \n\t ", CapabilityState::Missing},
        {"getcap: garbage \xff\xfe", CapabilityState::Missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tun::parse_getcap(c.output), c.expected) << c.output;
    }
}

// ---- mount table ----

TEST(IsNosuidMount, LongestMatchingMountPointDecides) {
    struct Case {
        const char* name;
        const char* table;
        const char* path;
        bool expected;
    };
    const Case cases[] = {
        {"nosuid home under a normal root", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /home ext4 rw,nosuid,nodev 0 0\n",
         "/home/user/xray", true},
        {"the longer mount point wins", "/dev/sda2 /home ext4 rw 0 0\n/dev/sda3 /home/user/.local ext4 rw,nosuid 0 0\n",
         "/home/user/.local/share/xray", true},
        {"a longer rw mount under a nosuid one", "/dev/sda2 /home ext4 nosuid 0 0\n/dev/sda3 /home/user ext4 rw 0 0\n",
         "/home/user/xray", false},
        {"a longer rw mount listed first", "/dev/sda3 /home/user ext4 rw 0 0\n/dev/sda2 /home ext4 nosuid 0 0\n",
         "/home/user/xray", false},
        {"/homes is not a folder above /home", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb /homes ext4 nosuid 0 0\n",
         "/home/x/xray", false},
        {"the root matches everything", "/dev/sda1 / ext4 rw,nosuid 0 0\n", "/opt/xray", true},
        {"the mount point itself", "/dev/sdb /mnt ext4 nosuid 0 0\n", "/mnt", true},
        {"an escaped space in the mount point", "/dev/sdb /media/my\\040disk ext4 rw,nosuid 0 0\n",
         "/media/my disk/velmora/xray", true},
        {"the escaped form does not match literally", "/dev/sdb /media/my\\040disk ext4 rw,nosuid 0 0\n",
         "/media/my\\040disk/xray", false},
        {"of two equal mount points the first wins", "a /home ext4 nosuid 0 0\nb /home ext4 rw 0 0\n",
         "/home/u/xray", true},
        {"an option that only contains the word", "/dev/sda1 / ext4 rw,nosuidx,xnosuid 0 0\n", "/opt/xray", false},
        {"short and odd lines are skipped", "garbage\n/dev/sda1 /\n\n   \nx /opt ext4\n/dev/sda1 / ext4 nosuid 0 0\n",
         "/opt/xray", true},
        {"no matching line", "/dev/sdb /mnt ext4 nosuid 0 0\n", "/opt/xray", false},
        {"an empty table", "", "/opt/xray", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tun::is_nosuid_mount(c.path, c.table), c.expected) << c.name;
    }
}

TEST(IsNosuidMount, FollowsLinksToTheRealFolder) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "xray", "");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::string table = "/dev/sda1 / ext4 rw 0 0\n/dev/sdb " + (dir / "real").string() + " ext4 nosuid 0 0\n";
    EXPECT_TRUE(tun::is_nosuid_mount(dir / "link" / "xray", table));
    EXPECT_TRUE(tun::is_nosuid_mount(dir / "link" / ".." / "real" / "xray", table));
    // A path that does not resolve is taken as written.
    EXPECT_FALSE(tun::is_nosuid_mount(dir / "link" / "missing", table));
}

// ---- route table ----

TEST(HasDefaultRoute, OnlyADefaultRouteOnThatInterfaceCounts) {
    const std::string headings = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string table;
        bool expected;
    };
    const Case cases[] = {
        {"default route on velmora0", headings + "velmora0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {"after other routes",
         headings + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\nvelmora0\t00000000\t00000000\t0001\n",
         true},
        {"default route on another interface only", headings + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\n", false},
        {"velmora0 without a default route", headings + "velmora0\t000012C6\t00000000\t0001\t0\t0\t0\n", false},
        {"an interface whose name only starts alike", headings + "velmora01\t00000000\t00000000\t0001\n", false},
        {"the headings line is never read as a route", "velmora0 00000000\n", false},
        {"only the headings", headings, false},
        {"empty", "", false},
        {"short lines are skipped", headings + "velmora0\n\nvelmora0   00000000\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tun::has_default_route("velmora0", c.table), c.expected) << c.name;
    }
}

// ---- helper path ----

TEST(HelperPath, PrefersTheInstalledHelperThenTheBuiltOne) {
    TempDir dir;
    const fs::path installed = dir / "installed";
    const fs::path root = dir / "build";
    const fs::path built = root / "helper" / "velmora-helper";
    const fs::path program = root / "app" / "velmora";
    fs::create_directories(program.parent_path());
    fs::create_directories(built.parent_path());
    write_file(program, "");
    EXPECT_EQ(tun::helper_path(installed, built, root, program), installed) << "neither exists";
    write_file(built, "");
    EXPECT_EQ(tun::helper_path(installed, built, root, program), built);
    fs::create_symlink(built, installed);
    EXPECT_EQ(tun::helper_path(installed, built, root, program), installed) << "a link to an existing file counts";
    // This build's own helper is found when none is installed: the test program lies in the tree.
    if (!fs::exists(tun::installed_helper())) {
        EXPECT_EQ(tun::helper_path().filename(), "velmora-helper");
        EXPECT_TRUE(fs::exists(tun::helper_path()));
    }
}

// An installed program must never hand pkexec a file under the folder it was built in: that
// folder may be gone, or someone else's by now.
TEST(HelperPath, TheBuiltHelperOnlyForAProgramInsideTheBuildTree) {
    TempDir dir;
    const fs::path root = dir / "build";
    const fs::path built = root / "helper" / "velmora-helper";
    const fs::path installed = dir / "usr" / "lib" / "velmora-helper";
    for (const auto& folder : {built.parent_path(), dir / "usr" / "bin", dir / "build-other" / "app", root / "app",
                               root / "run" / "prefix" / "bin"}) {
        fs::create_directories(folder);
    }
    write_file(built, "");
    for (const auto& program : {dir / "usr" / "bin" / "velmora", dir / "build-other" / "app" / "velmora",
                                root / "app" / "velmora", root / "run" / "prefix" / "bin" / "velmora"}) {
        write_file(program, "");
    }
    fs::create_directory_symlink(root, dir / "link-to-build");
    fs::create_symlink(dir / "usr" / "bin" / "velmora", root / "app" / "link-to-installed");

    struct Case {
        const char* name;
        fs::path build_root;
        fs::path program;
        fs::path expected;
    };
    const Case cases[] = {
        {"an installed program", root, dir / "usr" / "bin" / "velmora", installed},
        {"a folder whose name only starts like the build folder", root, dir / "build-other" / "app" / "velmora",
         installed},
        {"the program of the build tree", root, root / "app" / "velmora", built},
        {"a program installed into a prefix inside the tree", root, root / "run" / "prefix" / "bin" / "velmora", built},
        {"the build folder named through a link", dir / "link-to-build", root / "app" / "velmora", built},
        {"the program reached through a link in the tree", root, root / "app" / "link-to-installed", installed},
        {"a program that cannot be resolved", root, root / "app" / "missing", installed},
        {"a build folder that is gone", dir / "gone", root / "app" / "velmora", installed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tun::helper_path(installed, built, c.build_root, c.program), c.expected) << c.name;
    }
}

// ---- grant command ----

TEST(GrantCommand, FindsTheProgramOnlyInAbsoluteSearchPathEntries) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    for (const char* name : {"pkexec", "my-pkexec"}) {
        write_file(dir / "bin" / name, "#!/bin/sh\n");
        fs::permissions(dir / "bin" / name, fs::perms::owner_all);
    }
    // A pkexec in the current folder must never be picked up through an empty PATH entry.
    write_file(dir / "pkexec", "#!/bin/sh\n");
    fs::permissions(dir / "pkexec", fs::perms::owner_all);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());

    struct Case {
        const char* name;
        std::optional<std::string> pkexec_variable;
        std::string path_variable;
        fs::path expected;
    };
    const std::string bin = (dir / "bin").string();
    const Case cases[] = {
        {"pkexec on the search path", std::nullopt, "/nonexistent:" + bin, dir / "bin" / "pkexec"},
        {"a bare VELMORA_PKEXEC is looked up too", "my-pkexec", bin, dir / "bin" / "my-pkexec"},
        {"a VELMORA_PKEXEC with a slash is used as it is", "./tools/fake", bin, "./tools/fake"},
        {"an absolute VELMORA_PKEXEC", "/opt/x/pkexec", bin, "/opt/x/pkexec"},
        {"empty and relative entries are skipped", std::nullopt, ":.:bin", "pkexec"},
        {"not found stays bare", "my-pkexec", "/nonexistent", "my-pkexec"},
        {"an empty VELMORA_PKEXEC is used as it is", "", bin, ""},
        {"VELMORA_PKEXEC that is not UTF-8 is ignored", "bad\xff", bin, dir / "bin" / "pkexec"},
    };
    for (const auto& c : cases) {
        ScopedEnv pkexec("VELMORA_PKEXEC", c.pkexec_variable);
        ScopedEnv path("PATH", c.path_variable);
        const tun::Command command = tun::grant_command("/usr/lib/velmora-helper", "/home/u/my dir/xray");
        EXPECT_EQ(command.program, c.expected) << c.name;
        EXPECT_EQ(command.arguments, (std::vector<std::string>{"/usr/lib/velmora-helper", "grant-tun", "/home/u/my dir/xray"}))
            << c.name;
    }
    fs::current_path(old_cwd);
}

// ---- capability state ----

TEST(CapabilityState, ReadsTheFirstGetcapThatExists) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string output;
        int exit_code;
        CapabilityState expected;
    };
    const Case cases[] = {
        {"both capabilities", "/x/xray cap_net_admin,cap_net_raw=ep\n", 0, CapabilityState::Granted},
        {"nothing printed", "", 0, CapabilityState::Missing},
        {"output that does not parse", "what is this", 0, CapabilityState::Missing},
        {"getcap fails", "/x/xray cap_net_admin,cap_net_raw=ep\n", 1, CapabilityState::Unknown},
    };
    const fs::path engine = dir / "xray";
    write_file(engine, "");
    for (const auto& c : cases) {
        const fs::path getcap = fake_getcap(dir, c.output, c.exit_code);
        const std::vector<fs::path> candidates{dir / "missing-getcap", getcap};
        EXPECT_EQ(tun::capability_state(engine, candidates), c.expected) << c.name;
    }
}

TEST(CapabilityState, UnknownWithoutGetcapOrWhenGetcapIsKilled) {
    TempDir dir;
    const fs::path engine = dir / "xray";
    write_file(engine, "");
    EXPECT_EQ(tun::capability_state(engine, std::vector<fs::path>{}), CapabilityState::Unknown);
    EXPECT_EQ(tun::capability_state(engine, std::vector<fs::path>{dir / "nothing-here"}), CapabilityState::Unknown);
    const fs::path killed = dir / "killed";
    write_file(killed, "#!/bin/sh\necho '/x cap_net_admin,cap_net_raw=ep'\nkill -KILL $$\n");
    fs::permissions(killed, fs::perms::owner_all);
    EXPECT_EQ(tun::capability_state(engine, std::vector<fs::path>{killed}), CapabilityState::Unknown);
}

TEST(CapabilityState, RealGetcapOnAFileWithoutCapabilities) {
    TempDir dir;
    const fs::path engine = dir / "xray";
    write_file(engine, "#!/bin/sh\n");
    EXPECT_EQ(tun::capability_state(engine), CapabilityState::Missing);
}

// A normal user's PATH has no sbin folder, where Debian puts getcap; the state must still be read.
TEST(CapabilityState, FoundOutsideTheSearchPathForANormalUser) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path engine = dir / "xray";
    write_file(engine, "");
    fs::permissions(engine, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    const int state = testing::run_unprivileged([&] { return static_cast<int>(tun::capability_state(engine)); });
    EXPECT_EQ(state, static_cast<int>(CapabilityState::Missing));
}

// ---- the engine kept to its owner ----

// The engine's folder and file as a normal user may have them (run as the unprivileged uid: root
// may change any file): a plain folder and file are closed to others; a folder that is a link (to
// the user's home, say) or a file with a second name (another of the user's files linked as the
// engine) is refused, and neither the link's target nor the other file changes. A linked home
// above the folder is followed.
TEST(KeepToOwner, ClosesOnlyTheEnginesOwnFolderAndFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    const uid_t user = testing::unprivileged_uid;
    const gid_t group = testing::unprivileged_gid;
    struct Case {
        const char* name;
        // Makes the engine below `home` (as root); gives the engine's path and the paths whose mode
        // must stay as it is.
        std::function<std::pair<fs::path, std::vector<fs::path>>(const fs::path& root, const fs::path& home)> prepare;
        const char* refusal;  // none: closed
    };
    const auto owned = [&](const fs::path& path, mode_t mode) {
        if (!fs::exists(path)) write_file(path, "#!/bin/sh\n");
        EXPECT_EQ(::chown(path.c_str(), user, group), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const auto folder = [&](const fs::path& path) {
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), user, group), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    const std::vector<Case> cases = {
        {"a plain folder and file",
         [&](const fs::path&, const fs::path& home) {
             folder(home / "core");
             owned(home / "core/xray", 0755);
             return std::pair{home / "core/xray", std::vector<fs::path>{}};
         },
         nullptr},
        {"below a linked home",
         [&](const fs::path& root, const fs::path& home) {
             folder(home / "core");
             owned(home / "core/xray", 0755);
             fs::create_directory_symlink(home, root / "linked-home");
             return std::pair{root / "linked-home/core/xray", std::vector<fs::path>{}};
         },
         nullptr},
        {"the folder a link to the home",
         [&](const fs::path&, const fs::path& home) {
             owned(home / "xray", 0755);
             fs::create_directory_symlink(home, home / "core");
             return std::pair{home / "core/xray", std::vector<fs::path>{home, home / "xray"}};
         },
         "is a link"},
        {"the file another of the user's files",
         [&](const fs::path&, const fs::path& home) {
             folder(home / "core");
             owned(home / "notes", 0755);
             fs::create_hard_link(home / "notes", home / "core/xray");
             return std::pair{home / "core/xray", std::vector<fs::path>{home / "notes", home / "core"}};
         },
         "has other names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        fs::permissions(root.path(), fs::perms(0755));
        const fs::path home = root / "home";
        folder(home);
        const auto [engine, kept] = c.prepare(root.path(), home);
        std::vector<mode_t> before;
        for (const auto& path : kept) before.push_back(static_cast<mode_t>(fs::status(path).permissions()));
        const std::string refusal = c.refusal ? c.refusal : "";
        const int outcome = testing::run_unprivileged([&] {
            const auto closed = tun::keep_to_owner(engine);
            if (refusal.empty()) return closed ? 0 : 1;
            if (closed) return 2;
            const auto* io = closed.error().get_if<CoreError::Io>();
            return io && io->message.starts_with(refusal) ? 0 : 3;
        });
        EXPECT_EQ(outcome, 0) << "1: refused, 2: closed, 3: another error";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(static_cast<mode_t>(fs::status(kept[i]).permissions()), before[i]) << kept[i];
        }
        if (c.refusal) continue;
        EXPECT_EQ(fs::status(engine).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(engine.parent_path()).permissions(), fs::perms::owner_all);
    }
}

// ---- grant with stand-ins ----

class Grant : public ::testing::Test {
protected:
    Grant() {
        write_file(engine_, "");
        write_file(mounts_, "/dev/sda1 / ext4 rw 0 0\n");
    }

    Result<void> grant(const std::vector<fs::path>& getcap) {
        return runtime::runtime().block_on(tun::grant(helper_, engine_, mounts_, getcap));
    }

    TempDir dir_;
    fs::path helper_ = dir_ / "velmora-helper";
    fs::path engine_ = dir_ / "xray";
    fs::path mounts_ = dir_ / "mounts";
    fs::path record_ = dir_ / "record";
    ScopedEnv pkexec_{"VELMORA_PKEXEC", stand_in("stand-in").string()};
    ScopedEnv record_env_{"STAND_IN_RECORD", record_.string()};
};

TEST_F(Grant, RefusesANosuidEngineBeforeRunningAnything) {
    write_file(mounts_, "/dev/sda1 / ext4 rw 0 0\n/dev/sdb " + dir_.path().string() + " tmpfs rw,nosuid 0 0\n");
    const auto result = grant({fake_getcap(dir_, "", 0)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "tunnel mode: " + engine_.string() + " is on a nosuid filesystem; file capabilities are ignored there");
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(Grant, AnUnreadableMountTableSkipsTheCheck) {
    mounts_ = dir_ / "no-such-table";
    EXPECT_TRUE(grant({fake_getcap(dir_, "/x cap_net_admin,cap_net_raw=ep", 0)}));
    EXPECT_EQ(read_file(record_), helper_.string() + "\ngrant-tun\n" + engine_.string() + "\n");
}

// Where the program was started without pkexec, or pkexec without the system bus it asks polkit
// over, the grant says so by its reason before anything runs; a stand-in named by VELMORA_PKEXEC
// needs no bus.
TEST_F(Grant, ARouteThatCannotWorkWhereTheProgramRunsIsToldByItsReason) {
    using Reason = CoreError::TunnelReason;
    const fs::path empty = dir_ / "empty";
    const fs::path bin = dir_ / "bin";
    fs::create_directories(empty);
    fs::create_directories(bin);
    fs::create_symlink(stand_in("stand-in"), bin / "pkexec");
    write_file(dir_ / "bus", "");
    const std::string no_bus = "unix:path=" + (dir_ / "no-bus").string();
    const std::string bus = "unix:path=" + (dir_ / "bus").string();
    struct Case {
        const char* name;
        std::optional<std::string> chosen;  // VELMORA_PKEXEC
        fs::path path;                      // the one folder on PATH
        std::string bus;
        std::optional<Reason> reason;  // none: the program ran
        std::string text;
    };
    const Case cases[] = {
        {"no pkexec on the search path", std::nullopt, empty, bus, Reason::NoGrantProgram,
         "tunnel mode: pkexec not found on the search path"},
        {"the chosen program not on the search path", "velmora-no-such-grant", bin, bus, Reason::NoGrantProgram,
         "tunnel mode: velmora-no-such-grant not found on the search path"},
        {"pkexec without a system bus", std::nullopt, bin, no_bus, Reason::NoSystemBus,
         "tunnel mode: no system bus at " + (dir_ / "no-bus").string() + ", which pkexec asks for the permission through"},
        {"pkexec with a system bus", std::nullopt, bin, bus, std::nullopt, "the permission request was dismissed"},
        {"a stand-in without a system bus", stand_in("stand-in").string(), empty, no_bus, std::nullopt,
         "the permission request was dismissed"},
    };
    ScopedEnv dismissed("STAND_IN_EXIT", "126");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_);
        ScopedEnv chosen("VELMORA_PKEXEC", c.chosen);
        ScopedEnv path("PATH", c.path.string());
        ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", c.bus);
        const auto result = grant({fake_getcap(dir_, "", 0)});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.text);
        const auto* tunnel = result.error().get_if<CoreError::TunnelMode>();
        EXPECT_EQ(tunnel ? std::optional(tunnel->reason) : std::nullopt, c.reason);
        EXPECT_EQ(fs::exists(record_), !c.reason) << "whether the grant program ran";
    }
}

TEST(MissingSystemBus, OnlyWhenEverySocketFileTheAddressNamesIsNotThere) {
    TempDir dir;
    write_file(dir / "bus socket", "");
    const std::string there = (dir / "bus socket").string();
    const std::string gone = (dir / "gone").string();
    const struct {
        std::string address;
        std::optional<std::string> missing;
    } cases[] = {
        {"unix:path=" + gone, gone},
        {"unix:path=" + (dir / "bus%20socket").string(), std::nullopt},
        {"unix:path=" + gone + ";unix:path=" + (dir / "gone too").string(), gone},
        {"unix:path=" + gone + ";unix:path=" + (dir / "bus%20socket").string(), std::nullopt},
        {"unix:guid=0123,path=" + gone, gone},
        {"unix:path=" + (dir / "bus socket" / "below a file").string(), (dir / "bus socket" / "below a file").string()},
        // Named where only a connection could tell.
        {"unix:abstract=/tmp/dbus-x", std::nullopt},
        {"unix:path=" + gone + ";tcp:host=localhost,port=1", std::nullopt},
        {"unix:runtime=yes", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto missing = tun::missing_system_bus(c.address.c_str());
        EXPECT_EQ(missing ? std::optional(missing->string()) : std::nullopt, c.missing) << c.address;
    }
}

// no_new_privs cannot be taken back: each case runs in a process of its own, started afresh.
TEST(PrivilegesPossible, NotForAUserInASandboxThatForbidsGainingThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto sandboxed = [](bool as_user, const char* chosen) {
        if (chosen) ::setenv("VELMORA_PKEXEC", chosen, 1);
        else ::unsetenv("VELMORA_PKEXEC");
        if (as_user && ::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) std::_Exit(3);
        const auto possible = tun::privileges_possible();
        if (possible) std::_Exit(0);
        const auto* tunnel = possible.error().get_if<CoreError::TunnelMode>();
        std::_Exit(tunnel && tunnel->reason == CoreError::TunnelReason::NoNewPrivileges ? 1 : 2);
    };
    EXPECT_EXIT(sandboxed(true, nullptr), ::testing::ExitedWithCode(1), "") << "a user";
    EXPECT_EXIT(sandboxed(false, nullptr), ::testing::ExitedWithCode(::geteuid() == 0 ? 0 : 1), "")
        << "root keeps its capabilities";
    EXPECT_EXIT(sandboxed(true, "/bin/true"), ::testing::ExitedWithCode(0), "") << "a stand-in";
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 0) {
        ScopedEnv chosen("VELMORA_PKEXEC", std::nullopt);
        EXPECT_TRUE(tun::privileges_possible()) << "outside a sandbox";
    }
}

// A data folder reached through a link or written loosely must still reach the helper in the one
// form it accepts.
TEST_F(Grant, TheHelperGetsTheEngineInCanonicalForm) {
    fs::create_directories(dir_ / "real" / "velmora" / "core");
    write_file(dir_ / "real" / "velmora" / "core" / "xray", "");
    fs::create_directory_symlink(dir_ / "real", dir_ / "home");
    const fs::path canonical = fs::canonical(dir_ / "real" / "velmora" / "core" / "xray");
    const std::string base = dir_.path().string();
    struct Case {
        const char* name;
        fs::path engine;
        fs::path expected;
    };
    const Case cases[] = {
        {"a linked folder on the way", dir_ / "home" / "velmora" / "core" / "xray", canonical},
        {"a doubled slash", base + "/real//velmora/core/xray", canonical},
        {"a dot component", base + "/real/./velmora/core/xray", canonical},
        {"a dot-dot component", base + "/home/../real/velmora/core/xray", canonical},
        {"already canonical", canonical, canonical},
        // A link in place of the file stays a link: the helper refuses it.
        {"the file itself is a link", dir_ / "xray-link", dir_ / "xray-link"},
        // Nothing to resolve: the path goes as it is, and the helper names it in its refusal.
        {"a folder that does not exist", base + "/missing//core/xray", base + "/missing//core/xray"},
    };
    fs::create_symlink(canonical, dir_ / "xray-link");
    for (const auto& c : cases) {
        engine_ = c.engine;
        EXPECT_TRUE(grant({fake_getcap(dir_, "/x cap_net_admin,cap_net_raw=ep", 0)})) << c.name;
        EXPECT_EQ(read_file(record_), helper_.string() + "\ngrant-tun\n" + c.expected.string() + "\n") << c.name;
    }
}

// A program named by its path that cannot start; one named by a name found nowhere on the search
// path is the route's absence, told by its reason above.
TEST_F(Grant, AProgramThatCannotStartIsAnIoErrorNamingTheHelper) {
    for (const std::string program : {"/nonexistent/pkexec"}) {
        ScopedEnv pkexec("VELMORA_PKEXEC", program);
        const auto result = grant({fake_getcap(dir_, "", 0)});
        ASSERT_FALSE(result) << program;
        const auto* io = result.error().get_if<CoreError::Io>();
        ASSERT_NE(io, nullptr) << result.error().to_string();
        EXPECT_EQ(io->path, helper_) << program;
    }
}

TEST_F(Grant, ExitStatusAndErrorOutputDecideTheError) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::string getcap_output;
        std::string expected;  // empty: success
    };
    const Case cases[] = {
        {"granted", {}, "/x cap_net_admin,cap_net_raw=ep", ""},
        {"dismissed", {{"STAND_IN_EXIT", "126"}}, "", "the permission request was dismissed"},
        {"dismissed, with text", {{"STAND_IN_EXIT", "126"}, {"STAND_IN_STDERR", "Error executing command: Request dismissed\n"}},
         "", "the permission request was dismissed"},
        {"helper refusal", {{"STAND_IN_EXIT", "1"}, {"STAND_IN_STDERR", "  \nvelmora-helper: not allowed \n\n"}}, "",
         "tunnel mode: velmora-helper: not allowed"},
        {"quiet failure", {{"STAND_IN_EXIT", "3"}}, "", "tunnel mode: pkexec exited with exit status: 3"},
        {"white space only", {{"STAND_IN_EXIT", "3"}, {"STAND_IN_STDERR", " \n\t"}}, "",
         "tunnel mode: pkexec exited with exit status: 3"},
        {"not authorized, quiet", {{"STAND_IN_EXIT", "127"}}, "", "tunnel mode: pkexec exited with exit status: 127"},
        {"not authorized, with text", {{"STAND_IN_EXIT", "127"}, {"STAND_IN_STDERR", "Not authorized\n"}}, "",
         "tunnel mode: Not authorized"},
        {"killed", {{"STAND_IN_SIGNAL", "KILL"}}, "", "tunnel mode: pkexec exited with signal: 9 (SIGKILL)"},
        {"invalid UTF-8 on standard error", {{"STAND_IN_EXIT", "2"}, {"STAND_IN_STDERR", "bad \xff byte"}}, "",
         "tunnel mode: bad \xEF\xBF\xBD byte"},
        {"ended well, capabilities not there", {}, "", "tunnel mode: capabilities still Missing after grant"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        const auto result = grant({fake_getcap(dir_, c.getcap_output, 0)});
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().to_string(), c.expected) << c.name;
        }
    }
}

TEST_F(Grant, GetcapFailingAfterTheGrantLeavesTheStateUnknown) {
    const auto result = grant({fake_getcap(dir_, "", 1)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "tunnel mode: capabilities still Unknown after grant");
}

// More than a pipe holds on both pipes: the grant must read both while waiting, or it hangs.
TEST_F(Grant, AChattyProgramDoesNotHang) {
    ScopedEnv flood("STAND_IN_FLOOD", "1");
    ScopedEnv exit_code("STAND_IN_EXIT", "3");
    const auto result = grant({fake_getcap(dir_, "", 0)});
    ASSERT_FALSE(result);
    const auto* tunnel = result.error().get_if<CoreError::TunnelMode>();
    ASSERT_NE(tunnel, nullptr) << result.error();
    EXPECT_EQ(tunnel->what, std::string(20 * 65536, 'e'));
}

// The pid the waiting stand-in wrote into its prompt file, once it is there.
asio::awaitable<pid_t> prompt_shown(fs::path prompt) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        const std::string text = read_file(prompt);
        if (const auto end = text.find('\n'); end != std::string::npos) co_return std::stoi(text.substr(0, end));
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// Runs `grant` until the stand-in's dialog is up, then gives it up as the session's stop does: the
// losing branch is cancelled and awaited. The stand-in's pid, or -1 when the grant ended first.
asio::awaitable<pid_t> given_up_at_prompt(asio::awaitable<Result<void>> grant, fs::path prompt) {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(grant) || prompt_shown(std::move(prompt)));
    co_return raced.index() == 1 ? std::get<1>(raced) : -1;
}

// A grant given up while the password dialog is open (Cancel, Disconnect, Quit) ends pkexec: with
// SIGTERM, which lets it withdraw the dialog, then with SIGKILL; and reaps it, so that nothing is
// left to init with a dialog whose answer would still change the engine.
TEST_F(Grant, AGrantGivenUpEndsTheProgramAndReapsIt) {
    struct Case {
        const char* name;
        bool ignores_sigterm;
    };
    const Case cases[] = {{"ends on SIGTERM", false}, {"ignores SIGTERM", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prompt = dir_ / "prompt";
        write_file(prompt, "");
        ScopedEnv prompt_env("STAND_IN_PROMPT", prompt.string());
        ScopedEnv ignore_env("STAND_IN_IGNORE_TERM", c.ignores_sigterm ? std::optional<std::string>("1") : std::nullopt);
        const auto getcap = fake_getcap(dir_, "/x cap_net_admin,cap_net_raw=ep", 0);
        const pid_t pid =
            runtime::runtime().block_on(given_up_at_prompt(tun::grant(helper_, engine_, mounts_, {getcap}), prompt));
        ASSERT_GT(pid, 0) << "the grant ended before its dialog was up";
        EXPECT_EQ(read_file(prompt).find("SIGTERM") != std::string::npos, !c.ignores_sigterm) << read_file(prompt);
        // Reaped: not even a zombie is left of it.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "pkexec " << pid << " is still there";
        fs::remove(prompt);
        if (fs::exists("/proc/" + std::to_string(pid))) ::kill(pid, SIGKILL);
    }
}

// The state letter /proc shows for `pid` ('Z' for a zombie), or none when there is no such process.
std::optional<char> process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

// Gives the grant up at its prompt, notes whether pkexec outlived that, then lets it end on its own.
asio::awaitable<void> give_up_then_let_end(asio::awaitable<Result<void>> grant, fs::path prompt, pid_t& pid,
                                           bool& outlived) {
    pid = co_await given_up_at_prompt(std::move(grant), prompt);
    const auto state = pid > 0 ? process_state(pid) : std::nullopt;
    outlived = state && *state != 'Z';
    fs::remove(prompt);
}

// Once pkexec has started the helper it runs as root and the program can no longer signal it; given
// up on, it ends on its own later. Here signals fail as they do then: pkexec outlives the give-up,
// and when it ends it is reaped, not left a zombie for the rest of the program's life.
TEST_F(Grant, AGrantGivenUpWhoseProgramCannotBeSignalledIsReapedWhenItEnds) {
    const fs::path prompt = dir_ / "prompt";
    write_file(prompt, "");
    ScopedEnv prompt_env("STAND_IN_PROMPT", prompt.string());
    const auto getcap = fake_getcap(dir_, "/x cap_net_admin,cap_net_raw=ep", 0);
    pid_t pid = -1;
    bool outlived = false;
    bool filtered = false;
    std::thread run([&] {
        // Only this thread and the processes it starts are concerned.
        filtered = testing::fail_system_call(SYS_kill, 1, ~0u, EPERM) &&
                   testing::fail_system_call(SYS_pidfd_send_signal, 1, ~0u, EPERM);
        if (!filtered) return;
        asio::io_context io;
        asio::co_spawn(io, give_up_then_let_end(tun::grant(helper_, engine_, mounts_, {getcap}), prompt, pid, outlived),
                       asio::detached);
        io.run_for(60s);
    });
    run.join();
    ASSERT_TRUE(filtered);
    ASSERT_GT(pid, 0) << "the grant ended before its dialog was up";
    EXPECT_TRUE(outlived) << "pkexec ended when given up on; the case shows nothing";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process_state(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const auto left = process_state(pid);
    EXPECT_FALSE(left) << "pkexec " << pid << " is still there in state " << left.value_or('?');
    // A zombie of this process: reaped here, so that nothing of the case stays.
    if (left) ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace velmora
