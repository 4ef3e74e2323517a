// The program under test as a process: one run with its output in a file, and a fixture giving
// each test a user of its own (HOME and XDG folders in a temporary folder) on a private bus.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../main_loop.hpp"
#include "../temp_dir.hpp"

namespace velmora::testing {

inline std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// One run of the program, its standard output and error going to one file.
class Program {
public:
    // `executable` is the program under test unless another one is named; `before_exec` runs in
    // the child right before the exec (a seccomp filter, say).
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, bool own_group = false, std::string executable = {},
            const std::function<void()>& before_exec = {})
        : log_(log) {
        if (executable.empty()) executable = env_or("VELMORA_PROGRAM", "");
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
            argv.push_back(executable.data());
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (before_exec) before_exec();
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
    std::string output() const { return read_file(log_); }
    bool wrote(const std::string& text) const { return output().find(text) != std::string::npos; }

    // Waits for `text` in the output, iterating this thread's main context meanwhile.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return run_main_until([&] { return wrote(text); }, limit);
    }

    // The wait status, once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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

    // The wait status, once the process has ended within `limit`, without iterating any main
    // context: for timings.
    std::optional<int> wait_exit_blocking(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int s = 0;
            if (::waitpid(pid_, &s, WNOHANG) == pid_) {
                ended_ = true;
                return s;
            }
            ::usleep(200);
        }
        return std::nullopt;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

inline bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The environment of a user of its own living in `home`: HOME and the XDG folders there, the
// build tree's data and schemas, settings in memory, no tray, no colour. The tests and the shell
// benchmarks start the program with it.
inline std::map<std::string, std::string> user_environment(const std::filesystem::path& home) {
    const auto base = home.string();
    const std::string data = env_or("VELMORA_BUILD_DATA", "");
    return {
        {"HOME", base},
        {"XDG_CONFIG_HOME", base + "/.config"},
        {"XDG_DATA_HOME", base + "/.local/share"},
        {"XDG_CACHE_HOME", base + "/.cache"},
        {"VELMORA_TEST_DATA_DIR", data},
        {"GSETTINGS_SCHEMA_DIR", data},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_COLOR", "1"},
        {"VELMORA_NO_TRAY", "1"},
        {"GTK_A11Y", "none"},
    };
}

class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GTestDBus unsets DISPLAY when a bus goes up and again when it goes down; the program
        // needs the virtual X server in every suite of the test program.
        static const std::string display = env_or("DISPLAY", "");
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        if (!display.empty()) g_setenv("DISPLAY", display.c_str(), TRUE);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_clear_object(&bus_);
    }

    // A user of its own on this suite's bus, its log at debug level.
    std::map<std::string, std::string> environment() const {
        auto env = user_environment(home_.path());
        env["DBUS_SESSION_BUS_ADDRESS"] = g_test_dbus_get_bus_address(bus_);
        env["VELMORA_LOG"] = "velmora=debug";
        return env;
    }

    std::filesystem::path log(const char* name) const { return home_ / name; }

    static inline GTestDBus* bus_ = nullptr;
    TempDir home_;
};

}  // namespace velmora::testing
