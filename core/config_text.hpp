// The reader of a custom engine configuration as the user typed it.
//
// The engine itself decides what a configuration means; this reader only finds out whether the
// text is one JSON value and, when it is not, says what is wrong and where, in the words users
// of the engine's tooling know ("expected `,` or `}` at line 3 column 7"). It differs from the
// strict reader of core/json.hpp on purpose: a key given twice is not a fault (the engine takes
// the last one, and so does this reader), and any kind of value passes, not only an object.
//
// Positions: the line counts from 1; the column is the number of bytes of that line read up to and
// including the one where the fault was found, 0 when nothing of the line was read.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace velmora::config_text {

// More arrays and objects nested in one another than this is a fault ("recursion limit exceeded").
inline constexpr int max_nesting = 127;

// Parses `text` as one JSON value with white space (blank, tab, line feed, carriage return) around
// it. Keys keep the order of their first appearance; a repeated key replaces the earlier value.
// Numbers: integers from 0 up that fit 64 bits stay unsigned, negative ones that fit stay signed,
// everything else (fractions, exponents, larger integers, -0) becomes a double.
std::expected<nlohmann::ordered_json, JsonError> parse(std::string_view text);

// The custom configuration as the engine runs it for a connection: `document` with the top-level
// "api" set to the statistics service on 127.0.0.1:`stats_port` (replacing any value) and an empty
// "stats" added when the document has none. A document that is not an object is returned as it
// is, for the engine to refuse.
nlohmann::ordered_json with_statistics(nlohmann::ordered_json document, std::uint16_t stats_port);

}  // namespace velmora::config_text
