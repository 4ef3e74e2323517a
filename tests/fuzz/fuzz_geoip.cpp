// libFuzzer target: decoding geoip.dat from arbitrary bytes and looking addresses up in the result.
#include <cstdint>
#include <string_view>

#include "geoip.hpp"

using namespace velmora;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto db = GeoIpDb::decode(input);
    if (!db) {
        const auto* failure = db.error().get_if<CoreError::Subscription>();
        if (failure == nullptr || !failure->what.starts_with("geoip.dat: ")) __builtin_trap();
        return 0;
    }
    // Addresses taken from the input itself reach the ranges it declares.
    ip::address_v4::bytes_type four{};
    ip::address_v6::bytes_type six{};
    for (std::size_t i = 0; i < size; ++i) {
        four[i % 4] ^= data[i];
        six[i % 16] ^= data[i];
    }
    const ip::address_v4 v4(four);
    const auto plain = db->country_of(v4);
    // The IPv4-mapped form answers like the address inside it.
    if (db->country_of(ip::make_address_v6(ip::v4_mapped, v4)) != plain) __builtin_trap();
    if (plain && plain->size() != 2) __builtin_trap();
    const auto other = db->country_of(ip::address_v6(six));
    if (other && other->size() != 2) __builtin_trap();
    return 0;
}
