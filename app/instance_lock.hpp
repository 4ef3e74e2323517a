// One running instance per user and data folder, also when two starts do not share a session bus
// (GApplication's own uniqueness works only on one bus): the first instance holds an exclusive
// flock on a file in the data folder for its whole life.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora::app {

class InstanceLock {
public:
    enum class Failure { Held, Error };

    // Takes the lock on `path`, making its folder when needed. Held: another process has it. On a
    // file system that cannot lock (ENOLCK) it gives way: the result holds no lock (`held` false).
    static std::expected<InstanceLock, std::pair<Failure, std::string>> acquire(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // False where the file system has no locks: only the session bus keeps a second start out.
    bool held() const { return held_; }

private:
    explicit InstanceLock(int fd, bool held = true) : fd_(fd), held_(held) {}
    int fd_ = -1;
    bool held_ = true;
};

// velmora/instance.lock in the data folder.
std::filesystem::path instance_lock_file();

}  // namespace velmora::app
