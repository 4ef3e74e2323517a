/*
 * Hands profile snapshots to one drain task on the blocking pool. submit overwrites a single slot;
 * the drain empties it, writes outside the lock and reports each outcome. writing_ is cleared
 * under the same lock that finds the slot empty, so a submit never meets a drain that is about to
 * stop.
 */
#include "profile_writer.hpp"

#include "lib.hpp"
#include "log.hpp"
#include "runtime.hpp"

namespace velmora {

// Replacing the slot skips stale copies: with 1 being written, submitting 2 and then 3 gives
// outcomes 1 and 3.
void ProfileWriter::submit(Profiles snapshot, std::uint64_t number) {
    const std::lock_guard lock(mutex_);
    queued_ = std::move(snapshot);
    queued_number_ = number;
    if (writing_) return;
    writing_ = true;
    runtime::runtime().blocking_pool().submit([self = shared_from_this()] { self->drain(); });
}

void ProfileWriter::drain() {
    for (;;) {
        Profiles snapshot;
        std::uint64_t number = 0;
        {
            const std::lock_guard lock(mutex_);
            if (!queued_) {
                writing_ = false;
                idle_.notify_all();
                return;
            }
            snapshot = std::move(*queued_);
            number = queued_number_;
            queued_.reset();
        }
        auto text = snapshot.to_json();
        Result<void> written = text ? lib::write_atomic(path_, *text) : Result<void>(std::unexpected(std::move(text.error())));
        SaveOutcome outcome{.number = number, .error = std::nullopt};
        if (!written) {
            log::get("velmora::connection")->error("cannot save profiles: {}", written.error());
            outcome.error = std::move(written.error());
        }
        // A manager that is gone no longer listens; the write itself is what counted.
        (void)outcomes_.send(std::move(outcome));
    }
}

void ProfileWriter::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !writing_ && !queued_; });
}

}  // namespace velmora
