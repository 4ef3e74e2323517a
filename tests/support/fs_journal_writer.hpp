// Writing the journal of renames, changes and syncs for the power-cut models (crash_states.hpp,
// power_cut_tree.hpp). Shared by the two programs that stand in for the C library's calls and
// record them: tests/fs_journal.cpp (the system-proxy tests) and tests/release_placer.cpp. With
// VELMORA_TEST_FS_JOURNAL naming a folder, lines go to the file "journal" there and copies of files
// next to it. Everything here writes with plain open/write/read/close, never through the calls
// those programs record (rename, link, unlink, mkdir, fsync and their kin), so that writing the
// journal neither records itself nor takes the journal's lock again.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velmora::testing::fs_journal {

// The journal's folder, or null when nothing is to be recorded.
inline const char* journal_folder() {
    static const char* folder = std::getenv("VELMORA_TEST_FS_JOURNAL");
    return folder;
}

// Held around a call and its line, so that the journal's order is the order of the calls.
inline std::mutex journal_mutex;
inline std::atomic<unsigned> copies{0};

inline void write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// One line, appended in one write: the children's tool wrapper appends to the same file.
inline void append(const std::string& line) {
    const int fd = ::open((std::string(journal_folder()) + "/journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_whole(fd, line + "\n");
    ::close(fd);
}

// `path` with its folder's links resolved, as /proc names the folders that are synced.
inline std::string absolute(const char* path) {
    std::string text = path;
    const auto slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return text;
    return std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + name;
}

// A copy of the file at `path` in the journal's folder, or "-" when there is none to read.
inline std::string copy_of(const char* path) {
    const int in = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return "-";
    const std::string copy = std::string(journal_folder()) + "/copy-" + std::to_string(::getpid()) + "-" +
                             std::to_string(copies.fetch_add(1));
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out >= 0) write_whole(out, std::string(buffer, static_cast<std::size_t>(n)));
    }
    ::close(in);
    if (out < 0) return "-";
    ::close(out);
    return copy;
}

// The body of a program's own fsync: the system call itself, and a line "fsync<TAB>PATH" with the
// path /proc gives the descriptor when it succeeded and a journal is kept.
inline int fsync_recorded(int fd) {
    const int result = static_cast<int>(::syscall(SYS_fsync, fd));
    if (result == 0 && journal_folder()) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::lock_guard lock(journal_mutex);
        append("fsync\t" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?")));
    }
    return result;
}

}  // namespace velmora::testing::fs_journal
