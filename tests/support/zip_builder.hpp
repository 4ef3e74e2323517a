// ZIP archives made at test time with libzip, including the damaged and unusual ones an
// installer must survive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct ZipEntry {
    std::string name;     // stored as these raw bytes
    std::string content;  // for a link entry, the link's target
    bool compressed = true;
    bool encrypted = false;  // AES-256 with a password the reader does not know
    bool symlink = false;    // recorded as a Unix symbolic link
};

// The bytes of an archive holding `entries` in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

// `zip` with one byte of `stored_content` (an entry stored without compression) changed, so that
// the entry's data no longer matches its CRC.
std::string damage_entry_data(std::string zip, std::string_view stored_content);

// `zip` with the uncompressed size of the entry `name` recorded as `size` in both of its headers.
std::string set_recorded_size(std::string zip, std::string_view name, std::uint32_t size);

}  // namespace velmora::testing
