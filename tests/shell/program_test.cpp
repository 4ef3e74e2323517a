// The program as a process on a private bus: start-up failures, Unix signals, a second start on
// the same bus and on another one, the minimized start, and the tray's Quit.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../main_loop.hpp"
#include "../temp_dir.hpp"
#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::run_main_until;
using velmora::testing::TempDir;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// One run of the program, its standard output and error going to one file.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, bool own_group = false)
        : log_(log) {
        // A log left by an earlier run must not be read as this one's.
        std::filesystem::remove(log);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (own_group) ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            for (const auto& [name, value] : env) {
                if (value == "<unset>") {
                    ::unsetenv(name.c_str());
                } else {
                    ::setenv(name.c_str(), value.c_str(), 1);
                }
            }
            std::vector<char*> argv;
            const std::string program = env_or("VELMORA_PROGRAM", "");
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
    }
    ~Program() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string output() const { return velmora::testing::read_file(log_); }
    bool wrote(const std::string& text) const { return output().find(text) != std::string::npos; }

    // Waits for `text` in the output, iterating this thread's main context meanwhile.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        return run_main_until([&] { return wrote(text); }, limit);
    }

    // The wait status, once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
        std::optional<int> status;
        run_main_until(
            [&] {
                int s = 0;
                if (::waitpid(pid_, &s, WNOHANG) == pid_) status = s;
                return status.has_value();
            },
            limit);
        if (status) ended_ = true;
        return status;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ProgramTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // GTestDBus unsets DISPLAY; the program needs the virtual X server.
        const std::string display = env_or("DISPLAY", "");
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        if (!display.empty()) g_setenv("DISPLAY", display.c_str(), TRUE);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_clear_object(&bus_);
    }

    // A user of its own: HOME and the XDG folders in a temporary folder, the build tree's data.
    std::map<std::string, std::string> environment() const {
        const auto home = home_.path().string();
        return {
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"VELMORA_TEST_DATA_DIR", env_or("VELMORA_BUILD_DATA", "")},
            {"GSETTINGS_SCHEMA_DIR", env_or("VELMORA_BUILD_DATA", "")},
            {"GSETTINGS_BACKEND", "memory"},
            {"DBUS_SESSION_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_)},
            {"NO_COLOR", "1"},
            {"VELMORA_NO_TRAY", "1"},
            {"VELMORA_LOG", "velmora=debug"},
            {"GTK_A11Y", "none"},
        };
    }

    std::filesystem::path log(const char* name) const { return home_ / name; }

    static GTestDBus* bus_;
    TempDir home_;
};

GTestDBus* ProgramTest::bus_ = nullptr;

// Start-up is far enough for signals once the tray task has answered (it starts after them).
constexpr const char* ready_line = "tray disabled by VELMORA_NO_TRAY";

TEST_F(ProgramTest, EachTerminatingSignalShutsDownCleanly) {
    const struct {
        int number;
    } cases[] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
    for (const auto& c : cases) {
        Program program({}, environment(), log("signal.log"));
        ASSERT_TRUE(program.wait_for(ready_line)) << program.output();
        ::kill(program.pid(), c.number);
        const auto status = program.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << c.number << " ended with " << status.value_or(-1) << "\n"
                                            << program.output();
        EXPECT_TRUE(program.wrote(" INFO velmora::application: signal " + std::to_string(c.number) +
                                  " received, shutting down cleanly"))
            << program.output();
    }
}

TEST_F(ProgramTest, LaterSignalsAndACtrlCToTheWholeGroupGiveOneOrderlyStop) {
    // Twice in a row to the process, and once to its whole process group as a terminal does.
    for (const bool group : {false, true}) {
        Program program({}, environment(), log("twice.log"), group);
        ASSERT_TRUE(program.wait_for(ready_line)) << program.output();
        if (group) {
            ::kill(-program.pid(), SIGINT);
        } else {
            ::kill(program.pid(), SIGINT);
            ::kill(program.pid(), SIGINT);
            ::kill(program.pid(), SIGTERM);
        }
        const auto status = program.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << program.output();
        EXPECT_EQ(count(program.output(), "received, shutting down cleanly"), 1u) << program.output();
    }
}

TEST_F(ProgramTest, ASecondStartHandsOverAndExits) {
    Program first({}, environment(), log("first.log"));
    ASSERT_TRUE(first.wait_for(ready_line)) << first.output();
    {
        Program second({}, environment(), log("second.log"));
        EXPECT_TRUE(exited_with(second.wait_exit(), 0)) << second.output();
        // No start-up of its own: it never reached the tray or the store.
        EXPECT_FALSE(second.wrote(ready_line)) << second.output();
    }
    {
        // Links given to a second start open the import dialog of the first, prefilled.
        Program links({"vless://a", "vless://b"}, environment(), log("links.log"));
        EXPECT_TRUE(exited_with(links.wait_exit(), 0)) << links.output();
        EXPECT_TRUE(first.wait_for("opening import dialog (prefilled: true)")) << first.output();
    }
    {
        // A start that cannot reach this bus runs on its own, finds the lock held and stops
        // before it touches anything.
        auto env = environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
        Program other({}, env, log("other.log"));
        EXPECT_TRUE(exited_with(other.wait_exit(), 1)) << other.output();
        EXPECT_TRUE(other.wrote("Velmora is already running")) << other.output();
        EXPECT_FALSE(other.wrote(ready_line)) << other.output();
    }
    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(first.wait_exit(), 0)) << first.output();
}

TEST_F(ProgramTest, StartUpStopsWithAClearMessageWhenItsFilesAreMissing) {
    const auto broken = home_ / "broken";
    std::filesystem::create_directories(broken);
    velmora::testing::write_file(broken / "velmora.gresource", "not a bundle");
    const struct {
        const char* what;
        std::map<std::string, std::string> change;
        std::string message;
    } cases[] = {
        {"bundle missing", {{"VELMORA_TEST_DATA_DIR", "/nonexistent"}},
         "could not find velmora.gresource in /nonexistent/velmora.gresource (was the build system's install step run?)"},
        {"bundle corrupt", {{"VELMORA_TEST_DATA_DIR", broken.string()}}, "could not load installed resources: "},
        {"schema missing", {{"GSETTINGS_SCHEMA_DIR", "<unset>"}, {"XDG_DATA_DIRS", "/nonexistent"}},
         "the settings schema org.korvath.Velmora is not installed"},
    };
    for (const auto& c : cases) {
        auto env = environment();
        for (const auto& [name, value] : c.change) env[name] = value;
        Program program({}, env, log("failed.log"));
        EXPECT_TRUE(exited_with(program.wait_exit(), 1)) << c.what << "\n" << program.output();
        EXPECT_TRUE(program.wrote(c.message)) << c.what << "\n" << program.output();
        // The first line comes before the bundle is looked for.
        EXPECT_TRUE(program.wrote("INFO velmora: Velmora 0.1.0 (default), app id org.korvath.Velmora")) << c.what;
        EXPECT_FALSE(program.wrote(ready_line)) << c.what;
    }
}

TEST_F(ProgramTest, AMinimizedStartWithoutTrayShowsTheWindow) {
    Program program({"--start-minimized"}, environment(), log("minimized.log"));
    // Depending on which comes first, the tray's answer or the first activation:
    ASSERT_TRUE(run_main_until([&] {
        return program.wrote("no tray available: showing the window") ||
               program.wrote("started minimized but no tray: showing the window");
    })) << program.output();
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
}

TEST_F(ProgramTest, WithATrayAMinimizedStartStaysHiddenAndQuitFromTheMenuEndsIt) {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    velmora::testing::TrayHost host(connection);
    auto env = environment();
    env.erase("VELMORA_NO_TRAY");
    env["VELMORA_NO_TRAY"] = "<unset>";
    Program program({"--start-minimized"}, env, log("tray.log"));
    ASSERT_TRUE(program.wait_for("tray icon registered")) << program.output();
    ASSERT_EQ(host.items().size(), 1u);
    EXPECT_FALSE(program.wrote("showing the window")) << program.output();
    const std::string item = host.items().front();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        host.call_menu(item, "Event", g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_TRUE(exited_with(program.wait_exit(), 0)) << program.output();
    EXPECT_FALSE(host.name_has_owner(item));
    g_object_unref(connection);
}

}  // namespace
