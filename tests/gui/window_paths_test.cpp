// The main window on a bad day and on the less trodden ways in: switching servers while connected,
// a connection that fails, a subscription added through the import dialog from a loopback HTTPS
// host, and a QR code read from the screen through the stand-in Screenshot portal. The real
// manager runs the stand-in engine; nothing leaves loopback.
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_folder.hpp"
#include "import_dialog.hpp"
#include "latency.hpp"
#include "paths.hpp"
#include "portal_stand_in.hpp"
#include "shown_code.hpp"
#include "test_server.hpp"
#include "window_fixture.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::socks_entry;

// The port of the server in the engine configuration written for the last connection.
int configured_server_port() {
    // Reads the file the manager writes for the engine; when the file is missing, the stream is
    // empty and the parse below is discarded.
    std::ifstream in(paths::engine_config_file());
    // Parsing without exceptions turns a missing or malformed file into a discarded value, so a
    // test gets -1 and a failed comparison instead of an exception.
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded()) return -1;
    // An absent "outbounds" key yields an empty array, so the loop ends at once and the function
    // returns -1.
    for (const auto& outbound : document.value("outbounds", nlohmann::json::array())) {
        // Only the outbound tagged "proxy" counts, and only the port of its first listed server.
        if (outbound.value("tag", "") == "proxy") return outbound["settings"]["servers"][0]["port"].get<int>();
    }
    return -1;
}

// Adds to the window fixture what the connection, import and screen-capture paths need: an
// installed engine, short timeouts and access to the import dialog's template children.
class WindowPaths : public testing::WindowFixture {
protected:
    // The stand-in engine installed, nothing to download.
    void install_engine() {
        testing::make_engine_folder(home_.core_dir(), {.version = "v26.7.28\n"});
        // Each marker is created empty: the temporary stream creates the file and is closed at
        // once, so only the file's existence is written.
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(home_.core_dir() / marker);
    }
    // Options under which a start that never succeeds fails within 5 s, a stop waits at most 1 s,
    // and traffic is sampled every 100 ms, so each test stays within its 15 to 20 s waits.
    static ManagerOptions short_waits() {
        ManagerOptions options;
        // Both download sources point at a loopback address, so any attempt to fetch a release or
        // geo data stays on this machine.
        options.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
        options.session.supervisor.start_deadline = 5s;
        options.session.supervisor.stop_wait = 1s;
        options.session.sample_period = 100ms;
        return options;
    }
    // Profiles whose first server is selected, so a click on Connect has a target; with an empty
    // list nothing is selected.
    Profiles local_only(std::vector<ServerEntry> servers) {
        Profiles profiles;
        profiles.servers = std::move(servers);
        if (!profiles.servers.empty()) profiles.selected = profiles.servers[0].id;
        // In this mode a successful connection reports "Connected · local proxy only", which the
        // first test expects.
        profiles.apply_mode = ApplyMode::LocalOnly;
        // Dereferences the optional port; the test needs a free local port to be found.
        profiles.local_port = *latency::free_port();
        return profiles;
    }
    std::string label(const char* name) { return gtk_label_get_label(child<GtkLabel>(name)); }
    std::string connect_label() { return adw_button_content_get_label(child<AdwButtonContent>("connect_content")); }
    // Emitting "clicked" runs the button's handler directly, without pointer events or a visible
    // pointer.
    void click(GtkWidget* button) { g_signal_emit_by_name(button, "clicked"); }
    // Clicks only when connected or busy, because a click while disconnected would start a new
    // connection; it then waits up to 15 s for both flags to clear.
    void disconnect_and_wait() {
        if (manager_->flag("connected") || manager_->flag("busy")) click(child("connect_button"));
        EXPECT_TRUE(pump_until([&] { return !manager_->flag("connected") && !manager_->flag("busy"); }, 15s));
    }

    // Opens the import dialog as the window's "add server" action does.
    VelmoraImportDialog* open_import() {
        // Goes through the window action, so the dialog is opened by the same code as the menu
        // item.
        gtk_widget_activate_action(GTK_WIDGET(window_), "win.add-server", nullptr);
        // Returns null when no import dialog becomes visible within pump_until's default wait.
        if (!pump_until([&] { return VELMORA_IS_IMPORT_DIALOG(visible_dialog()); })) return nullptr;
        return VELMORA_IMPORT_DIALOG(visible_dialog());
    }
    // Looks the name up among the import dialog's own template children, not the window's.
    static GtkWidget* dialog_child(VelmoraImportDialog* dialog, const char* name) {
        return GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, name));
    }
    // The hint is the dialog's verdict on its current text, such as how many servers it found.
    static std::string hint(VelmoraImportDialog* dialog) {
        return gtk_label_get_label(GTK_LABEL(dialog_child(dialog, "hint_label")));
    }
};

TEST_F(WindowPaths, ActivatingAnotherServerWhileConnectedMovesTheConnectionToIt) {
    // With the engine installed and local-only mode, connecting needs no system change and no
    // download.
    install_engine();
    // "First" (port 1001) is selected by local_only; "Second" (port 1002) is the server the test
    // switches to.
    open(local_only({socks_entry("First", 1001), socks_entry("Second", 1002)}), short_waits());
    click(child("connect_button"));
    // On timeout the current status text is printed, so a failed start shows its reason.
    ASSERT_TRUE(pump_until([&] { return manager_->flag("connected"); }, 20s)) << manager_->text("status-text");
    // The engine config written for this connection names the selected server's port, 1001.
    EXPECT_EQ(configured_server_port(), 1001);

    // The recorder is made only now, so notifications of the first connection are not counted
    // below.
    testing::NotifyRecorder notes(manager_->object());
    // Position 1 of the list is "Second"; activating it while connected selects it and triggers a
    // reconnect.
    g_signal_emit_by_name(child("servers_list"), "activate", 1u);
    // The label changes at once, before the reconnect finishes.
    EXPECT_EQ(label("server_label"), "Second");
    // "connected" is notified twice from here: false when the old connection stops, true when the
    // new one is up.
    ASSERT_TRUE(pump_until([&] { return manager_->flag("connected") && notes.values("connected").size() == 2; }, 20s))
        << manager_->text("status-text");
    // The config file has been rewritten for the new server, port 1002.
    EXPECT_EQ(configured_server_port(), 1002) << "the engine runs for the server now selected";
    // The status passes through a full disconnect and a new connect, in this order, with no
    // failure in between.
    EXPECT_EQ(notes.values("status-text"),
              (std::vector<std::string>{"Disconnecting…", "Disconnected", "Connecting…", "Connected · local proxy only"}));
    EXPECT_EQ(label("status_label"), "Connected · local proxy only");
    EXPECT_EQ(connect_label(), "Disconnect");
    // A planned switch produces no toast.
    EXPECT_TRUE(toasts().empty());
    // Stops the engine so that no process outlives the test.
    disconnect_and_wait();
}

TEST_F(WindowPaths, AFailedConnectionIsShownAsAToastAndTheButtonComesBack) {
    install_engine();
    open(local_only({socks_entry("First", 1001)}), short_waits());
    // The engine's own check refuses the document, naming the identifier.
    auto document = nlohmann::json::parse(*manager().engine_config_preview());
    document["standin"] = {{"test", {{"before", {{{"err", "failed to parse UUID"}}}}, {"exit", 1}}}};
    // From here the manager hands this document to the engine in place of the one it builds.
    manager().set_config_override(document.dump(2));

    click(child("connect_button"));
    // A failure is reported by a toast; its appearance marks that the attempt has ended.
    ASSERT_TRUE(pump_until([&] { return !toasts().empty(); }, 20s)) << manager_->text("status-text");
    // The engine's text "failed to parse UUID" is expected to come out as this user-facing
    // sentence.
    const std::string sentence = "This server has a configuration the engine did not accept. The server identifier is not valid.";
    // The toast is the short title, its sentence behind Details; the status line shows it whole.
    EXPECT_EQ(toasts(), std::vector<std::string>{"Connection failed"});
    EXPECT_EQ(label("status_label"), sentence);
    // The button returns to Connect and busy is cleared, so the user can try again.
    EXPECT_EQ(connect_label(), "Connect");
    EXPECT_FALSE(manager_->flag("busy"));

    // A second failure is a second toast: the user sees each attempt end.
    click(child("connect_button"));
    // Waits for exactly two toasts: one per failed attempt.
    ASSERT_TRUE(pump_until([&] { return toasts().size() == 2; }, 20s)) << manager_->text("status-text");
    EXPECT_EQ(toasts().back(), "Connection failed");
}

TEST_F(WindowPaths, ASubscriptionAddressInTheImportDialogAddsItsServersAndItsRow) {
    // The directory outlives the server, which reads the certificate and key written into it.
    velmora::testing::TempDir pki_dir;
    const auto pki = velmora::testing::TestPki::make(pki_dir.path());
    // The handler runs on the server's own thread, so the mutex guards the recorded user agents
    // against the test thread reading them.
    std::mutex mutex;
    std::vector<std::string> user_agents;
    auto site = velmora::testing::TestServer::tls(
        [&](const velmora::testing::ReceivedRequest& request) {
            const std::lock_guard lock(mutex);
            user_agents.push_back(request.header("User-Agent"));
            // Every request gets the same reply: a title header and a body of two socks links
            // whose fragments become the server names.
            return velmora::testing::Reply{
                .headers = {{"profile-title", "Loopback provider"}},
                .body = "socks5://127.0.0.1:1101#One\nsocks5://127.0.0.1:1102#Two\n"};
        },
        pki.server_cert_pem, pki.server_key_pem);
    ManagerOptions options;
    // The manager trusts the test CA, so the loopback HTTPS host passes certificate checks.
    options.ca_bundle = pki.ca_file;
    open(Profiles{}, std::move(options));
    // With no servers the window starts on the empty page.
    EXPECT_STREQ(gtk_stack_get_visible_child_name(child<GtkStack>("stack")), "empty");

    VelmoraImportDialog* dialog = open_import();
    ASSERT_NE(dialog, nullptr);
    // The address carries a query string, which must survive into the stored subscription
    // unchanged.
    import_dialog_set_text(dialog, site->url("/sub?token=abc"));
    // The dialog classifies the text asynchronously; the hint and button are read only once it is
    // idle.
    ASSERT_TRUE(pump_until([&] { return !import_dialog_is_working(dialog); }));
    EXPECT_EQ(hint(dialog), "Subscription address: the servers will be downloaded and kept up to date.");
    // Import is possible only once the text was recognised as a subscription address.
    ASSERT_TRUE(gtk_widget_get_sensitive(dialog_child(dialog, "import_button")));
    click(dialog_child(dialog, "import_button"));
    ASSERT_TRUE(pump_until([&] { return visible_dialog() == nullptr; }));
    // The first toast comes immediately, before the download finishes.
    EXPECT_EQ(toasts(), std::vector<std::string>{"Downloading the subscription…"});

    // The second toast and the end of list rebuilding both mark that the download has been
    // applied.
    ASSERT_TRUE(pump_until([&] { return toasts().size() == 2 && !manager().rebuilding_lists(); }, 15s));
    EXPECT_EQ(toasts().back(), "2 servers added.");
    // Names come from the link fragments "#One" and "#Two", in body order.
    EXPECT_EQ(testing::texts(manager().servers(), "name"), (std::vector<std::string>{"One", "Two"}));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(child<GtkStack>("stack")), "main");
    EXPECT_TRUE(gtk_widget_get_visible(child("subscriptions_group")));
    // Exactly one subscription row, titled from the reply's "profile-title" header rather than
    // from the address.
    const auto rows = testing::find_all(child("subscriptions_list"), ADW_TYPE_ACTION_ROW);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows[0])), "Loopback provider");
    {
        const std::lock_guard lock(mutex);
        // One request was made, and it carried the application's user agent.
        EXPECT_EQ(user_agents, std::vector<std::string>{"Velmora/0.1.0 (Linux)"});
    }
    // Waits for pending writes, so the file read below holds the subscription.
    manager().finish_saving();
    auto saved = Profiles::load(home_.profiles_file());
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->subscriptions.size(), 1u);
    EXPECT_EQ(saved->subscriptions[0].url, site->url("/sub?token=abc"));
    EXPECT_EQ(saved->servers.size(), 2u);
}

TEST_F(WindowPaths, TheScreenButtonReadsTheCodeOnTheScreenIntoTheDialogAndImportAddsIt) {
    // The fragment is percent-encoded; the server is expected to be named "Screen & Code" once
    // decoded.
    const std::string link = "vless://7f1c2b3a-1111-4222-8333-944455556666@127.0.0.1:8443?security=none#Screen%20%26%20Code";
    // No engine is installed: capturing and importing never start a connection.
    open(Profiles{});
    velmora::testing::TempDir shots;
    velmora::testing::PortalStandIn portal(velmora::testing::PortalStandIn::Screenshot);
    portal.set_screenshot_folder(shots.path().string());
    VelmoraImportDialog* dialog = open_import();
    ASSERT_NE(dialog, nullptr);
    // Shown over the main window, so that the capture holds it whole.
    testing::ShownCode code(link);
    // The code must be on screen before the capture, or there is nothing to read.
    EXPECT_TRUE(code.shown());

    GtkWidget* screen_button = dialog_child(dialog, "qr_screen_button");
    click(screen_button);
    // The button is disabled as soon as it is clicked, so a second capture cannot start while one
    // runs.
    EXPECT_FALSE(gtk_widget_get_sensitive(screen_button)) << "one capture at a time";
    // Waits up to 20 s for the decoded link to appear as the dialog's text and for parsing to end;
    // on timeout prints the text and hint.
    ASSERT_TRUE(pump_until([&] { return import_dialog_text(dialog) == link && !import_dialog_is_working(dialog); }, 20s))
        << import_dialog_text(dialog) << " / " << hint(dialog);
    EXPECT_TRUE(gtk_widget_get_sensitive(screen_button));
    EXPECT_EQ(hint(dialog), "1 server ready to add.");
    // Exactly one Screenshot call reached the portal.
    ASSERT_TRUE(portal.wait_for_calls("Screenshot", 1));
    const auto written = portal.screenshots();
    ASSERT_EQ(written.size(), 1u);
    // The capture file the portal wrote has been removed by the time the text is shown.
    EXPECT_FALSE(std::filesystem::exists(written[0])) << "the capture is deleted once read";

    click(dialog_child(dialog, "import_button"));
    ASSERT_TRUE(pump_until([&] { return visible_dialog() == nullptr; }));
    // The only server is the one from the code, with its decoded name.
    EXPECT_EQ(testing::texts(manager().servers(), "name"), std::vector<std::string>{"Screen & Code"});
    EXPECT_EQ(label("server_label"), "Screen & Code");
    // Told once written.
    ASSERT_TRUE(pump_until([&] { return !toasts().empty(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{"1 server added."});
}

}  // namespace
}  // namespace velmora::app
