// A private home for a benchmark's files: the XDG folders under a new temporary folder, set in the
// environment the first time it is asked for and the same for the rest of the process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::bench {

inline std::filesystem::path private_home() {
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        std::filesystem::path dir = ::mkdtemp(pattern.data());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            const auto sub = dir / name;
            std::filesystem::create_directories(sub);
            ::setenv(name, sub.c_str(), 1);
        }
        return dir;
    }();
    return home;
}

}  // namespace velmora::bench
