#include "program.hpp"

#include <glib.h>
#include <libintl.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "application.hpp"
#include "logging.hpp"

namespace velmora::app {

namespace {

int stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

std::string system_error() { return std::strerror(errno); }

}  // namespace

int run_program(const BuildConstants& constants, int argc, char** argv) {
    // First of all: a signal that comes while the rest starts up (seconds on a loaded machine)
    // must not end the process before the start-up restore and the shut-down can run. One that
    // came before main is pending since the entry blocked it, and is handled here too.
    catch_terminating_signals();
    const bool colours = logging::colours_from_environment(g_getenv("NO_COLOR"));
    auto filter = logging::filter_from_environment(g_getenv(logging::filter_variable), constants.default_log_filter);
    if (!logging::install(std::move(filter), colours)) return stop("Unable to install global subscriber");
    spdlog::info("Velmora {} ({}), app id {}", constants.version, constants.profile, constants.app_id);

    const std::string bundle_path = (std::filesystem::path(constants.data_dir) / constants.bundle_file).string();
    std::error_code exists_error;
    if (!std::filesystem::exists(bundle_path, exists_error)) {
        return stop("could not find " + constants.bundle_file + " in " + bundle_path +
                    " (was the build system's install step run?)");
    }
    g_autoptr(GError) error = nullptr;
    GResource* bundle = g_resource_load(bundle_path.c_str(), &error);
    if (!bundle) return stop(std::string("could not load installed resources: ") + error->message);

    std::setlocale(LC_ALL, "");
    if (!bindtextdomain(constants.text_domain.c_str(), constants.locale_dir.c_str())) {
        g_resource_unref(bundle);
        return stop("unable to bind the text domain: " + system_error());
    }
    if (!bind_textdomain_codeset(constants.text_domain.c_str(), constants.codeset.c_str())) {
        g_resource_unref(bundle);
        return stop("unable to set codeset: " + system_error());
    }
    if (!textdomain(constants.text_domain.c_str())) {
        g_resource_unref(bundle);
        return stop("unable to switch to the text domain: " + system_error());
    }
    g_set_application_name(constants.app_name.c_str());
    g_resources_register(bundle);

    VelmoraApplication* application = application_new(constants);
    // Not marked for translation: GOption would look it up in the default domain, and the
    // option is meant for the autostart entry rather than for people.
    g_application_add_main_option(G_APPLICATION(application), "start-minimized", 0, G_OPTION_FLAG_NONE,
                                  G_OPTION_ARG_NONE, "Start hidden in the tray (used by autostart)", nullptr);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    g_resources_unregister(bundle);
    g_resource_unref(bundle);
    return status;
}

}  // namespace velmora::app
