// From a link on another program's clipboard to a running connection and back, on the real
// manager with the stand-in engine installed: <Control>v, Import, Connect with a traffic line, a
// mode and a route change that reconnect, Disconnect. Nothing leaves loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_folder.hpp"
#include "gnome_proxy.hpp"
#include "import_dialog.hpp"
#include "latency.hpp"
#include "window_fixture.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

// A loopback server that takes whatever it is sent; its port stands in for the proxy server.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                char buffer[4096];
                while (::read(client, buffer, sizeof buffer) > 0) {
                }
                ::close(client);
            }
        });
    }
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class EndToEnd : public testing::WindowFixture {
protected:
    // The stand-in engine installed and current, and a session that asks no host for anything.
    ManagerOptions engine_ready() {
        testing::make_engine_folder(home_.core_dir(), {.version = "v26.7.28\n"});
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(home_.core_dir() / marker);
        ManagerOptions options;
        options.session.user_agent = "Velmora/0.1.0 (Linux)";
        options.session.sources = {.releases_url = "https://127.0.0.1:9/releases",
                                   .geo_data_base = "https://127.0.0.1:9/geo"};
        options.session.supervisor.start_deadline = 5s;
        options.session.supervisor.stop_wait = 1s;
        options.session.sample_period = 100ms;
        return options;
    }
};

TEST_F(EndToEnd, FromTheClipboardToAConnectionAndBack) {
    ManagerOptions options = engine_ready();
    Sink server;
    const auto local_port = latency::free_port();
    ASSERT_TRUE(local_port);

    Profiles profiles;
    profiles.apply_mode = ApplyMode::LocalOnly;
    profiles.local_port = *local_port;
    open(profiles, std::move(options));

    velmora::testing::TempDir dir;
    const std::string link = "vless://9b2c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d@127.0.0.1:" + std::to_string(server.port()) +
                             "?security=none&type=tcp#Loopback%20%26%20Co";
    velmora::testing::write_file(dir / "link.txt", link);
    testing::ForeignClipboard owner((dir / "link.txt").string(), "UTF8_STRING", "text/plain;charset=utf-8");

    // <Control>v opens the dialog with the link; Import stores and selects it.
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window_));
    GtkShortcut* paste = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !paste; ++i) {
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller) && g_list_model_get_n_items(G_LIST_MODEL(controller)) > 0) {
            paste = static_cast<GtkShortcut*>(g_list_model_get_item(G_LIST_MODEL(controller), 0));
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    ASSERT_NE(paste, nullptr);
    EXPECT_TRUE(gtk_shortcut_action_activate(gtk_shortcut_get_action(paste), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                             GTK_WIDGET(window_), nullptr));
    g_object_unref(paste);
    ASSERT_TRUE(pump_until([&] { return visible_dialog() != nullptr; }));
    auto* dialog = VELMORA_IMPORT_DIALOG(visible_dialog());
    ASSERT_TRUE(pump_until([&] { return !import_dialog_is_working(dialog); }));
    GtkWidget* hint = GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, "hint_label"));
    EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(hint)), "1 server ready to add.");
    g_signal_emit_by_name(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, "import_button"),
                          "clicked");
    ASSERT_TRUE(pump_until([&] { return visible_dialog() == nullptr; }));
    EXPECT_STREQ(gtk_label_get_label(child<GtkLabel>("server_label")), "Loopback & Co");
    EXPECT_EQ(manager().profiles().selected, manager().profiles().servers.at(0).id);

    // Connect: the status by mode and a traffic line.
    g_signal_emit_by_name(child("connect_button"), "clicked");
    ASSERT_TRUE(pump_until([&] { return manager_->flag("connected"); }, 20s)) << manager_->text("status-text");
    EXPECT_EQ(manager_->text("status-text"), "Connected · local proxy only");
    EXPECT_STREQ(adw_button_content_get_label(child<AdwButtonContent>("connect_content")), "Disconnect");
    // The traffic line comes from the engine's statistics service.
    ASSERT_TRUE(pump_until([&] { return !manager_->text("traffic-text").empty(); }, 10s));
    EXPECT_TRUE(gtk_widget_get_visible(child("traffic_label")));
    EXPECT_NE(std::string(gtk_label_get_label(child<GtkLabel>("traffic_label"))).find("↑ "), std::string::npos);

    // A mode change while connected reconnects with the new mode.
    adw_toggle_group_set_active_name(child<AdwToggleGroup>("mode_group"), "system_proxy");
    ASSERT_TRUE(pump_until([&] { return manager_->text("status-text") == "Connected · system proxy active"; }, 20s))
        << manager_->text("status-text");
    // A route change too: the connection goes down and comes back.
    bool went_down = false;
    const gulong watch = g_signal_connect(manager_->object(), "notify::connected",
                                          G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer flag) {
                                              gboolean connected = TRUE;
                                              g_object_get(object, "connected", &connected, nullptr);
                                              if (!connected) *static_cast<bool*>(flag) = true;
                                          }),
                                          &went_down);
    adw_toggle_group_set_active_name(child<AdwToggleGroup>("route_group"), "all");
    ASSERT_TRUE(pump_until([&] { return went_down && manager_->flag("connected"); }, 20s));
    g_signal_handler_disconnect(manager_->object(), watch);
    manager().finish_saving();
    const std::string stored = velmora::testing::read_file(home_.profiles_file());
    EXPECT_NE(stored.find("\"system_proxy\""), std::string::npos);
    EXPECT_NE(stored.find("\"route_preset\": \"all\""), std::string::npos) << stored;

    g_signal_emit_by_name(child("connect_button"), "clicked");
    ASSERT_TRUE(pump_until([&] { return !manager_->flag("connected") && !manager_->flag("busy"); }, 20s));
    EXPECT_EQ(manager_->text("status-text"), "Disconnected");
    EXPECT_FALSE(gtk_widget_get_visible(child("traffic_label")));

    // A mode change while connecting is applied too: the session that comes up runs in the new
    // mode, and the status describes that session.
    const auto desktop_before = velmora::testing::read_gnome();
    g_signal_emit_by_name(child("connect_button"), "clicked");
    ASSERT_TRUE(manager_->flag("busy"));
    adw_toggle_group_set_active_name(child<AdwToggleGroup>("mode_group"), "local_only");
    ASSERT_TRUE(pump_until([&] { return manager_->flag("connected") && !manager_->flag("busy"); }, 20s))
        << manager_->text("status-text");
    EXPECT_EQ(manager_->text("status-text"), "Connected · local proxy only");
    EXPECT_EQ(velmora::testing::read_gnome(), desktop_before) << "a local-only session leaves the desktop alone";
    g_signal_emit_by_name(child("connect_button"), "clicked");
    ASSERT_TRUE(pump_until([&] { return !manager_->flag("connected") && !manager_->flag("busy"); }, 20s));
}

// A Connect clicked while the store is still read (a large store takes half a minute at start-up):
// the mode switch shows no choice until the stored mode is known and then that one, never a
// default; the connection waits for the store and comes up in the mode shown, and its status says
// so. What the switch shows is checked against what the manager holds at every change of either.
TEST_F(EndToEnd, AConnectBeforeTheStoreIsReadComesUpInTheModeTheSwitchShows) {
    ManagerOptions options = engine_ready();
    Sink server;
    const auto local_port = latency::free_port();
    ASSERT_TRUE(local_port);
    Profiles profiles;
    profiles.servers = {testing::socks_entry("Loopback", server.port())};
    profiles.selected = profiles.servers[0].id;
    profiles.apply_mode = ApplyMode::LocalOnly;
    profiles.route_preset = RoutePreset::All;
    profiles.local_port = *local_port;
    testing::ReadGate gate;
    open_loading(profiles, gate, std::move(options));

    using Self = std::remove_pointer_t<decltype(this)>;
    struct Watch {
        Self* test;
        std::vector<std::string> wrong;
        // The manager sets the mode, then the route preset: a check run by the first change would
        // see the route before its own change, so a change is checked for the mode alone.
        void check(const char* when, bool with_route = true) {
            auto& manager = test->manager();
            const char* shown_mode = adw_toggle_group_get_active_name(test->child<AdwToggleGroup>("mode_group"));
            const char* shown_route = adw_toggle_group_get_active_name(test->child<AdwToggleGroup>("route_group"));
            const std::string status = test->manager_->text("status-text");
            const std::string mode = manager.loaded() ? std::string(to_text(manager.profiles().apply_mode)) : "";
            const std::string route = manager.loaded() ? std::string(to_text(manager.profiles().route_preset)) : "";
            if ((shown_mode ? shown_mode : "") != mode || (with_route && (shown_route ? shown_route : "") != route)) {
                wrong.push_back(std::string(when) + ": the switches show " + (shown_mode ? shown_mode : "nothing") +
                                " and " + (shown_route ? shown_route : "nothing") + " while the manager holds " +
                                (mode.empty() ? "nothing yet" : mode + " and " + route) + " (" + status + ")");
            }
        }
    } watch{this, {}};
    const auto on_change = +[](GObject*, GParamSpec*, gpointer data) { static_cast<Watch*>(data)->check("a change", false); };
    const gulong on_mode = g_signal_connect(child("mode_group"), "notify::active-name", G_CALLBACK(on_change), &watch);
    const gulong on_status = g_signal_connect(manager_->object(), "notify::status-text", G_CALLBACK(on_change), &watch);
    watch.check("the window shown");

    g_signal_emit_by_name(child("connect_button"), "clicked");
    EXPECT_EQ(manager_->text("status-text"), "Connecting…");
    watch.check("Connect clicked");
    gate.release();
    ASSERT_TRUE(pump_until([&] { return manager_->flag("connected") && !manager_->flag("busy"); }, 20s))
        << manager_->text("status-text");
    watch.check("connected");
    EXPECT_EQ(manager_->text("status-text"), "Connected · local proxy only");
    EXPECT_STREQ(adw_toggle_group_get_active_name(child<AdwToggleGroup>("mode_group")), "local_only");
    EXPECT_TRUE(watch.wrong.empty()) << watch.wrong.size() << " times, first " << watch.wrong.front();

    g_signal_handler_disconnect(manager_->object(), on_status);
    g_signal_handler_disconnect(child("mode_group"), on_mode);
    g_signal_emit_by_name(child("connect_button"), "clicked");
    ASSERT_TRUE(pump_until([&] { return !manager_->flag("connected") && !manager_->flag("busy"); }, 20s));
}

}  // namespace
}  // namespace velmora::app
