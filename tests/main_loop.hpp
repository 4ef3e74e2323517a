// Iterating the real GLib default main context from a test, as the application's main loop would.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace velmora::testing {

// Iterates the default main context until `done` holds or `limit` has passed; true when `done`
// held. A short timer keeps the loop from sleeping past the limit when nothing else wakes it.
inline bool run_main_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

// Iterates the default main context for `duration`, whatever happens.
inline void run_main_for(std::chrono::milliseconds duration) {
    run_main_until([] { return false; }, duration);
}

}  // namespace velmora::testing
