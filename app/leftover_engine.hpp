// An engine that an earlier run left behind: a Velmora killed while connected cannot stop its
// engine, and one with file capabilities (tunnel mode) outlives it, keeping its port and, in
// tunnel mode, the computer's traffic. Start-up and every connection stop it before going on.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "supervisor.hpp"

namespace velmora::connection {

// Stops the engine that `paths.record` names when it is still one Velmora started from
// `paths.executable` (SIGTERM, then SIGKILL after `grace`), on the runtime's blocking pool, and
// logs what it found; the same for a record left where earlier versions kept it. A record folder
// that is not the user's alone (lib::make_own_folder) is neither read nor written: the error is
// logged and `paths.record` is cleared, so that the engine started with `paths` is not recorded.
// Never fails. Cancelling ends the wait at once (operation_aborted is thrown); the stop goes on
// on the pool, and `paths` is left as it was.
boost::asio::awaitable<void> stop_leftover_engine(supervisor::EnginePaths& paths, std::chrono::milliseconds grace);

// The same for the user's engine folder, as a task of its own on the runtime (start-up).
void stop_leftover_engine_soon();

}  // namespace velmora::connection
