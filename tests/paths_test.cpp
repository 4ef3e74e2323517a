/*
 * Checks the paths that the paths namespace builds from HOME and the XDG base-directory variables,
 * and checks base_dir and join on their own. Each case sets its variables through Environment,
 * which first clears all five names so that values from the shell running the tests cannot leak
 * in, and puts them back when it goes out of scope. Cases with a missing, empty or relative HOME
 * expect the user's home from the password database, read by password_home.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

using namespace velmora;

namespace {

// Sets the base-directory variables for one case and puts the old values back afterwards.
class Environment {
public:
    // Every one of the five names is saved and unset before values are applied, so a name the map
    // leaves out stays unset, and so does one mapped to nullopt.
    explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            const char* old = std::getenv(name);
            // The value is copied into a string at once, because a pointer from getenv may be
            // invalidated by the setenv and unsetenv calls that follow.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
    }
    // Saved names that had a value get it back; names that were unset are unset again, which also
    // clears anything the case set in between.
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Gives the expected home when HOME is unusable: the current user's entry in the password
// database, or "/" when getpwuid finds no entry.
std::string password_home() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_dir : "/";
}

}  // namespace

TEST(Paths, FollowTheBaseDirectoryRules) {
    const std::string pw = password_home();
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string profiles, state, core, config;
    };
    // Each row gives the profiles file under the config base, the state file and core dir under
    // the data base, and the engine config under the cache base; for example, HOME=/home/user with
    // no XDG values gives /home/user/.config/velmora/profiles.json.
    const Case cases[] = {
        {{{"HOME", "/home/user"}},
         "/home/user/.config/velmora/profiles.json", "/home/user/.local/share/velmora/state.json",
         "/home/user/.local/share/velmora/core", "/home/user/.cache/velmora/config.json"},
        // relative and empty XDG values are ignored
        {{{"HOME", "/home/user"}, {"XDG_CONFIG_HOME", "relative/dir"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "c"}},
         "/home/user/.config/velmora/profiles.json", "/home/user/.local/share/velmora/state.json",
         "/home/user/.local/share/velmora/core", "/home/user/.cache/velmora/config.json"},
        // absolute XDG values win, also without HOME; a trailing slash is not doubled
        {{{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data/"}, {"XDG_CACHE_HOME", "/cache"}},
         "/cfg/velmora/profiles.json", "/data/velmora/state.json", "/data/velmora/core", "/cache/velmora/config.json"},
        {{{"HOME", "/"}}, "/.config/velmora/profiles.json", "/.local/share/velmora/state.json",
         "/.local/share/velmora/core", "/.cache/velmora/config.json"},
        // no HOME, an empty one or a relative one: the password database, never /tmp or a relative path
        {{}, pw + "/.config/velmora/profiles.json", pw + "/.local/share/velmora/state.json",
         pw + "/.local/share/velmora/core", pw + "/.cache/velmora/config.json"},
        {{{"HOME", ""}}, pw + "/.config/velmora/profiles.json", pw + "/.local/share/velmora/state.json",
         pw + "/.local/share/velmora/core", pw + "/.cache/velmora/config.json"},
        {{{"HOME", "home/user"}}, pw + "/.config/velmora/profiles.json", pw + "/.local/share/velmora/state.json",
         pw + "/.local/share/velmora/core", pw + "/.cache/velmora/config.json"},
    };
    for (const auto& c : cases) {
        // env lives only for one pass of the loop, so one case's variables are gone before the
        // next case sets its own.
        const Environment env(c.env);
        EXPECT_EQ(paths::profiles_file(), c.profiles);
        EXPECT_EQ(paths::state_file(), c.state);
        EXPECT_EQ(paths::core_dir(), c.core);
        EXPECT_EQ(paths::engine_config_file(), c.config);
    }
}

// The engine's record lives among the user's state, which cache cleaners leave alone; the place
// of earlier versions is still known so that a record left there is read once.
TEST(Paths, TheEngineRecordIsKeptWithTheStateNotTheCache) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string record, earlier;
    };
    // The record goes under XDG_STATE_HOME or HOME/.local/state, and the earlier place goes under
    // the cache base; for example, XDG_CACHE_HOME=/cache gives /cache/velmora/engine-process, and
    // a relative XDG_STATE_HOME falls back to HOME.
    const Case cases[] = {
        {{{"HOME", "/home/user"}}, "/home/user/.local/state/velmora/engine-process",
         "/home/user/.cache/velmora/engine-process"},
        {{{"HOME", "/home/user"}, {"XDG_STATE_HOME", "/state"}, {"XDG_CACHE_HOME", "/cache"}},
         "/state/velmora/engine-process", "/cache/velmora/engine-process"},
        {{{"HOME", "/home/user"}, {"XDG_STATE_HOME", "relative"}}, "/home/user/.local/state/velmora/engine-process",
         "/home/user/.cache/velmora/engine-process"},
    };
    for (const auto& c : cases) {
        const Environment env(c.env);
        EXPECT_EQ(paths::engine_record_file(), c.record);
        EXPECT_EQ(paths::earlier_engine_record_file(), c.earlier);
    }
}

TEST(Paths, BaseDirAddsNothingAndIsReadAfresh) {
    {
        const Environment env({{"HOME", "/h"}});
        // base_dir returns only the base, with no application folder, and falls back to HOME
        // joined with the given suffix.
        EXPECT_EQ(paths::base_dir("XDG_CONFIG_HOME", ".config"), "/h/.config");
        ::setenv("XDG_CONFIG_HOME", "/changed", 1);
        // The second call sees the new value, so base_dir must read the environment on each call;
        // env's destructor undoes this setenv because XDG_CONFIG_HOME is one of the saved names.
        EXPECT_EQ(paths::base_dir("XDG_CONFIG_HOME", ".config"), "/changed");
    }
    // An empty base yields the part alone, and a separator is added only when the base does not
    // already end with one.
    EXPECT_EQ(paths::join("", "a"), "a");
    EXPECT_EQ(paths::join("/x/", "a"), "/x/a");
    EXPECT_EQ(paths::join("/x", "a"), "/x/a");
}
