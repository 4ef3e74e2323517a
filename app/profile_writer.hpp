// Serialises and writes profiles.json on the runtime's blocking pool, one write at a time: a store
// handed over while a write runs waits, and a newer one replaces it, so the newest store is always
// written last and the main thread neither waits for the disk nor spends its time serialising.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../core/runtime.hpp"
#include "error.hpp"
#include "profile.hpp"

namespace velmora {

// How one write of the store ended: the number of the newest save it holds (see `submit`) and its
// error, none on success.
struct SaveOutcome {
    std::uint64_t number = 0;
    std::optional<CoreError> error;
};

class ProfileWriter : public std::enable_shared_from_this<ProfileWriter> {
public:
    // Each write's outcome goes to `outcomes`, so that the main thread can tell the user.
    ProfileWriter(std::filesystem::path path, runtime::Sender<SaveOutcome> outcomes)
        : path_(std::move(path)), outcomes_(std::move(outcomes)) {}

    // Queues a copy of the store to replace the file; `number` names the store's state in it and
    // comes back with the outcome. Numbers only grow, so an outcome answers every save numbered up
    // to its own: a copy replaced while it waited is held by the newer one. A failure is logged and
    // reported.
    void submit(Profiles snapshot, std::uint64_t number);

    // Blocks until nothing is queued or being written.
    void wait_idle();

private:
    void drain();

    const std::filesystem::path path_;
    const runtime::Sender<SaveOutcome> outcomes_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<Profiles> queued_;
    std::uint64_t queued_number_ = 0;
    bool writing_ = false;
};

}  // namespace velmora
