#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib.hpp"
#include "paths.hpp"

namespace velmora::app {

std::expected<InstanceLock, std::pair<InstanceLock::Failure, std::string>> InstanceLock::acquire(
    const std::filesystem::path& path) {
    // Made private like every folder of ours: on a first start this is the data folder itself,
    // which later holds the engine. A failure shows when the file is opened.
    (void)lib::make_private_dirs(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::pair{Failure::Error, path.string() + ": " + std::strerror(errno)});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::unexpected(std::pair{Failure::Held, std::string()});
        // A home on a file system without a lock service (NFS without lockd): nothing can be
        // locked there, and refusing to start would keep the user out for good. The session bus's
        // name still keeps one instance per session.
        if (error == ENOLCK) return InstanceLock(fd, false);
        return std::unexpected(std::pair{Failure::Error, path.string() + ": " + std::strerror(error)});
    }
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(other.held_) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = other.held_;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_file() {
    return paths::join(paths::base_dir("XDG_DATA_HOME", ".local/share"), "velmora/instance.lock");
}

}  // namespace velmora::app
