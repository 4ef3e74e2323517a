// Real proxy programs as children of a traffic test: a free loopback port for each, a child that is
// killed when its owner goes (also when a test fails half-way, and by the kernel when the test
// program itself dies), and a wait until the child listens on its port.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tcp_targets.hpp"

namespace velmora::testing::traffic {

enum class Socket { Tcp, Udp };

// A loopback port that is free for TCP and UDP right now, chosen at random outside the kernel's
// range for ephemeral ports: connections made meanwhile by this or any other program never take
// it, and tests running beside pick different ones. A program given the port binds it itself
// later; if somebody took it in between, the child does not come up on it and the caller tries
// another (see Child::start_listening).
inline std::uint16_t free_port() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // The larger stretch outside the ephemeral range, keeping clear of the well-known ports.
    const unsigned below = low > 10000 ? low - 10000 : 0, above = high < 65535 ? 65535 - high : 0;
    unsigned first = 10000, last = 65535;  // the ephemeral range covers everything: any port then
    if (below >= above && below > 0) last = low - 1;
    if (above > below) first = high + 1;
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(first, last)(random));
        bool free = true;
        for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) free = false;
            if (fd >= 0) ::close(fd);
        }
        if (free) return port;
    }
    throw std::runtime_error("no free loopback port");
}

// The socket inodes of the sockets `pid` holds open.
inline std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// True when `pid` itself listens on loopback (or any address) `port`: a listening TCP socket, or a
// bound UDP socket, found in the kernel's tables and among the process's own file descriptors. A
// port somebody else took does not count.
inline bool listens(pid_t pid, std::uint16_t port, Socket socket) {
    const auto inodes = socket_inodes(pid);
    if (inodes.empty()) return false;
    const std::string base = "/proc/" + std::to_string(pid) + "/net/";
    for (const char* table : socket == Socket::Tcp ? std::vector{"tcp", "tcp6"} : std::vector{"udp", "udp6"}) {
        std::ifstream in(base + table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            const auto local_port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
            const bool listening = socket == Socket::Udp || state == "0A";
            if (local_port == port && listening && inodes.contains(inode)) return true;
        }
    }
    return false;
}

// A program run as a child with its output in a log file. The destructor kills it (SIGKILL) and
// reaps it; the kernel kills it too when the test program dies first.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            log_ = std::move(other.log_);
        }
        return *this;
    }
    ~Child() { stop(); }

    // Starts `argv` (argv[0] a path) with `environment` added, output to `log`.
    static Child start(const std::vector<std::string>& argv, const std::filesystem::path& log,
                       const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        // Everything the child needs is made before the fork: between fork and exec only
        // async-signal-safe calls are made (the test program has threads).
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_texts;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string text = *e;
            bool replaced = false;
            for (const auto& [name, value] : environment) replaced = replaced || text.starts_with(name + "=");
            if (!replaced) env_texts.push_back(text);
        }
        for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
        std::vector<char*> env;
        for (auto& text : env_texts) env.push_back(text.data());
        env.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0) throw std::runtime_error("cannot open " + log.string());
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid == 0) {
            // The signal comes when the forking thread ends: tests start children from their
            // main thread, which lives as long as the program.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);  // the parent died before the line above
            ::dup2(null, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(null);
        if (pid < 0) throw std::runtime_error("fork");
        Child child;
        child.pid_ = pid;
        child.log_ = log;
        return child;
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // Waits until the child listens on `port` (true), exits or takes longer than `limit` (false).
    bool wait_listening(std::uint16_t port, Socket socket, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!running()) return false;
            if (listens(pid_, port, socket)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits for the child to end by itself and returns its wait status.
    int wait() {
        int status = -1;
        if (pid_ >= 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    void stop() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string log_text() const {
        std::ifstream in(log_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Starts a program that listens on a port it is told, retrying with another free port when it
// does not come up (the port was taken in between, for instance). `make_argv` gets the port and
// writes any configuration it needs. Throws with the last log when every attempt failed.
template <typename MakeArgv>
std::pair<Child, std::uint16_t> start_listening(const std::string& name, const std::filesystem::path& dir,
                                                Socket socket, MakeArgv make_argv,
                                                const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::string last_log;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = free_port();
        const auto log = dir / (name + "-" + std::to_string(attempt) + ".log");
        Child child = Child::start(make_argv(port), log, environment);
        if (child.wait_listening(port, socket)) return {std::move(child), port};
        child.stop();
        last_log = child.log_text();
    }
    throw std::runtime_error(name + " did not come up; its last log:\n" + last_log);
}

}  // namespace velmora::testing::traffic
