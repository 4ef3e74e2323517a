// A name lookup that never answers, as behind a network that drops DNS, for a test program that
// links unanswered_lookup.cpp: that file defines the program's own getaddrinfo, which the C
// library's callers (libcurl's resolver thread included) reach before the C library's.
#pragma once

namespace velmora::testing {

// Names ending in this are never answered: their lookup waits 20 seconds, far past any limit a
// test allows, and then fails as a name server that timed out would. Every other name is looked
// up as usual.
inline constexpr const char* unanswered_suffix = ".unanswered.test";

// Lookups of such names begun so far.
int unanswered_lookups();

}  // namespace velmora::testing
