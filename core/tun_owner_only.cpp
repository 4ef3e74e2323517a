#include "tun_owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "descriptor.hpp"

namespace velmora::tun {

namespace {

namespace fs = std::filesystem;

// Checks and changes the open `fd`, never a path: what is checked is what is changed.
Result<void> close_to_others(int fd, const fs::path& path, bool folder) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return std::unexpected(CoreError::io_message(path, folder ? "is not a folder" : "is not a regular file"));
    }
    if (st.st_uid != ::geteuid()) return std::unexpected(CoreError::io_message(path, "belongs to another user"));
    if ((st.st_mode & 07077) == 0) return {};
    if (::fchmod(fd, st.st_mode & S_IRWXU) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    return {};
}

}  // namespace

Result<void> keep_to_owner(const fs::path& engine) {
    const fs::path folder = engine.parent_path();
    // The folder may be reached through a link (a linked home, say), as the grant resolves it.
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return std::unexpected(CoreError::io_errno(folder, errno));
    const Descriptor file(::openat(dir.fd, engine.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return std::unexpected(CoreError::io_errno(engine, errno));
    // The file first: it is what could be run.
    if (auto closed = close_to_others(file.fd, engine, false); !closed) return closed;
    return close_to_others(dir.fd, folder, true);
}

}  // namespace velmora::tun
