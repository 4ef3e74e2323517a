#include "lib.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace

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

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    if (auto made = make_parent(path); !made) return made;
    // A name of its own for every save: two saves at once never write into each other's file, and
    // O_EXCL (implied) never follows a link planted at the name. mkostemp creates it with mode 0600.
    std::string name = temporary_path(path).native() + "-XXXXXX";
    FileDescriptor file;
    file.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (file.fd < 0) return std::unexpected(CoreError::io_errno(temporary_path(path), errno));
    const std::filesystem::path tmp = name;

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

Result<void> write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view bytes) {
    if (auto made = make_parent(path); !made) return made;
    FileDescriptor file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) return std::unexpected(CoreError::io_errno(tmp, errno));
    // A temporary file left behind by an earlier run may carry looser permissions; the secrets
    // written here must not inherit them.
    if (::fchmod(file.fd, 0600) != 0) return std::unexpected(CoreError::io_errno(tmp, errno));
    if (auto stored = write_all(file.fd, tmp, bytes); !stored) return stored;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    return sync_folder(folder_of(path));
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(CoreError::io_errno(path, errno));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(path, errno));
        }
        if (n == 0) break;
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
