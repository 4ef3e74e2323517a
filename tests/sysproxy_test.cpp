// The system proxy against real components: gsettings-desktop-schemas on GSettings' memory and
// keyfile backends, the real kwriteconfig6 and kreadconfig6, and a D-Bus daemon of the tests' own.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "crash_states.hpp"
#include "golden.hpp"
#include "kio_listener.hpp"
#include "runtime.hpp"
#include "sysproxy.hpp"
#include "sysproxy_gnome.hpp"
#include "sysproxy_job.hpp"
#include "sysproxy_kde.hpp"
#include "sysproxy_world.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using namespace velmora::sysproxy;
using velmora::testing::read_file;
using velmora::testing::run_program;
using velmora::testing::run_self;
using velmora::testing::TempDir;
using velmora::testing::world;
using velmora::testing::write_file;

// The GType of a GSettingsBackend that the tests build with g_object_new and hand to
// Gnome::detect. The GnomeLockedModeIsLoggedOnceAndTheRestIsWritten test expects this backend to
// refuse writes to mode with "Can't set readonly key" while it takes every other key.
GType locked_backend_get_type();  // tests/sysproxy_locked_backend.cpp
// Takes full key paths such as "/system/proxy/mode". It takes no backend, so the list it sets is
// not tied to one instance. GnomeKeyAtItsDefaultThatIsLockedCountsAsRefused passes an empty list
// so that an apply goes through, then lists mode to make the restore's write of mode fail.
void locked_backend_lock(const std::vector<std::string>& keys);

namespace {

// Passed to kreadconfig6 as --default, so a key missing from the file reads back as this marker
// rather than as an empty string. That keeps a missing key apart from a key that is set to "",
// which RestoredValuesThatLookLikeOptionsAreWrittenAsValues relies on.
constexpr const char* absent = "<absent>";

// ---- GNOME, read and written in the tests' own way ----

struct Key {
    // Appended to "org.gnome.system.proxy." by open_settings. It is also the first half of the
    // "schema.name" labels in Snapshot and user_set_keys, so parent keys print as ".mode".
    const char* schema;  // child name, "" for the parent
    const char* name;
};

// The ten keys the system proxy owns, and the three it must never touch.
constexpr Key owned_keys[] = {
    {"", "mode"}, {"", "use-same-proxy"}, {"", "ignore-hosts"}, {"http", "host"}, {"http", "port"},
    {"http", "enabled"}, {"https", "host"}, {"https", "port"}, {"socks", "host"}, {"socks", "port"},
};
// These three are only ever compared before and after. RoundTripGivesEveryKeyBack also checks
// that, on a desktop left at its defaults, they never gain a user value, not even one equal to the
// default.
constexpr Key foreign_keys[] = {{"", "autoconfig-url"}, {"ftp", "host"}, {"ftp", "port"}};

// Builds the schema id from the child name. "" gives "org.gnome.system.proxy" and "http" gives
// "org.gnome.system.proxy.http". The lookup is recursive, so parent sources are searched too. A
// null backend makes g_settings_new_full use the default backend, which is the world's memory
// backend. The GSettings keeps its own reference to the schema, so this one is dropped before
// returning.
GSettings* open_settings(const char* child, GSettingsBackend* backend) {
    const std::string id = std::string("org.gnome.system.proxy") + (*child ? "." : "") + child;
    GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(), id.c_str(), TRUE);
    GSettings* settings = g_settings_new_full(schema, backend, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

// One key of a Snapshot. key is the "schema.name" label shown in failure messages, and value is
// the reference returned by g_settings_get_value, which ~Snapshot releases.
struct Value {
    std::string key;
    GVariant* value;
};

// The current values of `keys` (a null backend means the default one, the world's memory backend).
class Snapshot {
public:
    // A template over the array size, so both owned_keys and foreign_keys fit. Values are kept in
    // array order, so two snapshots of the same array line up index by index in expect_same. Each
    // key opens and drops its own GSettings on the given backend.
    template <std::size_t N>
    Snapshot(const Key (&keys)[N], GSettingsBackend* backend = nullptr) {
        for (const Key& k : keys) {
            GSettings* s = open_settings(k.schema, backend);
            values_.push_back({std::string(k.schema) + "." + k.name, g_settings_get_value(s, k.name)});
            g_object_unref(s);
        }
    }
    // Releases each GVariant reference taken in the constructor.
    ~Snapshot() {
        for (auto& v : values_) g_variant_unref(v.value);
    }
    // Copying is deleted because a copy would hold the same GVariant pointers, and both
    // destructors would unref them.
    Snapshot(const Snapshot&) = delete;

    // Compared as GVariants, printed for the message.
    friend void expect_same(const Snapshot& a, const Snapshot& b) {
        // This ASSERT returns only from expect_same. Snapshots of the same key array always have
        // equal sizes, so it fails only when arrays of different keys are compared.
        ASSERT_EQ(a.values_.size(), b.values_.size());
        for (std::size_t i = 0; i < a.values_.size(); ++i) {
            gchar* left = g_variant_print(a.values_[i].value, TRUE);
            gchar* right = g_variant_print(b.values_[i].value, TRUE);
            // g_variant_equal compares both type and value. The strings are printed with type
            // annotations (TRUE), so a difference that is only in type still shows in the message.
            EXPECT_TRUE(g_variant_equal(a.values_[i].value, b.values_[i].value))
                << a.values_[i].key << ": " << left << " vs " << right;
            g_free(left);
            g_free(right);
        }
    }

private:
    // Kept in the order of the key array passed to the constructor.
    std::vector<Value> values_;
};

// A desktop someone has set up: every owned key and the foreign ones away from their defaults.
void customise_gnome(GSettingsBackend* backend = nullptr) {
    GSettings* proxy = open_settings("", backend);
    GSettings* http = open_settings("http", backend);
    GSettings* https = open_settings("https", backend);
    GSettings* socks = open_settings("socks", backend);
    GSettings* ftp = open_settings("ftp", backend);
    // Five entries, against the schema default of three, so a restore that only reset the list to
    // its default would show.
    const gchar* hosts[] = {"corp.example", "10.0.0.0/8", "*.local", "192.168.1.0/24", "printer", nullptr};
    g_settings_set_string(proxy, "mode", "auto");
    g_settings_set_boolean(proxy, "use-same-proxy", FALSE);
    g_settings_set_strv(proxy, "ignore-hosts", hosts);
    // The foreign keys are set away from their defaults too. A restore that touched them would
    // then change a value that Snapshot compares.
    g_settings_set_string(proxy, "autoconfig-url", "http://wpad.corp.example/wpad.dat");
    g_settings_set_string(http, "host", "proxy.corp.example");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_boolean(http, "enabled", TRUE);
    g_settings_set_string(https, "host", "secure.corp.example");
    g_settings_set_int(https, "port", 8443);
    g_settings_set_string(socks, "host", "socks.corp.example");
    g_settings_set_int(socks, "port", 1080);
    g_settings_set_string(ftp, "host", "ftp.corp.example");
    g_settings_set_int(ftp, "port", 2121);
    // Flushes the pending writes so that later readers see them, including a child that opens the
    // same keyfile.
    g_settings_sync();
    for (GSettings* s : {proxy, http, https, socks, ftp}) g_object_unref(s);
}

// Resets every key that each of the five schemas lists, not only the keys in owned_keys and
// foreign_keys, on the default backend. This is what SetUp uses to bring each case back to the
// schema defaults.
void reset_gnome() {
    for (const char* child : {"", "http", "https", "socks", "ftp"}) {
        GSettings* s = open_settings(child, nullptr);
        GSettingsSchema* schema = nullptr;
        // The settings-schema property hands back a new reference, which is released below once
        // the key list has been walked.
        g_object_get(s, "settings-schema", &schema, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** k = keys; *k; ++k) g_settings_reset(s, *k);
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        g_object_unref(s);
    }
    g_settings_sync();
}

// Reads from the default backend and prints without type annotations (FALSE). Strings therefore
// come out single-quoted, as in "'manual'", integers bare, as in "8080", and lists as
// "['localhost', ...]", which is the form the tests compare against.
std::string gnome_text(const char* child, const char* key) {
    GSettings* s = open_settings(child, nullptr);
    GVariant* v = g_settings_get_value(s, key);
    gchar* printed = g_variant_print(v, FALSE);
    std::string text = printed;
    g_free(printed);
    g_variant_unref(v);
    g_object_unref(s);
    return text;
}

// ---- KDE ----

// kioslaverc of a user who has set up KDE: other groups, other keys in the proxy group, a comment.
constexpr const char* custom_kioslaverc =
    "# written by hand\n"
    "[General]\n"
    "Other=keep me\n"
    "\n"
    "[Proxy Settings]\n"
    "AuthMode=0\n"
    "NoProxyFor=.corp.example,intranet\n"
    "Proxy Config Script=http://wpad.corp.example/proxy.pac\n"
    "ProxyType=2\n"
    "httpProxy=http://proxy.corp.example 3128\n"
    "\n"
    "[Cookie Policy]\n"
    "CookieGlobalAdvice=Accept\n";

// A group and key of kioslaverc as kreadconfig6 addresses them.
struct KdeKey {
    const char* group;
    const char* key;
};

// Every key of every group of the files above, and the five owned keys.
constexpr KdeKey kde_keys[] = {
    {"General", "Other"},
    {"Cookie Policy", "CookieGlobalAdvice"},
    {"Proxy Settings", "AuthMode"},
    {"Proxy Settings", "Proxy Config Script"},
    {"Proxy Settings", "ProxyType"},
    {"Proxy Settings", "httpProxy"},
    {"Proxy Settings", "httpsProxy"},
    {"Proxy Settings", "socksProxy"},
    {"Proxy Settings", "NoProxyFor"},
};

// Runs the world's real kreadconfig6 on an explicit file. With --default given, a missing key
// still exits 0 and prints the absent marker, so the exit-code check fails only when the tool
// itself fails.
std::string kread(const std::filesystem::path& file, const char* group, const char* key) {
    auto r = run_program({world().kreadconfig6.string(), "--file", file.string(), "--group", group, "--key", key,
                          "--default", absent});
    EXPECT_EQ(r.exit_code, 0);
    // Drops the one newline that kreadconfig6 prints after the value, so values can be compared as
    // they are.
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
}

// One "group/key=value" line per kde_keys entry, in that order, so that two calls compare as whole
// vectors. For example, a file without ProxyType gives "Proxy Settings/ProxyType=<absent>". A
// missing file makes every line end in the marker.
std::vector<std::string> kde_values(const std::filesystem::path& file) {
    std::vector<std::string> values;
    for (const auto& k : kde_keys) values.push_back(std::string(k.group) + "/" + k.key + "=" + kread(file, k.group, k.key));
    return values;
}

// RoundTripGivesEveryKeyBack asserts that this is the same file that SystemProxy::kioslaverc names
// for the world's environment.
std::filesystem::path world_kioslaverc() { return world().config / "kioslaverc"; }

void expect_kde_applied(const std::filesystem::path& file, int port) {
    const std::string http = "http://127.0.0.1 " + std::to_string(port);
    EXPECT_EQ(kread(file, "Proxy Settings", "ProxyType"), "1");
    EXPECT_EQ(kread(file, "Proxy Settings", "httpProxy"), http);
    EXPECT_EQ(kread(file, "Proxy Settings", "httpsProxy"), http);
    EXPECT_EQ(kread(file, "Proxy Settings", "socksProxy"), "socks://127.0.0.1 " + std::to_string(port));
    EXPECT_EQ(kread(file, "Proxy Settings", "NoProxyFor"), "localhost,127.0.0.0/8,::1");
}

// kioslaverc as an apply with `port` leaves it.
std::string applied_kioslaverc(int port) {
    // The exact text. Tests use it both to seed a file as a killed apply would have left it and to
    // compare a file byte for byte, so any change here must match what the tool writes.
    const std::string p = std::to_string(port);
    return "[Proxy Settings]\nNoProxyFor=localhost,127.0.0.0/8,::1\nProxyType=1\nhttpProxy=http://127.0.0.1 " + p +
           "\nhttpsProxy=http://127.0.0.1 " + p + "\nsocksProxy=socks://127.0.0.1 " + p + "\n";
}

// GNOME's settings in a keyfile that a child reads with GSETTINGS_BACKEND=keyfile, pointed at
// `port` as an apply leaves them, then changed by `after` (the user's later edit).
void keyfile_gnome_applied(const std::filesystem::path& keyfile, int port,
                           void (*after)(GSettingsBackend*) = nullptr) {
    // A keyfile backend rooted at "/" with no root group, so that a child using
    // GSETTINGS_BACKEND=keyfile under the same XDG_CONFIG_HOME reads the same keys.
    GSettingsBackend* backend = g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr);
    {
        auto gnome = Gnome::detect(backend);
        ASSERT_TRUE(gnome);
        // apply returns the keys it could not write, so an empty list means the backend took every
        // key.
        EXPECT_TRUE(gnome->apply(static_cast<std::uint16_t>(port)).empty());
    }
    // Runs the user's later edit on the same backend, so the file holds both the apply and the
    // edit. RestoreSettingsChangedSinceTheApplyAreLeftAlone uses this to switch GNOME's mode off.
    if (after) after(backend);
    // Flushes the writes into the keyfile before a child reads it.
    g_settings_sync();
    g_object_unref(backend);
}

// Runs an awaitable to completion on the program's runtime and returns its result, so that tests
// can call coroutine operations synchronously.
template <typename T>
T block_on(boost::asio::awaitable<T> task) {
    return runtime::runtime().block_on(std::move(task));
}


// The exact text a state file holds once no backup is pending. Tests compare whole files against
// it, so the indentation and line breaks count.
constexpr const char* null_state = "{\n  \"proxy_backup\": null\n}";

// Each case starts from the schema defaults, no kioslaverc and no log lines.
class SystemProxyTest : public ::testing::Test {
protected:
    // Resets GNOME to its schema defaults, deletes kioslaverc and drains the world's log. Each
    // case can then check both the settings and which log lines it alone produced.
    void SetUp() override {
        reset_gnome();
        std::filesystem::remove(world_kioslaverc());
        world().log->take();
    }
    // Runs SetUp again so that the next test, which may not use this fixture, finds neither
    // changed settings nor leftover log lines.
    void TearDown() override { SetUp(); }

    // A fresh folder per test. The state path inside it does not exist, and neither does its
    // parent folder, until an operation saves or a test creates it.
    TempDir dir;
    std::filesystem::path state = dir / "velmora/state.json";
};

// ---- children ----

// A folder of small programs for one case, first on a child's PATH.
struct ScriptDir {
    // Deleted with the object, together with the scripts, config and data folders the tests place
    // below it.
    TempDir dir;
    std::filesystem::path bin = dir / "bin";

    // Opens the folder and bin to everyone, so that a child which gives up root, as the
    // Permissions tests do with --as-nobody, can still reach and run the programs in it.
    ScriptDir() {
        std::filesystem::create_directories(bin);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(bin.c_str(), 0755);
    }
    // A mode of 0644 leaves the file on PATH without execute permission, which KdeTool uses to
    // check that such a file is passed over and the next kwriteconfig6 is used.
    void add(const std::string& name, const std::string& text, mode_t mode = 0755) const {
        write_file(bin / name, text);
        ::chmod((bin / name).c_str(), mode);
    }
    // A config folder whose kioslaverc has a proxy set by hand (type 2), as KDE writes it.
    std::filesystem::path kde_config() const {
        const auto config = dir / "config";
        std::filesystem::create_directories(config);
        write_file(config / "kioslaverc", "[Proxy Settings]\nProxyType=2\n");
        return config;
    }
};

// Finds the first occurrence of prefix anywhere in out and returns the rest of that line. For
// example, out "x\nresult: ok\n" with prefix "result: " gives "ok". A missing prefix gives "<no
// result: line>", which never equals an expected value, so the test fails with a readable message.
std::string line_of(const std::string& out, const std::string& prefix) {
    const auto at = out.find(prefix);
    if (at == std::string::npos) return "<no " + prefix + "line>";
    const auto end = out.find('\n', at);
    return out.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

}  // namespace

// ---- GNOME ----

TEST_F(SystemProxyTest, GnomeBacksUpAppliesAndRestoresEveryStartingPoint) {
    // A starting desktop and the function that prepares it after reset_gnome.
    struct Case {
        const char* label;
        void (*prepare)();
    };
    const Case cases[] = {
        {"schema defaults", [] {}},
        {"customised desktop", [] { customise_gnome(); }},
        {"empty ignore list", [] {
             GSettings* proxy = open_settings("", nullptr);
             const gchar* none[] = {nullptr};
             g_settings_set_strv(proxy, "ignore-hosts", none);
             g_object_unref(proxy);
         }},
    };
    // Each case starts from reset_gnome, so one case's settings cannot carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset_gnome();
        c.prepare();
        // Both snapshots are taken before detect and apply, so they hold the user's values that
        // restore has to reproduce.
        const Snapshot before(owned_keys);
        const Snapshot foreign_before(foreign_keys);
        auto gnome = Gnome::detect();
        ASSERT_TRUE(gnome);
        // The backup is read before the apply overwrites the keys. restore is then given this
        // copy, not the file-based backup that SystemProxy keeps.
        const GnomeBackup backup = gnome->read_backup();
        gnome->apply(8080);
        EXPECT_EQ(gnome_text("http", "host"), "'127.0.0.1'");
        for (const char* child : {"http", "https", "socks"}) EXPECT_EQ(gnome_text(child, "port"), "8080");
        EXPECT_EQ(gnome_text("https", "host"), "'127.0.0.1'");
        EXPECT_EQ(gnome_text("socks", "host"), "'127.0.0.1'");
        EXPECT_EQ(gnome_text("http", "enabled"), "true");
        EXPECT_EQ(gnome_text("", "use-same-proxy"), "true");
        EXPECT_EQ(gnome_text("", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
        EXPECT_EQ(gnome_text("", "mode"), "'manual'");
        // Gnome::restore uses the backup's at_default list to reset keys that held no user value,
        // so defaults come back as defaults and not as written values.
        gnome->restore(backup);
        expect_same(before, Snapshot(owned_keys));
        expect_same(foreign_before, Snapshot(foreign_keys));
    }
    // No warning was logged across the three cases: none of the writes was refused.
    EXPECT_TRUE(world().log->take().empty());
}

// On untouched defaults the backup holds the schema's values: mode "none", use-same-proxy true,
// the three default ignore hosts, http at ("", 8080), https and socks at ("", 0), and http enabled
// false. All ten owned keys are listed in at_default, in that order.
TEST_F(SystemProxyTest, GnomeDefaultsAreBackedUpAsTheyAre) {
    auto gnome = Gnome::detect();
    ASSERT_TRUE(gnome);
    // Each key is marked as holding no value of the user's own.
    const GnomeBackup expected{"none",
                               true,
                               {"localhost", "127.0.0.0/8", "::1"},
                               {"", 8080},
                               {"", 0},
                               {"", 0},
                               false,
                               {"mode", "use-same-proxy", "ignore-hosts", "http.host", "http.port", "https.host",
                                "https.port", "socks.host", "socks.port", "http.enabled"}};
    EXPECT_EQ(gnome->read_backup(), expected);
}

// The locked backend refuses mode. The other nine keys are still written, and the refusal is
// logged once.
TEST_F(SystemProxyTest, GnomeLockedModeIsLoggedOnceAndTheRestIsWritten) {
    GSettingsBackend* backend = G_SETTINGS_BACKEND(g_object_new(locked_backend_get_type(), nullptr));
    {
        auto gnome = Gnome::detect(backend);
        ASSERT_TRUE(gnome);
        gnome->apply(2080);
        const GnomeBackup after = gnome->read_backup();
        // The refused mode keeps its default, "none", while the endpoints below show that the
        // other writes took.
        EXPECT_EQ(after.mode, "none");
        EXPECT_EQ(after.http, (Endpoint{"127.0.0.1", 2080}));
        EXPECT_EQ(after.https, (Endpoint{"127.0.0.1", 2080}));
        EXPECT_EQ(after.socks, (Endpoint{"127.0.0.1", 2080}));
        EXPECT_TRUE(after.http_enabled);
        EXPECT_EQ(after.ignore_hosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
    }
    // take() both returns and clears the log, so this is the complete list of lines logged since
    // SetUp.
    EXPECT_EQ(world().log->take(),
              std::vector<std::string>{"warning velmora_core::sysproxy: gsettings: cannot set mode: Can't set readonly key"});
    // The default backend saw none of it.
    EXPECT_EQ(gnome_text("http", "host"), "''");
    g_object_unref(backend);
}

// A handler on the GLib-GIO domain counts criticals and warnings. If a value outside the schema
// reached g_settings, GLib would report it there.
TEST_F(SystemProxyTest, GnomeRestoreSkipsValuesOutsideTheSchemaWithoutComplaint) {
    // A state.json edited by hand: a mode the enumeration lacks and ports outside 0..65535. GLib
    // would only log a critical and drop them; they are skipped and everything else is written.
    struct Criticals {
        int count = 0;
    } criticals;
    const guint handler = g_log_set_handler(
        "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++static_cast<Criticals*>(data)->count; },
        &criticals);
    auto gnome = Gnome::detect();
    ASSERT_TRUE(gnome);
    // The bad values are the mode "bogus", http port 70000 and https port -1. The hosts "h", "s"
    // and "x", socks port 1080, the ignore list {"a"}, use-same-proxy false and http enabled true
    // are all valid.
    gnome->restore(GnomeBackup{"bogus", false, {"a"}, {"h", 70000}, {"s", -1}, {"x", 1080}, true});
    g_log_remove_handler("GLib-GIO", handler);
    // Zero means the out-of-range values were never handed to GSettings at all.
    EXPECT_EQ(criticals.count, 0);
    const GnomeBackup after = gnome->read_backup();
    // The skipped keys keep their defaults: mode "none", http port 8080 and https port 0. They are
    // listed in at_default as holding no user value, while every valid value was written.
    EXPECT_EQ(after, (GnomeBackup{"none", false, {"a"}, {"h", 8080}, {"s", 0}, {"x", 1080}, true,
                                  {"mode", "http.port", "https.port"}}));
}

// Builds broken copies of the installed schema, compiles each copy into a folder of its own and
// runs a child that only sees that folder. A copy missing any part the system proxy needs must
// count as no GNOME, and the child must end normally rather than abort inside GLib.
TEST(GnomeSchemas, AnythingMissingFindsNoGnomeAndAbortsNothing) {
    const std::filesystem::path installed = "/usr/share/glib-2.0/schemas";
    const std::string schema = read_file(installed / "org.gnome.system.proxy.gschema.xml");
    ASSERT_FALSE(schema.empty());
    // Cuts from the first occurrence of from through the next occurrence of to, inclusive. For
    // example, from "<key name=\"use-same-proxy\"" with to "</key>" removes exactly that key's
    // element.
    auto without = [&](const std::string& from, const std::string& to) {
        const auto start = schema.find(from);
        const auto end = schema.find(to, start);
        EXPECT_NE(start, std::string::npos) << from;
        EXPECT_NE(end, std::string::npos) << to;
        return schema.substr(0, start) + schema.substr(end + to.size());
    };
    // Removes the socks child schema. The child reference to it is then erased separately below,
    // so the copy no longer names a schema it lacks.
    std::string without_socks = without("<schema id=\"org.gnome.system.proxy.socks\"", "</schema>");
    const std::string socks_child = "<child name=\"socks\" schema=\"org.gnome.system.proxy.socks\"/>";
    ASSERT_NE(without_socks.find(socks_child), std::string::npos);
    without_socks.erase(without_socks.find(socks_child), socks_child.size());
    const std::string https_head = "<schema id=\"org.gnome.system.proxy.https\"";
    const auto https_at = schema.find(https_head);
    // Only the port key is removed from the https schema. It is found by searching from the https
    // schema's head, so the http schema's port is left in place.
    const auto https_port = schema.find("<key name=\"port\"", https_at);
    const auto https_port_end = schema.find("</key>", https_port);
    struct Case {
        const char* label;
        // When this is set, it is the schema text that gets compiled.
        std::optional<std::string> compiled;  // none: no schema folder at all
        const char* found;
    };
    const Case cases[] = {
        {"complete copy", schema, "mode=none http=:8080"},
        {"no socks child", without_socks, "none"},
        {"https port missing",
         schema.substr(0, https_port) + schema.substr(https_port_end + std::string("</key>").size()), "none"},
        {"use-same-proxy missing", without("<key name=\"use-same-proxy\"", "</key>"), "none"},
        {"no schema installed", std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto schemas = dir / "schemas";
        std::filesystem::create_directories(schemas);
        std::filesystem::create_directories(dir / "empty");
        // XDG_DATA_DIRS and PATH point at an empty folder, so neither the installed schemas nor
        // any kwriteconfig can be found. XDG_DATA_HOME gives the child a state folder of its own.
        velmora::testing::EnvChanges env = {{"XDG_DATA_DIRS", (dir / "empty").string()},
                                   {"XDG_DATA_HOME", (dir / "data").string()},
                                   {"PATH", (dir / "empty").string()}};
        if (c.compiled) {
            write_file(schemas / "org.gnome.system.proxy.gschema.xml", *c.compiled);
            // The proxy schema's mode key takes its values from this enums file, so it is copied
            // next to the schema for glib-compile-schemas.
            std::filesystem::copy_file(installed / "org.gnome.desktop.enums.xml", schemas / "org.gnome.desktop.enums.xml");
            const auto compiled = run_program({"/usr/bin/glib-compile-schemas", schemas.string()});
            ASSERT_EQ(compiled.exit_code, 0);
            env["GSETTINGS_SCHEMA_DIR"] = schemas.string();
        }
        const auto detect = run_self({"detect"}, env);
        EXPECT_EQ(detect.exit_code, 0);
        // The child's "gnome: " line reads "none" when no GNOME was detected, and otherwise the
        // mode and the http host:port. The complete copy therefore shows "mode=none http=:8080",
        // the defaults.
        EXPECT_EQ(line_of(detect.out, "gnome: "), c.found);
        // Only the cases where GNOME is missing go on to an apply.
        if (std::string(c.found) != "none") continue;
        // With no kwriteconfig either, apply finds no desktop and writes nothing.
        const auto apply = run_self({"apply", "2080"}, env);
        EXPECT_EQ(apply.exit_code, 0) << apply.out;
        EXPECT_EQ(line_of(apply.out, "result: "),
                  "system proxy error: no supported desktop found (GNOME GSettings or KDE kioslaverc)");
        // An apply that finds no desktop saves no backup, so no state file is ever created.
        EXPECT_FALSE(std::filesystem::exists(dir / "data/velmora/state.json"));
    }
}

// ---- KIO ----

TEST(Kio, SignalIsABroadcastWithOneEmptyStringOnAPrivateConnection) {
    // Listens on the world's session bus for the KIO signal, and is used by wait() below.
    velmora::testing::KioListener kio;

    // The process's shared connection must survive the private one being closed.
    GError* error = nullptr;
    // g_bus_get_sync returns the process's shared session connection. It is held across notify_kio
    // to show that closing notify_kio's private connection leaves the shared one open.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(shared) << error->message;
    // notify_kio takes a time limit. The result is expected to be a success value whose error()
    // explains a failure.
    const auto sent = block_on(notify_kio(std::chrono::seconds(5)));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(g_dbus_connection_is_closed(shared));
    g_object_unref(shared);

    // Waits up to ten seconds for the signal to reach the listener.
    const std::vector<GDBusMessage*> messages = kio.wait(std::chrono::seconds(10));
    ASSERT_FALSE(messages.empty());
    GDBusMessage* m = messages.front();
    EXPECT_STREQ(g_dbus_message_get_path(m), "/KIO/Scheduler");
    EXPECT_STREQ(g_dbus_message_get_interface(m), "org.kde.KIO.Scheduler");
    EXPECT_STREQ(g_dbus_message_get_member(m), "reparseSlaveConfiguration");
    // A signal with no destination is a broadcast, so any KIO process on the bus receives it.
    EXPECT_EQ(g_dbus_message_get_destination(m), nullptr);
    GVariant* body = g_dbus_message_get_body(m);
    ASSERT_TRUE(body);
    gchar* printed = g_variant_print(body, TRUE);
    // The body is a tuple of one empty string, printed as "('',)".
    EXPECT_STREQ(printed, "('',)");
    g_free(printed);
}

// The address names a socket that does not exist. The notify still ends with "ok" and only logs a
// warning, so a missing bus never fails a proxy change.
TEST(Kio, NoSessionBusIsOnlyAWarning) {
    TempDir dir;
    const auto r = run_self({"notify"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-socket").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(line_of(r.out, "result: "), "ok");
    EXPECT_NE(r.out.find("warning velmora_core::sysproxy: no session bus, KDE apps will pick the proxy up later: "),
              std::string::npos)
        << r.out;
}

// ---- apply and restore ----

TEST_F(SystemProxyTest, RoundTripGivesEveryKeyBack) {
    struct Case {
        const char* label;
        bool customised;
    };
    // The fixture runs SetUp once per test, so SetUp is called again here to give the second case
    // a clean start as well.
    for (const Case c : {Case{"schema defaults, no kioslaverc", false}, Case{"customised desktop", true}}) {
        SCOPED_TRACE(c.label);
        SetUp();
        // Without this, the first case's state file would be read by the second case's apply.
        std::filesystem::remove(state);
        if (c.customised) {
            customise_gnome();
            write_file(world_kioslaverc(), custom_kioslaverc);
        }
        const Snapshot before(owned_keys);
        const Snapshot foreign_before(foreign_keys);
        // Read with the real kreadconfig6 before the apply. In the defaults case there is no file,
        // so every line ends in the absent marker.
        const auto kde_before = kde_values(world_kioslaverc());

        const SystemProxy proxy(state);
        // The world's environment leads SystemProxy to the same kioslaverc that the tests read and
        // write.
        ASSERT_EQ(proxy.kioslaverc(), world_kioslaverc());
        const auto applied = block_on(proxy.apply(2080));
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_TRUE(proxy.has_pending_backup());
        EXPECT_EQ(gnome_text("", "mode"), "'manual'");
        EXPECT_EQ(gnome_text("socks", "port"), "2080");
        expect_kde_applied(world_kioslaverc(), 2080);

        const auto restored = block_on(sysproxy::restore(proxy));
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_FALSE(proxy.has_pending_backup());
        // Once a restore has succeeded, the state file holds exactly the null backup.
        EXPECT_EQ(read_file(state), null_state);
        expect_same(before, Snapshot(owned_keys));
        expect_same(foreign_before, Snapshot(foreign_keys));
        // Comparing against the lines from before the apply, with one exception for ProxyType.
        auto kde_expected = kde_before;
        // The one allowed difference: an absent ProxyType comes back as "0".
        for (auto& line : kde_expected) {
            // A restore writes "0" in place of an absent ProxyType. Because kreadconfig6 prints
            // the absent marker for a missing key, the expected line is rewritten from the marker
            // to "0".
            if (line == std::string("Proxy Settings/ProxyType=") + absent) line = "Proxy Settings/ProxyType=0";
        }
        EXPECT_EQ(kde_values(world_kioslaverc()), kde_expected);
        // Only on a desktop left at its defaults can the foreign keys be checked for having no
        // user value at all, because the customised case sets them.
        if (!c.customised) {
            // Never written at all, not even with their default values.
            for (const Key& k : foreign_keys) {
                GSettings* settings = open_settings(k.schema, nullptr);
                // g_settings_get_user_value returns null when the key holds no value of the user's
                // own. A written default would show up here even though it equals the default.
                GVariant* user = g_settings_get_user_value(settings, k.name);
                EXPECT_EQ(user, nullptr) << k.schema << "." << k.name;
                if (user) g_variant_unref(user);
                g_object_unref(settings);
            }
        }
    }
}

TEST_F(SystemProxyTest, OperationsOutliveTheHandleTheyWereStartedFrom) {
    // The handle is gone before the runtime first runs either operation.
    auto applied = runtime::runtime().spawn(SystemProxy(state).apply(2080), boost::asio::use_future);
    const auto apply_result = applied.get();
    ASSERT_TRUE(apply_result) << apply_result.error();
    EXPECT_EQ(gnome_text("", "mode"), "'manual'");
    // The same holds for restore, which takes the handle by value here.
    auto restored = runtime::runtime().spawn(sysproxy::restore(SystemProxy(state)), boost::asio::use_future);
    const auto restore_result = restored.get();
    ASSERT_TRUE(restore_result) << restore_result.error();
    EXPECT_EQ(read_file(state), null_state);
    EXPECT_EQ(gnome_text("", "mode"), "'none'");
}

TEST_F(SystemProxyTest, StateFileMatchesGoldenFilesAfterApplyAndRestore) {
    customise_gnome();
    write_file(world_kioslaverc(), custom_kioslaverc);
    const SystemProxy proxy(state);
    ASSERT_TRUE(block_on(proxy.apply(2080)));
    // The state file's exact text after an apply of 2080 to the customised desktop is compared
    // with a stored golden file, and again below after the restore.
    velmora::testing::expect_golden_text("sysproxy/state-applied.json", read_file(state));
    ASSERT_TRUE(block_on(sysproxy::restore(proxy)));
    velmora::testing::expect_golden_text("sysproxy/state-restored.json", read_file(state));
}

TEST_F(SystemProxyTest, SecondApplyKeepsTheFirstBackup) {
    customise_gnome();
    write_file(world_kioslaverc(), custom_kioslaverc);
    const Snapshot before(owned_keys);
    const SystemProxy proxy(state);
    ASSERT_TRUE(block_on(proxy.apply(2080)));
    // The first backup holds the user's settings. The second apply finds the desktop already
    // showing port 2080 and must not back that up in their place.
    auto first = State::load(state);
    ASSERT_TRUE(first && first->proxy_backup);
    ASSERT_TRUE(block_on(proxy.apply(3000)));
    auto second = State::load(state);
    ASSERT_TRUE(second && second->proxy_backup);
    // The user's settings stay; only the port of what the desktop now shows follows.
    EXPECT_EQ(second->proxy_backup->gnome, first->proxy_backup->gnome);
    EXPECT_EQ(second->proxy_backup->kde, first->proxy_backup->kde);
    EXPECT_EQ(first->proxy_backup->port, 2080);
    EXPECT_EQ(second->proxy_backup->port, 3000);
    EXPECT_EQ(gnome_text("http", "port"), "3000");
    expect_kde_applied(world_kioslaverc(), 3000);
    ASSERT_TRUE(block_on(sysproxy::restore(proxy)));
    expect_same(before, Snapshot(owned_keys));
    // "2" is the ProxyType of custom_kioslaverc, so the restore after two applies still brings
    // back the settings from before the first.
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "ProxyType"), "2");
}

// Each malformed state file must make both apply and restore fail with a Json error, leave the
// file byte for byte as it was, and leave both desktops untouched.
TEST_F(SystemProxyTest, BadStateFileChangesNothing) {
    struct Case {
        const char* label;
        std::string content;
        CoreError::Kind kind;
    };
    const Case cases[] = {
        {"empty", "", CoreError::Kind::Json},
        {"not JSON", "backup", CoreError::Kind::Json},
        {"trailing text", "{} {}", CoreError::Kind::Json},
        {"duplicate keys", R"({"proxy_backup": null, "proxy_backup": {}})", CoreError::Kind::Json},
        {"wrong type", R"({"proxy_backup": []})", CoreError::Kind::Json},
        {"missing GNOME field", R"({"proxy_backup": {"gnome": {"mode": "none"}}})", CoreError::Kind::Json},
        {"wrong array length", R"([[null, null, null]])", CoreError::Kind::Json},
    };
    // One handle serves every case. Each case's file content is read afresh by each operation.
    const SystemProxy proxy(state);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::create_directories(state.parent_path());
        write_file(state, c.content);
        // A file that cannot be parsed does not count as a pending backup.
        EXPECT_FALSE(proxy.has_pending_backup());
        const auto applied = block_on(proxy.apply(2080));
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().kind(), c.kind) << applied.error();
        // The error text names the position of the parse error, as " at line ".
        EXPECT_NE(applied.error().to_string().find(" at line "), std::string::npos) << applied.error();
        const auto restored = block_on(sysproxy::restore(proxy));
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().kind(), c.kind);
        EXPECT_EQ(read_file(state), c.content);
        EXPECT_EQ(gnome_text("", "mode"), "'none'");
        // The apply never reached KDE, so no kioslaverc was created.
        EXPECT_FALSE(std::filesystem::exists(world_kioslaverc()));
    }
    // A folder in place of the state file gives an Io error that names the state path, and GNOME
    // is left untouched.
    std::filesystem::remove(state);
    std::filesystem::create_directories(state);
    const auto folder = block_on(proxy.apply(2080));
    ASSERT_FALSE(folder);
    ASSERT_TRUE(folder.error().get_if<CoreError::Io>()) << folder.error();
    EXPECT_EQ(folder.error().get_if<CoreError::Io>()->path, state);
    EXPECT_EQ(gnome_text("", "mode"), "'none'");
}

// Without a state file there is nothing to restore. The restore succeeds without creating the
// file.
TEST_F(SystemProxyTest, MissingOrEmptyBackupRestoresNothing) {
    const SystemProxy proxy(state);
    EXPECT_FALSE(proxy.has_pending_backup());
    ASSERT_TRUE(block_on(sysproxy::restore(proxy)));
    EXPECT_FALSE(std::filesystem::exists(state));

    std::filesystem::create_directories(state.parent_path());
    // An empty backup holds neither part. It counts as pending, and the restore only clears it.
    write_file(state, R"({"proxy_backup": {}})");
    EXPECT_TRUE(proxy.has_pending_backup());
    customise_gnome();
    const Snapshot before(owned_keys);
    ASSERT_TRUE(block_on(sysproxy::restore(proxy)));
    EXPECT_EQ(read_file(state), null_state);
    // The customised GNOME is left as it is, because the backup had no GNOME part to write back.
    expect_same(before, Snapshot(owned_keys));
    EXPECT_FALSE(std::filesystem::exists(world_kioslaverc()));
}

TEST_F(SystemProxyTest, RestoredValuesThatLookLikeOptionsAreWrittenAsValues) {
    // The KdeBackup fields are, in order, ProxyType, httpProxy, httpsProxy, socksProxy and
    // NoProxyFor. Values beginning with "-" must reach kwriteconfig6 as values, not as options.
    // nullopt removes socksProxy, and "" writes an empty NoProxyFor.
    const State saved{ProxyBackup{std::nullopt, KdeBackup{"-1", "-x", "--help", std::nullopt, ""}, 2080}};
    ASSERT_TRUE(State::save(saved, state));
    write_file(world_kioslaverc(), applied_kioslaverc(2080));
    ASSERT_TRUE(block_on(sysproxy::restore(SystemProxy(state))));
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "ProxyType"), "-1");
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "httpProxy"), "-x");
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "httpsProxy"), "--help");
    // The applied file had socksProxy, and a nullopt in the backup deleted it.
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "socksProxy"), absent);
    // KDE's own reader sees what the backup read from the file.
    auto back = Kde::read_backup(world_kioslaverc());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *saved.proxy_backup->kde);
}

TEST_F(SystemProxyTest, EscapedValuesComeBackUnchanged) {
    // KConfig escapes a leading blank and backslashes; the backup holds the value, not the escapes.
    const std::string value = " a\\b\tc";
    ASSERT_EQ(run_program({world().kwriteconfig6.string(), "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                           "NoProxyFor", value})
                  .exit_code,
              0);
    const SystemProxy proxy(state);
    ASSERT_TRUE(block_on(proxy.apply(2080)));
    auto saved = State::load(state);
    ASSERT_TRUE(saved && saved->proxy_backup && saved->proxy_backup->kde);
    // The backup holds the decoded value, not KConfig's escaped form.
    EXPECT_EQ(saved->proxy_backup->kde->no_proxy_for, value);
    ASSERT_TRUE(block_on(sysproxy::restore(proxy)));
    // kwriteconfig6 escapes the value again when it writes it, so reading it back gives the same
    // seven characters.
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "NoProxyFor"), value);
}

// ---- what the user never set stays unset ----

namespace {

// The keys, owned and foreign, that hold a value of the user's own.
std::vector<std::string> user_set_keys() {
    std::vector<std::string> keys;
    const auto collect = [&](const Key& k) {
        GSettings* settings = open_settings(k.schema, nullptr);
        // A key set to its default value still has a user value, so it is listed here even though
        // Snapshot cannot tell it apart from an untouched key.
        if (GVariant* user = g_settings_get_user_value(settings, k.name)) {
            keys.push_back(std::string(k.schema) + "." + k.name);
            g_variant_unref(user);
        }
        g_object_unref(settings);
    };
    for (const Key& k : owned_keys) collect(k);
    for (const Key& k : foreign_keys) collect(k);
    return keys;
}

}  // namespace

// Snapshot compares values only. user_set_keys adds the check that keys never set stay unset and
// that keys set to a default stay set.
TEST_F(SystemProxyTest, GnomeKeysTheUserNeverSetAreLeftAtTheirDefault) {
    struct Case {
        const char* label;
        void (*prepare)();
    };
    const Case cases[] = {
        {"schema defaults", [] {}},
        {"some keys set, one of them to its default value", [] {
             GSettings* proxy = open_settings("", nullptr);
             GSettings* http = open_settings("http", nullptr);
             g_settings_set_string(proxy, "mode", "auto");
             g_settings_set_string(http, "host", "proxy.corp.example");
             // A user value equal to the default has to come back as a user value, not as a reset.
             g_settings_set_int(http, "port", 8080);  // the schema's default, set on purpose
             g_settings_sync();
             g_object_unref(proxy);
             g_object_unref(http);
         }},
        {"every key set", [] { customise_gnome(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        std::filesystem::remove(state);
        c.prepare();
        const auto set_before = user_set_keys();
        const Snapshot before(owned_keys);
        const SystemProxy proxy(state);
        ASSERT_TRUE(block_on(proxy.apply(2080)));
        EXPECT_EQ(gnome_text("", "mode"), "'manual'");
        const auto restored = block_on(sysproxy::restore(proxy));
        ASSERT_TRUE(restored) << restored.error();
        expect_same(before, Snapshot(owned_keys));
        // The same keys hold user values as before the apply, no more and no fewer.
        EXPECT_EQ(user_set_keys(), set_before);
    }
}

TEST_F(SystemProxyTest, GnomeKeyAtItsDefaultThatIsLockedCountsAsRefused) {
    // The administrator locked the mode while Velmora's value was in it: a reset cannot take.
    GSettingsBackend* backend = G_SETTINGS_BACKEND(g_object_new(locked_backend_get_type(), nullptr));
    // An empty list lets every key through, so the backup and the apply below see no refusal.
    locked_backend_lock({});
    {
        auto gnome = Gnome::detect(backend);
        ASSERT_TRUE(gnome);
        const GnomeBackup backup = gnome->read_backup();
        // On this backend all ten owned keys are at their defaults, so the restore would reset
        // each of them.
        EXPECT_EQ(backup.at_default.size(), 10u);
        EXPECT_TRUE(gnome->apply(2080).empty());
        // Locking mode after the apply means the restore's reset of mode cannot take.
        locked_backend_lock({"/system/proxy/mode"});
        // restore returns the keys it could not put back. A refused reset counts the same as a
        // refused write.
        EXPECT_EQ(gnome->restore(backup), std::vector<std::string>{"mode"});
        const GnomeBackup after = gnome->read_backup();
        // mode keeps the applied "manual", while the http endpoint is back as the backup had it.
        EXPECT_EQ(after.mode, "manual");
        EXPECT_EQ(after.http, backup.http);
    }
    // The lock list is not tied to a backend, so it is put back to mode alone, the state that
    // GnomeLockedModeIsLoggedOnceAndTheRestIsWritten expects without setting it.
    locked_backend_lock({"/system/proxy/mode"});
    g_object_unref(backend);
    // Drops the warnings logged for the refused writes, so TearDown starts the next test with an
    // empty log.
    world().log->take();
}

TEST_F(SystemProxyTest, ARestoreWithNothingToChangeLeavesACommentedKioslavercAsItIs) {
    // KConfig drops comments whenever it rewrites the file, which a delete does even of a key that
    // is not there. A desktop the apply never reached (it failed, or died first) is left as it is.
    const std::string commented =
        "# my proxies\n"
        "[Proxy Settings]\n"
        "# the office one\n"
        "httpProxy=http://corp 3128\n"
        "\n"
        "[General]\n"
        "Other=keep me\n";
    write_file(world_kioslaverc(), commented);
    const KdeBackup users = Kde::parse(commented);
    ASSERT_FALSE(users.proxy_type);
    // A backup saved as if an apply had died before touching KDE. The file already matches it, so
    // the restore has nothing to write.
    ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, users, 2080}}, state));
    const auto restored = block_on(sysproxy::restore(SystemProxy(state)));
    ASSERT_TRUE(restored) << restored.error();
    // The file is byte for byte as it was, comments included, because no tool was run.
    EXPECT_EQ(read_file(world_kioslaverc()), commented);
    EXPECT_EQ(read_file(state), null_state);

    // Through an apply the rewrite cannot be avoided, but keys that were absent stay absent.
    ASSERT_TRUE(block_on(SystemProxy(state).apply(2080)));
    ASSERT_TRUE(block_on(sysproxy::restore(SystemProxy(state))));
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "httpProxy"), "http://corp 3128");
    // After a real apply, the restore writes "0" for the absent ProxyType, while the three keys
    // that were absent are deleted again.
    EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", "ProxyType"), "0");
    for (const char* key : {"httpsProxy", "socksProxy", "NoProxyFor"}) {
        EXPECT_EQ(kread(world_kioslaverc(), "Proxy Settings", key), absent) << key;
    }
    EXPECT_EQ(kread(world_kioslaverc(), "General", "Other"), "keep me");
}

// ---- KDE tool failures, in children with their own PATH ----

namespace {

// A program put first on a child's PATH, together with what the child's apply should report and
// leave behind.
struct ToolCase {
    const char* label;
    const char* name;         // the program placed first on PATH
    // Both marks are replaced before the script is written.
    std::string script;       // "{real}" stands for the real kwriteconfig6, "{log}" for a log file
    mode_t mode;
    // When set, PATH holds no other folder, so no real kwriteconfig6 can be found behind the
    // script.
    bool only_scripts;        // PATH holds the script folder alone
    const char* result;
    bool backup_kept;         // state.json still holds the backup afterwards
    const char* gnome;        // the child's GNOME afterwards
    const char* proxy_type;   // ProxyType in kioslaverc afterwards
};

// Replaces every occurrence of mark. For example, with mark "{real}" and value "/x/kw", "exec
// {real} \"$@\"" becomes "exec /x/kw \"$@\"".
std::string replace_marks(std::string text, const std::string& mark, const std::string& value) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}

}  // namespace

// Each case gives the child's apply a broken or replaced kwriteconfig, then checks the result
// line, the GNOME line, the state file and kioslaverc.
TEST(KdeTool, FailuresAfterTheBackupWriteTheDesktopBack) {
    // The first script fails only on the run carrying the socks URL, which is the fourth key. The
    // undo of ProxyType, httpProxy and httpsProxy then has to succeed, so ProxyType is "2" again
    // and no backup is kept.
    const ToolCase cases[] = {
        {"a later key fails: apply undoes the earlier ones", "kwriteconfig6",
         "#!/bin/sh\ncase \"$*\" in *'socks://127.0.0.1 '*) exit 3;; esac\nexec {real} \"$@\"\n", 0755, false,
         "system proxy error: kwriteconfig6 failed for socksProxy", false, "mode=none http=:8080", "2"},
        // A tool that writes nothing leaves the file as the backup has it: nothing to give back.
        {"the tool always fails: nothing is kept", "kwriteconfig6", "#!/bin/sh\nexit 3\n", 0755, false,
         "system proxy error: kwriteconfig6 failed for ProxyType", false, "mode=none http=:8080", "2"},
        {"the tool dies of a signal", "kwriteconfig6", "#!/bin/sh\nkill -TERM $$\n", 0755, false,
         "system proxy error: kwriteconfig6 failed for ProxyType", false, "mode=none http=:8080", "2"},
        {"the tool cannot be started", "kwriteconfig6", "#!/nonexistent/interpreter\n", 0755, false,
         "i/o error at kwriteconfig6: ", false, "mode=none http=:8080", "2"},
        {"the tool fails every run after writing: the backup stays", "kwriteconfig6",
         "#!/bin/sh\n{real} \"$@\"\nexit 3\n", 0755, false, "system proxy error: kwriteconfig6 failed for ProxyType",
         true, "mode=none http=:8080", "2"},
        {"a file that is not executable is passed over", "kwriteconfig6", "#!/bin/sh\nexit 3\n", 0644, false, "ok",
         true, "mode=manual http=127.0.0.1:2080", "1"},
        {"kwriteconfig5 alone serves every key", "kwriteconfig5",
         "#!/bin/sh\nprintf '%s|' \"$@\" >> {log}\necho >> {log}\nexec {real} \"$@\"\n", 0755, true, "ok", true,
         "mode=manual http=127.0.0.1:2080", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        const auto log = scripts.dir / "runs.log";
        scripts.add(c.name, replace_marks(replace_marks(c.script, "{real}", world().kwriteconfig6.string()), "{log}", log.string()), c.mode);
        const auto config = scripts.dir / "config";
        std::filesystem::create_directories(config);
        // The [Other] group shows that every outcome keeps groups the proxy does not own.
        write_file(config / "kioslaverc", "[Proxy Settings]\nProxyType=2\nhttpProxy=http://corp 3128\n[Other]\nk=v\n");
        // The script folder comes before the world's search path, unless the case asks for the
        // script folder alone.
        const std::string path = c.only_scripts ? scripts.bin.string() : scripts.bin.string() + ":" + world().search_path;
        const auto r = run_self({"apply", "2080"}, {{"PATH", path},
                                                    {"XDG_CONFIG_HOME", config.string()},
                                                    {"XDG_DATA_HOME", (scripts.dir / "data").string()}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // Only the start of the result line is compared, because the case where the tool cannot be
        // started carries the system's message after "kwriteconfig6: ".
        EXPECT_EQ(line_of(r.out, "result: ").substr(0, std::string(c.result).size()), c.result) << r.out;
        EXPECT_EQ(line_of(r.out, "gnome: "), c.gnome);
        const std::string saved = read_file(scripts.dir / "data/velmora/state.json");
        // A kept backup is one that SystemProxy still reports as pending at the next start.
        if (c.backup_kept) {
            EXPECT_NE(saved, null_state);
            EXPECT_TRUE(SystemProxy(scripts.dir / "data/velmora/state.json").has_pending_backup()) << saved;
        } else {
            EXPECT_EQ(saved, null_state);
        }
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), c.proxy_type);
        EXPECT_EQ(kread(config / "kioslaverc", "Other", "k"), "v");
        if (std::string(c.result) == "ok") expect_kde_applied(config / "kioslaverc", 2080);
        else EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "httpProxy"), "http://corp 3128");
        // A failed undo is logged; a successful one is not.
        const bool undo_failed = r.out.find("cannot undo the system proxy after a failed apply") != std::string::npos;
        EXPECT_EQ(undo_failed, c.backup_kept && std::string(c.result) != "ok") << r.out;
        if (std::string(c.name) == "kwriteconfig5") {
            const std::string group = "--file|kioslaverc|--group|Proxy Settings|--key|";
            // The log shows one line per run, in the order ProxyType, httpProxy, httpsProxy,
            // socksProxy, NoProxyFor, each with --file naming kioslaverc without a folder.
            EXPECT_EQ(read_file(log), group + "ProxyType|1|\n" + group + "httpProxy|http://127.0.0.1 2080|\n" + group +
                                          "httpsProxy|http://127.0.0.1 2080|\n" + group +
                                          "socksProxy|socks://127.0.0.1 2080|\n" + group +
                                          "NoProxyFor|localhost,127.0.0.0/8,::1|\n");
        }
    }
}

TEST(Restore, KeepsWhatCannotBeDeliveredNow) {
    // The backup of a run that was killed after applying: GNOME in auto mode with an http proxy on
    // 3128, and KDE with ProxyType "2" and an httpProxy. The last field is the port the apply
    // used.
    const State saved{ProxyBackup{
        GnomeBackup{"auto", false, {"corp.example"}, {"proxy.corp.example", 3128}, {"", 0}, {"", 0}, true},
        KdeBackup{"2", "http://corp 3128", std::nullopt, std::nullopt, std::nullopt}, 2080}};
    struct Case {
        const char* label;
        bool schema;
        // "real" puts the world's tools behind an empty script folder, "failing" places a
        // kwriteconfig6 that always exits 3 first, and "none" leaves PATH empty.
        const char* tool;  // "real", "failing" or "none"
        const char* result;
        State left;        // state.json afterwards
        const char* gnome;
        const char* proxy_type;
    };
    const Case cases[] = {
        {"neither desktop", false, "none",
         "system proxy error: cannot restore the GNOME and KDE proxy settings now; the backup is kept", saved,
         "none", absent},
        {"GNOME only", true, "none", "system proxy error: cannot restore the KDE proxy settings now; the backup is kept",
         State{ProxyBackup{std::nullopt, saved.proxy_backup->kde, 2080}}, "mode=auto http=proxy.corp.example:3128", absent},
        {"KDE only", false, "real", "system proxy error: cannot restore the GNOME proxy settings now; the backup is kept",
         State{ProxyBackup{saved.proxy_backup->gnome, std::nullopt, 2080}}, "none", "2"},
        {"both", true, "real", "ok", State{}, "mode=auto http=proxy.corp.example:3128", "2"},
        {"the KDE tool fails", true, "failing", "system proxy error: kwriteconfig6 failed for ProxyType", saved,
         "mode=auto http=proxy.corp.example:3128", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        std::filesystem::create_directories(scripts.dir / "empty");
        if (std::string(c.tool) == "failing") scripts.add("kwriteconfig6", "#!/bin/sh\nexit 3\n");
        const auto config = scripts.dir / "config";
        std::filesystem::create_directories(config);
        // The desktops as the apply of a run that was killed left them.
        write_file(config / "kioslaverc", applied_kioslaverc(2080));
        // With no tools there is also no kioslaverc, so ProxyType reads as absent afterwards.
        if (std::string(c.tool) == "none") std::filesystem::remove(config / "kioslaverc");
        // GNOME as the killed run left it: applied at 2080 in the keyfile that the child reads
        // through GSETTINGS_BACKEND=keyfile.
        keyfile_gnome_applied(config / "glib-2.0/settings/keyfile", 2080);
        const auto state_file = scripts.dir / "data/velmora/state.json";
        ASSERT_TRUE(State::save(saved, state_file));
        velmora::testing::EnvChanges env = {{"GSETTINGS_BACKEND", "keyfile"},
                                   {"XDG_CONFIG_HOME", config.string()},
                                   {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                   {"PATH", std::string(c.tool) == "none" ? (scripts.dir / "empty").string()
                                                                          : scripts.bin.string() + ":" + world().search_path}};
        // Pointing XDG_DATA_DIRS at an empty folder hides the installed schemas, so the child
        // finds no GNOME.
        if (!c.schema) env["XDG_DATA_DIRS"] = (scripts.dir / "empty").string();
        const auto r = run_self({"restore"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(line_of(r.out, "result: "), c.result);
        EXPECT_EQ(line_of(r.out, "gnome: "), c.gnome);
        // Loading the file, rather than comparing its text, lets a State value stand for what is
        // left.
        auto left = State::load(state_file);
        ASSERT_TRUE(left) << left.error();
        EXPECT_EQ(*left, c.left);
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), c.proxy_type);
    }
}

// The tool fails every run, so only a restore that finds nothing to write can succeed. The file
// must also stay byte for byte as it was.
TEST(Restore, AKioslavercThatHoldsTheBackupAlreadyIsNotWrittenAndTheBackupGoes) {
    // A tool that fails every run: only a restore that has nothing to write succeeds.
    struct Case {
        const char* label;
        std::optional<std::string> kioslaverc;  // none: no file
        KdeBackup backup;
        const char* result;
        const char* outcome;  // "" when the restore failed
        bool backup_kept;
    };
    const std::string users = "# mine\n[Proxy Settings]\nProxyType=2\nhttpProxy=http://corp 3128\n";
    // A file that already matches the backup needs no write. The backup is dropped, and the
    // outcome reports neither a restore nor a key left alone.
    const Case cases[] = {
        {"the file as the backup has it", users, KdeBackup{"2", "http://corp 3128"}, "ok", "restored=no left_alone=no",
         false},
        {"no ProxyType in the backup, 0 in the file", "[Proxy Settings]\nProxyType=0\n", KdeBackup{}, "ok",
         "restored=no left_alone=no", false},
        {"no file and a backup without keys", std::nullopt, KdeBackup{}, "ok", "restored=no left_alone=no", false},
        {"one key still Velmora's", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp 3128\n",
         KdeBackup{"2", "http://corp 3128"}, "system proxy error: kwriteconfig6 failed for ProxyType", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        scripts.add("kwriteconfig6", "#!/bin/sh\nexit 3\n");
        std::filesystem::create_directories(scripts.dir / "empty");
        const auto config = scripts.dir / "config";
        std::filesystem::create_directories(config);
        if (c.kioslaverc) write_file(config / "kioslaverc", *c.kioslaverc);
        const auto state_file = scripts.dir / "data/velmora/state.json";
        ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, c.backup, 2080}}, state_file));
        const std::string state_before = read_file(state_file);
        const auto r = run_self({"restore"}, {{"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                              {"XDG_DATA_DIRS", (scripts.dir / "empty").string()},
                                              {"PATH", scripts.bin.string() + ":" + world().search_path}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(line_of(r.out, "result: "), c.result) << r.out;
        // The outcome line is checked only when the restore succeeded.
        if (*c.outcome) {
            EXPECT_EQ(line_of(r.out, "outcome: "), c.outcome) << r.out;
        }
        EXPECT_EQ(read_file(state_file), c.backup_kept ? state_before : std::string(null_state));
        if (c.kioslaverc) EXPECT_EQ(read_file(config / "kioslaverc"), *c.kioslaverc);
        else EXPECT_FALSE(std::filesystem::exists(config / "kioslaverc"));
    }
}

TEST(Permissions, AReadOnlyKioslavercIsNeverChangedAndLeavesNoBackupBehind) {
    // The real tool, for a user who may not write kioslaverc: the apply fails at its first key,
    // its undo finds the file as it was, and nothing waits to be given back at the next start.
    ScriptDir scripts;
    const auto config = scripts.dir / "config";
    const auto data = scripts.dir / "data";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(data);
    const std::string users = "[Proxy Settings]\nProxyType=2\nhttpProxy=http://corp 3128\n";
    write_file(config / "kioslaverc", users);
    // The config folder, its kioslaverc and the data folder are handed to uid and gid 65534, so
    // that the file's 0444 mode applies to the child that runs --as-nobody.
    for (const auto& path : {config, config / "kioslaverc", data}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ::chmod((config / "kioslaverc").c_str(), 0444);
    const velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()}, {"XDG_DATA_HOME", data.string()}};
    const auto state_file = data / "velmora/state.json";

    const auto apply = run_self({"--as-nobody", "apply", "2080"}, env);
    ASSERT_EQ(apply.exit_code, 0) << apply.out;
    // The real tool fails to write the read-only file at the first key.
    EXPECT_EQ(line_of(apply.out, "result: "), "system proxy error: kwriteconfig6 failed for ProxyType") << apply.out;
    // The undo then finds the file exactly as the backup has it, so it writes nothing and logs no
    // failure.
    EXPECT_EQ(apply.out.find("cannot undo the system proxy after a failed apply"), std::string::npos) << apply.out;
    EXPECT_EQ(line_of(apply.out, "gnome: "), "mode=none http=:8080");
    // Nothing was changed, so nothing is left to give back.
    EXPECT_EQ(read_file(state_file), null_state);
    EXPECT_EQ(read_file(config / "kioslaverc"), users);

    // A backup that an earlier version left in this state is given up at the next start.
    ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, KdeBackup{"2", "http://corp 3128"}, 2080}}, state_file));
    ASSERT_EQ(::chown(state_file.c_str(), 65534, 65534), 0);
    const auto restore = run_self({"--as-nobody", "restore"}, env);
    EXPECT_EQ(line_of(restore.out, "result: "), "ok") << restore.out;
    EXPECT_EQ(line_of(restore.out, "outcome: "), "restored=no left_alone=no") << restore.out;
    EXPECT_EQ(read_file(state_file), null_state);
    EXPECT_EQ(read_file(config / "kioslaverc"), users);
}

// A GNOME part is saved only when the schema is found, and a KDE part only when a kwriteconfig is
// on PATH. KDE's ProxyType changes only in the second case.
TEST(Apply, OnlyTheDesktopsFoundAreBackedUpAndChanged) {
    struct Case {
        const char* label;
        bool schema;
        bool tool;
        const char* gnome;
        bool gnome_part;
        bool kde_part;
    };
    const Case cases[] = {
        {"GNOME alone", true, false, "mode=manual http=127.0.0.1:2080", true, false},
        {"KDE alone", false, true, "none", false, true},
        {"both", true, true, "mode=manual http=127.0.0.1:2080", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        std::filesystem::create_directories(scripts.dir / "empty");
        const auto config = scripts.kde_config();
        velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()},
                                            {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                            {"PATH", c.tool ? world().search_path : (scripts.dir / "empty").string()}};
        if (!c.schema) env["XDG_DATA_DIRS"] = (scripts.dir / "empty").string();
        const auto r = run_self({"apply", "2080"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(line_of(r.out, "result: "), "ok");
        EXPECT_EQ(line_of(r.out, "gnome: "), c.gnome);
        auto saved = State::load(scripts.dir / "data/velmora/state.json");
        ASSERT_TRUE(saved && saved->proxy_backup);
        EXPECT_EQ(saved->proxy_backup->gnome.has_value(), c.gnome_part);
        // The KDE part is exactly the "2" that kde_config wrote.
        EXPECT_EQ(saved->proxy_backup->kde, c.kde_part ? std::optional(KdeBackup{"2"}) : std::nullopt);
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), c.tool ? "1" : "2");
    }
}

// ---- permissions, in a child that gives up root ----

TEST(Permissions, UnreadableOrUnwritableFilesChangeNothing) {
    struct Case {
        const char* label;
        const char* locked;  // "state", "kioslaverc" or "data folder"
        const char* names;   // the path the error names, below the case folder
    };
    const Case cases[] = {
        {"unreadable state.json", "state", "data/velmora/state.json"},
        {"unreadable kioslaverc", "kioslaverc", "config/kioslaverc"},
        {"read-only data folder", "data folder", "data/velmora/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        const auto config = scripts.dir / "config";
        const auto velmora_data = scripts.dir / "data/velmora";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(velmora_data);
        // The folders are opened to everyone, so that only the locked entry stands in the child's
        // way.
        for (const auto& folder : {config, scripts.dir / "data", velmora_data}) ::chmod(folder.c_str(), 0755);
        const std::string locked = c.locked;
        std::string state_before;
        if (locked == "state") {
            // A state file holding an empty backup, made unreadable by mode 0.
            write_file(velmora_data / "state.json", *State{ProxyBackup{}}.to_json());
            ::chmod((velmora_data / "state.json").c_str(), 0);
            // Read by the test process, which the mode does not stop here, so the file can be
            // compared afterwards.
            state_before = read_file(velmora_data / "state.json");
        } else if (locked == "kioslaverc") {
            write_file(config / "kioslaverc", "[Proxy Settings]\nProxyType=2\n");
            ::chmod((config / "kioslaverc").c_str(), 0);
        } else {
            ::chmod(velmora_data.c_str(), 0555);
        }
        const velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()},
                                         {"XDG_DATA_HOME", (scripts.dir / "data").string()}};
        const auto apply = run_self({"--as-nobody", "apply", "2080"}, env);
        ASSERT_EQ(apply.exit_code, 0) << apply.out;
        const std::string result = line_of(apply.out, "result: ");
        // The error path is the case folder plus the names field. For example, "data/velmora/"
        // ends in a slash because the folder itself is named.
        EXPECT_TRUE(result.starts_with("i/o error at " + (scripts.dir / c.names).string())) << result;
        EXPECT_NE(result.find("Permission denied"), std::string::npos) << result;
        EXPECT_EQ(line_of(apply.out, "gnome: "), "mode=none http=:8080");
        if (locked == "state") {
            EXPECT_EQ(read_file(velmora_data / "state.json"), state_before);
            // An unreadable state file does not count as a pending backup, yet a restore still
            // fails on it with an Io error.
            const auto pending = run_self({"--as-nobody", "pending"}, env);
            EXPECT_EQ(line_of(pending.out, "pending: "), "false");
            const auto restore = run_self({"--as-nobody", "restore"}, env);
            EXPECT_TRUE(line_of(restore.out, "result: ").starts_with("i/o error at ")) << restore.out;
        } else {
            // The apply failed before saving, so no state file was created.
            EXPECT_FALSE(std::filesystem::exists(velmora_data / "state.json"));
        }
        if (locked == "kioslaverc") {
            ::chmod((config / "kioslaverc").c_str(), 0644);
            EXPECT_EQ(read_file(config / "kioslaverc"), "[Proxy Settings]\nProxyType=2\n");
        }
    }
}

TEST(Permissions, ARestoreIntoAReadOnlyFolderSaysTheDesktopIsBack) {
    // The user's desktop is given back even though state.json cannot lose its backup; the backup
    // left behind then harms nothing, at the next start or at the next connection.
    ScriptDir scripts;
    const auto config = scripts.dir / "config";
    const auto velmora_data = scripts.dir / "data/velmora";
    const auto keyfile = config / "glib-2.0/settings/keyfile";
    std::filesystem::create_directories(keyfile.parent_path());
    std::filesystem::create_directories(velmora_data);
    // A separate memory backend holds the customised desktop. Its snapshot is what the keyfile
    // must show after each restore, and its GnomeBackup is the GNOME part of the saved state.
    GSettingsBackend* reference = g_memory_settings_backend_new();
    customise_gnome(reference);
    const Snapshot users_gnome(owned_keys, reference);
    const GnomeBackup gnome_part = Gnome::detect(reference)->read_backup();
    // The keyfile as an apply at 2080 left it, with kioslaverc written to match below.
    keyfile_gnome_applied(keyfile, 2080);
    write_file(config / "kioslaverc", applied_kioslaverc(2080));
    const KdeBackup kde_part{"2", "http://corp 3128", std::nullopt, std::nullopt, std::nullopt};
    const auto state_file = velmora_data / "state.json";
    ASSERT_TRUE(State::save(State{ProxyBackup{gnome_part, kde_part, 2080}}, state_file));
    const std::string state_before = read_file(state_file);
    // The desktop's files are the user's; Velmora's folder is not writable for them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config)) {
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    for (const auto& folder : {scripts.dir / "data", velmora_data}) ::chmod(folder.c_str(), 0755);
    ::chmod(state_file.c_str(), 0644);
    ::chmod(velmora_data.c_str(), 0555);
    const velmora::testing::EnvChanges env = {{"GSETTINGS_BACKEND", "keyfile"},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scripts.dir / "no-bus").string()}};
    const auto kde_now = [&](const char* key) { return kread(config / "kioslaverc", "Proxy Settings", key); };
    const auto expect_gnome = [&](const Snapshot& expected) {
        GSettingsBackend* backend = g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr);
        expect_same(expected, Snapshot(owned_keys, backend));
        g_object_unref(backend);
    };

    const auto restore = run_self({"--as-nobody", "restore"}, env);
    ASSERT_EQ(restore.exit_code, 0) << restore.out;
    EXPECT_EQ(line_of(restore.out, "result: "), "ok") << restore.out;
    // The outcome reports that the desktops came back, even though the state kept its backup.
    EXPECT_EQ(line_of(restore.out, "outcome: "), "restored=yes left_alone=no");
    EXPECT_NE(restore.out.find("the proxy settings were given back, but the backup stays in " + state_file.string()),
              std::string::npos)
        << restore.out;
    expect_gnome(users_gnome);
    EXPECT_EQ(kde_now("ProxyType"), "2");
    EXPECT_EQ(kde_now("httpProxy"), "http://corp 3128");
    // The backup stays byte for byte, as the logged line says.
    EXPECT_EQ(read_file(state_file), state_before);

    // The next start restores once more and finds nothing to change.
    const auto again = run_self({"--as-nobody", "restore"}, env);
    EXPECT_EQ(line_of(again.out, "result: "), "ok") << again.out;
    expect_gnome(users_gnome);
    EXPECT_EQ(kde_now("ProxyType"), "2");

    // The user changes KDE's proxy; once the folder can be written again, a connection backs up
    // that change, not the backup left behind, and its disconnect gives the change back.
    write_file(config / "kioslaverc", "[Proxy Settings]\nProxyType=4\n");
    ::chmod(velmora_data.c_str(), 0777);
    const auto apply = run_self({"--as-nobody", "apply", "3000"}, env);
    EXPECT_EQ(line_of(apply.out, "result: "), "ok") << apply.out;
    EXPECT_EQ(kde_now("ProxyType"), "1");
    const auto disconnect = run_self({"--as-nobody", "restore"}, env);
    EXPECT_EQ(line_of(disconnect.out, "result: "), "ok") << disconnect.out;
    // The restore gives back 4 and removes the httpProxy that the apply added, because the user's
    // file had none.
    EXPECT_EQ(kde_now("ProxyType"), "4");
    EXPECT_EQ(kde_now("httpProxy"), absent);
    expect_gnome(users_gnome);
    g_object_unref(reference);
}

// ---- crash repair: a child killed at every point after the backup is saved ----

TEST(CrashRepair, ANewProcessPutsEveryKeyBack) {
    // Kill points "0" to "5" count the tool's runs, where 0 means before the first one. "after
    // apply" lets the whole apply finish before the child is killed.
    const char* points[] = {"0", "1", "2", "3", "4", "5", "after apply"};
    // What the customised desktop looks like, read from a backend of its own.
    GSettingsBackend* reference = g_memory_settings_backend_new();
    customise_gnome(reference);
    const Snapshot expected(owned_keys, reference);
    const Snapshot expected_foreign(foreign_keys, reference);
    for (const char* point : points) {
        SCOPED_TRACE(point);
        ScriptDir scripts;
        const auto config = scripts.dir / "config";
        std::filesystem::create_directories(config);
        write_file(config / "kioslaverc", custom_kioslaverc);
        // The nine kioslaverc keys as the user had them, which is what the repair must reproduce.
        const auto kde_before = kde_values(config / "kioslaverc");
        const auto keyfile = config / "glib-2.0/settings/keyfile";
        {
            GSettingsBackend* backend = g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr);
            customise_gnome(backend);
            g_object_unref(backend);
        }
        // Runs the real tool, then kills the process that started it after run number KILL_AT; at 0
        // it kills before the first run.
        scripts.add("kwriteconfig6",
                    replace_marks("#!/bin/sh\n"
                         "n=$(( $(cat \"$COUNT\" 2>/dev/null || echo 0) + 1 ))\n"
                         "echo $n > \"$COUNT\"\n"
                         "if [ \"$KILL_AT\" = 0 ]; then kill -KILL $PPID; exit 1; fi\n"
                         "{real} \"$@\"\n"
                         "rc=$?\n"
                         "if [ \"$n\" = \"$KILL_AT\" ]; then kill -KILL $PPID; fi\n"
                         "exit $rc\n",
                         "{real}", world().kwriteconfig6.string()));
        // For "after apply", KILL_AT is "never", which matches no run count, and --die asks the
        // child itself to end after its apply.
        const bool after = std::string(point) == "after apply";
        velmora::testing::EnvChanges env = {{"GSETTINGS_BACKEND", "keyfile"},
                                   {"XDG_CONFIG_HOME", config.string()},
                                   {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                   {"PATH", scripts.bin.string() + ":" + world().search_path},
                                   {"COUNT", (scripts.dir / "count").string()},
                                   {"KILL_AT", after ? "never" : point}};
        std::vector<std::string> args = {"apply", "2080"};
        if (after) args.push_back("--die");
        const auto crashed = run_self(args, env);
        // run_self reports a death by signal as the negated signal number.
        ASSERT_EQ(crashed.exit_code, -SIGKILL) << crashed.out;

        // The repair runs with the real tools only.
        env["PATH"] = world().search_path;
        const auto pending = run_self({"pending"}, env);
        // The backup is saved before the first tool run, so every kill point leaves one pending.
        EXPECT_EQ(line_of(pending.out, "pending: "), "true");
        const auto restored = run_self({"restore"}, env);
        EXPECT_EQ(line_of(restored.out, "result: "), "ok") << restored.out;

        GSettingsBackend* backend = g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr);
        expect_same(expected, Snapshot(owned_keys, backend));
        expect_same(expected_foreign, Snapshot(foreign_keys, backend));
        g_object_unref(backend);
        // Every kioslaverc key, not only the five owned ones, is back as it was.
        EXPECT_EQ(kde_values(config / "kioslaverc"), kde_before);
        EXPECT_EQ(read_file(scripts.dir / "data/velmora/state.json"), null_state);
    }
    g_object_unref(reference);
}

// ---- power cuts: renames a file system may lose until their folder is synced ----

// A Connect then a Disconnect in children whose renames and syncs are recorded
// (tests/fs_journal.cpp), the real tool's renames of kioslaverc too (a wrapper records the file it
// left): after a power cut at any point, with any rename not yet followed by a sync of its folder
// undone or kept, kioslaverc never names Velmora's port while state.json has lost the backup of
// the user's settings. Without that, the next start has nothing to give back.
TEST(PowerCut, TheBackupIsNeverGoneWhileKioslavercNamesVelmorasPort) {
    // Records, for a Connect and a Disconnect, every rename and sync that the children and the
    // tool make. It then checks every crash state that could follow from it.
    ScriptDir scripts;
    const auto config = scripts.dir / "config";
    const auto journal = scripts.dir / "journal";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(journal);
    write_file(config / "kioslaverc", custom_kioslaverc);
    const auto kde_before = kde_values(config / "kioslaverc");
    // kwriteconfig writes a new file and renames it over kioslaverc; what it left is recorded as
    // that rename, after the run and before the caller goes on.
    scripts.add("kwriteconfig6", replace_marks("#!/bin/sh\n"
                                               "{real} \"$@\"\n"
                                               "rc=$?\n"
                                               "dir=$(cd \"$XDG_CONFIG_HOME\" && pwd -P)\n"
                                               "copy=\"$VELMORA_TEST_FS_JOURNAL/tool-$$\"\n"
                                               "cp \"$dir/kioslaverc\" \"$copy\" 2>/dev/null || copy=-\n"
                                               "printf 'rename\\t%s/kioslaverc\\t%s\\n' \"$dir\" \"$copy\" "
                                               ">> \"$VELMORA_TEST_FS_JOURNAL/journal\"\n"
                                               "exit $rc\n",
                                               "{real}", world().kwriteconfig6.string()));
    const velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                              {"PATH", scripts.bin.string() + ":" + world().search_path},
                                              {"VELMORA_TEST_FS_JOURNAL", journal.string()}};
    // Both steps must succeed, or the journal would not hold a full connect and disconnect.
    for (const std::vector<std::string>& step : {std::vector<std::string>{"apply", "2080"}, {"restore"}}) {
        const auto r = run_self(step, env);
        ASSERT_EQ(line_of(r.out, "result: "), "ok") << step[0] << ": " << r.out;
    }
    EXPECT_EQ(kde_values(config / "kioslaverc"), kde_before);

    const auto entries = velmora::testing::read_journal(journal);
    // Canonical paths match the entries recorded by the child and the script.
    const auto kioslaverc = std::filesystem::canonical(config) / "kioslaverc";
    const auto state_file = std::filesystem::canonical(scripts.dir / "data/velmora") / "state.json";
    const auto names_velmora = [](const std::optional<std::string>& file) {
        return file && Kde::parse(*file).http_proxy == "http://127.0.0.1 2080";
    };
    // A state file that is missing counts as State{}, which holds no backup, and one that cannot
    // be parsed counts as holding none too. Only a KDE part with the user's httpProxy counts.
    const auto holds_backup = [](const std::optional<std::string>& file) {
        const auto state = file ? State::parse(*file) : Result<State>(State{});
        return state && state->proxy_backup && state->proxy_backup->kde &&
               state->proxy_backup->kde->http_proxy == "http://proxy.corp.example 3128";
    };
    std::size_t dangerous = 0;
    std::vector<std::string> lost;
    // Steps run from 0 to the number of entries inclusive, covering a cut before any entry and a
    // cut after each one.
    for (std::size_t steps = 0; steps <= entries.size(); ++steps) {
        // possible_contents yields each content the file may have after a cut at that step, with
        // every rename not yet followed by a sync of its folder either kept or lost. kioslaverc
        // starts as custom_kioslaverc, and the state file starts absent.
        for (const auto& kde : velmora::testing::possible_contents(entries, steps, kioslaverc, custom_kioslaverc)) {
            if (!names_velmora(kde)) continue;
            ++dangerous;
            for (const auto& state : velmora::testing::possible_contents(entries, steps, state_file, std::nullopt)) {
                if (holds_backup(state)) continue;
                lost.push_back("after entry " + std::to_string(steps) + " (" +
                               (steps == 0 ? std::string("none") : describe(entries[steps - 1])) +
                               "), state.json holding " + state.value_or("nothing"));
            }
        }
    }
    // The model saw the tool's renames: crash states with Velmora's settings in kioslaverc exist.
    EXPECT_GT(dangerous, 0u);
    // The message, with lost.front(), is built only when the expectation fails, that is, when lost
    // has an entry.
    EXPECT_TRUE(lost.empty()) << lost.size() << " crash states with port 2080 in kioslaverc and no backup, first "
                              << lost.front();
}

// ---- one apply or restore at a time ----

TEST(StateLock, ARestoreStillRunningEndsBeforeAnApplyReadsTheFile) {
    // A restore abandoned at start-up, with a desktop tool that takes its time, is still writing
    // when the first connection applies.
    ScriptDir scripts;
    // Each tool run takes 0.3 s, so the restore is still writing when the child's apply starts.
    scripts.add("kwriteconfig6", replace_marks("#!/bin/sh\nsleep 0.3\nexec {real} \"$@\"\n", "{real}",
                                               world().kwriteconfig6.string()));
    const auto config = scripts.dir / "config";
    std::filesystem::create_directories(config);
    write_file(config / "kioslaverc", applied_kioslaverc(2080));
    const auto state_file = scripts.dir / "data/velmora/state.json";
    const KdeBackup users{"2", "http://corp 3128", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, users, 2080}}, state_file));
    velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()},
                                        {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                        {"PATH", scripts.bin.string() + ":" + world().search_path}};
    // The child's mode runs a restore it gives up on and then an apply at 3000. It prints the
    // restore's result on "first restore: " and the apply's on "result: ".
    const auto r = run_self({"restore-then-apply", "3000", "200"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(line_of(r.out, "first restore: "), "ok") << r.out;
    EXPECT_EQ(line_of(r.out, "result: "), "ok") << r.out;

    // The apply's backup holds the user's settings as the restore gave them back, and the desktop
    // shows the new connection.
    auto left = State::load(state_file);
    ASSERT_TRUE(left && left->proxy_backup) << read_file(state_file);
    // The apply waited for the restore, so it backed up the user's settings rather than the
    // half-restored file.
    EXPECT_EQ(left->proxy_backup->kde, users);
    EXPECT_EQ(left->proxy_backup->port, 3000);
    expect_kde_applied(config / "kioslaverc", 3000);

    // And the disconnect gives them back once more.
    env["PATH"] = world().search_path;
    const auto restored = run_self({"restore"}, env);
    EXPECT_EQ(line_of(restored.out, "result: "), "ok") << restored.out;
    EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), "2");
    EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "httpProxy"), "http://corp 3128");
}

// ---- waits on the outside: each within its limit, each given up on a cancel ----

namespace {

// A kwriteconfig6 that hangs (its pid noted in $PIDS) on every run when HANG is "all", on the runs
// that write Velmora's own values when it is "ours", and is the real tool otherwise.
std::string hanging_tool() {
    return replace_marks("#!/bin/sh\n"
                         "case \"$HANG:$*\" in all:*|ours:*127.0.0.1*) echo $$ >> \"$PIDS\"; exec sleep 30;; esac\n"
                         "exec {real} \"$@\"\n",
                         "{real}", world().kwriteconfig6.string());
}

// True while `pid` runs; a zombie has ended.
bool running(pid_t pid) {
    // The state letter follows the last ") ", because the command name inside the parentheses may
    // itself contain ") ". A process that is gone leaves no file, and empty text counts as not
    // running.
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return !stat.empty() && state != std::string::npos && stat[state + 2] != 'Z';
}

// One pid per line. A missing file gives no pids, and a final newline adds no empty entry because
// the scan ends at the text's size.
std::vector<pid_t> noted_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    const std::string text = std::filesystem::exists(file) ? read_file(file) : "";
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        pids.push_back(std::stoi(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return pids;
}

// state.lock held by another holder for as long as the object lives.
struct HeldLock {
    // -1 until open succeeds.
    int fd = -1;
    explicit HeldLock(const std::filesystem::path& state_file) {
        std::filesystem::create_directories(state_file.parent_path());
        // flock locks belong to the open file description, so a child's lock on the same file
        // waits for this one. O_CLOEXEC keeps the descriptor out of the children that run_self
        // starts.
        fd = ::open((state_file.parent_path() / "state.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    // Closing the descriptor releases the lock.
    ~HeldLock() { ::close(fd); }
};

// Whole milliseconds since start on the steady clock.
std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Limits of 300 ms are set through the environment. Each outside wait must end at its limit, leave
// kioslaverc with the user's ProxyType "2", and leave no hung tool running.
TEST(Waits, EveryOutsideStepFailsAtItsLimitAndTheToolIsGone) {
    struct Case {
        const char* label;
        const char* hang;     // HANG for the tool
        bool hold_lock;       // state.lock held by another holder throughout
        const char* result;   // the apply's result, its beginning
        const char* gnome;    // GNOME afterwards
        bool backup_kept;     // state.json still holds a backup afterwards
        const char* restore;  // the restore's result afterwards, its beginning
    };
    const Case cases[] = {
        {"the tool hangs on Velmora's values: the apply fails and takes them back", "ours", false,
         "system proxy error: kwriteconfig6 did not finish within 300 ms for httpProxy", "mode=none http=:8080", false,
         "ok"},
        // Nothing was written, so the undo and the later restore find the desktop as it was and
        // need no tool.
        {"the tool hangs on every run: nothing changed, nothing is left to give back", "all", false,
         "system proxy error: kwriteconfig6 did not finish within 300 ms for ProxyType", "mode=none http=:8080", false,
         "ok"},
        {"state.lock is held elsewhere: nothing changes", "none", true,
         "system proxy error: another process kept the system proxy settings locked", "mode=none http=:8080", false,
         "system proxy error: another process kept the system proxy settings locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        scripts.add("kwriteconfig6", hanging_tool());
        const auto config = scripts.kde_config();
        const auto state_file = scripts.dir / "data/velmora/state.json";
        const velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()},
                                                  {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                                  {"PATH", scripts.bin.string() + ":" + world().search_path},
                                                  {"HANG", c.hang},
                                                  {"PIDS", (scripts.dir / "pids").string()},
                                                  {"VELMORA_TEST_LIMITS", "300,300"}};
        // Held only in the lock case, for both the apply and the restore.
        std::optional<HeldLock> lock;
        if (c.hold_lock) lock.emplace(state_file);
        auto started = std::chrono::steady_clock::now();
        const auto apply = run_self({"apply", "2080"}, env);
        // Two limits at most (the apply's and its undo's), and a child's start-up.
        EXPECT_LT(elapsed_since(started), std::chrono::seconds(8)) << apply.out;
        EXPECT_EQ(apply.exit_code, 0) << apply.out;
        EXPECT_TRUE(line_of(apply.out, "result: ").starts_with(c.result)) << apply.out;
        EXPECT_EQ(line_of(apply.out, "gnome: "), c.gnome);
        // kde_config wrote "2", and no case may leave the applied "1".
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), "2");
        EXPECT_EQ(SystemProxy(state_file).has_pending_backup(), c.backup_kept);

        // A disconnect's restore meets the same.
        started = std::chrono::steady_clock::now();
        // A KDE-only backup of "2", which the file already holds after each apply, so the restore
        // needs no tool and fails only when the lock is held.
        State::save(State{ProxyBackup{std::nullopt, KdeBackup{"2"}, 2080}}, state_file);
        const auto restore = run_self({"restore"}, env);
        EXPECT_LT(elapsed_since(started), std::chrono::seconds(8)) << restore.out;
        EXPECT_TRUE(line_of(restore.out, "result: ").starts_with(c.restore)) << restore.out;
        // A restore that failed keeps its backup, and one that succeeded drops it.
        EXPECT_EQ(SystemProxy(state_file).has_pending_backup(), std::string(c.restore) != "ok");

        // No tool given up on is left running.
        for (const pid_t pid : noted_pids(scripts.dir / "pids")) EXPECT_FALSE(running(pid)) << pid;
        // Pids are noted only when the tool hung, so the lock case notes none.
        EXPECT_EQ(noted_pids(scripts.dir / "pids").empty(), std::string(c.hang) == "none");
    }
}

// Without test limits only the cancel can end these waits early. The child's "ended: " and
// "took_ms: " lines show that it did.
TEST(Waits, ACancelledApplyEndsWhereItWaitsAndItsBackupRestoresTheDesktop) {
    struct Case {
        const char* label;
        bool hold_lock;
        bool backup;  // the apply had saved its backup before it was cancelled
    };
    const Case cases[] = {
        {"cancelled while a desktop tool hangs", false, true},
        {"cancelled while state.lock is held elsewhere", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        scripts.add("kwriteconfig6", hanging_tool());
        const auto config = scripts.kde_config();
        const auto state_file = scripts.dir / "data/velmora/state.json";
        // The product's limits: only the cancel can end these waits early.
        velmora::testing::EnvChanges env = {{"GSETTINGS_BACKEND", "keyfile"},
                                            {"XDG_CONFIG_HOME", config.string()},
                                            {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                            {"PATH", scripts.bin.string() + ":" + world().search_path},
                                            {"HANG", "ours"},
                                            {"PIDS", (scripts.dir / "pids").string()}};
        std::optional<HeldLock> lock;
        // While the lock is held, the apply waits before saving, so the cancel finds no backup.
        if (c.hold_lock) lock.emplace(state_file);
        std::vector<std::string> args = {"apply-cancel", "2080", "500"};
        // The pids file is passed only when a tool hang is expected.
        if (!c.hold_lock) args.push_back((scripts.dir / "pids").string());
        const auto r = run_self(args, env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(line_of(r.out, "ended: "), "cancelled") << r.out;
        EXPECT_LT(std::stoi(line_of(r.out, "took_ms: ")), 2500) << r.out;
        for (const pid_t pid : noted_pids(scripts.dir / "pids")) EXPECT_FALSE(running(pid)) << pid;
        // In the tool case exactly one run hung: the apply's first write of loopback values.
        EXPECT_EQ(noted_pids(scripts.dir / "pids").size(), c.hold_lock ? 0u : 1u);
        EXPECT_EQ(SystemProxy(state_file).has_pending_backup(), c.backup) << r.out;
        // Releasing the lock lets the restore below take it.
        lock.reset();

        // What the cancelled apply had changed (GNOME, here) comes back with the caller's restore.
        env["HANG"] = "none";
        const auto restored = run_self({"restore"}, env);
        EXPECT_EQ(line_of(restored.out, "result: "), "ok") << restored.out;
        // The cancelled apply had already written GNOME, and the restore brings it back to the
        // defaults.
        EXPECT_EQ(line_of(restored.out, "gnome: "), "mode=none http=:8080");
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), "2");
        EXPECT_FALSE(SystemProxy(state_file).has_pending_backup());
    }
}

TEST(Waits, ASessionBusThatNeverAnswersFailsTheSignalAtTheLimit) {
    // A socket that takes connections and never says a word.
    TempDir folder;
    const auto path = folder / "silent-bus";
    // The socket is listened on but never accepted from, so a client's connection waits in the
    // backlog and its handshake never gets an answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path too long for sun_path instead of writing past it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_self({"notify"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string()},
                                         {"VELMORA_TEST_LIMITS", "300,300"}});
    ::close(listener);
    EXPECT_LT(elapsed_since(started), std::chrono::seconds(5)) << r.out;
    // The limit from the environment ends the wait, and the result names a bus that did not answer
    // in time.
    EXPECT_EQ(line_of(r.out, "result: "), "system proxy error: the session bus did not answer in time") << r.out;
}

// ---- a step given up on is over ----

namespace {

// A session bus that answers only after `delay`: a client is relayed to the world's bus once the
// delay has passed, unless it hangs up first. The file accepted() appears when a client comes.
class SlowBus {
public:
    // Binds a socket in its own folder and starts the serving thread. A bind or listen failure
    // fails the test, but the thread is started anyway.
    explicit SlowBus(std::chrono::milliseconds delay) : delay_(delay) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = unix_address(dir_ / "bus");
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << (dir_ / "bus");
        }
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is checked between polls of at most 50 ms, so the join returns within one poll after
    // stop_ is set.
    ~SlowBus() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    // Copies are deleted because the thread captures this.
    SlowBus(const SlowBus&) = delete;
    SlowBus& operator=(const SlowBus&) = delete;

    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
    // Created when the first client is accepted.
    std::filesystem::path accepted() const { return dir_ / "accepted"; }
    // How long the client stayed before it hung up unanswered; none when it waited for the answer.
    std::optional<std::chrono::milliseconds> hung_up_after() const {
        const std::lock_guard lock(mutex_);
        return hung_up_after_;
    }

private:
    static sockaddr_un unix_address(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        return address;
    }

    // True only when poll reports an event within ms. A timeout or an error both give false.
    static bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // Serves a single client: once it is accepted, nothing else is accepted.
    void serve() {
        while (!stop_ && !wait_readable(listener_, 50)) {
        }
        if (stop_) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The file appearing lets whoever watches it know that a client has connected.
        write_file(accepted(), "");
        const auto start = std::chrono::steady_clock::now();
        // What the client says before the bus answers, kept for the bus.
        std::string said;
        while (!stop_ && std::chrono::steady_clock::now() - start < delay_) {
            if (!wait_readable(client, 20)) continue;
            char buffer[4096];
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            // A read of zero or less means the client hung up or failed. The elapsed time is
            // recorded and the client is dropped without ever reaching the real bus.
            if (n <= 0) {
                const std::lock_guard lock(mutex_);
                hung_up_after_ = elapsed_since(start);
                ::close(client);
                return;
            }
            said.append(buffer, static_cast<std::size_t>(n));
        }
        // The world's bus address is read from the environment. The path runs from after "path="
        // to the next comma or to the end, so "unix:path=/a/b,guid=c" gives "/a/b".
        const std::string world_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const auto path_at = world_bus.find("path=") + 5;
        const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = unix_address(world_bus.substr(path_at, world_bus.find(',', path_at) - path_at));
        // Only once the buffered bytes are all replayed does the relay start, so the bus sees the
        // client's conversation from its beginning.
        if (::connect(bus, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(bus, said.data(), said.size()) == static_cast<ssize_t>(said.size())) {
            relay(client, bus);
        }
        ::close(bus);
        ::close(client);
    }

    // Copies each way until either side closes or fails, a write comes up short, or stop_ is set.
    void relay(int client, int bus) {
        pollfd both[2] = {{client, POLLIN, 0}, {bus, POLLIN, 0}};
        while (!stop_) {
            if (::poll(both, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!both[i].revents) continue;
                char buffer[4096];
                const ssize_t n = ::read(both[i].fd, buffer, sizeof buffer);
                if (n <= 0 || ::write(both[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n) return;
            }
        }
    }

    // The socket lives in this folder, which goes when the object does.
    TempDir dir_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    // Atomic, because the destructor writes it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    // mutable, so that the const hung_up_after can lock it.
    mutable std::mutex mutex_;
    std::optional<std::chrono::milliseconds> hung_up_after_;
    std::thread thread_;
};

// True while a process of the group `group` lives (zombies count as ended).
bool group_alive(pid_t group) {
    // Checks every numeric entry in /proc. A process that ends between the listing and the read
    // gives empty text and is skipped, because no ") " is found.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto after = stat.rfind(") ");
        if (after == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        // The fields after the state letter are the parent pid and then the process group, so a
        // match on pgrp finds any live member of the group.
        if (std::sscanf(stat.c_str() + after + 2, "%c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z') {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(GiveUp, ARestoreCancelledWhileTheSessionBusIsSlowWritesNothingLater) {
    // The start-up gives up on a restore whose KIO signal waits for a bus that answers late.
    const auto delay = std::chrono::milliseconds(3000);
    SlowBus bus(delay);
    ScriptDir scripts;
    const auto config = scripts.dir / "config";
    std::filesystem::create_directories(config);
    write_file(config / "kioslaverc", applied_kioslaverc(2080));
    const auto state_file = scripts.dir / "data/velmora/state.json";
    ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, KdeBackup{"2"}, 2080}}, state_file));
    const std::string state_before = read_file(state_file);
    // The child watches for the accepted file. Its second argument is the delay plus 1500, 4500
    // ms. The test limits are large, so only the cancel can end the wait.
    const auto r = run_self({"restore-cancel-when", bus.accepted().string(), std::to_string(delay.count() + 1500)},
                            {{"XDG_CONFIG_HOME", config.string()},
                             {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                             {"VELMORA_TEST_LIMITS", "10000,10000"},
                             {"VELMORA_TEST_DEADLINE_S", "60"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(line_of(r.out, "ended: "), "cancelled") << r.out;
    // Under two seconds, well before the bus's three-second delay.
    EXPECT_LT(std::stoi(line_of(r.out, "took_ms: ")), 2000) << r.out;
    // Past the moment the bus answered: the backup is still there, as it was.
    EXPECT_EQ(line_of(r.out, "pending: "), "true") << r.out;
    EXPECT_EQ(read_file(state_file), state_before);
    // The connection was given up, not left waiting for the bus.
    const auto hung_up = bus.hung_up_after();
    ASSERT_TRUE(hung_up.has_value());
    // The client left before the delay ended, so it was never relayed to the real bus.
    EXPECT_LT(*hung_up, delay);
}

TEST(GiveUp, AToolPastItsLimitLeavesNothingRunningThatWritesLater) {
    // A wrapper that runs the real tool in a child of its own, late: ending the wrapper alone
    // would let the child write kioslaverc after the restore has reported its failure.
    ScriptDir scripts;
    // The wrapper records its own pid and then runs the real tool in a subshell after two seconds.
    scripts.add("kwriteconfig6", replace_marks("#!/bin/sh\n"
                                               "echo $$ >> \"$PIDS\"\n"
                                               "( sleep 2; exec {real} \"$@\" )\n"
                                               "exit $?\n",
                                               "{real}", world().kwriteconfig6.string()));
    const auto config = scripts.dir / "config";
    std::filesystem::create_directories(config);
    write_file(config / "kioslaverc", applied_kioslaverc(2080));
    const auto state_file = scripts.dir / "data/velmora/state.json";
    ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, KdeBackup{"2"}, 2080}}, state_file));
    const std::string state_before = read_file(state_file);
    const auto r = run_self({"restore"}, {{"XDG_CONFIG_HOME", config.string()},
                                          {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                          {"PATH", scripts.bin.string() + ":" + world().search_path},
                                          {"PIDS", (scripts.dir / "pids").string()},
                                          {"VELMORA_TEST_LIMITS", "10000,800"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The restore is given up after the 800 ms tool limit and reports the first key it was
    // writing.
    EXPECT_EQ(line_of(r.out, "result: "), "system proxy error: kwriteconfig6 did not finish within 800 ms for ProxyType")
        << r.out;
    const auto pids = noted_pids(scripts.dir / "pids");
    ASSERT_EQ(pids.size(), 1u);
    // The wrapper's pid is checked as a process group id. The subshell stays in the wrapper's
    // group, so none of them may still be running.
    for (const pid_t pid : pids) EXPECT_FALSE(group_alive(pid)) << pid;
    // Past the moment the wrapper's child would have written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(read_file(config / "kioslaverc"), applied_kioslaverc(2080));
    EXPECT_EQ(read_file(state_file), state_before);
}

TEST(GiveUp, ASlowGnomeWriteFailsTheRestoreAtItsLimitAndKeepsTheBackup) {
    ScriptDir scripts;
    std::filesystem::create_directories(scripts.dir / "empty");
    const auto state_file = scripts.dir / "data/velmora/state.json";
    // The child applies at 2080 and then restores through the locked backend, which the test
    // environment names. An empty lock list refuses nothing, so only the slowness of the writes
    // delays the restore, against a 300 ms limit.
    const auto r = run_self({"apply-slow-restore", "2080", "2500"}, {{"GSETTINGS_BACKEND", "velmora-locked"},
                                                                     {"VELMORA_TEST_LOCKED", ""},
                                                                     {"XDG_CONFIG_HOME", (scripts.dir / "config").string()},
                                                                     {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                                                     {"PATH", (scripts.dir / "empty").string()},
                                                                     {"VELMORA_TEST_LIMITS", "10000,300"},
                                                                     {"VELMORA_TEST_DEADLINE_S", "60"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(line_of(r.out, "apply: "), "ok") << r.out;
    EXPECT_EQ(line_of(r.out, "result: "),
              "system proxy error: GNOME's proxy settings did not answer within 300 ms; the backup is kept")
        << r.out;
    // Far below the 2500 passed to the child, so the restore did not wait for the slow write to
    // finish.
    EXPECT_LT(std::stoi(line_of(r.out, "took_ms: ")), 2000) << r.out;
    // The write left running has ended by now; the backup stays all the same.
    EXPECT_EQ(line_of(r.out, "pending: "), "true") << r.out;
    auto kept = State::load(state_file);
    // The GNOME part and the port of the apply are still in the backup.
    ASSERT_TRUE(kept && kept->proxy_backup && kept->proxy_backup->gnome) << read_file(state_file);
    EXPECT_EQ(kept->proxy_backup->port, 2080);
}

TEST(GiveUp, AStepGivenUpOnKeepsWhatItHoldsUntilItHasEnded) {
    // Steps, limits and cancels of random lengths racing each other: a value comes back only from a
    // step that ended, and what the step holds is let go only once it has.
    std::mt19937 random(36);
    std::uniform_int_distribution<int> ms(0, 3);
    // Counts steps that have started but not yet finished, including steps that were given up on.
    std::atomic<int> running{0};
    std::atomic<int> held_too_short{0};
    int values = 0, limits = 0, cancels = 0;
    for (int round = 0; round < 300; ++round) {
        // The only strong owner is moved into run_abandonable, so the step's weak_ptr expires
        // exactly when run_abandonable lets it go.
        auto hold = std::make_shared<int>(round);
        const std::weak_ptr<int> held = hold;
        const auto step_ms = std::chrono::milliseconds(ms(random));
        const auto limit = std::chrono::milliseconds(ms(random));
        // A value from 0 to 3 minus one gives -1 to 2, where -1 means no cancel is sent.
        const int cancel_after = ms(random) - 1;  // -1: no cancel
        ++running;
        auto step = [held, step_ms, round, &running, &held_too_short] {
            std::this_thread::sleep_for(step_ms);
            // Finding the hold released while the step still runs counts as a failure.
            if (held.expired()) ++held_too_short;
            --running;
            return round;
        };
        const auto strand = boost::asio::make_strand(runtime::runtime().get_executor());
        boost::asio::cancellation_signal cancel;
        // The future carries run_abandonable's optional. A value means the step ended in time,
        // nullopt means the limit passed, and a cancel surfaces as an operation_aborted exception
        // from get().
        auto done = boost::asio::co_spawn(strand, run_abandonable(step, limit, std::move(hold)),
                                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        if (cancel_after >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after));
            // The cancellation_signal is emitted on the strand that runs the coroutine, not from
            // this thread.
            boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
        }
        try {
            const auto value = done.get();
            if (value) {
                EXPECT_EQ(*value, round);
                ++values;
            } else {
                ++limits;
            }
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
            ++cancels;
        }
        // The cancel is posted to the strand; it has run before the next round reuses `cancel`.
        std::promise<void> drained;
        boost::asio::post(strand, [&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
    // Abandoned steps may still be sleeping, so they are given up to ten seconds to finish before
    // running is checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(running, 0);
    EXPECT_EQ(held_too_short, 0);
    // Each way of ending was met.
    EXPECT_GT(values, 0);
    EXPECT_GT(limits + cancels, 0);
}

// A FIFO, a folder or a link in place of state.lock must fail both apply and restore at once, with
// the error naming the lock path, and leave the state file and GNOME as they were.
TEST(StateLock, AnythingButARegularFileFailsAtOnceWithAClearError) {
    struct Case {
        const char* label;
        void (*make)(const std::filesystem::path& lock);
    };
    // A link to a regular file counts as not regular too.
    const Case cases[] = {
        {"a FIFO", [](const std::filesystem::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [](const std::filesystem::path& lock) { std::filesystem::create_directory(lock); }},
        {"a link to a file",
         [](const std::filesystem::path& lock) {
             write_file(lock.parent_path() / "elsewhere", "");
             std::filesystem::create_symlink(lock.parent_path() / "elsewhere", lock);
         }},
    };
    for (const auto& c : cases) {
        for (const char* operation : {"apply", "restore"}) {
            SCOPED_TRACE(std::string(c.label) + ", " + operation);
            ScriptDir scripts;
            std::filesystem::create_directories(scripts.dir / "empty");
            const auto state_file = scripts.dir / "data/velmora/state.json";
            // An empty backup, so any rewrite of the state file would show.
            ASSERT_TRUE(State::save(State{ProxyBackup{std::nullopt, std::nullopt, 2080}}, state_file));
            const std::string state_before = read_file(state_file);
            const auto lock = state_file.parent_path() / "state.lock";
            c.make(lock);
            const auto started = std::chrono::steady_clock::now();
            std::vector<std::string> args = {operation};
            if (std::string(operation) == "apply") args.push_back("2080");
            const auto r = run_self(args, {{"XDG_CONFIG_HOME", (scripts.dir / "config").string()},
                                           {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                           {"PATH", (scripts.dir / "empty").string()},
                                           {"VELMORA_TEST_LIMITS", "10000,300"},
                                           {"VELMORA_TEST_DEADLINE_S", "30"}});
            // Well within the lock's limit: nothing was waited for.
            EXPECT_LT(elapsed_since(started), std::chrono::seconds(8));
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_EQ(line_of(r.out, "result: "),
                      "system proxy error: " + lock.string() +
                          " is not a regular file; remove it so that the system proxy settings can be changed")
                << r.out;
            EXPECT_EQ(line_of(r.out, "gnome: "), "mode=none http=:8080");
            EXPECT_EQ(read_file(state_file), state_before);
        }
    }
}

TEST(StateLock, WithoutALockServiceTheBackupIsStillKeptAndGivenBack) {
    // GNOME alone: no desktop tool inherits the refused locks.
    ScriptDir scripts;
    std::filesystem::create_directories(scripts.dir / "empty");
    const auto state_file = scripts.dir / "data/velmora/state.json";
    // GNOME alone, through the keyfile backend, with an empty PATH so no desktop tool runs.
    const velmora::testing::EnvChanges env = {{"GSETTINGS_BACKEND", "keyfile"},
                                              {"XDG_CONFIG_HOME", (scripts.dir / "config").string()},
                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                              {"PATH", (scripts.dir / "empty").string()},
                                              {"VELMORA_TEST_NO_LOCKS", "1"}};
    const auto apply = run_self({"apply", "2080"}, env);
    ASSERT_EQ(apply.exit_code, 0) << apply.out;
    EXPECT_EQ(line_of(apply.out, "result: "), "ok") << apply.out;
    EXPECT_EQ(line_of(apply.out, "gnome: "), "mode=manual http=127.0.0.1:2080");
    // Without a lock service the program logs that it goes on without locks, and the backup is
    // still saved.
    EXPECT_NE(apply.out.find("no locks on this file system; going on without"), std::string::npos) << apply.out;
    EXPECT_TRUE(SystemProxy(state_file).has_pending_backup());

    // The restore also goes on without locks, gives GNOME back and clears the backup.
    const auto restore = run_self({"restore"}, env);
    EXPECT_EQ(line_of(restore.out, "result: "), "ok") << restore.out;
    EXPECT_EQ(line_of(restore.out, "gnome: "), "mode=none http=:8080");
    EXPECT_EQ(read_file(state_file), null_state);
}

TEST(StateLock, WithoutALockServiceARestoreGivenUpEndsBeforeTheNextApplyOfTheProcess) {
    // An NFS home without a lock service and a slow settings service: the start-up restore's later
    // try is given up when the user connects, while its GNOME writes go on. The connection's apply
    // waits for them; the desktop ends on the connection's port, not on the user's old proxy.
    ScriptDir scripts;
    std::filesystem::create_directories(scripts.dir / "empty");
    const auto state_file = scripts.dir / "data/velmora/state.json";
    // The child's mode applies, retries a restore it then gives up, and applies again at 3000,
    // with the lock service switched off and slow GNOME writes.
    const auto r = run_self({"retry-given-up-then-apply", "2080", "3000", "150"},
                            {{"GSETTINGS_BACKEND", "velmora-locked"},
                             {"VELMORA_TEST_LOCKED", ""},
                             {"VELMORA_TEST_NO_LOCKS", "1"},
                             {"XDG_CONFIG_HOME", (scripts.dir / "config").string()},
                             {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                             {"PATH", (scripts.dir / "empty").string()},
                             {"VELMORA_TEST_LIMITS", "20000,20000"},
                             {"VELMORA_TEST_DEADLINE_S", "90"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("no locks on this file system; going on without"), std::string::npos) << r.out;
    EXPECT_EQ(line_of(r.out, "earlier apply: "), "ok") << r.out;
    EXPECT_EQ(line_of(r.out, "retry: "), "cancelled") << r.out;
    EXPECT_EQ(line_of(r.out, "result: "), "ok") << r.out;
    // GNOME's mode and its three proxies all show the second apply's port, so the given-up
    // restore's writes ended before that apply began.
    EXPECT_EQ(line_of(r.out, "desktop: "), "manual 127.0.0.1:3000 127.0.0.1:3000 127.0.0.1:3000") << r.out;
    // The backup still holds the user's own settings, for the disconnect.
    auto kept = State::load(state_file);
    ASSERT_TRUE(kept && kept->proxy_backup && kept->proxy_backup->gnome) << read_file(state_file);
    // The backup still holds the user's settings as the child set them up: mode "auto" and http
    // corp-proxy:3128.
    EXPECT_EQ(kept->proxy_backup->gnome->mode, "auto");
    EXPECT_EQ(kept->proxy_backup->gnome->http, (Endpoint{"corp-proxy", 3128}));
    EXPECT_EQ(kept->proxy_backup->port, 3000);
}

TEST(StateLock, WithoutALockServiceManyOperationsAtOnceStillTakeTurns) {
    // A stress loop rather than ThreadSanitizer, which GLib's own locks confuse: overlapping steps
    // would leave a backup that is not the user's, or none while the desktop names Velmora.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScriptDir scripts;
        std::filesystem::create_directories(scripts.dir / "empty");
        // The child runs overlapping operations under the same conditions: no lock service and
        // slow GNOME writes through the locked backend with no lock list.
        const auto r = run_self({"many-at-once", "24", "3"}, {{"GSETTINGS_BACKEND", "velmora-locked"},
                                                              {"VELMORA_TEST_LOCKED", ""},
                                                              {"VELMORA_TEST_NO_LOCKS", "1"},
                                                              {"XDG_CONFIG_HOME", (scripts.dir / "config").string()},
                                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                                              {"PATH", (scripts.dir / "empty").string()},
                                                              {"VELMORA_TEST_LIMITS", "60000,60000"},
                                                              {"VELMORA_TEST_DEADLINE_S", "120"}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(line_of(r.out, "result: "), "ok") << r.out;
        // The desktop ends where the user had it and no backup is left, so the overlapping steps
        // took turns.
        EXPECT_EQ(line_of(r.out, "desktop: "), "auto corp-proxy:3128") << r.out;
        EXPECT_EQ(line_of(r.out, "pending: "), "false") << r.out;
    }
}

// ---- settings the user changed after the apply ----

TEST(Restore, SettingsChangedSinceTheApplyAreLeftAlone) {
    // The user's settings before an apply at 2080, in both desktops. Each case sets up what the
    // desktops show when the restore starts.
    const GnomeBackup gnome_users{"auto", false, {"corp.example"}, {"proxy.corp.example", 3128}, {"", 0}, {"", 0}, true};
    const KdeBackup kde_users{"2", "http://corp 3128", std::nullopt, std::nullopt, ".corp"};
    struct Case {
        const char* label;
        std::optional<std::uint16_t> port;  // in state.json
        int applied_port;                   // what the desktops show
        void (*gnome_edit)(GSettingsBackend*);
        std::string kioslaverc;
        const char* outcome;
        const char* gnome;       // afterwards
        const char* proxy_type;  // afterwards
        const char* http_proxy;  // afterwards
    };
    // The unary plus turns the captureless lambda into a plain function pointer, which the Case
    // field holds.
    const auto gnome_to_none = +[](GSettingsBackend* backend) {
        GSettings* proxy = open_settings("", backend);
        g_settings_set_string(proxy, "mode", "none");
        g_object_unref(proxy);
    };
    // The applied file with ProxyType turned to 0 by the user, while the other keys stay as the
    // apply left them.
    const std::string kde_to_none = replace_marks(applied_kioslaverc(2080), "ProxyType=1", "ProxyType=0");
    // A run killed after its first KDE key: ProxyType is Velmora's, the rest still the user's.
    const std::string kde_half = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp 3128\nNoProxyFor=.corp\n";
    const Case cases[] = {
        {"both still as applied", 2080, 2080, nullptr, applied_kioslaverc(2080), "restored=yes left_alone=no",
         "mode=auto http=proxy.corp.example:3128", "2", "http://corp 3128"},
        {"killed half-way through the KDE keys", 2080, 2080, nullptr, kde_half, "restored=yes left_alone=no",
         "mode=auto http=proxy.corp.example:3128", "2", "http://corp 3128"},
        {"a backup of an older version, without the port", std::nullopt, 3000, nullptr, applied_kioslaverc(3000),
         "restored=yes left_alone=no", "mode=auto http=proxy.corp.example:3128", "2", "http://corp 3128"},
        {"the user switched GNOME off", 2080, 2080, gnome_to_none, applied_kioslaverc(2080),
         "restored=yes left_alone=yes", "mode=none http=127.0.0.1:2080", "2", "http://corp 3128"},
        {"the user switched KDE off", 2080, 2080, nullptr, kde_to_none, "restored=yes left_alone=yes",
         "mode=auto http=proxy.corp.example:3128", "0", "http://127.0.0.1 2080"},
        {"both desktops set to another port by the user", 2080, 4000, nullptr, applied_kioslaverc(4000),
         "restored=no left_alone=yes", "mode=manual http=127.0.0.1:4000", "1", "http://127.0.0.1 4000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptDir scripts;
        const auto config = scripts.dir / "config";
        std::filesystem::create_directories(config);
        write_file(config / "kioslaverc", c.kioslaverc);
        keyfile_gnome_applied(config / "glib-2.0/settings/keyfile", c.applied_port, c.gnome_edit);
        const auto state_file = scripts.dir / "data/velmora/state.json";
        ASSERT_TRUE(State::save(State{ProxyBackup{gnome_users, kde_users, c.port}}, state_file));
        const auto r = run_self({"restore"}, {{"GSETTINGS_BACKEND", "keyfile"},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(line_of(r.out, "result: "), "ok") << r.out;
        EXPECT_EQ(line_of(r.out, "outcome: "), c.outcome) << r.out;
        EXPECT_EQ(line_of(r.out, "gnome: "), c.gnome);
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), c.proxy_type);
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "httpProxy"), c.http_proxy);
        // Either way the backup is done with: the next start does not try again.
        EXPECT_EQ(read_file(state_file), null_state);
    }
}

// ---- keys an administrator locked ----

TEST(LockedKeys, ARefusedWriteIsNoSuccess) {
    ScriptDir scripts;
    std::filesystem::create_directories(scripts.dir / "empty");
    // The locked backend for GNOME, with an empty PATH, so that KDE plays no part.
    const velmora::testing::EnvChanges env = {{"GSETTINGS_BACKEND", "velmora-locked"},
                                              {"XDG_CONFIG_HOME", (scripts.dir / "config").string()},
                                              {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                              {"PATH", (scripts.dir / "empty").string()}};
    const auto state_file = scripts.dir / "data/velmora/state.json";

    // The mode is locked: nothing would use the proxy, so the apply fails and takes back what it
    // wrote.
    auto locked_env = env;
    // mode locked from the start: a proxy that nothing would use means the apply fails and resets
    // what it wrote, and no backup is left.
    locked_env["VELMORA_TEST_LOCKED"] = "/system/proxy/mode";
    const auto apply = run_self({"apply", "2080"}, locked_env);
    EXPECT_EQ(apply.exit_code, 0) << apply.out;
    EXPECT_EQ(line_of(apply.out, "result: "), "system proxy error: GNOME refused the proxy settings (mode)");
    EXPECT_EQ(line_of(apply.out, "gnome: "), "mode=none http=:8080");
    EXPECT_EQ(read_file(state_file), null_state);

    // A key locked while connected: the user's value cannot be written back, so the backup stays.
    std::filesystem::remove(state_file);
    locked_env["VELMORA_TEST_LOCKED"] = "";
    // The child applies, locks use-same-proxy and then restores. The user's false cannot be
    // written back, so the backup stays.
    const auto restore = run_self({"apply-lock-restore", "2080", "/system/proxy/use-same-proxy"}, locked_env);
    EXPECT_EQ(restore.exit_code, 0) << restore.out;
    EXPECT_EQ(line_of(restore.out, "apply: "), "ok");
    EXPECT_EQ(line_of(restore.out, "result: "),
              "system proxy error: GNOME refused to take back its proxy settings (use-same-proxy); the backup is kept");
    EXPECT_EQ(line_of(restore.out, "pending: "), "true");
    // The other keys were restored, showing that one refused key does not stop the rest.
    EXPECT_EQ(line_of(restore.out, "gnome: "), "mode=auto http=:0");
    auto kept = State::load(state_file);
    ASSERT_TRUE(kept && kept->proxy_backup && kept->proxy_backup->gnome) << read_file(state_file);
    EXPECT_FALSE(kept->proxy_backup->gnome->use_same_proxy);
}

// ---- the KIO notification on a bus that lets it down ----

namespace {

// A session bus of the test's own that answers a client's Hello with an error.
class RefusingBus {
public:
    // The server is created with context_ as the thread default, so its sources attach to
    // context_, which the bus's own thread runs.
    RefusingBus() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        gchar* guid = g_dbus_generate_guid();
        GError* error = nullptr;
        const std::string address = "unix:path=" + (dir_ / "bus").string();
        // Addressed as a Unix socket in this object's folder. A failure fails the test and leaves
        // loop_ null, so the destructor skips the loop.
        server_ = g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, &error);
        g_free(guid);
        g_main_context_pop_thread_default(context_);
        if (!server_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // Connected before start, so no early connection is missed.
        g_signal_connect(server_, "new-connection", G_CALLBACK(on_connection), this);
        g_dbus_server_start(server_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    // The quit is sent through context_, so it runs on the bus's thread. The thread is then joined
    // before the server and connections are released.
    ~RefusingBus() {
        if (loop_) {
            // The unary plus gives g_main_context_invoke the plain function pointer it takes.
            g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, loop_);
            thread_.join();
            g_main_loop_unref(loop_);
        }
        if (server_) {
            g_dbus_server_stop(server_);
            g_object_unref(server_);
        }
        for (GDBusConnection* c : connections_) g_object_unref(c);
        g_main_context_unref(context_);
    }
    RefusingBus(const RefusingBus&) = delete;
    RefusingBus& operator=(const RefusingBus&) = delete;

    // Empty when the server could not be created.
    std::string address() const { return server_ ? g_dbus_server_get_client_address(server_) : ""; }

private:
    // Keeps a reference to each connection so that it stays open, and installs the filter.
    // Returning TRUE claims the connection.
    static gboolean on_connection(GDBusServer*, GDBusConnection* connection, gpointer data) {
        auto* self = static_cast<RefusingBus*>(data);
        self->connections_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
        g_dbus_connection_add_filter(connection, on_message, self, nullptr);
        return TRUE;
    }
    // Runs on GDBus's worker thread, for every message the client sends.
    static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                    gpointer) {
        // Everything except an incoming Hello passes through unchanged.
        if (!incoming || g_strcmp0(g_dbus_message_get_member(message), "Hello") != 0) return message;
        GDBusMessage* reply =
            g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.AccessDenied", "not you");
        // The client's Hello gets an AccessDenied error, so it never learns a unique name.
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        // A filter owns the message it is given, so the message is released and null is returned,
        // which drops it.
        g_object_unref(message);
        return nullptr;
    }

    // Holds the socket, and goes with the object.
    TempDir dir_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusServer* server_ = nullptr;
    std::vector<GDBusConnection*> connections_;
    std::thread thread_;
};

}  // namespace

TEST(Kio, ANotificationThatCannotBeDeliveredIsReportedAsThePartsSay) {
    // The keys are written by the real tool; only the bus differs. The notification is a broadcast:
    // nobody listening is no failure, and a bus that refuses the client is only a warning. Either
    // way the keys stay written and the backup waits for the restore.
    struct Case {
        const char* label;
        // Without a refusing bus, the child keeps the world's bus, where no one listens to KIO.
        bool refusing_bus;  // else the world's bus, where nobody listens
        const char* result;
        const char* warning;  // part of a log line; "" for none
        const char* proxy_type;
    };
    const Case cases[] = {
        {"nobody listens", false, "ok", "", "1"},
        {"the bus refuses the client", true, "ok",
         "no session bus, KDE apps will pick the proxy up later: ", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<RefusingBus> bus;
        // The bus is started before the child, so its address is ready.
        if (c.refusing_bus) bus.emplace();
        ScriptDir scripts;
        std::filesystem::create_directories(scripts.dir / "empty");
        const auto config = scripts.kde_config();
        velmora::testing::EnvChanges env = {{"XDG_CONFIG_HOME", config.string()},
                                            {"XDG_DATA_HOME", (scripts.dir / "data").string()},
                                            {"XDG_DATA_DIRS", (scripts.dir / "empty").string()}};
        if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        const auto r = run_self({"apply", "2080"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        const std::string result = line_of(r.out, "result: ");
        EXPECT_TRUE(result.starts_with(c.result)) << result;
        if (*c.warning) {
            EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        }
        EXPECT_EQ(kread(config / "kioslaverc", "Proxy Settings", "ProxyType"), c.proxy_type);
        // Applied, or not undone: either way the backup waits for a restore.
        EXPECT_TRUE(SystemProxy(scripts.dir / "data/velmora/state.json").has_pending_backup());
        if (std::string(c.result) == "ok") expect_kde_applied(config / "kioslaverc", 2080);
    }
}

int main(int argc, char** argv) {
    // run_self starts this binary with "--child", which hands the process to child_main before the
    // world and the tests are set up.
    if (argc >= 2 && std::string_view(argv[1]) == "--child") velmora::testing::child_main(argc, argv);
    // The world is made before the tests are registered and ended after all of them have run.
    velmora::testing::make_world();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    velmora::testing::end_world();
    return rc;
}
