// Per-outbound traffic counters of the stand-in engine: the payload bytes each outbound tag has
// carried upstream (uplink) and back (downlink). The proxy adds to them as it forwards; a
// statistics service reads them from another thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace standin {

struct Traffic {
    std::uint64_t uplink = 0;
    std::uint64_t downlink = 0;
};

class TrafficCounters {
public:
    // Makes a tag's counters exist with zero, as the engine does for every outbound when the
    // policy asks for outbound statistics.
    void declare(std::string_view tag) {
        const std::lock_guard lock(mutex_);
        by_tag_.try_emplace(std::string(tag));
    }

    void add_uplink(std::string_view tag, std::uint64_t bytes) { add(tag, bytes, &Traffic::uplink); }
    void add_downlink(std::string_view tag, std::uint64_t bytes) { add(tag, bytes, &Traffic::downlink); }

    // A consistent copy of every tag's counters.
    std::map<std::string, Traffic, std::less<>> snapshot() const {
        const std::lock_guard lock(mutex_);
        return by_tag_;
    }

private:
    void add(std::string_view tag, std::uint64_t bytes, std::uint64_t Traffic::*field) {
        const std::lock_guard lock(mutex_);
        auto it = by_tag_.find(tag);
        if (it == by_tag_.end()) it = by_tag_.emplace(std::string(tag), Traffic{}).first;
        it->second.*field += bytes;
    }

    mutable std::mutex mutex_;
    std::map<std::string, Traffic, std::less<>> by_tag_;
};

}  // namespace standin
