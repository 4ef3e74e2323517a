// Starts the engine in ENGINE_DIR on CONFIG through the supervisor, prints the engine's pid and
// waits to be killed. The supervisor test kills it with SIGKILL and expects the engine to die too;
// the engine-record test gives a RECORD file and leaves an engine behind that outlives it.
//
//   engine_parent ENGINE_DIR CONFIG PORT [RECORD]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "supervisor.hpp"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: engine_parent ENGINE_DIR CONFIG PORT [RECORD]\n");
        return 2;
    }
    using namespace velmora;
    const std::filesystem::path folder = argv[1];
    const supervisor::EnginePaths paths{folder / "xray", folder, argc == 5 ? argv[4] : ""};
    auto started = runtime::runtime().block_on(
        supervisor::start(paths, argv[2], static_cast<std::uint16_t>(std::stoi(argv[3]))));
    if (!started) {
        std::fprintf(stderr, "engine_parent: %s\n", started.error().to_string().c_str());
        return 1;
    }
    std::printf("%d\n", started->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}
