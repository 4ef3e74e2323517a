/*
 * Works out where each per-user file lives from the XDG base-directory variables, reading the
 * environment on every call and creating nothing. Each public path takes base_dir (the variable
 * when absolute, else the home folder joined with a fallback), then joins "velmora" and the file
 * name. The home folder comes from HOME when absolute, else from the password database, else "/".
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::paths {

namespace {

std::string home_from_password_database() {
    // sysconf gives -1 when the system sets no limit, so the buffer then starts at 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small: 16384 becomes 32768 and the call is tried again. Any
    // other error ends the loop with `found` left null.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // Only an absolute home folder is taken, the same rule as for HOME.
    if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
    // A user without a usable entry gets the root folder: writing there fails plainly instead of
    // landing in a folder that other users can write to.
    return "/";
}

std::string home_dir() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    return home_from_password_database();
}

std::filesystem::path velmora_file(std::string_view variable, std::string_view fallback, std::string_view name) {
    return join(join(base_dir(variable, fallback), "velmora"), name);
}

}  // namespace

std::filesystem::path join(const std::filesystem::path& left, std::string_view right) {
    std::string out = left.native();
    // Adds no second slash: "/home/a" and ".config" give "/home/a/.config", "/" and "x" give "/x",
    // and an empty left gives the right part alone.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(right);
    return out;
}

std::filesystem::path base_dir(std::string_view variable, std::string_view fallback) {
    const char* value = std::getenv(std::string(variable).c_str());
    // A relative or empty value counts as unset, so the home-folder fallback is used.
    if (value && value[0] == '/') return value;
    return join(home_dir(), fallback);
}

std::filesystem::path profiles_file() { return velmora_file("XDG_CONFIG_HOME", ".config", "profiles.json"); }
std::filesystem::path state_file() { return velmora_file("XDG_DATA_HOME", ".local/share", "state.json"); }
std::filesystem::path core_dir() { return velmora_file("XDG_DATA_HOME", ".local/share", "core"); }
std::filesystem::path engine_config_file() { return velmora_file("XDG_CACHE_HOME", ".cache", "config.json"); }
std::filesystem::path engine_record_file() { return velmora_file("XDG_STATE_HOME", ".local/state", "engine-process"); }
std::filesystem::path earlier_engine_record_file() {
    return velmora_file("XDG_CACHE_HOME", ".cache", "engine-process");
}

}  // namespace velmora::paths
