// A name lookup that never answers, as behind a network that drops DNS, for a test program that
// links unanswered_lookup.cpp: that file defines the program's own getaddrinfo, which the C
// library's callers (libcurl's resolver thread included) reach before the C library's.
#pragma once

#include <chrono>

namespace velmora::testing {

// Names ending in this are never answered: their lookup waits 20 seconds (or what
// set_unanswered_wait says), far past any limit a test allows, and then fails as a name server
// that timed out would. Every other name is looked up as usual.
inline constexpr const char* unanswered_suffix = ".unanswered.test";

// Lookups of such names begun so far.
int unanswered_lookups();

// How long the lookups begun from now on wait; for a test that needs them to return.
void set_unanswered_wait(std::chrono::milliseconds wait);

}  // namespace velmora::testing
