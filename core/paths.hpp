// Where Velmora keeps its files, derived from the XDG base-directory variables.
// The environment is read afresh on every call; nothing is created here.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::paths {

// The XDG variable when it holds an absolute path, else the home folder joined with `fallback`.
// The home folder is HOME when it is absolute, else the user's entry in the password database:
// the engine folder later receives network capabilities, so a relative or shared folder such as
// /tmp must never be used.
std::filesystem::path base_dir(std::string_view variable, std::string_view fallback);

std::filesystem::path profiles_file();       // $XDG_CONFIG_HOME/velmora/profiles.json
std::filesystem::path state_file();          // $XDG_DATA_HOME/velmora/state.json
std::filesystem::path core_dir();            // $XDG_DATA_HOME/velmora/core
std::filesystem::path engine_config_file();  // $XDG_CACHE_HOME/velmora/config.json
std::filesystem::path engine_record_file();  // $XDG_STATE_HOME/velmora/engine-process
// Where versions before kept the engine's record, among files a cache cleaner may remove.
std::filesystem::path earlier_engine_record_file();  // $XDG_CACHE_HOME/velmora/engine-process

// Joins with exactly one "/" between the parts unless `left` is empty or already ends with "/".
std::filesystem::path join(const std::filesystem::path& left, std::string_view right);

}  // namespace velmora::paths
