// The protobuf wire format written by hand, for test inputs that a message class would refuse to
// make (wrong wire types, cut-off fields) and for files the decoders under test read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::testing::wire {

inline void varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void key(std::string& out, std::uint32_t field, std::uint32_t wire_type) {
    varint(out, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

inline void varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
    key(out, field, 0);
    varint(out, value);
}

inline void bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
    key(out, field, 2);
    varint(out, bytes.size());
    out.append(bytes);
}

}  // namespace velmora::testing::wire
