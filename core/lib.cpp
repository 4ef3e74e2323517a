#include "lib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::lib {

namespace {

// Closes a descriptor when it goes out of scope, after the rename on the success path.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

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
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(CoreError::io_errno(dir, errno));
    }
    return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic(path, temporary_path(path), bytes);
}

Result<void> write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view bytes) {
    if (path.has_parent_path()) {
        if (auto made = make_private_dirs(path.parent_path()); !made) return made;
    }
    FileDescriptor file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) return std::unexpected(CoreError::io_errno(tmp, errno));
    // A temporary file left behind by an earlier run may carry looser permissions; the secrets
    // written here must not inherit them.
    if (::fchmod(file.fd, 0600) != 0) return std::unexpected(CoreError::io_errno(tmp, errno));

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(tmp, errno));
        }
        if (n == 0) return std::unexpected(CoreError::io_message(tmp, "failed to write whole buffer"));
        written += static_cast<std::size_t>(n);
    }
    while (::fsync(file.fd) != 0) {
        if (errno != EINTR) return std::unexpected(CoreError::io_errno(tmp, errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    return {};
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
