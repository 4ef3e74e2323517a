// Values fixed when the program is built. The program takes them as an argument, so that tests run
// the same code against the build tree (their data folder and schemas) instead of the installed one.
#pragma once

#include <string>

namespace velmora::app {

struct BuildConstants {
    std::string version;
    std::string profile;
    std::string app_id;
    // Folder of the resource bundle, and the bundle's file name in it.
    std::string data_dir;
    std::string bundle_file;
    std::string resource_base_path;
    // The icon theme folder the program's icons were installed to (holding "hicolor").
    std::string icon_dir;
    std::string text_domain;
    std::string locale_dir;
    std::string codeset;
    std::string app_name;
    std::string default_log_filter;
};

// The constants of the installed program; the folders follow the build's prefix.
BuildConstants installed_constants();

}  // namespace velmora::app
