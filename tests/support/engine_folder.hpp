// An engine folder for tests: the stand-in engine (tools/engine-standin) copied as `xray`, small
// but well-formed `geoip.dat` and `geosite.dat` files and, when asked, a `VERSION` file. The
// stand-in's path comes from VELMORA_STANDIN_ENGINE, which tests/meson.build sets.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::testing {

inline std::filesystem::path standin_engine() {
    const char* path = std::getenv("VELMORA_STANDIN_ENGINE");
    if (path == nullptr || *path == '\0') {
        throw std::runtime_error("VELMORA_STANDIN_ENGINE is not set; run the tests through meson");
    }
    return path;
}

// One GeoIPList entry "PRIVATE" with 127.0.0.0/8, in protobuf encoding.
inline std::string small_geoip_dat() {
    const std::string cidr = std::string("\x0a\x04\x7f\x00\x00\x00\x10\x08", 8);
    const std::string entry = std::string("\x0a\x07PRIVATE", 9) + "\x12" + static_cast<char>(cidr.size()) + cidr;
    return std::string("\x0a") + static_cast<char>(entry.size()) + entry;
}

// One GeoSiteList entry "PRIVATE" with the domain "localhost".
inline std::string small_geosite_dat() {
    const std::string domain = std::string("\x08\x00\x12\x09localhost", 13);
    const std::string entry = std::string("\x0a\x07PRIVATE", 9) + "\x12" + static_cast<char>(domain.size()) + domain;
    return std::string("\x0a") + static_cast<char>(entry.size()) + entry;
}

struct EngineFolderOptions {
    std::optional<std::string> version;  // written to VERSION when set
    bool geoip = true;
    bool geosite = true;
};

// Fills `dir` (made when missing) and returns the path of its `xray`.
inline std::filesystem::path make_engine_folder(const std::filesystem::path& dir, const EngineFolderOptions& options = {}) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const fs::path xray = dir / "xray";
    fs::copy_file(standin_engine(), xray, fs::copy_options::overwrite_existing);
    fs::permissions(xray, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    };
    if (options.geoip) write("geoip.dat", small_geoip_dat());
    if (options.geosite) write("geosite.dat", small_geosite_dat());
    if (options.version) write("VERSION", *options.version);
    return xray;
}

}  // namespace velmora::testing
