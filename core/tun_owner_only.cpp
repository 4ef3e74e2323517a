#include "tun_owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "descriptor.hpp"

namespace velmora::tun {

namespace {

namespace fs = std::filesystem;

// Checks the open `fd`, never a path: what is checked is what is changed afterwards.
Result<struct stat> checked(int fd, const fs::path& path, bool folder) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return std::unexpected(CoreError::io_message(path, folder ? "is not a folder" : "is not a regular file"));
    }
    if (st.st_uid != ::geteuid()) return std::unexpected(CoreError::io_message(path, "belongs to another user"));
    // A second name makes the file another one of the user's as well (a hard link to it placed as
    // the engine): closing it would close that file too.
    if (!folder && st.st_nlink > 1) {
        return std::unexpected(CoreError::io_message(path, "has other names (hard links); it is left as it is"));
    }
    return st;
}

Result<void> close_to_others(int fd, const fs::path& path, const struct stat& st) {
    if ((st.st_mode & 07077) == 0) return {};
    if (::fchmod(fd, st.st_mode & S_IRWXU) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    return {};
}

// Why `path` could not be opened without following a link in its last part: a link there is
// named as such.
Result<void> refuse_link(const fs::path& path, int error) {
    struct stat named{};
    if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        return std::unexpected(CoreError::io_message(path, "is a link; it is left as it is"));
    }
    return std::unexpected(CoreError::io_errno(path, error));
}

}  // namespace

Result<void> keep_to_owner(const fs::path& engine) {
    const fs::path folder = engine.parent_path();
    // Links above the folder (a linked home, say) are followed, as the grant resolves them; the
    // folder itself and the file are never reached through one, or what the link points to (the
    // user's home, another of their files) would be closed instead.
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return refuse_link(folder, errno);
    const Descriptor file(
        ::openat(dir.fd, engine.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return refuse_link(engine, errno);
    // Both are checked before either is changed.
    const auto file_stat = checked(file.fd, engine, false);
    if (!file_stat) return std::unexpected(file_stat.error());
    const auto dir_stat = checked(dir.fd, folder, true);
    if (!dir_stat) return std::unexpected(dir_stat.error());
    // The file first: it is what could be run.
    if (auto closed = close_to_others(file.fd, engine, *file_stat); !closed) return closed;
    return close_to_others(dir.fd, folder, *dir_stat);
}

}  // namespace velmora::tun
