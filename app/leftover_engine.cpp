#include "leftover_engine.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/detached.hpp>

#include "core_manager.hpp"
#include "engine_record.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace velmora::connection {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Said in the log of every start. Where nothing could be checked, the line says what could not be
// and which process may still hold the port: a later connection that finds its port taken says
// the same to the user (supervisor::leftover_note).
void report(const engine_record::Stop& found) {
    const auto logger = log::get("velmora::connection");
    switch (found.outcome) {
        case engine_record::Leftover::Stopped:
            logger->warn("an engine left running by an earlier run was stopped");
            break;
        case engine_record::Leftover::Killed:
            logger->warn("an engine left running by an earlier run ignored SIGTERM and was killed");
            break;
        case engine_record::Leftover::NotOurs:
            logger->info("the recorded engine process is no longer ours; left alone");
            break;
        case engine_record::Leftover::Undecided:
            logger->warn("the engine an earlier run recorded (process {}) could not be checked or stopped now: {}; "
                         "left alone, it may still hold the port",
                         found.engine, found.detail);
            break;
        case engine_record::Leftover::Unreadable:
            if (found.kept.empty()) {
                logger->error("the engine record could not be read ({}) nor moved aside; an engine an earlier run "
                              "left may still hold the port",
                              found.detail);
            } else {
                logger->error("the engine record could not be read ({}); it was kept as {}, and an engine an "
                              "earlier run left may still hold the port",
                              found.detail, text::lossy_utf8(found.kept.native()));
            }
            break;
        case engine_record::Leftover::None:
        case engine_record::Leftover::Current:
            break;
    }
}

}  // namespace

asio::awaitable<void> stop_leftover_engine(supervisor::EnginePaths& paths, std::chrono::milliseconds grace) {
    if (paths.record.empty()) co_return;
    // Waits for the engine to end, and for a caller already doing the same. A record that an
    // earlier version kept in the cache folder is read once: the stop removes it. A record is read
    // or written only in a folder that is the user's alone: one that another user can fill (or a
    // link into their folder) would name a process of theirs to be stopped.
    struct Found {
        std::vector<engine_record::Stop> outcomes;
        std::vector<CoreError> refused;
        bool record_usable = true;
    };
    // The job owns what it reads: a stop of the awaiting side (Disconnect, Quit) leaves it to end
    // on the pool without the caller, whose paths may be gone by then.
    const auto found = co_await runtime::run_blocking_abandonable([record = paths.record, executable = paths.executable,
                                                                   grace] {
        Found out;
        const auto earlier = velmora::paths::earlier_engine_record_file();
        std::error_code ignored;
        if (earlier != record && fs::symlink_status(earlier, ignored).type() != fs::file_type::not_found) {
            if (auto own = lib::make_own_folder(earlier.parent_path()); own) {
                out.outcomes.push_back(engine_record::stop_leftover(earlier, executable, grace));
            } else {
                out.refused.push_back(std::move(own.error()));
            }
        }
        if (auto own = lib::make_own_folder(record.parent_path()); own) {
            out.outcomes.push_back(engine_record::stop_leftover(record, executable, grace));
            // Kept aside when a later engine was recorded in its place: stopped, or kept again.
            const auto kept = engine_record::kept_path(record);
            if (fs::symlink_status(kept, ignored).type() != fs::file_type::not_found) {
                out.outcomes.push_back(engine_record::stop_leftover(kept, executable, grace));
            }
        } else {
            out.refused.push_back(std::move(own.error()));
            out.record_usable = false;
        }
        return out;
    });
    for (const auto& outcome : found.outcomes) report(outcome);
    for (const auto& error : found.refused) {
        log::get("velmora::connection")->error("the engine's record is neither read nor written there: {}", error);
    }
    if (!found.record_usable) paths.record.clear();
}

void stop_leftover_engine_soon() {
    const auto dir = paths::core_dir();
    supervisor::EnginePaths paths{dir / core_manager::engine_file, dir, paths::engine_record_file()};
    // The paths live in the task's own frame.
    auto task = [](supervisor::EnginePaths engine, std::chrono::milliseconds grace) -> asio::awaitable<void> {
        co_await stop_leftover_engine(engine, grace);
    };
    runtime::runtime().spawn(task(std::move(paths), supervisor::Timings{}.stop_wait), asio::detached);
}

}  // namespace velmora::connection
