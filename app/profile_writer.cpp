#include "profile_writer.hpp"

#include "lib.hpp"
#include "log.hpp"
#include "runtime.hpp"

namespace velmora {

void ProfileWriter::submit(std::string text) {
    const std::lock_guard lock(mutex_);
    queued_ = std::move(text);
    if (writing_) return;
    writing_ = true;
    runtime::runtime().blocking_pool().submit([self = shared_from_this()] { self->drain(); });
}

void ProfileWriter::drain() {
    for (;;) {
        std::string text;
        {
            const std::lock_guard lock(mutex_);
            if (!queued_) {
                writing_ = false;
                idle_.notify_all();
                return;
            }
            text = std::move(*queued_);
            queued_.reset();
        }
        if (auto written = lib::write_atomic(path_, text); !written) {
            log::get("velmora::connection")->error("cannot save profiles: {}", written.error());
        }
    }
}

void ProfileWriter::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !writing_ && !queued_; });
}

}  // namespace velmora
