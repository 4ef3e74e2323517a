// The renames and syncs of the system-proxy tests' children, for the power-cut model of
// crash_states.hpp. Defined in the test program, these two functions stand in for the C library's
// everywhere in it, the core library included. With VELMORA_TEST_FS_JOURNAL naming a folder, each
// call that succeeds is written to the file "journal" there: a rename with a copy of the file it
// put in place, an fsync with the path of what it synced. Without it they only pass the call on.
// The journal is written with plain writes, never through the calls it records.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

const char* journal_folder() {
    static const char* folder = std::getenv("VELMORA_TEST_FS_JOURNAL");
    return folder;
}

std::mutex journal_mutex;
std::atomic<unsigned> copies{0};

void write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// One line, appended in one write: the children's tool wrapper appends to the same file.
void append(const std::string& line) {
    const int fd = ::open((std::string(journal_folder()) + "/journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_whole(fd, line + "\n");
    ::close(fd);
}

// `path` with its folder's links resolved, as /proc names the folders that are synced.
std::string absolute(const char* path) {
    std::string text = path;
    const auto slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return text;
    return std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + name;
}

// A copy of the file about to be renamed into place, or "-" when there is none to read.
std::string copy_of(const char* path) {
    const int in = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return "-";
    const std::string copy = std::string(journal_folder()) + "/copy-" + std::to_string(::getpid()) + "-" +
                             std::to_string(copies.fetch_add(1));
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buffer[4096];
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

}  // namespace

extern "C" int fsync(int fd) {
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

extern "C" int rename(const char* from, const char* to) noexcept {
    if (!journal_folder()) return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    const std::lock_guard lock(journal_mutex);
    // Copied first: afterwards the name is gone.
    const std::string copy = copy_of(from);
    const int result = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    if (result == 0) append("rename\t" + absolute(to) + "\t" + copy);
    return result;
}
