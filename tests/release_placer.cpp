// Puts the staged release of ENGINE_DIR in place as a connection does, with the Nth rename of the
// process held: it prints "paused" there and waits to be killed. The session test kills it with
// SIGKILL between two renames and lets the next connection find what it left. Prints "placed TAG",
// "nothing" or "refused: WHY" when it is not stopped.
//
// With "tunnel", it makes the engine of ENGINE_DIR fit for tunnel mode instead, as a tunnel-mode
// connection does, from the release host RELEASES_URL trusted through CA_FILE; it prints
// "tunnel TAG" or "refused: WHY".
//
//   release_placer ENGINE_DIR N
//   release_placer ENGINE_DIR N tunnel RELEASES_URL CA_FILE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "core_manager.hpp"
#include "runtime.hpp"

namespace {

std::atomic<int> pause_at{0};
std::atomic<int> renames{0};

// Holds the calling thread for good when this is the rename to pause at.
void maybe_pause() {
    if (++renames != pause_at) return;
    std::printf("paused\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Found before the C library's by the core library (the link exports them), whichever of them the
// placing uses.
extern "C" int rename(const char* from, const char* to) {
    maybe_pause();
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    maybe_pause();
    static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return next(from_dir, from, to_dir, to);
}

int main(int argc, char** argv) {
    const bool tunnel = argc == 6 && std::string(argv[3]) == "tunnel";
    if (argc != 3 && !tunnel) {
        std::fprintf(stderr, "usage: release_placer ENGINE_DIR N [tunnel RELEASES_URL CA_FILE]\n");
        return 2;
    }
    pause_at = std::stoi(argv[2]);
    using namespace velmora;
    if (tunnel) {
        const auto manager = core_manager::CoreManager::create(
            argv[1], "velmora-test/1.0", {.releases_url = argv[4], .ca_bundle = std::filesystem::path(argv[5])});
        const auto support = runtime::runtime().block_on(core_manager::ensure_tunnel_support(manager, [](EngineStage) {}));
        if (!support) {
            std::printf("refused: %s\n", support.error().to_string().c_str());
            return 1;
        }
        std::printf("tunnel %s\n", support->version.c_str());
        return 0;
    }
    const auto manager = core_manager::CoreManager::create(argv[1], "velmora-test/1.0");
    const auto placed = core_manager::place_staged_release(manager);
    if (!placed) {
        std::printf("refused: %s\n", placed.error().to_string().c_str());
        return 1;
    }
    std::printf("%s\n", *placed ? ("placed " + **placed).c_str() : "nothing");
    return 0;
}
