/*
 * Turns the bytes of geoip.dat into a lookup table and answers lookups from it. Decoder walks the
 * protobuf wire format, holds each entry's ranges until the entry ends, and hands kept entries
 * with their ranges to GeoIpIndexBuilder; a dropped entry adds neither a code nor a range. The
 * builder gives entries rising ids in file order, stores each range as a first-to-last block, and
 * finish builds one sorted partition per family. country_of then binary-searches the partition of
 * the address's family. flag_emoji is separate and builds regional indicator symbols from two
 * letters.
 */
#include "geoip.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lib.hpp"
#include "text.hpp"

namespace velmora {

// Collects kept entries and their ranges as address blocks, then turns each family into a sorted
// partition that answers with the first entry in file order.
class GeoIpIndexBuilder {
public:
    // The index in codes_ is the entry id, so ids rise in file order and a smaller id always means
    // an earlier entry; partition relies on this. Call it before add_range for that entry.
    std::uint32_t add_entry(std::array<char, 2> code) {
        db_.codes_.push_back(code);
        return static_cast<std::uint32_t>(db_.codes_.size() - 1);
    }

    // For IPv4 only the low 32 bits of `address` are kept.
    void add_range(std::uint32_t entry, Uint128 address, std::uint8_t prefix, bool ipv6) {
        if (ipv6) {
            v6_.push_back(block_of<Uint128>(address, prefix, 128, entry));
        } else {
            v4_.push_back(block_of<std::uint32_t>(static_cast<std::uint32_t>(address), prefix, 32, entry));
        }
    }

    // Rvalue-qualified: it consumes the builder, and partition empties the block lists.
    GeoIpDb finish() && {
        db_.v4_ = partition(v4_);
        db_.v6_ = partition(v6_);
        db_.codes_.shrink_to_fit();
        return std::move(db_);
    }

private:
    // The addresses a range holds, first to last, both included.
    template <typename A>
    struct Block {
        A first;
        A last;
        std::uint32_t entry;
    };

    template <typename A>
    static Block<A> block_of(A address, unsigned prefix, unsigned width, std::uint32_t entry) {
        if (prefix >= width) return {address, address, entry};
        if (prefix == 0) return {0, std::numeric_limits<A>::max(), entry};
        const A host_bits = (A{1} << (width - prefix)) - 1;
        return {static_cast<A>(address & ~host_bits), static_cast<A>(address | host_bits), entry};
    }

    // Ranges aligned on their prefix are either nested or apart, never partly overlapping. Sorted
    // by first address and outer before inner, each block lies inside every block still open
    // below it on the stack, so the entry that answers inside it is the smallest entry number
    // along that chain.
    template <typename A>
    static GeoIpDb::Partition<A> partition(std::vector<Block<A>>& blocks) {
        // Equal first and last keep the smaller entry first, so a duplicate range of a later entry
        // never wins.
        std::sort(blocks.begin(), blocks.end(), [](const Block<A>& a, const Block<A>& b) {
            if (a.first != b.first) return a.first < b.first;
            if (a.last != b.last) return a.last > b.last;
            return a.entry < b.entry;
        });
        GeoIpDb::Partition<A> out;
        // Each block emits at most two starts: one when it opens and one when it closes.
        out.starts.reserve(blocks.size() * 2);
        out.owners.reserve(blocks.size() * 2);
        // Segments start in rising order; a later start at the same address replaces the earlier
        // one, and neighbours with the same owner are one segment.
        const auto emit = [&out](A start, std::uint32_t owner) {
            // A nested block that starts where its parent starts, or a block that begins right
            // where the previous one closed, lands on the same start. Its owner overwrites the
            // earlier one, and the segment merges into its predecessor if they now match.
            if (!out.starts.empty() && out.starts.back() == start) {
                out.owners.back() = owner;
                const std::size_t n = out.owners.size();
                if (n >= 2 && out.owners[n - 2] == owner) {
                    out.starts.pop_back();
                    out.owners.pop_back();
                }
                return;
            }
            // The first segment is compared against no_entry, so the partition never starts with
            // an empty segment.
            const std::uint32_t before = out.owners.empty() ? GeoIpDb::no_entry : out.owners.back();
            if (before == owner) return;
            out.starts.push_back(start);
            out.owners.push_back(owner);
        };
        struct Open {
            A last;
            std::uint32_t owner;
        };
        // Each open block keeps its last address and its owner, already the minimum along its
        // chain of enclosing blocks.
        std::vector<Open> open;
        const auto close_one = [&] {
            const A last = open.back().last;
            open.pop_back();
            // Past the maximum there is no next address; last + 1 would wrap to 0 and break the
            // rising order.
            if (last == std::numeric_limits<A>::max()) return;
            // Past a closed block the addresses fall back to the enclosing block's owner, or to
            // nothing.
            emit(static_cast<A>(last + 1), open.empty() ? GeoIpDb::no_entry : open.back().owner);
        };
        for (const Block<A>& block : blocks) {
            while (!open.empty() && open.back().last < block.first) close_one();
            const std::uint32_t owner = open.empty() ? block.entry : std::min(block.entry, open.back().owner);
            emit(block.first, owner);
            open.push_back({block.last, owner});
        }
        while (!open.empty()) close_one();
        // Swapping with an empty vector frees the blocks' memory, which clear would keep.
        std::vector<Block<A>>().swap(blocks);
        out.starts.shrink_to_fit();
        out.owners.shrink_to_fit();
        return out;
    }

    GeoIpDb db_;
    std::vector<Block<std::uint32_t>> v4_;
    std::vector<Block<Uint128>> v6_;
};

namespace {

// ---- the wire format ----

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Delimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };
// Bounds the fixed stack of open group numbers used in skip.
constexpr unsigned max_group_depth = 100;

// Reads the messages of geoip.dat straight into the index builder. Every read checks the bytes
// left in the enclosing message first, so a declared length never allocates and never reads past
// the end; skipped groups are walked with a counter, not by recursion.
class Decoder {
public:
    // Keeps a reference to `builder`, which must outlive the decoder.
    Decoder(std::string_view bytes, GeoIpIndexBuilder& builder)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()), builder_(builder) {}

    // Reads the top level: field 1 is one entry and is decoded within its own length; any other
    // field is skipped.
    bool list() {
        std::size_t pos = 0;
        while (pos < size_) {
            std::uint32_t field = 0, wire = 0;
            if (!key(pos, size_, field, wire)) return false;
            if (field == 1) {
                std::size_t end = 0;
                if (!expect(wire, Delimited, "GeoIPList.entry", pos) || !delimited(pos, size_, end)) return false;
                if (!entry(pos, end)) return false;
                pos = end;
            } else if (!skip(pos, size_, field, wire)) {
                return false;
            }
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    struct PendingRange {
        Uint128 address;
        std::uint8_t prefix;
        bool ipv6;
    };

    // Always returns false, so callers can return its result directly; the offset is where the bad
    // item began.
    bool fail(std::string_view what, std::size_t at) {
        error_ = fmt::format("{} at byte {}", what, at);
        return false;
    }

    // Base-128, least significant group first. Example: bytes 0xAC 0x02 give 0x2C | (2 << 7) =
    // 300.
    bool varint(std::size_t& pos, std::size_t end, std::uint64_t& value) {
        const std::size_t start = pos;
        value = 0;
        for (unsigned i = 0; i < 10; ++i) {
            if (pos >= end) return fail("cut-off varint", start);
            const unsigned char byte = data_[pos++];
            value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0) return true;
        }
        return fail("varint longer than ten bytes", start);
    }

    // The low three bits are the wire type and the rest is the field number. Example: key 0x0A
    // gives field 1 with wire type 2.
    bool key(std::size_t& pos, std::size_t end, std::uint32_t& field, std::uint32_t& wire) {
        const std::size_t start = pos;
        std::uint64_t value = 0;
        if (!varint(pos, end, value)) return false;
        if (value > std::numeric_limits<std::uint32_t>::max()) return fail("key above 32 bits", start);
        wire = static_cast<std::uint32_t>(value & 7);
        field = static_cast<std::uint32_t>(value >> 3);
        if (wire == 6 || wire == 7) return fail(fmt::format("invalid wire type {}", wire), start);
        if (field == 0) return fail("field number 0", start);
        return true;
    }

    bool expect(std::uint32_t wire, WireType wanted, std::string_view field, std::size_t at) {
        if (wire == wanted) return true;
        return fail(fmt::format("{} has wire type {} instead of {}", field, wire, static_cast<std::uint32_t>(wanted)), at);
    }

    // A length and the end of the bytes it announces, which must lie within `end`.
    bool delimited(std::size_t& pos, std::size_t end, std::size_t& inner_end) {
        const std::size_t start = pos;
        std::uint64_t length = 0;
        if (!varint(pos, end, length)) return false;
        if (length > end - pos) return fail(fmt::format("length {} runs past the end of its message", length), start);
        inner_end = pos + static_cast<std::size_t>(length);
        return true;
    }

    // Start groups are handled by skip before they reach here, and key rejects types 6 and 7, so
    // the default case is a stray end group.
    bool skip_scalar(std::size_t& pos, std::size_t end, std::uint32_t wire) {
        const std::size_t start = pos;
        switch (wire) {
            case Varint: {
                std::uint64_t ignored = 0;
                return varint(pos, end, ignored);
            }
            case Fixed64:
            case Fixed32: {
                const std::size_t width = wire == Fixed64 ? 8 : 4;
                if (width > end - pos) return fail("cut-off fixed-size field", start);
                pos += width;
                return true;
            }
            case Delimited: {
                std::size_t inner_end = 0;
                if (!delimited(pos, end, inner_end)) return false;
                pos = inner_end;
                return true;
            }
            default:
                return fail("unexpected end of group", start);
        }
    }

    // Skips a field of a number this file does not use, groups and all.
    bool skip(std::size_t& pos, std::size_t end, std::uint32_t field, std::uint32_t wire) {
        // An explicit stack of group numbers stands in for recursion; each end group must close
        // the innermost open group.
        if (wire != StartGroup) return skip_scalar(pos, end, wire);
        std::array<std::uint32_t, max_group_depth> open{};
        unsigned depth = 0;
        open[depth++] = field;
        while (depth > 0) {
            // A group must close before the enclosing message's end.
            if (pos >= end) return fail("group without its end", pos);
            const std::size_t at = pos;
            std::uint32_t inner_field = 0, inner_wire = 0;
            if (!key(pos, end, inner_field, inner_wire)) return false;
            if (inner_wire == StartGroup) {
                if (depth == max_group_depth) return fail("groups nested deeper than 100 levels", at);
                open[depth++] = inner_field;
            } else if (inner_wire == EndGroup) {
                if (open[depth - 1] != inner_field) return fail("end of group does not match its start", at);
                --depth;
            } else if (!skip_scalar(pos, end, inner_wire)) {
                return false;
            }
        }
        return true;
    }

    // Repeated fields are allowed: a later country code replaces an earlier one, and every cidr
    // adds to ranges_. The code is checked as UTF-8 even when the entry is then dropped.
    bool entry(std::size_t pos, std::size_t end) {
        std::string_view code;
        bool reverse_match = false;
        ranges_.clear();
        while (pos < end) {
            const std::size_t at = pos;
            std::uint32_t field = 0, wire = 0;
            if (!key(pos, end, field, wire)) return false;
            if (field == 1) {
                std::size_t code_end = 0;
                if (!expect(wire, Delimited, "GeoIP.country_code", at) || !delimited(pos, end, code_end)) return false;
                code = std::string_view(reinterpret_cast<const char*>(data_ + pos), code_end - pos);
                if (!text::is_valid_utf8(code)) return fail("country code is not valid UTF-8", pos);
                pos = code_end;
            } else if (field == 2) {
                std::size_t cidr_end = 0;
                if (!expect(wire, Delimited, "GeoIP.cidr", at) || !delimited(pos, end, cidr_end)) return false;
                if (!cidr(pos, cidr_end)) return false;
                pos = cidr_end;
            } else if (field == 3) {
                std::uint64_t value = 0;
                if (!expect(wire, Varint, "GeoIP.reverse_match", at) || !varint(pos, end, value)) return false;
                reverse_match = value != 0;
            } else if (!skip(pos, end, field, wire)) {
                return false;
            }
        }
        // A dropped entry takes no id, so later entries keep consecutive ids.
        if (code.size() != 2 || reverse_match) return true;
        std::array<char, 2> upper{};
        for (std::size_t i = 0; i < 2; ++i) {
            const char c = code[i];
            // Only ASCII a-z is upper-cased; any other byte is kept as it is.
            upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        const std::uint32_t id = builder_.add_entry(upper);
        for (const PendingRange& range : ranges_) builder_.add_range(id, range.address, range.prefix, range.ipv6);
        return true;
    }

    // The prefix defaults to 0 when absent, and only its low 8 bits are kept. block_of treats any
    // value at or above the family's width as a single address.
    bool cidr(std::size_t pos, std::size_t end) {
        std::string_view ip;
        std::uint64_t prefix = 0;
        while (pos < end) {
            const std::size_t at = pos;
            std::uint32_t field = 0, wire = 0;
            if (!key(pos, end, field, wire)) return false;
            if (field == 1) {
                std::size_t ip_end = 0;
                if (!expect(wire, Delimited, "CIDR.ip", at) || !delimited(pos, end, ip_end)) return false;
                ip = std::string_view(reinterpret_cast<const char*>(data_ + pos), ip_end - pos);
                pos = ip_end;
            } else if (field == 2) {
                if (!expect(wire, Varint, "CIDR.prefix", at) || !varint(pos, end, prefix)) return false;
            } else if (!skip(pos, end, field, wire)) {
                return false;
            }
        }
        // A range of the wrong length is dropped on its own; the entry and its other ranges stay.
        if (ip.size() != 4 && ip.size() != 16) return true;
        Uint128 address = 0;
        // Big-endian, so four bytes fill the low 32 bits, as CidrRange expects.
        for (const char byte : ip) address = (address << 8) | static_cast<unsigned char>(byte);
        ranges_.push_back({address, static_cast<std::uint8_t>(prefix & 0xff), ip.size() == 16});
        return true;
    }

    const unsigned char* data_;
    std::size_t size_;
    GeoIpIndexBuilder& builder_;
    std::vector<PendingRange> ranges_;  // of the entry being read; kept only if the entry is
    std::string error_;
};

template <typename A>
std::uint32_t owner_at(const GeoIpDb::Partition<A>& partition, A address) {
    const auto after = std::upper_bound(partition.starts.begin(), partition.starts.end(), address);
    if (after == partition.starts.begin()) return GeoIpDb::no_entry;
    return partition.owners[static_cast<std::size_t>(after - partition.starts.begin()) - 1];
}

}  // namespace

Result<GeoIpDb> GeoIpDb::load(const std::filesystem::path& path) {
    // Without waiting: a FIFO in the engine folder would hold this thread, and every country lookup
    // queued behind the load, until some writer came.
    auto bytes = lib::read_file(path);
    // Read failures pass through unchanged.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // An empty optional from read_file is reported as ENOENT for the path.
    if (!*bytes) return std::unexpected(CoreError::io_errno(path, ENOENT));
    return decode(**bytes);
}

Result<GeoIpDb> GeoIpDb::decode(std::string_view bytes) {
    // The builder is dropped on failure, so a malformed file yields no partial table.
    GeoIpIndexBuilder builder;
    Decoder decoder(bytes, builder);
    if (!decoder.list()) return std::unexpected(CoreError::Subscription{"geoip.dat: " + decoder.error()});
    return std::move(builder).finish();
}

// Codes shorter than two bytes are padded with zero bytes and longer ones are cut; nothing is
// upper-cased or filtered here.
GeoIpDb GeoIpDb::from_entries(std::span<const GeoIpEntry> entries) {
    GeoIpIndexBuilder builder;
    for (const GeoIpEntry& entry : entries) {
        std::array<char, 2> code{};
        for (std::size_t i = 0; i < 2 && i < entry.country_code.size(); ++i) code[i] = entry.country_code[i];
        const std::uint32_t id = builder.add_entry(code);
        for (const CidrRange& range : entry.ranges) builder.add_range(id, range.address, range.prefix, range.ipv6);
    }
    return std::move(builder).finish();
}

std::optional<std::string> GeoIpDb::country_of(const boost::asio::ip::address& address) const {
    std::uint32_t owner = no_entry;
    if (address.is_v4()) {
        owner = owner_at(v4_, address.to_v4().to_uint());
    } else {
        const auto six = address.to_v6();
        // The IPv4-mapped form uses the IPv4 partition, so an IPv6 range covering ::ffff:0:0/96
        // never answers for it.
        if (six.is_v4_mapped()) {
            owner = owner_at(v4_, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, six).to_uint());
        } else {
            Uint128 value = 0;
            // Built big-endian, the same way Decoder::cidr builds the ranges.
            for (const unsigned char byte : six.to_bytes()) value = (value << 8) | byte;
            owner = owner_at(v6_, value);
        }
    }
    if (owner == no_entry) return std::nullopt;
    // A valid owner is an index into codes_, since ids come from add_entry.
    return std::string(codes_[owner].data(), 2);
}

namespace geoip {

// Example: "de" becomes D and E, giving the bytes F0 9F 87 A9 and F0 9F 87 AA; for Z, 0xA6 + 25 =
// 0xBF stays within the range.
std::optional<std::string> flag_emoji(std::string_view code) {
    const std::string_view trimmed = text::trim(code);
    if (trimmed.size() != 2) return std::nullopt;
    std::string flag;
    for (char c : trimmed) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return std::nullopt;
        // U+1F1E6 REGIONAL INDICATOR SYMBOL LETTER A and its followers: F0 9F 87 A6..BF.
        flag += "\xF0\x9F\x87";
        flag += static_cast<char>(0xA6 + (c - 'A'));
    }
    return flag;
}

}  // namespace geoip

}  // namespace velmora
