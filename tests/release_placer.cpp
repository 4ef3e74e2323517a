// Puts the staged release of ENGINE_DIR in place as a connection does, with the Nth rename of the
// process held: it prints "paused" there and waits to be killed. The session test kills it with
// SIGKILL between two renames and lets the next connection find what it left. Prints "placed TAG",
// "nothing" or "refused: WHY" when it is not stopped.
//
// With "tunnel", it makes the engine of ENGINE_DIR fit for tunnel mode instead, as a tunnel-mode
// connection does, from the release host RELEASES_URL trusted through CA_FILE; it prints
// "tunnel TAG" or "refused: WHY". With "back", it puts the previous release back in place, as a
// connection does whose new engine failed its first start; it prints "back TAG refused TAG" or
// "refused: WHY".
//
// STEP is N for the Nth rename, or "change:N" for the Nth change of the folders of any kind (a
// rename, a link, a file or folder removed, a folder made); 0 holds none. With
// VELMORA_TEST_FS_JOURNAL naming a folder, every change and every fsync that succeeded is written
// to the file "journal" there, for the power-cut model of tests/support/power_cut_tree.hpp: one
// line each, "KIND<TAB>PATH[<TAB>TARGET<TAB>COPY]", paths with their folders' links resolved; a
// rename or a link comes with a copy of the file it put in place ("-" for a folder).
//
//   release_placer ENGINE_DIR STEP
//   release_placer ENGINE_DIR STEP back
//   release_placer ENGINE_DIR STEP tunnel RELEASES_URL CA_FILE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "core_manager.hpp"
#include "fs_journal_writer.hpp"
#include "runtime.hpp"

using namespace velmora::testing::fs_journal;
namespace fs_journal = velmora::testing::fs_journal;

namespace {

std::atomic<int> pause_at{0};
std::atomic<bool> every_change{false};
std::atomic<int> counted{0};

// Holds the calling thread for good when this is the step to pause at.
void maybe_pause(bool is_rename) {
    if (!is_rename && !every_change) return;
    if (++counted != pause_at) return;
    std::printf("paused\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

// The path of `name` in the folder `dir` (a descriptor, or AT_FDCWD), its folder's links resolved.
std::string absolute(int dir, const char* name) {
    if (name[0] == '/' || dir == AT_FDCWD) return fs_journal::absolute(name);
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return name;
    return std::string(target, static_cast<std::size_t>(n)) + "/" + name;
}

// A copy of the regular file at `path` in the journal's folder: "-" for a folder, a link or
// nothing readable.
std::string copy_of_file(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "-";
    return copy_of(path.c_str());
}

// A change from `from` to `to` (empty for a change of one path), run by `call` and written to the
// journal when it succeeded. A rename or link is written with what it put at `to`.
template <typename Call>
int change(const char* kind, bool is_rename, const std::string& from, const std::string& to, Call call) {
    maybe_pause(is_rename);
    if (!journal_folder()) return call();
    const std::lock_guard lock(journal_mutex);
    const int result = call();
    if (result == 0) {
        std::string line = std::string(kind) + "\t" + from;
        if (!to.empty()) line += "\t" + to + "\t" + copy_of_file(to);
        append(line);
    }
    return result;
}

int removal(int dir, const char* path, int flags) {
    const bool folder = (flags & AT_REMOVEDIR) != 0;
    const std::string where = journal_folder() ? absolute(dir, path) : std::string();
    return change(folder ? "rmdir" : "unlink", false, where, {},
                  [&] { return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags)); });
}

}  // namespace

// Found before the C library's by the core library and the C++ library (the link exports them),
// whichever of them the placing uses.
extern "C" int rename(const char* from, const char* to) noexcept {
    const bool journal = journal_folder() != nullptr;
    return change("rename", true, journal ? absolute(AT_FDCWD, from) : "", journal ? absolute(AT_FDCWD, to) : "",
                  [&] { return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to)); });
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    const bool journal = journal_folder() != nullptr;
    return change("rename", true, journal ? absolute(from_dir, from) : "", journal ? absolute(to_dir, to) : "",
                  [&] { return static_cast<int>(::syscall(SYS_renameat, from_dir, from, to_dir, to)); });
}

extern "C" int link(const char* from, const char* to) noexcept {
    const bool journal = journal_folder() != nullptr;
    return change("link", false, journal ? absolute(AT_FDCWD, from) : "", journal ? absolute(AT_FDCWD, to) : "",
                  [&] { return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0)); });
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
    const bool journal = journal_folder() != nullptr;
    return change("link", false, journal ? absolute(from_dir, from) : "", journal ? absolute(to_dir, to) : "",
                  [&] { return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags)); });
}

extern "C" int unlink(const char* path) noexcept { return removal(AT_FDCWD, path, 0); }

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept { return removal(dir, path, flags); }

extern "C" int rmdir(const char* path) noexcept { return removal(AT_FDCWD, path, AT_REMOVEDIR); }

extern "C" int remove(const char* path) noexcept {
    struct stat st{};
    const bool folder = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    return removal(AT_FDCWD, path, folder ? AT_REMOVEDIR : 0);
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
    const std::string where = journal_folder() ? absolute(AT_FDCWD, path) : std::string();
    return change("mkdir", false, where, {}, [&] { return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode)); });
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
    const std::string where = journal_folder() ? absolute(dir, path) : std::string();
    return change("mkdir", false, where, {}, [&] { return static_cast<int>(::syscall(SYS_mkdirat, dir, path, mode)); });
}

extern "C" int fsync(int fd) { return fsync_recorded(fd); }

int main(int argc, char** argv) {
    const std::string mode = argc >= 4 ? argv[3] : "";
    const bool tunnel = argc == 6 && mode == "tunnel";
    const bool back = argc == 4 && mode == "back";
    if (argc != 3 && !tunnel && !back) {
        std::fprintf(stderr, "usage: release_placer ENGINE_DIR STEP [back | tunnel RELEASES_URL CA_FILE]\n");
        return 2;
    }
    std::string step = argv[2];
    if (step.starts_with("change:")) {
        every_change = true;
        step = step.substr(7);
    }
    pause_at = std::stoi(step);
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
    if (back) {
        const auto went = core_manager::go_back_to_previous_release(manager);
        if (!went) {
            std::printf("refused: %s\n", went.error().to_string().c_str());
            return 1;
        }
        std::printf("back %s refused %s\n", went->back.c_str(), went->refused.c_str());
        return 0;
    }
    const auto placed = core_manager::place_staged_release(manager);
    if (!placed) {
        std::printf("refused: %s\n", placed.error().to_string().c_str());
        return 1;
    }
    std::printf("%s\n", *placed ? ("placed " + **placed).c_str() : "nothing");
    return 0;
}
