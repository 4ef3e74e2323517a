// The engine's geoip.dat as a country lookup, and the flag emoji of a country code.
//
// The file lists IP ranges by country; a lookup answers with the first entry in file order that
// has a range holding the address (no longest-prefix rule). Shipped files hold about a million
// ranges, so the table is turned into a sorted partition of each address family at load: every
// lookup is then a binary search that gives exactly the answer of a scan in file order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"

namespace velmora {

using Uint128 = unsigned __int128;

// One range as the file states it. An IPv4 address occupies the low 32 bits. The address bits
// beyond the prefix do not matter; a prefix at or above the family's width means the one address.
struct CidrRange {
    Uint128 address = 0;
    std::uint8_t prefix = 0;
    bool ipv6 = false;
    bool operator==(const CidrRange&) const = default;
};

// A kept entry: a code of exactly two bytes (ASCII upper-cased) and its ranges in file order.
struct GeoIpEntry {
    std::string country_code;
    std::vector<CidrRange> ranges;
    bool operator==(const GeoIpEntry&) const = default;
};

// Read-only once built; lookups may run on several threads at once.
class GeoIpDb {
public:
    // Reads the whole file and decodes it. CoreError::Io naming the path when it cannot be read or
    // is not a regular file (never waits on a FIFO). Blocking.
    static Result<GeoIpDb> load(const std::filesystem::path& path);

    // Decodes the bytes of a geoip.dat. Entries whose code is not two bytes long, or that are
    // reverse-matched, are dropped with their ranges; ranges whose address is neither 4 nor 16
    // bytes are dropped. Any malformed content gives CoreError::Subscription "geoip.dat: ..." and
    // no table.
    static Result<GeoIpDb> decode(std::string_view bytes);

    // The table of `entries` in the given order, as if they had been read from a file.
    static GeoIpDb from_entries(std::span<const GeoIpEntry> entries);

    // The code of the first entry with a range holding `address`. An IPv4-mapped IPv6 address
    // (::ffff:a.b.c.d) is looked up as IPv4; every other IPv6 address as IPv6.
    std::optional<std::string> country_of(const boost::asio::ip::address& address) const;

    std::size_t entry_count() const { return codes_.size(); }

    // One address family as a partition: segment i covers the addresses from starts[i] up to the
    // next start and answers with entry owners[i] (no_entry: nothing there).
    template <typename Address>
    struct Partition {
        std::vector<Address> starts;
        std::vector<std::uint32_t> owners;
    };
    static constexpr std::uint32_t no_entry = 0xffffffff;

private:
    friend class GeoIpIndexBuilder;

    std::vector<std::array<char, 2>> codes_;
    Partition<std::uint32_t> v4_;
    Partition<Uint128> v6_;
};

namespace geoip {

// The flag of a two-letter country code: the text trimmed of white space and upper-cased in
// ASCII must be exactly two letters A-Z, each becoming its regional indicator symbol. Nothing for
// any other text.
std::optional<std::string> flag_emoji(std::string_view code);

}  // namespace geoip

}  // namespace velmora
