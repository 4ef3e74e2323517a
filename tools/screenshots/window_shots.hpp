// The main window's scenes for the screenshot tool: empty, 24,000 servers with every latency
// state and flags, connected, busy, subscriptions with quota bars, 360 px wide, the import
// dialog with each hint and both removal questions, in light and dark style.
#pragma once

#include <adwaita.h>

#include <filesystem>
#include <functional>

#include "runtime.hpp"

namespace velmora::screenshots {

// Saves the window as OUT_DIR/<name>.png.
using Save = std::function<void(GtkWindow* window, const char* name)>;

// Gives the window a content of `width` × `height` pixels: the default size of a window on a
// display without a window manager also holds the frame the toolkit draws around it.
app::MainTask<> resize(GtkWindow* window, int width, int height);

app::MainTask<> window_scenes(GtkWindow* window, Save save);

}  // namespace velmora::screenshots
