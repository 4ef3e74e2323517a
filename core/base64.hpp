// Strict Base64 (RFC 4648, sections 4 and 5) for share links and subscription bodies.
//
// Written by hand because the decoders at hand (OpenSSL's EVP_DecodeBlock and friends) skip white
// space, accept partial padding and ignore non-zero leftover bits, and know only one alphabet;
// links and subscription bodies must be refused or accepted exactly, in a fixed order of variants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::base64 {

enum class Alphabet : bool { Standard, UrlSafe };  // "+/" or "-_"
enum class Padding : bool { Required, Forbidden };

// One strict variant. Refuses every character outside the alphabet (white space included), a
// last character whose leftover low bits are not zero, with Padding::Required a text whose length
// is not a multiple of four or whose "=" is not the complete filling at its end, and with
// Padding::Forbidden any "=" and a length that leaves a single character over. The empty text
// decodes to no bytes. The result is bytes, not necessarily UTF-8.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding);

// Tries the four variants in this order and returns the bytes of the first that succeeds: standard
// with padding, standard without, URL-safe with padding, URL-safe without.
std::optional<std::string> decode_any(std::string_view text);

// Encodes bytes; with `pad` the output is filled with "=" to a multiple of four characters.
std::string encode(std::string_view bytes, Alphabet alphabet, bool pad);

}  // namespace velmora::base64
