/*
 * Replaces getaddrinfo for the test process, so host names ending in chosen suffixes get scripted
 * outcomes while other names go to the next getaddrinfo found with dlsym. The outcomes are a
 * failure after a wait, a wait that never ends, a late answer, an answer depending on a network
 * switch, a name-not-found and a list of many addresses. Atomic counters record how often each
 * case ran. Atomic settings let test threads change the waits and the network state while lookups
 * run on other threads.
 */
#include "unanswered_lookup.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

namespace velmora::testing {

namespace {

// A caller that waits for the lookup shows as one that took this long.
std::atomic<std::chrono::milliseconds> unanswered_wait{std::chrono::seconds(20)};
std::atomic<std::chrono::milliseconds> late_wait{std::chrono::seconds(1)};

std::atomic<int> begun{0};
std::atomic<int> answered{0};
std::atomic<int> waking{0};
std::atomic<int> missing{0};
std::atomic<bool> network_up{true};

// A list as the C library makes it, so that its freeaddrinfo frees it: every entry one block from
// malloc with its address inside, and no canonical name.
int crowded_answer(addrinfo** result) {
    // tail points at the link to fill next, so each entry is appended in constant time and the
    // list keeps address order.
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (int i = 0; i < crowded_addresses; ++i) {
        // One allocation per entry holds the addrinfo followed by its sockaddr_in; if one fails,
        // the entries built so far go back through freeaddrinfo.
        void* block = std::malloc(sizeof(addrinfo) + sizeof(sockaddr_in));
        if (block == nullptr) {
            ::freeaddrinfo(head);
            return EAI_MEMORY;
        }
        auto* entry = new (block) addrinfo{};
        auto* address = new (static_cast<char*>(block) + sizeof(addrinfo)) sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(i));
        entry->ai_family = AF_INET;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_protocol = IPPROTO_TCP;
        entry->ai_addrlen = sizeof(sockaddr_in);
        entry->ai_addr = reinterpret_cast<sockaddr*>(address);
        *tail = entry;
        tail = &entry->ai_next;
    }
    *result = head;
    return 0;
}

}  // namespace

int waking_lookups() { return waking.load(); }
int missing_lookups() { return missing.load(); }
void set_network_up(bool up) { network_up = up; }

int unanswered_lookups() { return begun.load(); }
int answered_lookups() { return answered.load(); }

void set_unanswered_wait(std::chrono::milliseconds wait) { unanswered_wait = wait; }
void set_late_wait(std::chrono::milliseconds wait) { late_wait = wait; }

}  // namespace velmora::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using namespace velmora::testing;
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // Resolved once; RTLD_NEXT finds the getaddrinfo that this definition shadows.
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    // A null node becomes an empty name for the suffix checks, while the forwarded call below
    // still gets the original null.
    const std::string_view name = node != nullptr ? node : "";
    // Suffixes are tested in this order, so a name matching several takes the first match.
    if (name.ends_with(unanswered_suffix)) {
        ++begun;
        std::this_thread::sleep_for(unanswered_wait.load());
        return EAI_AGAIN;
    }
    if (name.ends_with(never_suffix)) {
        ++begun;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (name.ends_with(late_suffix)) {
        ++answered;
        std::this_thread::sleep_for(late_wait.load());
        return next("127.0.0.1", service, hints, result);
    }
    if (name.ends_with(waking_suffix)) {
        ++waking;
        if (!network_up.load()) return EAI_AGAIN;
        return next("127.0.0.1", service, hints, result);
    }
    if (name.ends_with(missing_suffix)) {
        ++missing;
        return EAI_NONAME;
    }
    // The crowded list ignores service and hints and bumps no counter.
    if (name.ends_with(crowded_suffix)) return crowded_answer(result);
    if (name.ends_with(answered_suffix)) {
        ++answered;
        return next("127.0.0.1", service, hints, result);
    }
    return next(node, service, hints, result);
}
