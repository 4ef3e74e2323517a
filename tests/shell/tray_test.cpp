// The tray item: its model as a table, and the D-Bus service against the test host on a private
// bus: the initial item and menu, updates, clicks, refusals, the ways a start fails, and the name
// leaving the bus when the service stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "../main_loop.hpp"
#include "runtime.hpp"
#include "tray.hpp"
#include "tray_host.hpp"

namespace {

using velmora::app::tray::Command;
using velmora::app::tray::Handle;
using velmora::app::tray::State;
using velmora::app::tray::TrayIcon;
using velmora::testing::run_main_until;
using velmora::testing::TrayHost;
namespace runtime = velmora::runtime;
namespace asio = boost::asio;
using Entry = std::pair<std::string, bool>;

// Both the Id property and every expected icon name below carry this value; the model and the
// service are built with it throughout.
constexpr const char* app_id = "org.korvath.Velmora";
// Where a system-wide install puts the icons.
constexpr const char* system_icons = "/usr/share/icons";

// One row of the table: a State and what the item must show for it, with `what` becoming the row's
// test name. In the rows, the third State field set gives the connected icon, and either flag set
// makes entry 2 read Disconnect.
struct ModelCase {
    const char* what;
    State state;
    const char* icon;
    const char* description;
    const char* toggle_label;
    bool toggle_enabled;
};

// No fixture state: each row of the States instantiation runs the test once on a fresh item.
class TrayModel : public testing::TestWithParam<ModelCase> {};

// Only the pure model is exercised here: the state is assigned directly and nothing touches a bus,
// so no main loop is needed.
TEST_P(TrayModel, IconToolTipAndMenuFollowTheState) {
    const ModelCase& c = GetParam();
    // The item needs only the sending end; this test sends nothing, so the receiver stays unread.
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    TrayIcon item(app_id, system_icons, sender);
    item.state = c.state;
    EXPECT_EQ(item.icon_name(), c.icon);
    EXPECT_EQ(item.tool_tip_description(), c.description);
    const auto menu = item.menu();
    // An assertion, not an expectation, so the indexing below never runs past a shorter menu.
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].label, "Show Velmora");
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_EQ(menu[1].label, c.toggle_label);
    EXPECT_EQ(menu[1].enabled, c.toggle_enabled);
    EXPECT_TRUE(menu[2].separator);
    EXPECT_EQ(menu[3].label, "Quit");
}

// Rows as traced: the description is "name · status", only the status when the name is empty, and
// empty for a default State; entry 2 is enabled when a name is set or either flag is set, so
// "start" and "status alone" leave it disabled; markup characters in both parts are escaped.
INSTANTIATE_TEST_SUITE_P(
    States, TrayModel,
    testing::Values(
        ModelCase{"start", {}, "org.korvath.Velmora-symbolic", "", "Connect", false},
        ModelCase{"selected", {"Tokyo", "Disconnected", false, false}, "org.korvath.Velmora-symbolic",
                  "Tokyo · Disconnected", "Connect", true},
        ModelCase{"connecting", {"Tokyo", "Connecting…", false, true}, "org.korvath.Velmora-symbolic",
                  "Tokyo · Connecting…", "Disconnect", true},
        ModelCase{"connected", {"Tokyo", "Connected", true, false}, "org.korvath.Velmora-connected-symbolic",
                  "Tokyo · Connected", "Disconnect", true},
        // Stopping needs no name: Disconnect stays usable for a server without one.
        ModelCase{"connected without a name", {"", "Connected", true, false}, "org.korvath.Velmora-connected-symbolic",
                  "Connected", "Disconnect", true},
        ModelCase{"status alone", {"", "No server selected", false, false}, "org.korvath.Velmora-symbolic",
                  "No server selected", "Connect", false},
        // Hosts render rich text, and names come from share links.
        ModelCase{"rich text", {"<b>A&B</b>", "x > y", false, false}, "org.korvath.Velmora-symbolic",
                  "&lt;b&gt;A&amp;B&lt;/b&gt; · x &gt; y", "Connect", true}),
    [](const auto& test_case) {
        // gtest accepts only letters, digits and underscores in parameter names, so "connected
        // without a name" becomes "connected_without_a_name"; the unsigned char cast keeps isalnum
        // defined for bytes above 127.
        std::string name = test_case.param.what;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Hosts search the session's data folders for the icon; a program installed elsewhere (a build's
// own prefix, /opt) has to name its icon folder, or the host draws nothing.
TEST(TrayModel, TheIconFolderIsNamedUnlessEveryHostSearchesItAlready) {
    // The expected rule, per row: paths that name a system folder, even with a trailing slash, "."
    // or a doubled slash, give an empty IconThemePath, as does an empty input; any other path is
    // named without its trailing slash.
    const struct {
        const char* installed;
        const char* named;
    } cases[] = {
        {"/usr/share/icons", ""},
        {"/usr/local/share/icons", ""},
        {"/usr/share/icons/", ""},
        {"/usr/./share//icons", ""},
        {"/home/ada/velmora/build/run/prefix/share/icons", "/home/ada/velmora/build/run/prefix/share/icons"},
        {"/opt/velmora/share/icons/", "/opt/velmora/share/icons"},
        {"/usr/share/velmora/icons", "/usr/share/velmora/icons"},
        {"", ""},
    };
    // One sender serves every temporary item in the loop; each item gets its own copy.
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    for (const auto& c : cases) {
        // The installed path is streamed so a failing row names its input.
        EXPECT_EQ(TrayIcon(app_id, c.installed, sender).icon_theme_path(), c.named) << c.installed;
    }
}

// Both activate() and the first menu entry's action must queue byte 0; two try_receive calls then
// each find one of them.
TEST(TrayModel, APrimaryClickAndShowSendTheSameByte) {
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    TrayIcon item(app_id, system_icons, sender);
    item.activate(10, 20);
    item.send(item.menu()[0].action.value());
    EXPECT_EQ(receiver.try_receive(), std::optional<std::uint8_t>(0));
    EXPECT_EQ(receiver.try_receive(), std::optional<std::uint8_t>(0));
}

// A private bus per test program, since the host owns a well-known name.
class TrayService : public testing::Test {
protected:
    // Runs once for the whole suite, before any tray logger exists, so the ring sink is among the
    // sinks the tray's logger copies. The ring keeps the last 16 lines, and "%v" reduces each to
    // its message text so tests can match its start. g_test_dbus_up starts a private daemon and
    // points DBUS_SESSION_BUS_ADDRESS at it.
    static void SetUpTestSuite() {
        // The tray's logger copies the default logger's sinks when it is made, on first use.
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        log_->set_pattern("%v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("velmora", log_));
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    // Stops the private daemon after the last test; g_clear_object drops the reference and nulls
    // the pointer.
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_clear_object(&bus_);
    }

    // VELMORA_NO_TRAY is cleared first so a value left by an earlier case cannot turn the tray
    // off. g_bus_get_sync hands back the shared session connection, here the private bus; TearDown
    // releases this test's reference.
    void SetUp() override {
        g_unsetenv("VELMORA_NO_TRAY");
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override { g_clear_object(&connection_); }

    // Starts the service, answering the host's side on this thread meanwhile.
    std::optional<Handle> start(runtime::Sender<std::uint8_t> commands, std::string icon_dir = system_icons) {
        // tray::run is spawned on the runtime while this thread pumps the main loop, because the
        // host answers registration on this thread; if the loop were not pumped, the start could
        // not finish. get() yields the Handle, or nullopt when no tray is available.
        auto future = runtime::runtime().spawn(
            velmora::app::tray::run(std::move(commands), app_id, std::move(icon_dir)), asio::use_future);
        EXPECT_TRUE(run_main_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return future.get();
    }

    template <typename T>
    T wait(asio::awaitable<T> task) {
        auto future = runtime::runtime().spawn(std::move(task), asio::use_future);
        EXPECT_TRUE(run_main_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return future.get();
    }

    static std::string text(GVariant* value) {
        std::string out = value ? g_variant_get_string(value, nullptr) : "<none>";
        if (value) g_variant_unref(value);
        return out;
    }

    // Shared by every test of the suite: one private bus and one log ring, set up and torn down by
    // the static hooks above.
    static GTestDBus* bus_;
    static std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
    GDBusConnection* connection_ = nullptr;
};

// Out-of-class definitions of the static members.
GTestDBus* TrayService::bus_ = nullptr;
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> TrayService::log_;

// The label and enabled state of menu entry `id` as the host reads the layout.
Entry menu_entry(const TrayHost& host, const std::string& item, int id) {
    // GetLayout is asked for the whole tree from root 0 (depth -1, no property filter). Child 1 of
    // the reply is the root's layout, and that layout's child 2 is its array of boxed children.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        host.call_menu(item, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    // The sentinels "<error>" and "<missing>" make a failed lookup show in the EXPECT_EQ output
    // rather than aborting.
    if (!reply) return {"<error>", false};
    g_autoptr(GVariant) layout = g_variant_get_child_value(reply, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) child = g_variant_get_variant(boxed);
        gint32 child_id = 0;
        g_variant_get_child(child, 0, "i", &child_id);
        if (child_id != id) continue;
        g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
        // Defaults used when an entry omits a property: no label and enabled. The label is
        // borrowed from props and copied into the Entry before props is freed at scope exit.
        const char* label = "";
        gboolean enabled = TRUE;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        return {label, enabled != FALSE};
    }
    return {"<missing>", false};
}

TEST_F(TrayService, ServesTheItemAndMenuAndRepublishesChanges) {
    // The host is constructed before start, since start needs it to answer registration.
    TrayHost host(connection_);
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    auto handle = start(sender);
    ASSERT_TRUE(handle.has_value());
    // Exactly one item registered with the host.
    ASSERT_EQ(host.items().size(), 1u);
    const std::string item = host.items().front();

    // Expected values are printed with type annotations, which is why the Menu property shows
    // "objectpath" and empty arrays show their type; IconThemePath is empty because the system
    // icon folder is used.
    const struct {
        const char* property;
        const char* type;
        const char* value;
    } properties[] = {
        {"Category", "s", "'ApplicationStatus'"},
        {"Id", "s", "'org.korvath.Velmora'"},
        {"Title", "s", "'Velmora'"},
        {"Status", "s", "'Active'"},
        {"WindowId", "i", "0"},
        {"IconThemePath", "s", "''"},
        {"Menu", "o", "objectpath '/MenuBar'"},
        {"ItemIsMenu", "b", "false"},
        {"IconName", "s", "'org.korvath.Velmora-symbolic'"},
        {"IconPixmap", "a(iiay)", "@a(iiay) []"},
        {"AttentionMovieName", "s", "''"},
        {"ToolTip", "(sa(iiay)ss)", "('', @a(iiay) [], 'Velmora', '')"},
    };
    for (const auto& p : properties) {
        g_autoptr(GVariant) value = host.item_property(item, p.property);
        ASSERT_NE(value, nullptr) << p.property;
        EXPECT_STREQ(g_variant_get_type_string(value), p.type) << p.property;
        g_autofree char* printed = g_variant_print(value, TRUE);
        EXPECT_STREQ(printed, p.value) << p.property;
    }
    // The menu object's own properties, compared by printed form only.
    const struct {
        const char* property;
        const char* value;
    } menu_properties[] = {{"Version", "uint32 3"}, {"TextDirection", "'ltr'"}, {"Status", "'normal'"},
                           {"IconThemePath", "@as []"}};
    for (const auto& p : menu_properties) {
        g_autoptr(GVariant) value = host.menu_property(item, p.property);
        ASSERT_NE(value, nullptr) << p.property;
        g_autofree char* printed = g_variant_print(value, TRUE);
        EXPECT_STREQ(printed, p.value) << p.property;
    }
    // Ids 1, 2 and 4 are the entries; id 3 is the separator. Entry 2 is disabled while no server
    // is named.
    EXPECT_EQ(menu_entry(host, item, 1), Entry("Show Velmora", true));
    EXPECT_EQ(menu_entry(host, item, 2), Entry("Connect", false));
    EXPECT_EQ(menu_entry(host, item, 4), Entry("Quit", true));

    // Connected: icon, tool tip and entry 2 change, and exactly their signals go out.
    host.clear_signals();
    // After the update, the signals reach this thread only while its main loop runs, hence the
    // pumping until all four have arrived.
    wait(handle->update(State{"Tokyo", "Connected", true, false}));
    ASSERT_TRUE(run_main_until([&] { return host.signals().size() >= 4; }));
    EXPECT_EQ(host.signals(), (std::vector<std::string>{"NewIcon", "NewToolTip", "ItemsPropertiesUpdated", "LayoutUpdated"}));
    EXPECT_EQ(text(host.item_property(item, "IconName")), "org.korvath.Velmora-connected-symbolic");
    EXPECT_EQ(menu_entry(host, item, 2), Entry("Disconnect", true));

    // The same state again changes nothing and sends nothing.
    host.clear_signals();
    // With no signal expected there is nothing to wait for, so the loop runs a fixed 100 ms before
    // the list is checked.
    wait(handle->update(State{"Tokyo", "Connected", true, false}));
    velmora::testing::run_main_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(host.signals().empty());

    // Only the status changes: only the tool tip goes out.
    wait(handle->update(State{"Tokyo", "Connected · system proxy active", true, false}));
    ASSERT_TRUE(run_main_until([&] { return !host.signals().empty(); }));
    velmora::testing::run_main_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.signals(), std::vector<std::string>{"NewToolTip"});

    // Snapshots handed over in a row arrive in that order: the last one stands.
    std::vector<std::future<void>> updates;
    // The flag alternates with i, so the icon changes between updates too; S19 is the last
    // snapshot handed over.
    for (int i = 0; i < 20; ++i) {
        // Handed over here, in order; the waits run on the runtime in any order.
        updates.push_back(runtime::runtime().spawn(
            handle->update(State{"S" + std::to_string(i), "Connected", i % 2 == 0, false}), asio::use_future));
    }
    // Every update's future must be ready before the tool tip is read.
    ASSERT_TRUE(run_main_until([&] {
        return std::ranges::all_of(updates, [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }));
    g_autoptr(GVariant) tip = host.item_property(item, "ToolTip");
    const char* description = nullptr;
    // Child 3 of the (sa(iiay)ss) tool tip is its description; "&s" borrows it from tip, which
    // outlives the check.
    g_variant_get_child(tip, 3, "&s", &description);
    EXPECT_STREQ(description, "S19 · Connected");

    // Stops the service while the host and handle still exist.
    wait(handle->shutdown());
}

// Installed outside the system's data folders (as `tools/dev run` installs into the build's own
// prefix), the item names its icon folder, and a host that looks there finds both icons.
TEST_F(TrayService, AnItemInstalledElsewhereNamesTheFolderWhereHostsFindItsIcons) {
    // The source tree's own icons folder lies outside the system's, so the item must name it in
    // IconThemePath.
    const std::filesystem::path icons = std::filesystem::path(std::getenv("VELMORA_SOURCE_DATA")) / "icons";
    TrayHost host(connection_);
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    auto handle = start(sender, icons.string());
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(host.items().size(), 1u);
    const std::string item = host.items().front();
    // As a host looks an icon up: the theme's folders under the named path.
    auto found = [&] {
        const std::filesystem::path path = text(host.item_property(item, "IconThemePath"));
        const std::string name = text(host.item_property(item, "IconName"));
        if (path.empty() || !path.is_absolute()) return "no folder named for " + name;
        for (const char* folder : {"hicolor/symbolic/apps", "hicolor/scalable/apps"}) {
            if (std::filesystem::is_regular_file(path / folder / (name + ".svg"))) return std::string("found");
        }
        return name + " is not in " + path.string();
    };
    EXPECT_EQ(found(), "found");
    // The connected icon must also be found under the same folder.
    wait(handle->update(State{"Tokyo", "Connected", true, false}));
    EXPECT_EQ(text(host.item_property(item, "IconName")), "org.korvath.Velmora-connected-symbolic");
    EXPECT_EQ(found(), "found");
    wait(handle->shutdown());
}

TEST_F(TrayService, ClicksAndMenuEventsSendTheirCommandsAndNothingElse) {
    TrayHost host(connection_);
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    auto handle = start(sender);
    ASSERT_TRUE(handle.has_value());
    const std::string item = host.items().front();

    // Sends a menu Event with int32 0 as data and timestamp 0; true when the call got a reply
    // rather than an error.
    auto event = [&](int id, const char* kind) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = host.call_menu(
            item, "Event", g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u), &error);
        return reply != nullptr;
    };
    // Collects every byte queued so far without waiting.
    auto drained = [&] {
        std::vector<int> got;
        while (auto byte = receiver.try_receive()) got.push_back(*byte);
        return got;
    };

    // Activate at any position queues byte 0, even before any state is set.
    g_autoptr(GVariant) activated = host.call_item(item, "Activate", g_variant_new("(ii)", 5, 5), nullptr);
    ASSERT_NE(activated, nullptr);
    // Entry 2 is disabled while nothing is selected: its click sends nothing.
    EXPECT_TRUE(event(2, "clicked"));
    // The only byte is the Activate's 0: the click on disabled entry 2 was accepted but sent
    // nothing.
    EXPECT_EQ(drained(), std::vector<int>{0});

    // With a server named, entry 2 is enabled, so its click now counts.
    wait(handle->update(State{"Tokyo", "Disconnected", false, false}));
    const struct {
        int id;
        const char* kind;
        bool accepted;
    } events[] = {
        {1, "clicked", true}, {2, "clicked", true}, {4, "clicked", true},
        {1, "hovered", true},  // another event: accepted, no command
        {3, "clicked", true},  // the separator does nothing
        {99, "clicked", false},
        {-1, "clicked", false},
    };
    // Accepted clicks on entries 1, 2 and 4 map to bytes 0, 1 and 2; unknown ids are refused with
    // an error.
    for (const auto& e : events) EXPECT_EQ(event(e.id, e.kind), e.accepted) << e.id << " " << e.kind;
    // Hovering and the separator added nothing between these bytes.
    EXPECT_EQ(drained(), (std::vector<int>{0, 1, 2}));

    // Wrong argument types are refused by the bus layer; the secondary click and scrolling do nothing.
    g_autoptr(GError) error = nullptr;
    // The id is a string here, which does not match the method's signature.
    g_autoptr(GVariant) wrong = host.call_menu(item, "Event", g_variant_new("(ssvu)", "1", "clicked", g_variant_new_int32(0), 0u), &error);
    EXPECT_EQ(wrong, nullptr);
    g_autoptr(GVariant) secondary = host.call_item(item, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
    g_autoptr(GVariant) scrolled = host.call_item(item, "Scroll", g_variant_new("(is)", 3, "vertical"), nullptr);
    EXPECT_NE(secondary, nullptr);
    EXPECT_NE(scrolled, nullptr);
    // A layout asked for under an id that does not exist fails.
    g_autoptr(GVariant) unknown_layout = host.call_menu(item, "GetLayout", g_variant_new("(ii@as)", 42, -1, g_variant_new_strv(nullptr, 0)), nullptr);
    EXPECT_EQ(unknown_layout, nullptr);
    // None of the calls above queued a command.
    EXPECT_TRUE(drained().empty());

    wait(handle->shutdown());
}

TEST_F(TrayService, StoppingTakesTheNameOffTheBusAndClosesTheCommandChannel) {
    TrayHost host(connection_);
    auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
    // The sender is moved in, so the item holds the only sending end.
    auto handle = start(std::move(sender));
    ASSERT_TRUE(handle.has_value());
    const std::string item = host.items().front();
    EXPECT_TRUE(host.name_has_owner(item));
    // The shutdown must finish within a second.
    const auto asked = std::chrono::steady_clock::now();
    wait(handle->shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_FALSE(host.name_has_owner(item));
    // The item, and with it the only sender, is gone: the channel reports its end.
    auto end = runtime::runtime().block_on(
        [](runtime::Receiver<std::uint8_t>& r) -> asio::awaitable<std::optional<std::uint8_t>> {
            co_return co_await r.async_receive();
        }(receiver));
    EXPECT_FALSE(end.has_value());
    // Updates after the stop complete at once and change nothing.
    wait(handle->update(State{"x", "y", true, true}));
}

TEST_F(TrayService, AStartWithoutTrayLogsWhyAndGivesNoHandle) {
    // Per case: whether a watcher exists, whether it reports a registered host, a value for
    // VELMORA_NO_TRAY, a bus address to use, and the start of the expected log line. Matching only
    // the start lets the error text after the colon vary.
    struct Case {
        const char* what;
        bool watcher;
        bool host_registered;
        const char* no_tray;
        const char* bus;
        const char* logged;
    } cases[] = {
        {"no watcher", false, false, nullptr, nullptr,
         "tray not available: failed to register to the StatusNotifierWatcher: "},
        {"no host", true, false, nullptr, nullptr, "tray not available: no StatusNotifierHost exists"},
        {"no bus", true, true, nullptr, "unix:path=/nonexistent/bus", "tray not available: D-Bus connection error: "},
        {"turned off with an empty value", true, true, "", nullptr, "tray disabled by VELMORA_NO_TRAY"},
        {"turned off", true, true, "1", nullptr, "tray disabled by VELMORA_NO_TRAY"},
    };
    // The private bus address from g_test_dbus_up, restored after each case's start.
    const std::string address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& c : cases) {
        // The host, if any, lives for one case only and is destroyed at the end of the iteration.
        std::optional<TrayHost> host;
        if (c.watcher) host.emplace(connection_, c.host_registered);
        // An empty value still turns the tray off: the row with "" expects the same log line as
        // "1".
        if (c.no_tray) g_setenv("VELMORA_NO_TRAY", c.no_tray, TRUE);
        if (c.bus) g_setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, TRUE);
        auto [sender, receiver] = runtime::unbounded_channel<std::uint8_t>();
        auto handle = start(std::move(sender));
        // Restored right after the start so later cases and tests use the private bus again.
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
        EXPECT_FALSE(handle.has_value()) << c.what;
        // The newest ring line, reduced to its message by the "%v" pattern.
        const auto lines = log_->last_formatted(1);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_TRUE(lines[0].starts_with(c.logged)) << c.what << ": " << lines[0];
        // Without a tray the command channel closes at once.
        EXPECT_TRUE(runtime::runtime().block_on(
            [](runtime::Receiver<std::uint8_t>& r) -> asio::awaitable<bool> {
                // True when the receive yields nullopt, meaning the sender was dropped along with
                // the failed start.
                co_return !(co_await r.async_receive()).has_value();
            }(receiver)))
            << c.what;
        // Cleared so the next case starts with the tray allowed.
        g_unsetenv("VELMORA_NO_TRAY");
    }
}

}  // namespace
