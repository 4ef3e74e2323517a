// Runs a program or a function from a test in a child process and collects how it ended, optionally
// as another user (CI runs as root, and what depends on permissions is tested from a child that has
// dropped to an unprivileged uid) or with chosen system calls failing, as on file systems that lack
// a feature.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// The uid and gid tests drop to: "nobody" on Debian.
inline constexpr uid_t unprivileged_uid = 65534;
inline constexpr gid_t unprivileged_gid = 65534;

struct Ended {
    int status = 0;  // raw wait status
    std::string error_output;

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Drops the calling process to `uid`/`gid` for good; false when that fails.
inline bool drop_to(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// Runs `argv` with `environment` added to this process's own, as `uid` when given.
inline Ended run_program(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         std::optional<uid_t> uid = std::nullopt) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (uid && !drop_to(*uid, unprivileged_gid)) ::_exit(120);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    ::close(pipe_fds[1]);
    Ended ended;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) ended.error_output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(pid, &ended.status, 0);
    return ended;
}

// Runs `fn` in a forked child and returns its exit code (`fn`'s result), or -1 when the child did
// not exit normally.
inline int run_in_child(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `fn` in a forked child dropped to the unprivileged uid and returns the child's exit code
// (`fn`'s result), or -1 when the child did not exit normally.
inline int run_unprivileged(const std::function<int()>& fn) {
    return run_in_child([&] { return drop_to(unprivileged_uid, unprivileged_gid) ? fn() : 120; });
}

// From now on, in this process, the system call `number` fails with `error` whenever its argument
// `argument` (counted from 0) has any of the bits of `mask` set; it behaves as usual otherwise.
// For a child of run_in_child only: it cannot be undone. A file system without a feature looks so.
inline bool fail_system_call(long number, unsigned argument, std::uint32_t mask, int error) {
    const auto low_word = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t));
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word),  // little-endian: the low half comes first
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace velmora::testing
