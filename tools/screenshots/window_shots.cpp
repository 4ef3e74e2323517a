/*
 * Builds the main window's scenes for the screenshot tool: window states, import hints,
 * confirmations, problem and restore toasts, and each kind of toast, in light and dark.
 * window_scenes drives the window through its manager and ConnectionManager directly, setting
 * display properties and feeding session events instead of running a session. It saves each scene
 * through save with a style suffix. resize is shared with the dialog scenes; a static lets it
 * learn the window frame on its first call, so later calls size the content exactly. Helpers walk
 * the widget tree to find widgets by type or CSS name and close dialogs and toasts between scenes.
 */
#include "window_shots.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asio_frame_warning.hpp"
#include "connection.hpp"
#include "connection_messages.hpp"
#include "import_dialog.hpp"
#include "links.hpp"
#include "profile.hpp"
#include "text.hpp"
#include "window.hpp"
#include "window_private.hpp"

namespace velmora::screenshots {
namespace {

using namespace std::chrono_literals;

// An empty country string leaves the country the created entry was given unchanged.
ServerEntry server(const std::string& link, const char* country) {
    auto parsed = links::parse_link(link);
    ServerEntry entry = ServerEntry::create(std::move(*parsed));
    if (*country) entry.country = country;
    return entry;
}

// Builds a subscription of 200 GB in total with the fraction `used` spent: 2 GB uploaded and the
// rest downloaded. E.g. used 0.9 gives 180 GB, 178 GB of it downloaded. The fixed last_update
// keeps the shown text the same between runs.
Subscription subscription(const char* name, double used, std::uint64_t expire) {
    Subscription s;
    s.id = text::uuid_v4();
    s.url = std::string("https://sub.example.test/") + name;
    s.name = name;
    const std::uint64_t total = 200'000'000'000ull;
    s.user_info = UserInfo{.upload = 2'000'000'000ull, .download = std::uint64_t(double(total) * used) - 2'000'000'000ull,
                           .total = total, .expire = expire};
    s.last_update = 4102444800ull;
    return s;
}

// 24,000 servers from three subscriptions and the user's own links, with flags and long names.
Profiles crowded() {
    Profiles p;
    p.subscriptions = {subscription("Work & Travel", 0.5, 1830000000), subscription("Family plan", 0.9, 0),
                       subscription("Backup — almost used up", 0.99, 1800000000)};
    // Picked by index mod 8, so the empty entry leaves every eighth server without a country.
    const char* countries[] = {"de", "nl", "fi", "jp", "us", "sg", "", "ch"};
    p.servers.push_back(server("vless://9b2c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d@de1.example.net:443?security=reality&sni=www.example.com"
                               "&pbk=Zx5a3vX9Yq2Wm8Lk4Jh7Gf6Ds1Ap0Oi9Uy8Tr7Ee6Ww&type=grpc#Frankfurt%20%26%20Berlin%20%E2%80%94%20"
                               "a%20very%20long%20server%20name%20that%20goes%20on%20and%20on",
                               "de"));
    // Indices 1 to 23999 add 23,999 servers after the first, 24,000 in all. Index mod 3 picks
    // trojan (0), shadowsocks (1) or the one shared vmess link (2).
    for (int i = 1; i < 24000; ++i) {
        const char* country = countries[i % 8];
        std::string link = i % 3 == 0 ? "trojan://secret@node" + std::to_string(i) + ".example.net:443#Node%20" + std::to_string(i)
                           : i % 3 == 1 ? "ss://YWVzLTI1Ni1nY206cGFzcw@ss" + std::to_string(i) + ".example.net:8388#Shadow%20" +
                                              std::to_string(i)
                                        : "vmess://" + std::string("eyJ2IjoiMiIsInBzIjoiVk1lc3MiLCJhZGQiOiJ2bS5leGFtcGxlLm5ldCIsInBvcnQiOiI0NDMiLCJpZCI6IjliMmMxZDRlLTVmNjAtNGE3Yi04YzlkLTBlMWYyYTNiNGM1ZCIsIm5ldCI6IndzIiwidGxzIjoidGxzIn0");
        ServerEntry entry = server(link, country);
        // Every vmess entry comes from the same link, so each gets its own name from its index.
        if (i % 3 == 2) entry.server.name = "VMess " + std::to_string(i);
        // The first 16,000 indices are spread over the three subscriptions by index mod 3, e.g. i
        // = 5 goes to the third. The rest stay the user's own.
        if (i < 16000) entry.group = p.subscriptions[std::size_t(i % 3)].id;
        p.servers.push_back(std::move(entry));
    }
    // The first server, with its long name, is selected.
    p.selected = p.servers[0].id;
    return p;
}

void set_state(VelmoraConnectionManager* manager, bool connected, bool busy, const char* status, const char* traffic,
               double progress, bool progress_visible) {
    // Sets every display property in one call. The window follows these properties without any
    // session running.
    g_object_set(manager, "connected", connected, "busy", busy, "status-text", status, "traffic-text", traffic, "progress",
                 progress, "progress-visible", progress_visible, nullptr);
}

// Shows `mode` on the window's toggle as if the user had chosen it while disconnected.
void show_mode(VelmoraConnectionManager* manager, ApplyMode mode) {
    ConnectionManager::of(manager).profiles_mut().apply_mode = mode;
    g_object_set(manager, "apply-mode", std::string(to_text(mode)).c_str(), nullptr);
}

// The page stack of the narrow layout, found by type.
AdwViewStack* narrow_pages(GtkWindow* window) {
    // Depth-first search with an explicit stack. It returns the first view stack met, or null when
    // the window has none.
    std::vector<GtkWidget*> pending = {GTK_WIDGET(window)};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (ADW_IS_VIEW_STACK(widget)) return ADW_VIEW_STACK(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
            pending.push_back(child);
        }
    }
    return nullptr;
}

// The window's toast overlay, found by type like the page stack.
AdwToastOverlay* toast_overlay(GtkWindow* window) {
    std::vector<GtkWidget*> pending = {GTK_WIDGET(window)};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (ADW_IS_TOAST_OVERLAY(widget)) return ADW_TOAST_OVERLAY(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
            pending.push_back(child);
        }
    }
    return nullptr;
}

// Takes every toast off the window, so that the next one shows at once instead of after them.
app::MainTask<> dismiss_toasts(GtkWindow* window) {
    // The 500 ms wait lets the dismissal end before the next toast or picture.
    if (AdwToastOverlay* overlay = toast_overlay(window)) adw_toast_overlay_dismiss_all(overlay);
    co_await app::sleep(500ms);
}

AdwDialog* visible_dialog(GtkWindow* window) {
    return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
}

app::MainTask<> close_dialog(GtkWindow* window) {
    // Closes at most the one visible dialog.
    if (AdwDialog* dialog = visible_dialog(window)) adw_dialog_force_close(dialog);
    co_await app::sleep(300ms);
}

// Every widget under `root` with the CSS name `name`.
std::vector<GtkWidget*> widgets_named(GtkWidget* root, const char* name) {
    std::vector<GtkWidget*> found;
    // Recursive, and a match's own descendants are searched too. The root itself is never tested.
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (g_strcmp0(gtk_widget_get_css_name(child), name) == 0) found.push_back(child);
        auto more = widgets_named(child, name);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

// Closes the toasts on screen with their close buttons, as the user does.
void close_toasts(GtkWindow* window) {
    for (GtkWidget* toast : widgets_named(GTK_WIDGET(window), "toast")) {
        for (GtkWidget* button : widgets_named(toast, "button")) {
            // Only buttons with the close icon are clicked, so Details and other action buttons
            // are left alone.
            if (g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(button)), "window-close-symbolic") == 0) {
                g_signal_emit_by_name(button, "clicked");
            }
        }
    }
}

// The toast of each kind of problem the window tells, at 360 px, caused as the user meets it where
// that is at hand; then a success toast beside them, and the Details of the longest sentences.
app::MainTask<> toast_scenes(VelmoraWindow* window, const std::function<void(const char*)>& shot) {
    GtkWindow* gtk_window = GTK_WINDOW(window);
    VelmoraConnectionManager* manager = app::window_manager(window);
    ConnectionManager& state = ConnectionManager::of(manager);
    // Every toast is shown at 360×720, and the window goes back to 800×760 at the end.
    co_await resize(gtk_window, 360, 720);
    using connection::SessionEvent;
    // No session runs: its messages are those of the current one.
    auto send = [&](SessionEvent event) { state.handle_session_event(0, std::move(event)); };
    // Each scene's cause produces its toast. `details` marks the scenes whose toast has a Details
    // button to open and picture.
    const struct {
        const char* name;
        std::function<void()> cause;
        bool details;
    } scenes[] = {
        {"toast-permission", [&] { send(SessionEvent::Failed{CoreError::PermissionDismissed{}}); }, true},
        {"toast-port-in-use",
         [&] {
             send(SessionEvent::Failed{
                 CoreError::EngineExited{"exit status 23", "listen tcp 127.0.0.1:2080: bind: address already in use"}});
         },
         true},
        {"toast-proxy-not-set-up",
         [&] { send(SessionEvent::ProxyLeftChanged{CoreError::SystemProxy{"kwriteconfig6 failed"}}); }, false},
        {"toast-proxy-not-restored",
         [&] {
             send(SessionEvent::ProxyNotRestored{CoreError::SystemProxy{"kwriteconfig6 failed"}});
             send(SessionEvent::Stopped{});
         },
         true},
        {"toast-no-link",
         [&] {
             // Puts text with no link on the clipboard and runs the paste shortcut's handler as if
             // the shortcut were pressed.
             gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(window)), "Hello there");
             app::window::on_paste_shortcut(GTK_WIDGET(window), nullptr, nullptr);
         },
         false},
        {"toast-store-notice",
         [&] {
             app::window_show_problem(window, "Saving is off",
                                      "Your saved servers were written by a newer version of Velmora. To keep them "
                                      "intact, changes made now will not be saved.");
         },
         false},
        {"toast-added", [&] { app::window_show_toast(window, connection::import_result_message(3)); }, false},
    };
    for (const auto& scene : scenes) {
        scene.cause();
        co_await app::sleep(700ms);
        shot(scene.name);
        if (scene.details) {
            // Clicks every button in a toast whose label contains "Details", then pictures the
            // dialog it opens with a "-details" suffix.
            for (GtkWidget* toast : widgets_named(GTK_WIDGET(window), "toast")) {
                for (GtkWidget* button : widgets_named(toast, "button")) {
                    const char* label = gtk_button_get_label(GTK_BUTTON(button));
                    if (label && std::string(label).find("Details") != std::string::npos) {
                        g_signal_emit_by_name(button, "clicked");
                    }
                }
            }
            co_await app::sleep(700ms);
            shot((std::string(scene.name) + "-details").c_str());
            co_await close_dialog(gtk_window);
        }
        // Toasts are closed and the state is reset after each scene, so each picture holds only
        // its own scene's toast.
        close_toasts(gtk_window);
        set_state(manager, false, false, "Disconnected", "", 0, false);
        co_await app::sleep(300ms);
    }
    co_await resize(gtk_window, 800, 760);
}

}  // namespace

app::MainTask<> resize(GtkWindow* window, int width, int height) {
    // The frame is measured once, on the first resize, and is the same for every size after it.
    static std::optional<std::pair<int, int>> frame;
    // Once the frame is known, the content size asked for is reached with a single set.
    if (frame) {
        gtk_window_set_default_size(window, width + frame->first, height + frame->second);
        // Every path waits 300 ms so the new size is applied before the caller draws.
        co_await app::sleep(300ms);
        co_return;
    }
    gtk_window_set_default_size(window, width, height);
    co_await app::sleep(300ms);
    // The default size includes the window's frame, so the first set falls short by that much.
    // E.g. asking 800×640 and getting 760×600 records a 40×40 frame, and every later call asks for
    // width + 40 by height + 40.
    frame.emplace(width - gtk_widget_get_width(GTK_WIDGET(window)), height - gtk_widget_get_height(GTK_WIDGET(window)));
    // A zero frame means the first size was already right, so no second set is needed.
    if (*frame == std::pair(0, 0)) co_return;
    gtk_window_set_default_size(window, width + frame->first, height + frame->second);
    co_await app::sleep(300ms);
}

VELMORA_ASIO_FRAME_WARNING_OFF
app::MainTask<> window_scenes(GtkWindow* window, Save save) {
    auto* velmora_window = VELMORA_WINDOW(window);
    VelmoraConnectionManager* manager = app::window_manager(velmora_window);
    ConnectionManager& connection = ConnectionManager::of(manager);
    // Built once and reused by both style passes, so both list the same servers and subscriptions.
    const Profiles store = crowded();
    for (const bool dark : {false, true}) {
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                           dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
        const std::string style = dark ? "-dark" : "-light";
        auto shot = [&](const char* name) { save(window, (std::string(name) + style).c_str()); };
        co_await resize(window, 800, 760);

        // Each style pass starts from an empty window at the wide size.
        connection.profiles_mut() = Profiles{};
        connection.refresh();
        set_state(manager, false, false, "Disconnected", "", 0, false);
        co_await app::sleep(500ms);
        shot("window-empty");

        connection.profiles_mut() = store;
        connection.refresh();
        // Every latency state on the rows in view.
        const std::int32_t latencies[] = {42, 230, 812, -2, -3, -1, 149, 150, 399, 400};
        // Latencies go by index to the first ten servers of store, the rows at the top of the
        // list.
        for (std::size_t i = 0; i < std::size(latencies); ++i) connection.set_latency(store.servers[i].id, latencies[i]);
        co_await app::sleep(700ms);
        shot("window-servers");

        set_state(manager, true, false, "Connected · system proxy active", "↑ 1.2 MB/s · ↓ 8.4 MB/s · 1.1 GB", 0, false);
        co_await app::sleep(400ms);
        shot("window-connected");

        // The text the manager writes while it downloads the engine.
        set_state(manager, false, true, "Downloading the connection engine: 11 of 26 MB", "", 0.42, true);
        co_await app::sleep(400ms);
        shot("window-busy");

        // The narrow window connected through the tunnel: the mode toggle shows the mode the status
        // names. Stored first, so that the toggle's handler finds nothing to change and reconnect.
        co_await resize(window, 360, 720);
        show_mode(manager, ApplyMode::Tunnel);
        set_state(manager, true, false, "Connected · all traffic through the tunnel", "↑ 120 kB/s · ↓ 2.4 MB/s · 310 MB", 0,
                  false);
        co_await app::sleep(700ms);
        shot("window-360px");
        // Without a view stack, the narrow-page shots are skipped with a message and the run goes
        // on.
        if (AdwViewStack* pages = narrow_pages(window)) {
            adw_view_stack_set_visible_child_name(pages, "subscriptions");
            co_await app::sleep(500ms);
            shot("window-360px-subscriptions");
            // A subscription being added, as the page shows it from the download until its row.
            g_object_set(manager, "adding-subscriptions", 1u, nullptr);
            co_await app::sleep(500ms);
            shot("window-360px-subscription-adding");
            g_object_set(manager, "adding-subscriptions", 0u, nullptr);
            adw_view_stack_set_visible_child_name(pages, "servers");
        } else {
            std::fputs("screenshots: the narrow window has no pages\n", stderr);
        }
        // Failures whose sentences are long at 360 px: the status line keeps to one line and offers
        // the sentence behind Details; the toast that came with each has gone.
        const struct {
            const char* name;
            CoreError error;
        } failures[] = {
            {"status-failed-port-360px",
             CoreError::EngineExited{"exit status 23", "listen tcp 127.0.0.1:2080: bind: address already in use"}},
            {"status-failed-leftover-360px",
             CoreError::EngineExited{"not started", "127.0.0.1:2080: address already in use\nan engine that an earlier "
                                                    "run left running may hold the port (process 4242)"}},
            {"status-failed-permission-360px", CoreError::PermissionDismissed{}},
        };
        for (const auto& failure : failures) {
            // The 300 ms wait lets the failure's toast arrive before dismiss_toasts takes it away,
            // and that call waits again before the picture.
            connection.handle_session_event(0, connection::SessionEvent::Failed{failure.error});
            co_await app::sleep(300ms);
            co_await dismiss_toasts(window);
            shot(failure.name);
        }
        set_state(manager, false, false, "Disconnected", "", 0, false);
        // Back to system-proxy mode and the wide window before the import scenes.
        show_mode(manager, ApplyMode::SystemProxy);
        co_await resize(window, 800, 760);
        co_await app::sleep(400ms);

        const struct {
            const char* name;
            std::string text;
        } hints[] = {
            {"import-blank", ""},
            {"import-subscription", "https://sub.example.test/list?token=3f9a"},
            {"import-servers", "Here are the servers:\ntrojan://secret@127.0.0.1:8443#Home%20%26%20Office\nvless://broken\n"
                               "socks5://127.0.0.1:1080#Local"},
            {"import-no-link", "vless://broken\nvmess://also-broken"},
        };
        for (const auto& hint : hints) {
            // Each text is passed to the import dialog as it opens: blank, a subscription address,
            // text with working and broken links, and only broken links.
            app::window_open_import_dialog(velmora_window, hint.text);
            co_await app::sleep(700ms);
            shot(hint.name);
            co_await close_dialog(window);
        }
        // Opened with no text and given the failed-QR hint directly, without any screen scan
        // taking place.
        app::window_open_import_dialog(velmora_window, std::nullopt);
        co_await app::sleep(300ms);
        if (auto* dialog = visible_dialog(window)) {
            app::import_dialog_show_hint(VELMORA_IMPORT_DIALOG(dialog),
                                         "No QR code was found on the screen. Make sure it is fully visible and try again.");
        }
        co_await app::sleep(500ms);
        shot("import-qr-failed");
        co_await close_dialog(window);

        // Uses the first server and the first subscription of store for the two confirmations.
        app::window_confirm_remove_server(velmora_window, store.servers[0].id);
        co_await app::sleep(700ms);
        shot("remove-server");
        co_await close_dialog(window);
        app::window_confirm_remove_subscription(velmora_window, store.subscriptions[0].id, store.subscriptions[0].name);
        co_await app::sleep(700ms);
        shot("remove-subscription");
        co_await close_dialog(window);

        // A failed save: the short toast, then the sentence behind its Details button.
        const char* problem_title = "Changes not saved";
        const char* problem = "Your servers and settings could not be saved. Changes made now will be lost when "
                              "Velmora closes.";
        app::window_show_problem(velmora_window, problem_title, problem);
        co_await app::sleep(700ms);
        shot("problem-toast");
        // The details dialog is opened directly with the same title and sentence as the toast
        // above.
        app::window_show_problem_details(velmora_window, problem_title, problem);
        co_await app::sleep(700ms);
        shot("problem-details");
        co_await close_dialog(window);

        // The start-up restore's two outcomes in the narrow window, where a whole sentence was cut:
        // a short title each, told apart at a glance, and the status while the system proxy is
        // still Velmora's.
        co_await resize(window, 360, 720);
        co_await dismiss_toasts(window);
        app::window_show_success(velmora_window, "System proxy restored",
                                 "The system proxy settings from a previous session were restored.");
        co_await app::sleep(700ms);
        shot("restore-toast");
        co_await dismiss_toasts(window);
        // The status text is set before the toast, so the picture shows both together.
        set_state(manager, false, false, "Proxy still Velmora’s until restored", "", 0, false);
        const char* restore_title = "Proxy not restored";
        const char* restore_problem = "The system proxy settings from a previous session could not be restored in time, "
                                      "so the system proxy still points to Velmora. Velmora tries again in a moment, "
                                      "when you connect or disconnect, and at its next start.";
        app::window_show_problem(velmora_window, restore_title, restore_problem);
        co_await app::sleep(700ms);
        shot("restore-failed-toast");
        app::window_show_problem_details(velmora_window, restore_title, restore_problem);
        co_await app::sleep(700ms);
        shot("restore-failed-details");
        co_await close_dialog(window);
        co_await dismiss_toasts(window);
        set_state(manager, false, false, "Disconnected", "", 0, false);
        co_await resize(window, 800, 760);

        // Runs at the end of each style pass. It does its own narrow resize and comes back to
        // 800×760.
        co_await toast_scenes(velmora_window, shot);
    }
    // Returns the colour scheme to the system's choice after both passes.
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}
VELMORA_ASIO_FRAME_WARNING_ON

}  // namespace velmora::screenshots
