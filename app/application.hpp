// VelmoraApplication: the process's one application object. It owns the connection manager, the
// settings and the tray, adds the application's actions, and shows, builds or keeps hidden the
// main window at each activation.
#pragma once

#include <adwaita.h>

#include "build_constants.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_APPLICATION (velmora_application_get_type())
G_DECLARE_FINAL_TYPE(VelmoraApplication, velmora_application, VELMORA, APPLICATION, AdwApplication)

G_END_DECLS

namespace velmora::app {

// The application with its three construction properties, remembering `constants`.
VelmoraApplication* application_new(const BuildConstants& constants);

// Catches SIGTERM, SIGINT and SIGHUP for good, then lets through those the program's entry kept
// blocked (signals_at_entry.cpp): each is recorded at once and, once the application's main loop
// turns, quits it through its orderly shut-down (the first logs "signal {} received, shutting down
// cleanly"; later ones are absorbed).
void catch_terminating_signals();

}  // namespace velmora::app
