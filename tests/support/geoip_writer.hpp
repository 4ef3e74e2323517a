// Writes geoip.dat files for tests and benchmarks, kept apart from the decoder under test so that
// the two do not share a mistake.
#pragma once

#include <arpa/inet.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf_wire.hpp"

namespace velmora::testing::geoip_file {

// The 4 or 16 network-order bytes of an address text.
inline std::string ip(std::string_view text) {
    const std::string owned(text);
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, owned.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
    if (::inet_pton(AF_INET6, owned.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 16);
    throw std::invalid_argument("not an address: " + owned);
}

// CIDR { 1 ip bytes; 2 prefix uint32 }
inline std::string cidr(std::string_view ip_bytes, std::uint64_t prefix) {
    std::string out;
    wire::bytes_field(out, 1, ip_bytes);
    wire::varint_field(out, 2, prefix);
    return out;
}

// GeoIP { 1 country_code string; 2 cidr repeated CIDR; 3 reverse_match bool }
inline std::string entry(std::string_view code, const std::vector<std::string>& cidrs, bool reverse_match = false) {
    std::string out;
    wire::bytes_field(out, 1, code);
    for (const auto& c : cidrs) wire::bytes_field(out, 2, c);
    if (reverse_match) wire::varint_field(out, 3, 1);
    return out;
}

// GeoIPList { 1 entry repeated GeoIP }
inline std::string list(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) wire::bytes_field(out, 1, e);
    return out;
}

}  // namespace velmora::testing::geoip_file
