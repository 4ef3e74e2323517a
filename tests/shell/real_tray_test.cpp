// The tray icon against Debian's own tray software on a private bus and the virtual display:
// status-notifier-watcher takes the registration, gtk-sni-tray-standalone draws the icon, and
// libdbusmenu-glib's client reads the menu and clicks Quit.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "program_fixture.hpp"
#include "tray_host.hpp"
#include "x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::env_or;
using velmora::testing::exited_with;
using velmora::testing::name_has_owner;
using velmora::testing::Program;
using velmora::testing::ProgramTest;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;
using velmora::testing::X11Windows;

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr int bar_height = 32;

GVariant* watcher_property(GDBusConnection* connection, const char* name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return value;
}

bool host_registered(GDBusConnection* connection) {
    g_autoptr(GVariant) value = watcher_property(connection, "IsStatusNotifierHostRegistered");
    return value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

// The items the watcher lists (it may add the object path to the bus name).
std::vector<std::string> registered_items(GDBusConnection* connection) {
    std::vector<std::string> items;
    g_autoptr(GVariant) value = watcher_property(connection, "RegisteredStatusNotifierItems");
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) return items;
    g_autofree const char** names = g_variant_get_strv(value, nullptr);
    for (const char** name = names; *name; ++name) items.emplace_back(*name);
    return items;
}

bool listed(const std::vector<std::string>& items, const std::string& name) {
    for (const auto& item : items) {
        if (item.starts_with(name)) return true;
    }
    return false;
}

// The whole virtual screen, through ImageMagick as any screenshot tool would take it.
GdkPixbuf* screenshot(const std::filesystem::path& file) {
    const std::string path = file.string();
    const char* argv[] = {"import", "-window", "root", path.c_str(), nullptr};
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr) ||
        status != 0) {
        return nullptr;
    }
    return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

// Pixels in the top `rows` of the screen that are dark: on the bar's white, the drawn icon.
int dark_pixels(GdkPixbuf* screen, int rows) {
    const int channels = gdk_pixbuf_get_n_channels(screen);
    const int stride = gdk_pixbuf_get_rowstride(screen);
    const guchar* pixels = gdk_pixbuf_read_pixels(screen);
    int dark = 0;
    for (int y = 0; y < std::min(rows, gdk_pixbuf_get_height(screen)); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(screen); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            dark += p[0] + p[1] + p[2] < 3 * 128;
        }
    }
    return dark;
}

struct Entry {
    std::string type;
    std::string label;
    bool enabled = true;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{" << e.type << " '" << e.label << "' " << (e.enabled ? "enabled" : "disabled") << "}";
}

class RealTray : public ProgramTest {
protected:
    // `icons_on_data_dirs`: the host finds the item's icons among its data folders, as it does
    // with Velmora installed system-wide.
    std::map<std::string, std::string> desktop_environment(bool icons_on_data_dirs = true) const {
        auto env = environment();
        env["XDG_DATA_DIRS"] = icons_on_data_dirs ? env_or("VELMORA_SOURCE_DATA", "") + ":/usr/share" : "/usr/share";
        env["GDK_BACKEND"] = "x11";
        env["NO_AT_BRIDGE"] = "1";
        return env;
    }

    // Starts the watcher and a white bar along the top of the screen, empty until an item comes.
    void start_tray(bool icons_on_data_dirs) {
        watcher_.emplace(std::vector<std::string>{}, desktop_environment(icons_on_data_dirs), log("watcher.log"), false,
                         "/usr/bin/status-notifier-watcher");
        ASSERT_TRUE(run_main_until([&] { return name_has_owner(connection_, watcher_name); })) << watcher_->output();
        tray_.emplace(std::vector<std::string>{"--top", "--size", std::to_string(bar_height), "--color", "white"},
                      desktop_environment(icons_on_data_dirs), log("tray.log"), false,
                      "/usr/bin/gtk-sni-tray-standalone");
        ASSERT_TRUE(run_main_until([&] { return host_registered(connection_) && display_.viewable(tray_->pid()) == 1; }))
            << tray_->output();
        int dark = -1;
        ASSERT_TRUE(run_main_until([&] {
            g_autoptr(GdkPixbuf) screen = screenshot(home_ / "empty.png");
            const guchar* corner = screen ? gdk_pixbuf_read_pixels(screen) : nullptr;
            if (!corner || corner[0] != 255) return false;  // not painted yet
            dark = dark_pixels(screen, bar_height);
            return true;
        })) << tray_->output();
        EXPECT_EQ(dark, 0) << "the bar is empty before the item exists";
    }

    // Whether the host draws the icon into its bar: dark pixels on the white, and no complaint
    // about an icon it could not find.
    void expect_icon_drawn() {
        int dark = 0;
        EXPECT_TRUE(run_main_until(
            [&] {
                g_autoptr(GdkPixbuf) screen = screenshot(home_ / "shown.png");
                dark = screen ? dark_pixels(screen, bar_height) : 0;
                return dark > 40;
            },
            5s))
            << dark << " dark pixels\n" << tray_->output();
        EXPECT_FALSE(tray_->wrote("Got null pixbuf")) << "the host found no icon:\n" << tray_->output();
    }

    void SetUp() override {
        ProgramTest::SetUp();
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection_, nullptr);
        ASSERT_TRUE(display_.open());
    }
    void TearDown() override {
        tray_.reset();
        watcher_.reset();
        // The next test's watcher takes the same name on the same bus.
        EXPECT_TRUE(run_main_until([&] { return !name_has_owner(connection_, watcher_name); }));
        g_clear_object(&connection_);
        ProgramTest::TearDown();
    }

    GDBusConnection* connection_ = nullptr;
    X11Windows display_;
    std::optional<Program> watcher_;
    std::optional<Program> tray_;
};

TEST_F(RealTray, DebianTraySoftwareShowsTheItemAndItsMenu) {
    ASSERT_NO_FATAL_FAILURE(start_tray(true));

    auto env = desktop_environment();
    env["VELMORA_NO_TRAY"] = "<unset>";
    Program velmora({"--start-minimized"}, env, log("velmora.log"));
    ASSERT_TRUE(velmora.wait_for("tray icon registered")) << velmora.output();
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(velmora.pid()) + "-1";
    EXPECT_TRUE(run_main_until([&] { return listed(registered_items(connection_), item); })) << watcher_->output();
    EXPECT_EQ(display_.viewable(velmora.pid()), 0) << "started minimized into a tray";

    // The host draws the icon into its bar, from the icon theme.
    expect_icon_drawn();

    // A right click on the icon opens the menu the host builds from ours, in a pop-up window;
    // the screenshot kept beside the test shows both.
    const int windows = display_.viewable();
    ASSERT_TRUE(display_.click(bar_height / 2, bar_height / 2, 3));
    EXPECT_TRUE(run_main_until([&] { return display_.viewable() > windows; }, 5s)) << tray_->output();
    run_main_for(300ms);
    g_autoptr(GdkPixbuf) kept = screenshot(env_or("VELMORA_TRAY_SCREENSHOT", (home_ / "menu.png").c_str()));

    // libdbusmenu's own client reads the menu as Ubuntu's and KDE's hosts do.
    DbusmenuClient* client = dbusmenu_client_new(item.c_str(), "/MenuBar");
    std::vector<Entry> entries;
    std::vector<DbusmenuMenuitem*> items;
    ASSERT_TRUE(run_main_until([&] {
        DbusmenuMenuitem* root = dbusmenu_client_get_root(client);
        if (!root) return false;
        entries.clear();
        items.clear();
        for (GList* child = dbusmenu_menuitem_get_children(root); child; child = child->next) {
            auto* menu_item = DBUSMENU_MENUITEM(child->data);
            const char* type = dbusmenu_menuitem_property_get(menu_item, DBUSMENU_MENUITEM_PROP_TYPE);
            const char* label = dbusmenu_menuitem_property_get(menu_item, DBUSMENU_MENUITEM_PROP_LABEL);
            const bool separator = g_strcmp0(type, "separator") == 0;
            // libdbusmenu gives separators no "enabled" default; only entries can be clicked.
            entries.push_back({type ? type : "standard", label ? label : "",
                               separator || dbusmenu_menuitem_property_get_bool(menu_item, DBUSMENU_MENUITEM_PROP_ENABLED)});
            items.push_back(menu_item);
        }
        return entries.size() == 4;
    })) << velmora.output();
    // No server is stored: "Connect" has nothing to connect to.
    EXPECT_EQ(entries, (std::vector<Entry>{{"standard", "Show Velmora", true},
                                           {"standard", "Connect", false},
                                           {"separator", "", true},
                                           {"standard", "Quit", true}}));
    dbusmenu_menuitem_handle_event(items[3], DBUSMENU_MENUITEM_EVENT_ACTIVATED, g_variant_new_int32(0), 0);
    EXPECT_TRUE(exited_with(velmora.wait_exit(), 0)) << velmora.output();
    g_object_unref(client);
    // The watcher drops an item whose name left the bus.
    EXPECT_TRUE(run_main_until([&] { return !listed(registered_items(connection_), item); })) << watcher_->output();
}

// Velmora installed into a prefix of its own (`tools/dev run` installs into the build folder): the
// host's data folders do not hold the icons, and it finds them through the folder the item names.
TEST_F(RealTray, AHostOutsideThePrefixDrawsTheIconFromTheFolderTheItemNames) {
    ASSERT_NO_FATAL_FAILURE(start_tray(false));

    auto env = desktop_environment(false);
    env["VELMORA_NO_TRAY"] = "<unset>";
    env["VELMORA_TEST_ICON_DIR"] = env_or("VELMORA_SOURCE_DATA", "") + "/icons";
    Program velmora({"--start-minimized"}, env, log("velmora.log"));
    ASSERT_TRUE(velmora.wait_for("tray icon registered")) << velmora.output();
    expect_icon_drawn();
}

}  // namespace
