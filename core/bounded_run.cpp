#include "bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

extern char** environ;

namespace velmora::bounded_run {

namespace {

// The pipe's two ends and the spawn's settings, released on every way out.
struct Spawn {
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool ready = false;
    ~Spawn() {
        for (const int fd : out) {
            if (fd >= 0) ::close(fd);
        }
        if (ready) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
        }
    }
};

std::chrono::steady_clock::duration left_until(std::chrono::steady_clock::time_point deadline) {
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

}  // namespace

bool fault_of_the_file(int spawn_error) {
    switch (spawn_error) {
        case ENOENT:
        case EACCES:
        case EPERM:
        case ENOEXEC:
        case EISDIR:
        case ELOOP:
        case ENOTDIR:
        case ELIBBAD: return true;
        default: return false;
    }
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::optional<std::vector<std::string>>& environment, std::chrono::milliseconds limit,
            std::size_t output_limit) {
    Outcome outcome;
    Spawn spawn;
    if (::pipe2(spawn.out, O_CLOEXEC) != 0) {
        outcome.spawn_error = errno;
        return outcome;
    }
    posix_spawn_file_actions_init(&spawn.actions);
    posix_spawnattr_init(&spawn.attributes);
    spawn.ready = true;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, spawn.out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, spawn.out[1], STDERR_FILENO);
    // Its own process group: a script's children are ended with it at the limit.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const std::string path = program.native();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    // posix_spawn (not the p form) never hands a file the kernel refused to a shell instead.
    const int started = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                                      environment ? envp.data() : environ);
    ::close(std::exchange(spawn.out[1], -1));
    if (started != 0) {
        outcome.spawn_error = started;
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool open = true; open;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(left_until(deadline)).count();
        if (left == 0) break;
        pollfd fd{spawn.out[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(spawn.out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) open = false;
        else if (outcome.output.size() < output_limit) {
            outcome.output.append(buffer, std::min(static_cast<std::size_t>(n), output_limit - outcome.output.size()));
        }
    }
    // Its output has ended or the time is up; the process itself gets what is left of the limit.
    // It is left unreaped until its group has been ended: until then neither its pid nor its group
    // can pass to another process.
    bool exited = false;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            exited = true;
            break;
        }
        if (left_until(deadline) == std::chrono::steady_clock::duration::zero()) break;
        ::poll(nullptr, 0, 10);
    }
    // A script's children may still hold the output; they go with the process group.
    ::kill(-pid, SIGKILL);
    if (!exited) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            outcome.end = End::lost;
            return outcome;
        }
    }
    outcome.end = exited ? End::exited : End::timed_out;
    outcome.status = status;
    return outcome;
}

}  // namespace velmora::bounded_run
