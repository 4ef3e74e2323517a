// Taking the values the engine was given, and what looks like an id or a key, out of the engine's
// output before the program's log keeps it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora::connection {

// `text` with one "[redacted]" in place of each run of text covered by any of:
// - an occurrence of one of `secrets`: one of 8 characters or more wherever it stands; a shorter
//   one only where it stands as a word of its own, so that a common short value is not cut out of
//   the words, times and numbers that contain it by chance (which would spoil them and, by the
//   marker's place, tell the value). Spaces, quotes, "@", "=", and ":", "." and "/" count as ends
//   of a word, except ":", "." and "/" between two digits (times, dates, addresses); "-", "_" and
//   "+" between two word characters do not. A short value glued to a longer one counts too.
// - a token shaped like an id or a key: a UUID, or 20 or more Base64 characters mixing letters and
//   digits, not a path nor a label of a dotted host name;
// - whatever follows "invalid UUID: " on its line, where the engine quotes an id it refused.
// Overlapping and adjacent matches make one run, so no piece of one value is left beside another.
// Time and memory grow linearly with the text and the secrets' total length.
std::string redact(std::string_view text, std::span<const std::string> secrets);

}  // namespace velmora::connection
