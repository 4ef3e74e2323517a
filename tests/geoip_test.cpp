/*
 * Checks GeoIpDb against hand-built geoip.dat bytes, made with the test writer's file helpers
 * (list, entry, cidr) and raw wire helpers (key, varint, bytes_field). Lookup cases decode a table
 * and compare country_of answers for given addresses. Malformed cases require a Subscription error
 * whose text starts with "geoip.dat: " and names a byte offset. Load cases read a real file and
 * check the Io error for a missing path, a directory and a FIFO, under a timeout. A seeded random
 * test requires both from_entries and decode to answer exactly like a reference scan; the last
 * test covers flag_emoji.
 */
#include "geoip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "geoip_writer.hpp"
#include "temp_dir.hpp"

using namespace velmora;
namespace file = velmora::testing::geoip_file;
namespace wire = velmora::testing::wire;
using boost::asio::ip::make_address;

namespace {

using Lookups = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Gives the empty string when decoding succeeds, the Subscription text when it fails that way, and
// otherwise a marked message built from the error, so that a wrong error kind fails the caller's
// prefix comparison and shows up in its output.
std::string decode_error(std::string_view bytes) {
    const auto db = GeoIpDb::decode(bytes);
    if (db) return "";
    const auto* sub = db.error().get_if<CoreError::Subscription>();
    return sub ? sub->what : "not a subscription error: " + db.error().to_string();
}

// A field of a number the file does not use, in each wire type (the group holds a nested group).
std::string unknown_fields() {
    // The wire types come from each key's last argument: field 9 is a varint, 10 is fixed64 (eight
    // raw bytes), 11 is length-delimited, 12 is a group and 14 is fixed32 (four raw bytes).
    std::string out;
    wire::varint_field(out, 9, 300);
    wire::key(out, 10, 1);
    out.append(8, '\x01');
    wire::bytes_field(out, 11, "ignored");
    // Group 12 holds varint field 1 and an empty group 13, which opens with wire type 3 and closes
    // with wire type 4. Ending 12 only after 13 keeps each end matched to its own start.
    wire::key(out, 12, 3);
    wire::varint_field(out, 1, 5);
    wire::key(out, 13, 3);
    wire::key(out, 13, 4);
    wire::key(out, 12, 4);
    wire::key(out, 14, 5);
    out.append(4, '\x02');
    return out;
}

// Opens `depth` groups numbered from 20 upward, then closes them innermost first so that every end
// matches its start. Depth 100 must decode and 101 must fail, as the two tests below check.
std::string nested_groups(unsigned depth) {
    std::string out;
    for (unsigned i = 0; i < depth; ++i) wire::key(out, 20 + i, 3);
    for (unsigned i = depth; i > 0; --i) wire::key(out, 20 + i - 1, 4);
    return out;
}

}  // namespace

TEST(GeoIpDecode, LookupsFollowFileOrderAndTheDroppingRules) {
    struct Case {
        const char* name;
        std::string bytes;
        Lookups lookups;
    };
    const std::vector<Case> cases = {
        {"mapped and compatible forms",
            file::list({file::entry("AA", {file::cidr(file::ip("1.2.3.0"), 24)}),
                file::entry("BB", {file::cidr(file::ip("::1.2.3.0"), 120)})}),
            {{"1.2.3.4", "AA"}, {"::ffff:1.2.3.4", "AA"}, {"::1.2.3.4", "BB"}, {"1.2.4.1", std::nullopt}}},
        {"compatible form without an IPv6 range",
            file::list({file::entry("AA", {file::cidr(file::ip("1.2.3.0"), 24)})}),
            {{"::1.2.3.4", std::nullopt}, {"::ffff:1.2.3.4", "AA"}}},
        {"dropped codes and reversed entries",
            file::list({file::entry("A", {file::cidr(file::ip("10.0.0.0"), 8)}),
                file::entry("ABC", {file::cidr(file::ip("10.0.0.0"), 8)}),
                file::entry("", {file::cidr(file::ip("10.0.0.0"), 8)}),
                file::entry("RR", {file::cidr(file::ip("10.0.0.0"), 8)}, true),
                file::entry("OK", {file::cidr(file::ip("10.0.0.0"), 8)})}),
            {{"10.1.2.3", "OK"}}},
        {"lower case answers in upper case, other bytes stay",
            file::list({file::entry("de", {file::cidr(file::ip("5.0.0.0"), 8)}),
                file::entry("\xc3\xa9", {file::cidr(file::ip("6.0.0.0"), 8)})}),
            {{"5.5.5.5", "DE"}, {"6.6.6.6", "\xc3\xa9"}}},
        {"prefix 0 hides later entries of its family only",
            file::list({file::entry("ZZ", {file::cidr(file::ip("9.9.9.9"), 0)}),
                file::entry("V4", {file::cidr(file::ip("1.0.0.0"), 8)}),
                file::entry("V6", {file::cidr(file::ip("2001:db8::"), 32)})}),
            {{"1.1.1.1", "ZZ"}, {"255.255.255.255", "ZZ"}, {"0.0.0.0", "ZZ"}, {"2001:db8::1", "V6"}}},
        {"prefix 32 and above is the one address; only the low 8 bits of a prefix count",
            file::list({file::entry("EX", {file::cidr(file::ip("1.2.3.4"), 32), file::cidr(file::ip("1.2.3.9"), 40),
                    file::cidr(file::ip("1.2.3.200"), 255)}),
                file::entry("WR", {file::cidr(file::ip("7.1.2.3"), 256 + 8)}),
                file::entry("SX", {file::cidr(file::ip("2001:db8::5"), 128), file::cidr(file::ip("2001:db8::7"), 200)})}),
            {{"1.2.3.4", "EX"}, {"1.2.3.5", std::nullopt}, {"1.2.3.9", "EX"}, {"1.2.3.8", std::nullopt},
                {"1.2.3.200", "EX"}, {"7.200.0.0", "WR"}, {"8.0.0.0", std::nullopt},
                {"2001:db8::5", "SX"}, {"2001:db8::6", std::nullopt}, {"2001:db8::7", "SX"}}},
        {"the bits past the prefix do not matter",
            file::list({file::entry("HB", {file::cidr(file::ip("10.1.2.3"), 8)})}),
            {{"10.200.0.1", "HB"}, {"11.0.0.0", std::nullopt}, {"9.255.255.255", std::nullopt}}},
        {"the first entry wins over a later, narrower one",
            file::list({file::entry("WI", {file::cidr(file::ip("100.0.0.0"), 8)}),
                file::entry("NA", {file::cidr(file::ip("100.64.0.0"), 16)}),
                file::entry("LA", {file::cidr(file::ip("101.0.0.0"), 16), file::cidr(file::ip("101.0.0.0"), 8)})}),
            {{"100.64.1.1", "WI"}, {"101.0.0.1", "LA"}, {"101.9.0.1", "LA"}}},
        {"a 5-byte ip is dropped, the entry's other ranges still match",
            file::list({file::entry("FV", {file::cidr(std::string(5, '\x01'), 8), file::cidr(file::ip("44.0.0.0"), 8)})}),
            {{"1.1.1.1", std::nullopt}, {"44.4.4.4", "FV"}}},
        {"an entry whose ranges were all dropped never matches",
            file::list({file::entry("NO", {file::cidr("", 0), file::cidr(std::string(3, 'x'), 0)}),
                file::entry("YE", {file::cidr(file::ip("0.0.0.0"), 0)})}),
            {{"3.3.3.3", "YE"}}},
        {"the last of a repeated scalar counts",
            [] {
                std::string cidr;
                wire::bytes_field(cidr, 1, file::ip("1.0.0.0"));
                wire::varint_field(cidr, 2, 0);
                wire::bytes_field(cidr, 1, file::ip("2.0.0.0"));
                wire::varint_field(cidr, 2, 8);
                std::string entry;
                wire::bytes_field(entry, 1, "XX");
                wire::bytes_field(entry, 2, cidr);
                wire::varint_field(entry, 3, 1);
                // The second code and the second reverse_match value replace the first ones, so
                // the entry is "LS" and is not reversed, which means it is kept.
                wire::bytes_field(entry, 1, "LS");
                wire::varint_field(entry, 3, 0);
                return file::list({entry});
            }(),
            {{"2.2.2.2", "LS"}, {"1.1.1.1", std::nullopt}}},
        {"unknown fields of every wire type are skipped at every level",
            [] {
                // Unknown fields are placed before and after the message at the cidr, entry and
                // list levels. The trailing 100-deep group is the deepest nesting accepted at the
                // top level.
                std::string cidr = unknown_fields() + file::cidr(file::ip("3.0.0.0"), 8) + unknown_fields();
                std::string entry = unknown_fields() + file::entry("UN", {cidr}) + unknown_fields();
                return unknown_fields() + file::list({entry}) + unknown_fields() + nested_groups(100);
            }(),
            {{"3.1.1.1", "UN"}}},
        {"an empty file", "", {{"1.1.1.1", std::nullopt}, {"::1", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto db = GeoIpDb::decode(c.bytes);
        // Every case here must decode; the message shows the error text if one does not.
        ASSERT_TRUE(db) << db.error().to_string();
        for (const auto& [address, expected] : c.lookups) {
            EXPECT_EQ(db->country_of(make_address(address)), expected) << address;
        }
    }
}

TEST(GeoIpDecode, MalformedFilesFailWithoutATable) {
    const std::string good = file::list({file::entry("AA", {file::cidr(file::ip("1.0.0.0"), 8)})});
    // Wraps raw bytes as field 1 of the list, the entry, so that a fault can be placed one level
    // down. with_cidr goes one level further, under an entry coded "AA".
    const auto with_entry = [](std::string entry_bytes) {
        std::string out;
        wire::bytes_field(out, 1, entry_bytes);
        return out;
    };
    const auto with_cidr = [&](std::string cidr_bytes) {
        std::string entry;
        wire::bytes_field(entry, 1, "AA");
        wire::bytes_field(entry, 2, cidr_bytes);
        return with_entry(entry);
    };
    // Writes a single varint. The cases below use it for keys, computed as field number shifted
    // left by 3 and ORed with the wire type; for example, (5 << 3) | 6 is field 5 with wire type
    // 6.
    const auto key_only = [](std::uint64_t value) {
        std::string out;
        wire::varint(out, value);
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // the start of the text after "geoip.dat: "
    };
    const std::vector<Case> cases = {
        {"cut off in the middle of a message", good.substr(0, good.size() - 3), "length"},
        {"cut off inside a varint", good + "\x48\x96", "cut-off varint"},
        {"a varint of eleven bytes", good + std::string("\x48") + std::string(10, '\xff') + "\x01", "varint longer than ten bytes"},
        {"wire type 6", key_only((5 << 3) | 6), "invalid wire type 6"},
        {"wire type 7", key_only((5 << 3) | 7), "invalid wire type 7"},
        {"a key above 32 bits", key_only(std::uint64_t{1} << 32), "key above 32 bits"},
        {"field number 0", key_only(0 | 2) + "\x00", "field number 0"},
        {"entry with the wrong wire type", key_only((1 << 3) | 0) + "\x01", "GeoIPList.entry has wire type 0"},
        {"code with the wrong wire type", with_entry(key_only((1 << 3) | 0) + "\x01"), "GeoIP.country_code has wire type 0"},
        {"cidr with the wrong wire type", with_entry(key_only((2 << 3) | 5) + "abcd"), "GeoIP.cidr has wire type 5"},
        {"reverse_match with the wrong wire type", with_entry(key_only((3 << 3) | 2) + "\x00"), "GeoIP.reverse_match has wire type 2"},
        {"ip with the wrong wire type", with_cidr(key_only((1 << 3) | 1) + std::string(8, 'x')), "CIDR.ip has wire type 1"},
        {"prefix with the wrong wire type", with_cidr(key_only((2 << 3) | 3) + key_only((2 << 3) | 4)), "CIDR.prefix has wire type 3"},
        {"a length past the end of the data", key_only((1 << 3) | 2) + key_only(~std::uint64_t{0} >> 1), "length 9223372036854775807 runs past"},
        {"a length past the end of its message", with_entry(key_only((1 << 3) | 2) + "\x05" + "AB"), "length 5 runs past"},
        {"a skipped fixed64 cut off", key_only((9 << 3) | 1) + "1234", "cut-off fixed-size field"},
        {"groups nested 101 deep", nested_groups(101), "groups nested deeper than 100 levels"},
        {"a group without its end", key_only((9 << 3) | 3), "group without its end"},
        {"a group ended by another number", key_only((9 << 3) | 3) + key_only((8 << 3) | 4), "end of group does not match"},
        {"an end of group with no start", key_only((9 << 3) | 4), "unexpected end of group"},
        {"a country code that is not UTF-8", file::list({file::entry("\xff\xfe", {})}), "country code is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // If the error is shorter than the expected prefix, substr returns the whole error, so the
        // mismatch appears in the failure message.
        const std::string error = decode_error(c.bytes);
        const std::string expected = std::string("geoip.dat: ") + c.reason;
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        // Every malformed-input error must name the offset where decoding stopped.
        EXPECT_NE(error.find(" at byte "), std::string::npos) << error;
    }
}

TEST(GeoIpLoad, ReadsAFileAndNamesTheUnreadable) {
    const velmora::testing::TempDir dir;
    const auto path = dir.path() / "geoip.dat";
    // The code is written in lower case; the lookup below expects "FR" because decoding
    // upper-cases two-letter codes.
    std::ofstream(path, std::ios::binary) << file::list({file::entry("fr", {file::cidr(file::ip("2a01::"), 16)})});
    const auto db = GeoIpDb::load(path);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(db->country_of(make_address("2a01:e0a::1")), "FR");

    // A FIFO in the engine folder's place of the file would hold the loading thread, and every
    // country lookup behind it, until some writer came.
    const auto fifo = dir.path() / "fifo.dat";
    // mkfifo returns 0 on success; the FIFO is one of the paths that load must refuse.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::filesystem::path path;
        std::string says;
    } cases[] = {
        {dir.path() / "missing.dat", "No such file or directory"},
        {dir.path(), "Is a directory"},
        {fifo, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The load runs on its own thread so that a load blocked on the FIFO can be detected by
        // the 5-second wait.
        auto loading = std::async(std::launch::async, [&] { return GeoIpDb::load(c.path); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Lets the read end, so that the failure is reported instead of the test hanging.
            const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            FAIL() << "still loading after 5 s";
        }
        // get() is reached only once the future is ready; a timeout has already recorded a failure
        // and returned from the test.
        const auto failed = loading.get();
        ASSERT_FALSE(failed);
        // Each unreadable path must give an Io error that carries that path and whose text
        // contains the system's wording, or "is not a regular file" for the FIFO.
        const auto* io = failed.error().get_if<CoreError::Io>();
        ASSERT_NE(io, nullptr) << failed.error().to_string();
        EXPECT_EQ(io->path, c.path);
        EXPECT_NE(failed.error().to_string().find(c.says), std::string::npos) << failed.error();
    }
}

// The index must answer exactly like a scan of the entries in file order. Ranges are drawn from a
// few small neighbourhoods so that they nest and overlap often; addresses are drawn at and around
// the range edges, where a partition goes wrong first, and at random.
TEST(GeoIpIndex, AnswersLikeAScanInFileOrder) {
    // Reference answer: a v4-mapped IPv6 address is treated as its IPv4 address, and the address
    // is read as a big-endian integer. Entries and their ranges are scanned in file order, and the
    // first range of the same family that matches wins. Prefix 0 matches the whole family; a
    // prefix below the width compares the top p bits; any larger prefix needs equality. For
    // example, /8 on IPv4 compares the values shifted right by 24.
    const auto scan = [](const std::vector<GeoIpEntry>& entries, const boost::asio::ip::address& address) -> std::optional<std::string> {
        bool six = address.is_v6() && !address.to_v6().is_v4_mapped();
        Uint128 value = 0;
        if (!six) {
            const auto v4 = address.is_v4() ? address.to_v4()
                                             : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
            value = v4.to_uint();
        } else {
            for (const unsigned char b : address.to_v6().to_bytes()) value = (value << 8) | b;
        }
        const unsigned width = six ? 128 : 32;
        for (const auto& entry : entries) {
            for (const auto& range : entry.ranges) {
                if (range.ipv6 != six) continue;
                const unsigned p = range.prefix;
                const bool match = p == 0 || (p < width ? (value >> (width - p)) == (range.address >> (width - p)) : value == range.address);
                if (match) return entry.country_code;
            }
        }
        return std::nullopt;
    };
    const auto v4_address = [](Uint128 value) { return boost::asio::ip::address(boost::asio::ip::address_v4(static_cast<std::uint32_t>(value))); };
    // Fills the bytes from last to first, so the lowest byte of the integer lands in byte 15.
    const auto v6_address = [](Uint128 value) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        for (int i = 15; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value);
        return boost::asio::ip::address(boost::asio::ip::address_v6(bytes));
    };

    // Fixed seeds make every failure repeatable; the seed is printed with the failing address.
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937_64 random(seed);
        // Gives a uniform value in [0, n); n must be at least 1.
        const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
        // Besides common private blocks, the bases include 0 and values near all-ones, so that
        // edge probes also wrap around the ends of the address space.
        const std::uint32_t v4_bases[] = {0x0a000000, 0x0a010000, 0xc0a80000, 0xffffff00, 0x00000000};
        const Uint128 v6_bases[] = {Uint128{0x20010db8} << 96, (Uint128{0x20010db8} << 96) | (Uint128{1} << 64), 0,
            Uint128{0xffff} << 32, ~Uint128{0} << 16};
        // One to ten entries, coded "AA", "AB" and so on. Each entry gets zero to seven ranges, so
        // entries without ranges also occur.
        std::vector<GeoIpEntry> entries(1 + pick(10));
        for (std::size_t e = 0; e < entries.size(); ++e) {
            entries[e].country_code = {static_cast<char>('A' + e / 26), static_cast<char>('A' + e % 26)};
            const std::size_t count = pick(8);
            for (std::size_t r = 0; r < count; ++r) {
                CidrRange range;
                range.ipv6 = pick(2) == 1;
                if (range.ipv6) {
                    // A 20-bit value shifted left by up to 99 bits scatters set bits across the
                    // address. Four times in five the prefix lies in 96..128; otherwise it is
                    // anything in 0..255, which exercises the low-8-bit and exact-address rules.
                    range.address = v6_bases[pick(5)] | (Uint128{pick(1u << 20)} << pick(100)) | pick(256);
                    range.prefix = static_cast<std::uint8_t>(pick(5) == 0 ? pick(256) : 96 + pick(33));
                } else {
                    range.address = v4_bases[pick(5)] | static_cast<std::uint32_t>(pick(1u << 18));
                    // Five times in six the IPv4 prefix lies in 8..32; otherwise it is anything in
                    // 0..255.
                    range.prefix = static_cast<std::uint8_t>(pick(6) == 0 ? pick(256) : 8 + pick(25));
                }
                entries[e].ranges.push_back(range);
            }
        }
        // The same table through the file format and the decoder.
        std::vector<std::string> messages;
        for (const auto& entry : entries) {
            std::vector<std::string> cidrs;
            for (const auto& range : entry.ranges) {
                std::string ip;
                // Writes the address big-endian, as 16 bytes for IPv6 and 4 bytes for IPv4, which
                // is the form the decoder reads.
                for (int i = range.ipv6 ? 15 : 3; i >= 0; --i) ip.push_back(static_cast<char>(range.address >> (8 * i)));
                cidrs.push_back(file::cidr(ip, range.prefix));
            }
            messages.push_back(file::entry(entry.country_code, cidrs));
        }
        const auto decoded = GeoIpDb::decode(file::list(messages));
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        // The same entries, built directly, so that the index is checked both with and without the
        // file decoder.
        const GeoIpDb built = GeoIpDb::from_entries(entries);

        std::vector<boost::asio::ip::address> probes;
        for (const auto& entry : entries) {
            for (const auto& range : entry.ranges) {
                const unsigned width = range.ipv6 ? 128 : 32;
                const unsigned p = std::min<unsigned>(range.prefix, width);
                const Uint128 full = range.ipv6 ? ~Uint128{0} : Uint128{0xffffffff};
                const Uint128 host = p == 0 ? full : p >= width ? 0 : (full >> p);
                const Uint128 first = range.address & ~host & full;
                const Uint128 last = first | host;
                for (const Uint128 edge : {first, last, (first - 1) & full, (last + 1) & full}) {
                    probes.push_back(range.ipv6 ? v6_address(edge) : v4_address(edge));
                    if (!range.ipv6) probes.push_back(boost::asio::ip::make_address(
                        "::ffff:" + v4_address(edge).to_string()));
                }
            }
        }
        // 50 extra probes per family are drawn the same way as the ranges, so they land in the
        // same neighbourhoods.
        for (int i = 0; i < 50; ++i) {
            probes.push_back(v4_address(v4_bases[pick(5)] | static_cast<std::uint32_t>(pick(1u << 18))));
            probes.push_back(v6_address(v6_bases[pick(5)] | (Uint128{pick(1u << 20)} << pick(100)) | pick(256)));
        }
        for (const auto& address : probes) {
            const auto expected = scan(entries, address);
            // ASSERT ends the test at the first mismatch, with its seed and address in the
            // message.
            ASSERT_EQ(built.country_of(address), expected) << "seed " << seed << " address " << address.to_string();
            ASSERT_EQ(decoded->country_of(address), expected) << "seed " << seed << " address " << address.to_string();
        }
    }
}

TEST(GeoIpFlag, RegionalIndicatorsForTwoLetters) {
    // A code yields a flag only when, after trimming ASCII and Unicode white space, exactly two
    // ASCII letters remain in either case; each letter becomes one regional indicator. Any other
    // input gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"DE", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        {"de", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        {"  de\t\n", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        {"\xC2\xA0" "de\xE3\x80\x80", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},  // Unicode white space
        {"AZ", "\xF0\x9F\x87\xA6\xF0\x9F\x87\xBF"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"DEU", std::nullopt},
        {"D", std::nullopt},
        {"D1", std::nullopt},
        {"D E", std::nullopt},
        {"\xC3\xA9", std::nullopt},  // é: two bytes, not letters A-Z
        {"[]", std::nullopt},
        {"@Z", std::nullopt},
    };
    for (const auto& [code, flag] : cases) EXPECT_EQ(geoip::flag_emoji(code), flag) << code;
}
