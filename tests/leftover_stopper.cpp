// Stops the engine a record names, as a later run of Velmora does, and prints the outcome
// ("Stopped", "NotOurs", ...), and on standard error what it could not check. The engine-record
// test runs it as a process of its own: as the unprivileged uid (--unprivileged drops to it first,
// every capability going with root), in a mount namespace whose /proc hides processes, and with a
// time limit where a record could make it wait.
//
//   leftover_stopper [--unprivileged] RECORD EXECUTABLE GRACE_MS
#include <cstdio>
#include <string>
#include <vector>

#include "child.hpp"
#include "engine_record.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool unprivileged = !args.empty() && args.front() == "--unprivileged";
    if (unprivileged) args.erase(args.begin());
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: leftover_stopper [--unprivileged] RECORD EXECUTABLE GRACE_MS\n");
        return 2;
    }
    using namespace velmora;
    if (unprivileged && !testing::drop_to(testing::unprivileged_uid, testing::unprivileged_gid)) {
        std::perror("leftover_stopper: cannot drop to the unprivileged uid");
        return 3;
    }
    const auto found = engine_record::stop_leftover(args[0], args[1], std::chrono::milliseconds(std::stoi(args[2])));
    std::printf("%s\n", std::string(engine_record::to_string(found.outcome)).c_str());
    // What could not be checked or read, for a failed case's message.
    if (!found.detail.empty()) std::fprintf(stderr, "leftover_stopper: %s\n", found.detail.c_str());
    return 0;
}
