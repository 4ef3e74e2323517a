// VelmoraJsonDialog: the user's own engine configuration, checked by the engine before it is used,
// and the way back to the configuration Velmora builds. Built from ui/json-dialog.ui; opened from
// the preferences.
#pragma once

#include <adwaita.h>

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "error.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_JSON_DIALOG (velmora_json_dialog_get_type())
G_DECLARE_FINAL_TYPE(VelmoraJsonDialog, velmora_json_dialog, VELMORA, JSON_DIALOG, AdwDialog)

G_END_DECLS

namespace velmora::app {

// A dialog showing the stored custom configuration, else the one Velmora would build for the
// selected server, else "Select a server first."; Reset is sensitive only while a custom one is
// stored. The caller presents it.
VelmoraJsonDialog* json_dialog_new(VelmoraConnectionManager* manager);

// The check file: "config-check.json" in Velmora's cache folder.
std::filesystem::path config_check_file();

// Writes `document` to the check file, runs the engine of `engine_dir` in its test mode on it, and
// deletes the file again. Checks in this process run one after the other, because they share the
// file. Runs on the runtime; file work goes to its blocking pool.
boost::asio::awaitable<Result<void>> check_config_task(nlohmann::ordered_json document, std::filesystem::path engine_dir);

}  // namespace velmora::app
