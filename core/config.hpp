// The engine configuration document for one connection, and writing a JSON document to a file.
//
// Objects are nlohmann::json (a std::map underneath), so every object is written with its members
// in byte order of their keys, whatever order they were added in.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config_input.hpp"
#include "config_outbound.hpp"
#include "config_routing.hpp"
#include "error.hpp"

namespace velmora::config {

// The whole document. Fails only when the server cannot be turned into an outbound (see
// proxy_outbound). Logs a warning when the server asks to skip certificate checks, which the
// engine no longer allows.
Result<nlohmann::json> build(const EngineConfigInput& input);

// Writes `document` pretty-printed (two-space indent, no final newline) to the sibling
// "<stem>.json.tmp" with mode 0600 and renames it over `path`; missing parent folders are made.
// After a failure the temporary file may stay and `path` keeps its old content.
Result<void> write_json(const std::filesystem::path& path, const nlohmann::json& document);

}  // namespace velmora::config
