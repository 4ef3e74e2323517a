// A private set of XDG folders for a test program, made and put in the environment before any
// other thread exists (setenv is unsafe once the runtime's threads run).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::testing {

// A fresh folder named after `prefix` in the temporary folder, with XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME pointed at "data", "config", "cache" and
// "state" inside it.
inline std::filesystem::path private_xdg_root(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    const std::filesystem::path root = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    return root;
}

}  // namespace velmora::testing
