// Name lookups that hang, answer late or never answer, as behind a network that drops DNS, for a
// test program that links unanswered_lookup.cpp: that file defines the program's own getaddrinfo,
// which the C library's callers (libcurl's resolver thread included) reach before the C library's.
#pragma once

#include <chrono>

namespace velmora::testing {

// Names ending in this are never answered: their lookup waits 20 seconds (or what
// set_unanswered_wait says), far past any limit a test allows, and then fails as a name server
// that timed out would. Every other name is looked up as usual.
inline constexpr const char* unanswered_suffix = ".unanswered.test";
// Names ending in this never return from getaddrinfo at all: the thread stays there for good.
inline constexpr const char* never_suffix = ".never.test";
// Names ending in this answer 127.0.0.1 at once.
inline constexpr const char* answered_suffix = ".answered.test";
// Names ending in this answer 127.0.0.1 after a second (or what set_late_wait says).
inline constexpr const char* late_suffix = ".late.test";

// Names ending in this fail at once with EAI_AGAIN ("Temporary failure in name resolution") while
// the network is down (set_network_up), as on a laptop that has just woken, and answer 127.0.0.1
// at once when it is up (the default).
inline constexpr const char* waking_suffix = ".waking.test";
// Names ending in this are no names: they fail at once with EAI_NONAME.
inline constexpr const char* missing_suffix = ".missing.test";
// Names ending in this answer `crowded_addresses` addresses at once (127.0.0.1, 127.0.0.2, ...),
// as a name server that fills a TCP answer does.
inline constexpr const char* crowded_suffix = ".crowded.test";
inline constexpr int crowded_addresses = 4000;

// Lookups of unanswered and never-answered names begun so far.
int unanswered_lookups();
// Lookups of answered and late names begun so far.
int answered_lookups();

// Lookups of waking names begun so far, whether the network was up or not.
int waking_lookups();
// Lookups of missing names begun so far.
int missing_lookups();
void set_network_up(bool up);

// How long the lookups of unanswered names begun from now on wait; for a test that needs them to
// return.
void set_unanswered_wait(std::chrono::milliseconds wait);
// How long the lookups of late names begun from now on wait.
void set_late_wait(std::chrono::milliseconds wait);

}  // namespace velmora::testing
