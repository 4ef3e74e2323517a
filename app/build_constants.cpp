/*
 * Fills BuildConstants from the values the build configuration defines. The bundle file, resource
 * path, text domain, codeset, display name and default log filter are fixed here.
 */
#include "build_constants.hpp"

#include "build_config.h"

namespace velmora::app {

BuildConstants installed_constants() {
    return {
        .version = VELMORA_APP_VERSION,
        .profile = VELMORA_PROFILE,
        .app_id = VELMORA_APP_ID,
        .data_dir = VELMORA_DATA_DIR,
        .bundle_file = "velmora.gresource",
        .resource_base_path = "/org/korvath/Velmora",
        .icon_dir = VELMORA_ICON_DIR,
        .text_domain = "velmora",
        .locale_dir = VELMORA_LOCALE_DIR,
        .codeset = "UTF-8",
        .app_name = "Velmora",
        .default_log_filter = "velmora=info",
    };
}

}  // namespace velmora::app
