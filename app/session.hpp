// The connection session: one task on the runtime per connection attempt. It makes sure an
// engine is installed (waiting for the download only when there is none: a newer release is
// fetched beside the running engine and put in place at the next connection), writes its
// configuration, in tunnel mode gets the engine's capabilities, starts the engine, points the
// desktop at it in system-proxy mode, forwards the engine's output, samples its traffic once a
// second and restarts it when it exits. It reports
// everything as SessionEvent messages and obeys the stop channel at every step: a stop ends the
// step that waits (a download, the engine's start, the tunnel's route wait), and one that came
// before a step that changes something outside the program (the engine's start, the tunnel grant,
// the desktop's proxy, Connected) keeps that step from running.
//
// Every session ends with exactly one Stopped or Failed, also when a step throws, and its way out
// (desktop proxy restored, engine stopped) runs before that last message in every case. The stop
// receiver is released only after the way out, so a sender awaiting its end knows the session is over.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session_events.hpp"
#include "session_settings.hpp"

namespace velmora::connection {

boost::asio::awaitable<void> session_task(SessionParams params, SessionSettings settings, EventSender events,
                                          StopReceiver stop);

// Starts session_task on a strand of the runtime and returns at once.
void spawn_session(SessionParams params, SessionSettings settings, EventSender events, StopReceiver stop);

}  // namespace velmora::connection
