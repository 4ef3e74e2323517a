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
std::atomic<std::chrono::milliseconds> late_wait{std::chrono::seconds(1)};

std::atomic<int> begun{0};
std::atomic<int> answered{0};

}  // namespace

int unanswered_lookups() { return begun.load(); }
int answered_lookups() { return answered.load(); }

void set_unanswered_wait(std::chrono::milliseconds wait) { unanswered_wait = wait; }
void set_late_wait(std::chrono::milliseconds wait) { late_wait = wait; }

}  // namespace velmora::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using namespace velmora::testing;
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string_view name = node != nullptr ? node : "";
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
    if (name.ends_with(answered_suffix)) {
        ++answered;
        return next("127.0.0.1", service, hints, result);
    }
    return next(node, service, hints, result);
}
