// Loaded into the program under test with LD_PRELOAD: its constructor runs after the program's
// .preinit_array and before main, writes $VELMORA_HOLD_DIR/held and waits there until
// $VELMORA_HOLD_DIR/release exists (at most 30 s). A test sends its signal meanwhile: while the
// program is still being loaded, before it has run any code of its own but the entry's.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[gnu::constructor]] void hold_before_main() {
    const char* dir = std::getenv("VELMORA_HOLD_DIR");
    if (!dir) return;
    char held[4096];
    char release[4096];
    std::snprintf(held, sizeof held, "%s/held", dir);
    std::snprintf(release, sizeof release, "%s/release", dir);
    const int marker = ::open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0) ::close(marker);
    const timespec step{.tv_sec = 0, .tv_nsec = 10'000'000};
    for (int waited = 0; waited < 3000 && ::access(release, F_OK) != 0; ++waited) ::nanosleep(&step, nullptr);
}

}  // namespace
