#include "unanswered_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

namespace velmora::testing {

namespace {

// A caller that waits for the lookup shows as one that took this long.
std::atomic<std::chrono::milliseconds> unanswered_wait{std::chrono::seconds(20)};

std::atomic<int> begun{0};

}  // namespace

int unanswered_lookups() { return begun.load(); }

void set_unanswered_wait(std::chrono::milliseconds wait) { unanswered_wait = wait; }

}  // namespace velmora::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using namespace velmora::testing;
    if (node != nullptr && std::string_view(node).ends_with(unanswered_suffix)) {
        ++begun;
        std::this_thread::sleep_for(unanswered_wait.load());
        return EAI_AGAIN;
    }
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, result);
}
