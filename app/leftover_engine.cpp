#include "leftover_engine.hpp"

#include <boost/asio/detached.hpp>

#include "core_manager.hpp"
#include "engine_record.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime.hpp"

namespace velmora::connection {

namespace asio = boost::asio;

asio::awaitable<void> stop_leftover_engine(supervisor::EnginePaths paths, std::chrono::milliseconds grace) {
    if (paths.record.empty()) co_return;
    // Waits for the engine to end, and for a caller already doing the same.
    const auto outcome = co_await runtime::run_blocking(
        [&] { return engine_record::stop_leftover(paths.record, paths.executable, grace); });
    const auto logger = log::get("velmora::connection");
    switch (outcome) {
        case engine_record::Leftover::Stopped:
            logger->warn("an engine left running by an earlier run was stopped");
            break;
        case engine_record::Leftover::Killed:
            logger->warn("an engine left running by an earlier run ignored SIGTERM and was killed");
            break;
        case engine_record::Leftover::NotOurs:
            logger->info("the recorded engine process is no longer ours; left alone");
            break;
        case engine_record::Leftover::None:
        case engine_record::Leftover::Current:
            break;
    }
}

void stop_leftover_engine_soon() {
    const auto dir = paths::core_dir();
    supervisor::EnginePaths paths{dir / core_manager::engine_file, dir, paths::engine_record_file()};
    runtime::runtime().spawn(stop_leftover_engine(std::move(paths), supervisor::Timings{}.stop_wait), asio::detached);
}

}  // namespace velmora::connection
