// The dialogs' scenes for the screenshot tool: server details with its QR code, the engine log,
// the connections with every verdict, the custom configuration accepted and rejected, the
// preferences with rules and the "New rule" alert, in light and dark style and 360 px wide.
#pragma once

#include <adwaita.h>

#include "runtime.hpp"
#include "window_shots.hpp"

namespace velmora::screenshots {

app::MainTask<> dialog_scenes(GtkWindow* window, GSettings* settings, Save save);

}  // namespace velmora::screenshots
