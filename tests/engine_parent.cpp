// Starts the engine in ENGINE_DIR on CONFIG through the supervisor, prints the engine's pid and
// waits to be killed. The supervisor test kills it with SIGKILL and expects the engine to die too;
// the engine-record test gives a RECORD file and leaves an engine behind that outlives it. With
// --unprivileged it first drops to the unprivileged uid, every capability going with root, as a
// normal user's Velmora runs.
//
//   engine_parent [--unprivileged] ENGINE_DIR CONFIG PORT [RECORD]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "supervisor.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool unprivileged = !args.empty() && args.front() == "--unprivileged";
    if (unprivileged) args.erase(args.begin());
    if (args.size() != 3 && args.size() != 4) {
        std::fprintf(stderr, "usage: engine_parent [--unprivileged] ENGINE_DIR CONFIG PORT [RECORD]\n");
        return 2;
    }
    using namespace velmora;
    if (unprivileged && !testing::drop_to(testing::unprivileged_uid, testing::unprivileged_gid)) {
        std::perror("engine_parent: cannot drop to the unprivileged uid");
        return 3;
    }
    const std::filesystem::path folder = args[0];
    const supervisor::EnginePaths paths{folder / "xray", folder, args.size() == 4 ? args[3] : ""};
    auto started = runtime::runtime().block_on(
        supervisor::start(paths, args[1], static_cast<std::uint16_t>(std::stoi(args[2]))));
    if (!started) {
        std::fprintf(stderr, "engine_parent: %s\n", started.error().to_string().c_str());
        return 1;
    }
    std::printf("%d\n", started->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}
