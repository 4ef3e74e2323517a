// The dialogs on a manager whose connection runs the stand-in engine: its lines reach the log and
// connections dialogs live, and changes made in the preferences and the custom configuration
// reach the engine's running configuration through a reconnect.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "connections_dialog.hpp"
#include "dialog_harness.hpp"
#include "engine_folder.hpp"
#include "json_dialog.hpp"
#include "latency.hpp"
#include "log_dialog.hpp"
#include "paths.hpp"
#include "preferences_dialog.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::DialogWindow;
using testing::ManagerHandle;
using testing::PrivateHome;
using testing::pump_until;
using testing::template_child;

// Reads the configuration file the engine was started with. The third argument of `parse` turns
// exceptions off, so unreadable text gives a discarded value instead of throwing.
nlohmann::json running_configuration() {
    std::ifstream in(paths::engine_config_file());
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

// Every test starts from a prepared engine folder and a saved store with one selected server; the
// manager is only built when a test calls `connect`.
class EngineDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // The two marker files are created empty; the temporary stream creates each file and
        // closes it at once.
        testing::make_engine_folder(home.core_dir(), {.version = "v26.7.28\n"});
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(home.core_dir() / marker);
        Profiles p;
        p.servers.push_back(ServerEntry{.id = "local", .server = Server{.name = "Local", .protocol = Protocol::Socks,
                                                                          .address = "127.0.0.1", .port = 9,
                                                                          .auth = Auth::UserPass{}}});
        p.selected = "local";
        // The local port comes from `free_port`, so the engine's listener does not collide with
        // another process.
        p.apply_mode = ApplyMode::LocalOnly;
        p.local_port = *latency::free_port();
        // The store must be saved before `connect` builds the manager.
        ASSERT_TRUE(p.save(home.profiles_file()));
        settings = g_settings_new("org.korvath.Velmora");
    }
    // Disconnects and waits until the manager is neither busy nor connected, so the engine has
    // stopped before the manager is reset and the members are destroyed.
    void TearDown() override {
        if (manager) {
            (*manager)->disconnect();
            pump_until([&] { return !manager->flag("busy") && !manager->flag("connected"); });
        }
        manager.reset();
        g_object_unref(settings);
    }
    void connect() {
        ManagerOptions o;
        o.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
        // Shortened supervisor waits keep a failed start or stop from stalling the test.
        o.session.supervisor.start_deadline = 5s;
        o.session.supervisor.stop_wait = 1s;
        manager.emplace(o);
        (*manager)->connect();
        // On a timeout, the status text is printed to explain why.
        ASSERT_TRUE(pump_until([&] { return manager->flag("connected"); }, 20s)) << manager->text("status-text");
    }
    // Waits for the reconnect a change starts: the engine goes down and comes up again.
    void expect_reconnect() {
        // Waiting first for the drop keeps the connection that existed before the change from
        // being mistaken for the new one.
        EXPECT_TRUE(pump_until([&] { return !manager->flag("connected"); }, 10s));
        EXPECT_TRUE(pump_until([&] { return manager->flag("connected"); }, 20s)) << manager->text("status-text");
    }
    PrivateHome home;
    DialogWindow window;
    GSettings* settings = nullptr;
    // An optional, so that `SetUp` can save the store first and `TearDown` can destroy the manager
    // before `settings` is released.
    std::optional<ManagerHandle> manager;
};

TEST_F(EngineDialogs, LogAndConnectionsFollowTheEngine) {
    connect();
    auto* log = app::log_dialog_new(manager->object());
    window.present(log);
    auto* connections = app::connections_dialog_new(manager->object());
    // This dialog is never presented. Sinking its floating reference gives the test ownership,
    // which the unref at the end releases.
    g_object_ref_sink(connections);
    // The stand-in logs its start and the DNS lookup it makes as access lines.
    EXPECT_TRUE(pump_until([&] { return app::log_dialog_text(log).find("Xray 26.7.28 started") != std::string::npos; }));
    EXPECT_FALSE(adw_banner_get_revealed(template_child<AdwBanner>(connections, VELMORA_TYPE_CONNECTIONS_DIALOG, "banner")));
    (*manager)->reconnect();
    EXPECT_TRUE(pump_until([&] { return app::connections_dialog_count(connections) > 0; }, 20s));
    EXPECT_NE(app::connections_dialog_text(connections).find("DNS lookup"), std::string::npos)
        << app::connections_dialog_text(connections);
    g_object_unref(connections);
}

TEST_F(EngineDialogs, ANewPortAndANewRuleWhileConnectedReachTheEngine) {
    connect();
    auto* dialog = app::preferences_dialog_new(manager->object(), settings, false);
    window.present(dialog);
    const std::uint16_t port = *latency::free_port();
    // Changing the port through its row is enough to start a reconnect.
    adw_spin_row_set_value(template_child<AdwSpinRow>(dialog, VELMORA_TYPE_PREFERENCES_DIALOG, "port_row"), port);
    expect_reconnect();
    // A compact dump writes no spaces, so the new port appears exactly as `"port":` followed by
    // the number.
    EXPECT_EQ(running_configuration().dump().find(R"("port":)" + std::to_string(port)) != std::string::npos, true)
        << running_configuration().dump(2);

    g_signal_emit_by_name(template_child<GtkButton>(dialog, VELMORA_TYPE_PREFERENCES_DIALOG, "add_rule_button"), "clicked");
    AdwDialog* alert = nullptr;
    // The assignment inside the predicate leaves `alert` holding the dialog that was checked last.
    ASSERT_TRUE(pump_until([&] { return ADW_IS_ALERT_DIALOG(alert = window.visible_dialog()); }));
    GtkWidget* list = adw_alert_dialog_get_extra_child(ADW_ALERT_DIALOG(alert));
    gtk_editable_set_text(GTK_EDITABLE(testing::find_widget(list, [](GtkWidget* w) { return ADW_IS_ENTRY_ROW(w); })),
                          "blocked.example");
    adw_combo_row_set_selected(ADW_COMBO_ROW(testing::find_widget(list, [](GtkWidget* w) { return ADW_IS_COMBO_ROW(w); })), 2);
    // Emits the detailed response signal with the id "add", as choosing that response in the alert
    // would; the alert is then closed directly.
    g_signal_emit_by_name(alert, "response::add", "add");
    adw_dialog_force_close(alert);
    expect_reconnect();
    EXPECT_NE(running_configuration().dump().find("blocked.example"), std::string::npos);
    adw_dialog_force_close(ADW_DIALOG(dialog));
}

TEST_F(EngineDialogs, AnAcceptedCustomConfigurationRunsWithTheStatisticsAndResetReturns) {
    connect();
    auto* dialog = app::json_dialog_new(manager->object());
    window.present(dialog);
    auto* view = template_child<GtkTextView>(dialog, VELMORA_TYPE_JSON_DIALOG, "text_view");
    // The generated configuration with a mark of our own; the engine ignores keys it does not know.
    auto own = nlohmann::json::parse(testing::buffer_text(view));
    own["velmoraMark"] = "custom";
    own.erase("api");
    own.erase("stats");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), own.dump(2).c_str(), -1);
    g_signal_emit_by_name(template_child<GtkButton>(dialog, VELMORA_TYPE_JSON_DIALOG, "apply_button"), "clicked");
    auto* label = template_child<GtkLabel>(dialog, VELMORA_TYPE_JSON_DIALOG, "result_label");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(label)); }, 20s));
    EXPECT_STREQ(gtk_label_get_label(label), "Configuration accepted by the engine and in use.");
    expect_reconnect();
    const auto running = running_configuration();
    EXPECT_EQ(running.value("velmoraMark", ""), "custom");
    // After acceptance, `api` and `stats` are present again: the running configuration has the api
    // tag and a listener on loopback, although the submitted text had neither.
    EXPECT_EQ(running["api"]["tag"], "api");
    EXPECT_TRUE(running["api"]["listen"].get<std::string>().starts_with("127.0.0.1:"));
    EXPECT_TRUE(running.contains("stats"));

    // Reset clears the stored override and starts another reconnect, after which the mark is gone.
    g_signal_emit_by_name(template_child<GtkButton>(dialog, VELMORA_TYPE_JSON_DIALOG, "reset_button"), "clicked");
    expect_reconnect();
    EXPECT_FALSE(running_configuration().contains("velmoraMark"));
    EXPECT_FALSE((*manager)->profiles().config_override.has_value());
}

TEST_F(EngineDialogs, ARefusedCustomConfigurationShowsTheOutputAndStoresNothing) {
    connect();
    auto* dialog = app::json_dialog_new(manager->object());
    window.present(dialog);
    auto* view = template_child<GtkTextView>(dialog, VELMORA_TYPE_JSON_DIALOG, "text_view");
    // The engine refuses this text, so the dialog must report the refusal instead of applying it.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view),
                             R"({"outbounds": [{"streamSettings": {"tlsSettings": {"allowInsecure": true}}}]})", -1);
    g_signal_emit_by_name(template_child<GtkButton>(dialog, VELMORA_TYPE_JSON_DIALOG, "apply_button"), "clicked");
    auto* label = template_child<GtkLabel>(dialog, VELMORA_TYPE_JSON_DIALOG, "result_label");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(label)); }, 20s));
    EXPECT_TRUE(std::string(gtk_label_get_label(label)).starts_with("The engine rejected it: ")) << gtk_label_get_label(label);
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(label), "error"));
    // A refused text stores no override, and the connection stays up with no reconnect.
    EXPECT_FALSE((*manager)->profiles().config_override.has_value());
    EXPECT_TRUE(manager->flag("connected"));
}

}  // namespace
}  // namespace velmora
