/*
 * Reads up to the last 4096 bytes of the running program's file through /proc/self/exe and looks
 * for the trailer line in them.
 */
#include "trailer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace standin {

namespace {

// Trailers are a few short lines: only the file's end is read.
constexpr off_t trailer_window = 4096;

}  // namespace

bool fails_at_start() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    std::string tail;
    if (::fstat(fd, &st) == 0) {
        // A file shorter than the window is read from offset 0. A failed or short pread keeps only
        // the bytes actually returned.
        const off_t from = st.st_size > trailer_window ? st.st_size - trailer_window : 0;
        tail.resize(static_cast<std::size_t>(st.st_size - from));
        const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
        tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    return tail.find("\nstandin: fails at start\n") != std::string::npos;
}

}  // namespace standin
