#include "lib.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora::lib {

namespace {

// Closes a descriptor when it goes out of scope, after the rename on the success path.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder an entry of `path` lives in, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Writes all of `bytes` and syncs the file before returning: the rename that follows in both
// write_atomic overloads must never publish data that a power cut could still take away.
Result<void> write_all(int fd, const std::filesystem::path& named, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(named, errno));
        }
        if (n == 0) return std::unexpected(CoreError::io_message(named, "failed to write whole buffer"));
        written += static_cast<std::size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(CoreError::io_errno(named, errno));
    }
    return {};
}

Result<void> make_parent(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return {};
    return make_private_dirs(path.parent_path());
}

// The random part mkostemp puts in place of "XXXXXX".
constexpr std::size_t random_part = 6;

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + random_part || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// A new temporary file for a save of `path`, locked for as long as the descriptor stays open, so
// that a clean-up at another instance's start passes it over.
Result<std::pair<int, std::filesystem::path>> locked_temporary(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_path(path).native() + "-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(CoreError::io_errno(temporary_path(path), errno));
        // A clean-up may take the file between its creation and this lock; it then removes it, and
        // the save starts again with a new one instead of renaming a file that is gone.
        while (::flock(fd, LOCK_EX) != 0) {
            // Without a lock service (an NFS home without one) no clean-up can lock the file
            // either, so it passes the file over all the same: the save goes on unlocked.
            if (errno == ENOLCK) break;
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd);
                ::unlink(name.c_str());
                return std::unexpected(CoreError::io_errno(name, error));
            }
        }
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return std::pair{fd, std::filesystem::path(name)};
        ::close(fd);
    }
    return std::unexpected(CoreError::io_message(temporary_path(path), "temporary files keep vanishing"));
}

}  // namespace

// Makes the entries of `dir` (a file renamed into it, a folder made in it) survive a power cut:
// until the folder itself is synced, the new entry may be lost although the call reported success.
Result<void> sync_folder(const std::filesystem::path& dir) {
    FileDescriptor folder;
    folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) return std::unexpected(CoreError::io_errno(dir, errno));
    while (::fsync(folder.fd) != 0) {
        if (errno == EINTR) continue;
        // A file system that cannot sync folders at all has nothing more to offer.
        if (errno == EINVAL) break;
        return std::unexpected(CoreError::io_errno(dir, errno));
    }
    return {};
}

Result<void> sync_entry(const std::filesystem::path& path) {
    std::filesystem::path folder = folder_of(path);
    FileDescriptor file;
    // Without waiting: a FIFO at the name would wait for a writer. Only read, so a file that this
    // user may not write is synced too.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0 && errno != ENOENT) return std::unexpected(CoreError::io_errno(path, errno));
    if (file.fd >= 0) {
        struct stat st{};
        if (::fstat(file.fd, &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
        if (!S_ISREG(st.st_mode)) return std::unexpected(CoreError::io_message(path, "is not a regular file"));
        while (::fsync(file.fd) != 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL) break;
            return std::unexpected(CoreError::io_errno(path, errno));
        }
        // The rename that put the file in place happened in the folder of the file itself.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            folder = folder_of(real);
            ::free(real);
        }
    }
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) return {};
    return sync_folder(folder);
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

Result<void> make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(CoreError::io_errno(dir, ENOTDIR));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private_dirs(dir.parent_path()); !made) {
            // Report the folder the caller asked for, with the reason from below.
            const auto* io = made.error().get_if<CoreError::Io>();
            return std::unexpected(io ? CoreError::io(dir, io->error) : made.error());
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(CoreError::io_errno(dir, errno));
    }
    if (auto synced = sync_folder(folder_of(dir)); !synced) {
        const auto* io = synced.error().get_if<CoreError::Io>();
        return std::unexpected(io ? CoreError::io(dir, io->error) : synced.error());
    }
    return {};
}

Result<void> make_own_folder(const std::filesystem::path& dir) {
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        if (auto synced = sync_folder(folder_of(dir)); !synced) return synced;
    } else if (errno != EEXIST) {
        return std::unexpected(CoreError::io_errno(dir, errno));
    }
    // The checks are made on the folder opened, never on the name again.
    FileDescriptor folder;
    folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0) {
        const int error = errno;
        struct stat named{};
        if (::lstat(dir.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
            return std::unexpected(CoreError::io_message(dir, "is a link, not a folder of this user's own"));
        }
        return std::unexpected(CoreError::io_errno(dir, error));
    }
    struct stat st{};
    if (::fstat(folder.fd, &st) != 0) return std::unexpected(CoreError::io_errno(dir, errno));
    if (st.st_uid != ::geteuid()) return std::unexpected(CoreError::io_message(dir, "belongs to another user"));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(CoreError::io_message(dir, "others may write to it"));
    }
    return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    if (auto made = make_parent(path); !made) return made;
    // A name of its own for every save: two saves at once never write into each other's file, and
    // O_EXCL (implied) never follows a link planted at the name. mkostemp creates it with mode 0600.
    auto made = locked_temporary(path);
    if (!made) return std::unexpected(std::move(made.error()));
    FileDescriptor file;
    file.fd = made->first;
    const std::filesystem::path tmp = std::move(made->second);

    auto stored = write_all(file.fd, tmp, bytes);
    if (stored && ::rename(tmp.c_str(), path.c_str()) != 0) {
        stored = std::unexpected(CoreError::io_errno(path, errno));
    }
    if (!stored) {
        // Nothing else knows this name: a half-written file (after ENOSPC, say) would stay forever.
        ::unlink(tmp.c_str());
        return stored;
    }
    return sync_folder(folder_of(path));
}

Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& path) {
    const std::filesystem::path folder = folder_of(path);
    const std::string prefix = temporary_path(path).filename().native() + "-";
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) {
        if (errno == ENOENT) return std::size_t{0};
        return std::unexpected(CoreError::io_errno(folder, errno));
    }
    std::size_t removed = 0;
    const int folder_fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_name(name, prefix)) continue;
        // Never through a link, and never a fifo that would block the open.
        FileDescriptor file;
        file.fd = ::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file.fd < 0) continue;
        struct stat opened{};
        if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        // A save still writing holds its lock; the lock taken here also keeps a save that has just
        // made the file from using it (it starts again with another).
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat named{};
        if (::fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) continue;
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

Result<void> write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view bytes) {
    if (auto made = make_parent(path); !made) return made;
    const auto opened = create_regular_file(tmp, 0600);
    if (!opened) return std::unexpected(opened.error());
    FileDescriptor file;
    file.fd = *opened;
    // A temporary file left behind by an earlier run may carry looser permissions; the secrets
    // written here must not inherit them.
    if (::fchmod(file.fd, 0600) != 0) return std::unexpected(CoreError::io_errno(tmp, errno));
    if (auto stored = write_all(file.fd, tmp, bytes); !stored) return stored;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    return sync_folder(folder_of(path));
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    const auto seconds = static_cast<long long>(std::max<std::time_t>(std::time(nullptr), 0));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path.native() + ".broken-" + std::to_string(seconds);
        if (attempt > 0) name += "-" + std::to_string(attempt);
        // Never replace an earlier copy: each one may hold what the user still wants.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without that flag (NFS, some FUSE ones): a hard link refuses an
            // existing name just the same, and the file's own name goes only once the copy stands.
            if (::link(path.c_str(), name.c_str()) == 0) {
                if (::unlink(path.c_str()) == 0) return name;
                ::unlink(name.c_str());
                return std::nullopt;
            }
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

Result<int> create_regular_file(const std::filesystem::path& path, unsigned mode) {
    FileDescriptor file;
    // Without a reader a FIFO's open fails at once (ENXIO); with one, the type check refuses it.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (file.fd < 0) {
        if (errno == ENXIO) return std::unexpected(CoreError::io_message(path, "is not a regular file"));
        return std::unexpected(CoreError::io_errno(path, errno));
    }
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(CoreError::io_message(path, "is not a regular file"));
    return std::exchange(file.fd, -1);
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    return read_file(path, std::numeric_limits<std::uint64_t>::max());
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::uint64_t limit) {
    FileDescriptor file;
    // Without waiting: opening a FIFO waits for a writer, for ever. Only a regular file is read.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(CoreError::io_errno(path, errno));
    }
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (S_ISDIR(opened.st_mode)) return std::unexpected(CoreError::io_errno(path, EISDIR));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(CoreError::io_message(path, "is not a regular file"));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // One byte past the limit at most: that byte already tells that the file is too large.
        const std::uint64_t room = limit - bytes.size();
        const std::size_t want = room >= sizeof buffer ? sizeof buffer : static_cast<std::size_t>(room) + 1;
        const ssize_t n = ::read(file.fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(path, errno));
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > limit - bytes.size()) {
            return std::unexpected(CoreError::io_message(path, fmt::format("is larger than {} bytes", limit)));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* search = std::getenv("PATH");
    if (!search) return std::nullopt;
    std::string_view rest = search;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (entry.starts_with('/')) {
            std::filesystem::path candidate = std::filesystem::path(entry) / name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace velmora::lib
