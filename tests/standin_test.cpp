// The stand-in engine's own command line, where the supervisor tests cannot reach it: the
// version banner, a port that is taken when the engine binds it, SIGINT, and the HTTP refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_folder.hpp"
#include "latency.hpp"
#include "temp_dir.hpp"

namespace vt = velmora::testing;
using namespace std::chrono_literals;

namespace {

// Run pairs a spawned engine's process id with the file that collects its output. The pid stays 0
// until posix_spawn fills it in.
struct Run {
    pid_t pid = 0;
    std::filesystem::path output;

    // Waits for the end and gives the raw wait status.
    int wait() const {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

// Starts the engine with `args`, standard output and error both into `output`.
Run spawn(const std::filesystem::path& xray, const std::vector<std::string>& args, const std::filesystem::path& output) {
    // argv[0] is the engine path itself, followed by each argument in order and the null pointer
    // that posix_spawn needs at the end. The pointers borrow from `xray` and `args`, so both must
    // outlive the spawn call.
    std::vector<const char*> argv{xray.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // These file actions run in the child. They open `output` truncated as fd 1 and then duplicate
    // it onto fd 2, so both streams land in one file in the order they were written.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn writes the child's pid into run.pid. The const_cast is needed because
    // posix_spawn takes a char* array.
    Run run{0, output};
    ::posix_spawn(&run.pid, xray.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return run;
}

class StandinTest : public ::testing::Test {
protected:
    // Each test gets a fresh engine folder under its own temporary directory, so a test may
    // overwrite `xray`, as the trailer test does.
    void SetUp() override { xray = vt::make_engine_folder(dir / "core"); }

    // A document with one mixed inbound on `port`.
    std::filesystem::path document(std::uint16_t port) {
        // The "standin" key names record.txt. The tests poll that file for "listening " and read
        // it for the signal and panic lines.
        const nlohmann::json doc = {
            {"inbounds", {{{"protocol", "mixed"}, {"listen", "127.0.0.1"}, {"port", port}, {"tag", "mixed-in"}}}},
            {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}},
            {"standin", {{"record", (dir / "record.txt").string()}}},
        };
        vt::write_file(dir / "config.json", doc.dump());
        return dir / "config.json";
    }

    // Polls record.txt every 10 ms, up to 500 times (about five seconds), and returns at the first
    // "listening " line. FAIL() only marks the test failed and returns from this helper, so the
    // caller carries on.
    void wait_until_listening() {
        for (int i = 0; i < 500; ++i) {
            if (vt::read_file(dir / "record.txt").find("listening ") != std::string::npos) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the stand-in never listened";
    }

    vt::TempDir dir;
    std::filesystem::path xray;
};

}  // namespace

TEST_F(StandinTest, VersionPrintsTheBanner) {
    const auto status = spawn(xray, {"version"}, dir / "out").wait();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(vt::read_file(dir / "out").starts_with("Xray 26.7.28 (Xray, Penetrates Everything.)"));
}

TEST_F(StandinTest, ATakenPortFailsTheRunWithTheEnginesCode) {
    // The listener binds port 0 on loopback, so the kernel picks a free port. getsockname then
    // reads that port back, and the engine is told to bind the same port while this socket still
    // holds it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const auto config = document(ntohs(address.sin_port));
    const int status = spawn(xray, {"run", "-c", config.string()}, dir / "out").wait();
    ::close(listener);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    const std::string output = vt::read_file(dir / "out");
    EXPECT_NE(output.find("Failed to start: "), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("bind: address already in use\n")) << output;
}

TEST_F(StandinTest, SigintEndsARunCleanly) {
    // SIGINT is sent only after the record shows the listener up, so the signal reaches an engine
    // that is running rather than one still starting.
    const auto run = spawn(xray, {"run", "-c", document(velmora::latency::free_port().value()).string()}, dir / "out");
    wait_until_listening();
    ::kill(run.pid, SIGINT);
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The record notes the signal by its number, and 2 is SIGINT.
    EXPECT_NE(vt::read_file(dir / "record.txt").find("signal 2"), std::string::npos);
}

TEST_F(StandinTest, HttpRequestsOffLoopbackAreRefused) {
    const std::uint16_t port = velmora::latency::free_port().value();
    const auto run = spawn(xray, {"run", "-c", document(port).string()}, dir / "out");
    wait_until_listening();
    // Each case pairs a raw request with the status line its reply must start with. The two
    // requests aimed at non-loopback targets expect 403, and the GET with only a relative path
    // expects 400.
    struct Case {
        const char* request;
        const char* status_line;
    };
    const Case cases[] = {
        {"CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_GT(::send(fd, c.request, std::strlen(c.request), 0), 0);
        std::string reply;
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    }
    ::kill(run.pid, SIGTERM);
    run.wait();
    const std::string output = vt::read_file(dir / "out");
    EXPECT_NE(output.find(" rejected //192.0.2.1:443 standin: only loopback"), std::string::npos) << output;
    EXPECT_NE(output.find(" rejected http://example.com/ standin: only loopback"), std::string::npos) << output;
}

TEST_F(StandinTest, ACopyWithTheFailsAtStartTrailerPassesVersionAndTheTestAndPanicsWhenRun) {
    // A release's own engine: the stand-in's bytes with its tag and release mode after them.
    vt::write_file(xray, vt::read_file(vt::standin_engine()) + "\nv26.7.28\nstandin-release: fails-at-start\n");
    const auto config = document(velmora::latency::free_port().value());
    EXPECT_EQ(spawn(xray, {"version"}, dir / "out").wait(), 0);
    // With "-test" the copy only checks the configuration and must exit with 0, printing
    // "Configuration OK." last.
    const int tested = spawn(xray, {"run", "-test", "-c", config.string()}, dir / "out").wait();
    EXPECT_TRUE(WIFEXITED(tested) && WEXITSTATUS(tested) == 0) << vt::read_file(dir / "out");
    EXPECT_TRUE(vt::read_file(dir / "out").ends_with("Configuration OK.\n"));
    // Without "-test" the copy must panic with exit code 2 before binding. record.txt shows this
    // by containing "panicked" and no "listening " line.
    const int ran = spawn(xray, {"run", "-c", config.string()}, dir / "out").wait();
    ASSERT_TRUE(WIFEXITED(ran));
    EXPECT_EQ(WEXITSTATUS(ran), 2);
    EXPECT_NE(vt::read_file(dir / "out").find("\npanic: runtime error: "), std::string::npos) << vt::read_file(dir / "out");
    const std::string record = vt::read_file(dir / "record.txt");
    EXPECT_NE(record.find("panicked"), std::string::npos);
    EXPECT_EQ(record.find("listening "), std::string::npos);
}
