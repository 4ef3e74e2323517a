// Writes profiles.json on the runtime's blocking pool, one write at a time: a store handed over
// while a write runs waits, and a newer one replaces it, so the newest store is always written last
// and the main thread never waits for the disk.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class ProfileWriter : public std::enable_shared_from_this<ProfileWriter> {
public:
    explicit ProfileWriter(std::filesystem::path path) : path_(std::move(path)) {}

    // Queues `text` (the serialised store) to replace the file. A failure is logged.
    void submit(std::string text);

    // Blocks until nothing is queued or being written.
    void wait_idle();

private:
    void drain();

    const std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<std::string> queued_;
    bool writing_ = false;
};

}  // namespace velmora
