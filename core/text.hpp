// Small text helpers shared by the whole core library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);

// The text without any character that has the Unicode White_Space property, wherever it stands.
std::string remove_white_space(std::string_view text);

// Whether any character of the text has the Unicode White_Space property.
bool contains_white_space(std::string_view text);

// The byte position of the first character with the Unicode White_Space property, or npos.
std::size_t find_white_space(std::string_view text);

// Lower-cases the ASCII letters A-Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Reads bytes as UTF-8, replacing each maximal invalid subpart by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Outside text as a person can read it: bytes that are not UTF-8 become U+FFFD, a control
// character that is white space (tab, line feed, vertical tab, form feed, carriage return, next
// line) becomes a space, and every other control character (C0, DEL and C1) is dropped. Such text
// shown in a label, a notification or a terminal can neither send escape sequences nor start a
// line of its own.
std::string readable(std::string_view outside);

// `readable` line by line: each line feed stays, so an engine's output keeps its lines.
std::string readable_lines(std::string_view outside);

// A name from outside (a link's label, a subscription's title): `readable` and trimmed; none when
// nothing is left that shows, that is when every character left is white space or a default
// ignorable code point (zero-width spaces and joiners, the byte order mark, bidirectional marks).
std::optional<std::string> readable_name(std::string_view outside);

// Outside text (a server name, an address, a link, a header) made safe for one log line: control
// characters (C0, DEL and C1) become "\n", "\r", "\t", "\xNN" or "\u00NN", bytes that are not UTF-8
// become "\xNN", and a backslash is doubled, so that such text can neither start a forged line nor
// send escape sequences to a terminal, and an escape in the output always comes from here.
std::string escape_for_log(std::string_view outside);

// A random UUID version 4 in lowercase hyphenated form (36 characters).
std::string uuid_v4();

}  // namespace velmora::text
