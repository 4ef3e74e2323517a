/*
 * Puts the application's dialogs into fixed states and saves a picture of each, in both colour
 * schemes and at two window sizes. dialog_scenes replaces the profiles with one server and three
 * custom rules and fills the log with fixed lines. Then, for each style and size, it presents each
 * dialog, waits for it to settle, and calls save with a name carrying a size and style suffix. It
 * force-closes whatever is showing before the next dialog. At the end it returns the colour scheme
 * to the default and the window to 800×640.
 */
#include "dialog_shots.hpp"

#include <chrono>
#include <string>

#include "connection.hpp"
#include "connections_dialog.hpp"
#include "json_dialog.hpp"
#include "log_dialog.hpp"
#include "preferences_dialog.hpp"
#include "server_dialog.hpp"
#include "window.hpp"

namespace velmora::screenshots {
namespace {

using namespace std::chrono_literals;

// The dialog shown over the main window, or null when none is.
AdwDialog* visible_dialog(GtkWindow* window) {
    return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
}

// Closes one dialog at a time until none is visible. It waits 250 ms after each, so a dialog that
// was under the closed one is found and closed on the next pass.
app::MainTask<> close_all(GtkWindow* window) {
    while (AdwDialog* dialog = visible_dialog(window)) {
        adw_dialog_force_close(dialog);
        co_await app::sleep(250ms);
    }
}

// Pushed into the log in this order before any scene, so the log dialog shows the same lines in
// every picture.
const char* engine_lines[] = {
    "Xray 26.7.28 (Xray, Penetrates Everything.) 3f9a2b1 (go1.25.4 linux/amd64)",
    "A unified platform for anti-censorship.",
    "2026/08/19 12:34:55.100201 [Warning] core: Xray 26.7.28 started",
    "2026/08/19 12:34:56.123456 from DNS accepted https://1.1.1.1/dns-query [local]",
    "2026/08/19 12:34:57.223456 from tcp:127.0.0.1:51544 accepted tcp:www.example.com:443 [mixed-in -> proxy]",
    "2026/08/19 12:34:57.323456 from tcp:127.0.0.1:51546 accepted udp:127.0.0.1:53 [dns-in -> local]",
    "2026/08/19 12:34:58.003456 from tcp:127.0.0.1:51550 accepted tcp:ads.tracker.example:443 [mixed-in -> block]",
    "2026/08/19 12:34:58.103456 from tcp:127.0.0.1:51552 accepted tcp:printer.lan:631 [mixed-in >> direct]",
    "2026/08/19 12:34:58.503456 from tcp:127.0.0.1:51554 rejected tcp:10.0.0.9:22",
    "2026/08/19 12:34:59.003456 from 127.0.0.1:51556 accepted //updates.example.org:443 [mixed-in -> api]",
    "2026/08/19 12:35:00.000001 [Warning] transport/internet/websocket: the feature WebSocket transport is deprecated",
};

}  // namespace

app::MainTask<> dialog_scenes(GtkWindow* window, GSettings* settings, Save save) {
    auto* velmora_window = VELMORA_WINDOW(window);
    VelmoraConnectionManager* manager = app::window_manager(velmora_window);
    ConnectionManager& connection = ConnectionManager::of(manager);
    // Starts from empty profiles so that nothing already stored appears in the pictures.
    connection.profiles_mut() = Profiles{};
    const ServerEntry plain{.id = "shot-vmess",
                            .server = Server{.name = "Lisbon · home relay", .protocol = Protocol::Vmess,
                                             .address = "2001:db8:4::17", .port = 8443,
                                             .auth = Auth::Vmess{.uuid = "9b2c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d"},
                                             .transport = Transport::Ws{.path = "/ray"}}};
    connection.profiles_mut().servers.push_back(plain);
    connection.profiles_mut().selected = plain.id;
    connection.profiles_mut().custom_rules = {{"geosite:category-ads-all", RuleTarget::Block},
                                              {"printer.lan", RuleTarget::Direct},
                                              {"example.org", RuleTarget::Proxy}};
    // Refreshed after the in-place edits and before any dialog opens, so every dialog sees this
    // one selected server and its rules.
    connection.refresh();
    connection.clear_log();
    for (const char* line : engine_lines) connection.push_log_line(line);

    // Four passes: light wide, light narrow, dark wide, dark narrow. E.g. the narrow dark log
    // picture is saved as "dialog-log-360px-dark".
    for (const bool dark : {false, true}) {
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                           dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
        for (const bool narrow : {false, true}) {
            const std::string suffix = std::string(narrow ? "-360px" : "") + (dark ? "-dark" : "-light");
            // Captures suffix by reference, which stays valid for every shot of this inner pass.
            auto shot = [&](const char* name) { save(window, (std::string(name) + suffix).c_str()); };
            // Narrow is 360×720 and wide is 800×760, measured as content size by resize.
            co_await resize(window, narrow ? 360 : 800, narrow ? 720 : 760);
            co_await app::sleep(400ms);

            adw_dialog_present(ADW_DIALOG(app::server_dialog_new(manager, plain)), GTK_WIDGET(window));
            // Each dialog gets 700 ms to finish opening before its picture.
            co_await app::sleep(700ms);
            shot("dialog-server");
            co_await close_all(window);

            adw_dialog_present(ADW_DIALOG(app::log_dialog_new(manager)), GTK_WIDGET(window));
            co_await app::sleep(700ms);
            shot("dialog-log");
            co_await close_all(window);

            // The window behind reads as connected too, as it would while connections are listed.
            g_object_set(manager, "connected", TRUE, "status-text", "Connected · system proxy active", "traffic-text",
                         "↑ 12 kB/s · ↓ 240 kB/s · 18 MB", nullptr);
            adw_dialog_present(ADW_DIALOG(app::connections_dialog_new(manager)), GTK_WIDGET(window));
            co_await app::sleep(700ms);
            shot("dialog-connections");
            co_await close_all(window);
            // Set back right after the shot, so the dialogs that follow sit over a disconnected
            // window.
            g_object_set(manager, "connected", FALSE, "status-text", "Disconnected", "traffic-text", "", nullptr);

            auto* preferences = app::show_preferences(GTK_WIDGET(window), manager, settings, true);
            co_await app::sleep(700ms);
            shot("dialog-preferences");
            // Switches to the page holding the rules group, found as that template child's nearest
            // preferences-page ancestor, so the add button clicked next is on the visible page.
            adw_preferences_dialog_set_visible_page(ADW_PREFERENCES_DIALOG(preferences),
                                                    ADW_PREFERENCES_PAGE(gtk_widget_get_ancestor(
                                                        GTK_WIDGET(gtk_widget_get_template_child(
                                                            GTK_WIDGET(preferences), VELMORA_TYPE_PREFERENCES_DIALOG, "rules_group")),
                                                        ADW_TYPE_PREFERENCES_PAGE)));
            // Opens the "New rule" alert over the preferences. close_all then closes the alert and
            // the preferences in turn.
            g_signal_emit_by_name(gtk_widget_get_template_child(GTK_WIDGET(preferences), VELMORA_TYPE_PREFERENCES_DIALOG,
                                                                "add_rule_button"),
                                  "clicked");
            co_await app::sleep(700ms);
            shot("dialog-new-rule");
            co_await close_all(window);

            // The custom configuration, checked by the stand-in engine of the screenshot home.
            const struct {
                const char* name;
                const char* text;
            } checks[] = {
                {"dialog-config-accepted", nullptr},
                {"dialog-config-rejected",
                 "{\n  \"outbounds\": [\n    {\n      \"protocol\": \"vless\",\n      \"streamSettings\": {\n"
                 "        \"tlsSettings\": { \"allowInsecure\": true }\n      }\n    }\n  ]\n}"},
                {"dialog-config-not-json", "{\n  \"log\": { \"loglevel\": \"warning\" }\n  \"outbounds\": []\n}"},
            };
            for (const auto& check : checks) {
                auto* dialog = app::json_dialog_new(manager);
                adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(window));
                auto* view = GTK_TEXT_VIEW(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_JSON_DIALOG, "text_view"));
                if (check.text) gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), check.text, -1);
                g_signal_emit_by_name(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_JSON_DIALOG, "validate_button"),
                                      "clicked");
                // Waits longer than the other scenes so the validation result is on screen before
                // the picture.
                co_await app::sleep(1500ms);
                shot(check.name);
                co_await close_all(window);
            }
        }
    }
    // Returns the colour scheme to the system's choice and the window to 800×640 for whatever runs
    // next.
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
    co_await resize(window, 800, 640);
}

}  // namespace velmora::screenshots
