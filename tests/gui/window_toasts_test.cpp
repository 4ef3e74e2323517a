// What the main window says in its toasts, at the narrowest width it supports (360 px): every toast
// shows its whole title, and a problem is a short title that reads as one, with its whole sentence
// behind the toast's Details button. The status line keeps to one line, its sentence behind Details.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import_dialog.hpp"
#include "session_events.hpp"
#include "test_server.hpp"
#include "window_fixture.hpp"
#include "window_private.hpp"

namespace velmora::app {
namespace {

using connection::SessionEvent;
using testing::pump_for;
using testing::pump_until;
using testing::socks_entry;

constexpr int narrow = 360;

// Holds a subscription's servers before they are stored (on the worker that makes them ready)
// until released; released at the latest when it goes.
class HeldMerge {
public:
    std::function<void()> hook() const {
        return [gate = gate_] { gate.wait(); };
    }
    void release() {
        if (!std::exchange(released_, true)) release_.set_value();
    }
    ~HeldMerge() { release(); }

private:
    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
    bool released_ = false;
};

class WindowToasts : public testing::WindowFixture {
protected:
    // A window of the narrowest width on a store with one server.
    void open_narrow(ManagerOptions options = {}) {
        Profiles profiles;
        profiles.servers.push_back(socks_entry("Home", 1080));
        profiles.selected = profiles.servers[0].id;
        open(profiles, std::move(options));
        gtk_window_set_default_size(GTK_WINDOW(window_), narrow, 640);
        ASSERT_TRUE(pump_until([&] {
            const int width = gtk_widget_get_width(child("toolbar_view"));
            return width <= narrow && width >= narrow - 16;
        }));
    }
    // The toast on screen, or null.
    GtkWidget* shown_toast() {
        for (GtkWidget* widget : testing::find_all(child("toast_overlay"), GTK_TYPE_WIDGET)) {
            if (g_strcmp0(gtk_widget_get_css_name(widget), "toast") == 0 && gtk_widget_get_mapped(widget)) return widget;
        }
        return nullptr;
    }
    // The titles (each toast's first label) of the toasts the overlay holds now, shown or on
    // their way in.
    std::vector<std::string> toasts_in_overlay() {
        std::vector<std::string> titles;
        for (GtkWidget* widget : testing::find_all(child("toast_overlay"), GTK_TYPE_WIDGET)) {
            if (g_strcmp0(gtk_widget_get_css_name(widget), "toast") != 0) continue;
            const auto labels = testing::find_all(widget, GTK_TYPE_LABEL);
            titles.push_back(labels.empty() ? "" : gtk_label_get_text(GTK_LABEL(labels.front())));
        }
        return titles;
    }
    // The button of `toast` whose label holds `text`, or null.
    static GtkWidget* button_of(GtkWidget* toast, const char* text) {
        for (GtkWidget* button : testing::find_all(toast, GTK_TYPE_BUTTON)) {
            const char* label = gtk_button_get_label(GTK_BUTTON(button));
            if (label && std::string(label).find(text) != std::string::npos) return button;
        }
        return nullptr;
    }
    // The texts of the labels `toast` shows, each with whether it is cut.
    static std::vector<std::pair<std::string, bool>> labels_of(GtkWidget* toast) {
        std::vector<std::pair<std::string, bool>> out;
        for (GtkWidget* label : testing::find_all(toast, GTK_TYPE_LABEL)) {
            if (!gtk_widget_get_mapped(label)) continue;
            out.emplace_back(gtk_label_get_text(GTK_LABEL(label)),
                             pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label))) != FALSE);
        }
        return out;
    }
    // Dismisses the toast on screen as the user does, with its close button.
    void dismiss(GtkWidget* toast) {
        for (GtkWidget* button : testing::find_all(toast, GTK_TYPE_BUTTON)) {
            if (g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(button)), "window-close-symbolic") == 0) {
                g_signal_emit_by_name(button, "clicked");
            }
        }
        ASSERT_TRUE(pump_until([&] { return shown_toast() == nullptr; })) << "the toast stays";
    }
    void send(SessionEvent event) { manager().handle_session_event(0, std::move(event)); }
    AdwDialog* open_import() {
        window_open_import_dialog(window_, std::nullopt);
        return visible_dialog();
    }
    // Imports `servers` through the import dialog, as its Import button does.
    void import(ServersBox servers) {
        g_signal_emit_by_name(open_import(), "servers-parsed", &servers);
        close_dialogs();
    }
};

// Each kind of toast the window shows, caused as the user meets it: the whole title is shown at
// 360 px; a problem has a Details button whose dialog holds the whole sentence, and its title is
// drawn in the warning colour, unlike a success.
TEST_F(WindowToasts, EveryToastShowsItsWholeTitleAt360PixelsAndAProblemItsSentenceBehindDetails) {
    // A subscription whose servers are held before they are stored: its download toast stays.
    velmora::testing::TempDir pki_dir;
    const auto pki = velmora::testing::TestPki::make(pki_dir.path());
    auto site = velmora::testing::TestServer::tls(
        [](const velmora::testing::ReceivedRequest&) {
            return velmora::testing::Reply{.body = "socks5://127.0.0.1:1101#One\n"};
        },
        pki.server_cert_pem, pki.server_key_pem);
    HeldMerge held;
    ManagerOptions options;
    options.ca_bundle = pki.ca_file;
    options.before_subscription_merge = held.hook();
    open_narrow(std::move(options));
    testing::TempDir dir;
    const auto folder = home_.profiles_file().parent_path();
    struct Case {
        const char* name;
        std::function<void()> cause;
        std::string title;
        // The sentence behind Details; none for a toast that tells no problem.
        std::optional<std::string> details;
    };
    const std::vector<Case> cases = {
        {"permission refused", [&] { send(SessionEvent::Failed{CoreError::PermissionDismissed{}}); },
         "Connection failed", "Tunnel mode needs your permission to route all traffic."},
        {"port in use",
         [&] {
             send(SessionEvent::Failed{CoreError::EngineExited{
                 "exit status 23", "Failed to start: listen tcp 127.0.0.1:2080: bind: address already in use"}});
         },
         "Connection failed", "The local port is already in use by another program. Change it in Preferences."},
        {"engine rejected the server",
         [&] { send(SessionEvent::Failed{CoreError::ConfigRejected{"REALITY: invalid \"publicKey\""}}); },
         "Connection failed",
         "This server has a configuration the engine did not accept. Check the server's public key."},
        {"proxy not set up", [&] { send(SessionEvent::ProxyLeftChanged{CoreError::SystemProxy{"gsettings failed"}}); },
         "Proxy not set up",
         "The system proxy could not be set up, and the settings already changed could not be taken back. Velmora "
         "puts them back when you disconnect."},
        {"proxy not restored",
         [&] {
             send(SessionEvent::ProxyNotRestored{CoreError::SystemProxy{"gsettings failed"}});
             send(SessionEvent::Stopped{});
         },
         "Proxy not restored",
         "The system proxy settings could not be restored, so the system proxy still points to Velmora. Velmora tries "
         "again when you connect or disconnect, and at its next start."},
        {"save failed",
         [&] {
             // Every write fails: a file stands where the store's folder should be.
             std::filesystem::remove_all(folder);
             velmora::testing::write_file(folder, "not a folder");
             manager().select_server(manager().stored().servers[0].id);
             manager().profiles_mut().auto_select = !manager().stored().auto_select;
             manager().save_profiles();
         },
         "Changes not saved",
         "Your servers and settings could not be saved. Changes made now will be lost when Velmora closes."},
        {"clipboard without a link",
         [&] {
             gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(window_)), "no link here");
             window::on_paste_shortcut(GTK_WIDGET(window_), nullptr, nullptr);
         },
         "No server link copied", "The clipboard does not contain a server link."},
        {"file not read",
         [&] {
             GFile* missing = g_file_new_for_path((dir / "missing.txt").c_str());
             window_load_import_file(window_, missing);
             g_object_unref(missing);
         },
         "File not read", "Could not read that file."},
        {"servers added",
         [&] {
             std::filesystem::remove(folder);
             std::filesystem::create_directories(folder);
             import({socks_entry("One", 2001).server, socks_entry("Two", 2002).server});
         },
         "2 servers added.", std::nullopt},
        {"servers known", [&] { import({socks_entry("One", 2001).server}); }, "Servers already added",
         std::nullopt},
        {"store of a newer version",
         [&] {
             // The notice the first window shows (start-up) when the store read is of a newer version.
             velmora::testing::write_file(home_.profiles_file(), R"({"version": 2, "servers": []})");
             testing::ManagerHandle newer;
             const auto notice = newer->take_store_notice();
             ASSERT_TRUE(notice.has_value());
             window_show_problem(window_, notice->title, notice->message);
         },
         "Saving is off",
         "Your saved servers were written by a newer version of Velmora. To keep them intact, changes made now will "
         "not be saved."},
        {"environment copied", [&] { gtk_widget_activate_action(GTK_WIDGET(window_), "win.copy-env", nullptr); },
         "Proxy settings copied", std::nullopt},
        {"subscription downloading",
         [&] {
             g_signal_emit_by_name(open_import(), "subscription-url", site->url("/list").c_str());
             close_dialogs();
         },
         "Downloading the subscription…", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.cause();
        GtkWidget* toast = nullptr;
        ASSERT_TRUE(pump_until([&] { return (toast = shown_toast()) != nullptr; })) << "no toast";
        // Laid out at the window's width before it is looked at.
        pump_for(std::chrono::milliseconds(100));
        toast = shown_toast();
        ASSERT_NE(toast, nullptr);
        const auto labels = labels_of(toast);
        EXPECT_THAT(labels, ::testing::Contains(::testing::Pair(c.title, false))) << "the title is missing or cut";
        for (const auto& [text, cut] : labels) EXPECT_FALSE(cut) << text;
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(toast, GTK_WIDGET(window_), &bounds));
        EXPECT_LE(bounds.origin.x + bounds.size.width, float(gtk_widget_get_width(GTK_WIDGET(window_))));

        GtkWidget* details = button_of(toast, "Details");
        GtkWidget* title = nullptr;
        for (GtkWidget* label : testing::find_all(toast, GTK_TYPE_LABEL)) {
            if (c.title == gtk_label_get_text(GTK_LABEL(label))) title = label;
        }
        ASSERT_NE(title, nullptr);
        if (!c.details) {
            EXPECT_EQ(details, nullptr) << "a success with a Details button";
            EXPECT_FALSE(gtk_widget_has_css_class(title, "warning")) << "a success drawn as a problem";
            dismiss(toast);
            continue;
        }
        EXPECT_TRUE(gtk_widget_has_css_class(title, "warning")) << "a problem drawn like a success";
        ASSERT_NE(details, nullptr) << "a problem without its Details button";
        g_signal_emit_by_name(details, "clicked");
        ASSERT_TRUE(pump_until([&] { return ADW_IS_ALERT_DIALOG(visible_dialog()); }));
        auto* alert = ADW_ALERT_DIALOG(visible_dialog());
        EXPECT_EQ(adw_alert_dialog_get_heading(alert), c.title);
        EXPECT_EQ(adw_alert_dialog_get_body(alert), *c.details);
        close_dialogs();
        if ((toast = shown_toast()) != nullptr) dismiss(toast);
    }
    held.release();
    EXPECT_TRUE(pump_until([&] { return toasts().back() == "1 server added."; }, std::chrono::seconds(20)));
}

// A subscription's download ends as an import of links does: the toast that says how many servers
// came, or why none did, takes the place of "Downloading the subscription…" as soon as it is told
// (once the servers are stored), instead of waiting behind it for the seconds a toast stays.
TEST_F(WindowToasts, ASubscriptionsOutcomeTakesThePlaceOfItsDownloadToastAtOnce) {
    velmora::testing::TempDir pki_dir;
    const auto pki = velmora::testing::TestPki::make(pki_dir.path());
    auto site = velmora::testing::TestServer::tls(
        [](const velmora::testing::ReceivedRequest& request) {
            if (request.target.starts_with("/missing")) return velmora::testing::Reply{.status = 404};
            return velmora::testing::Reply{.body = "socks5://127.0.0.1:1101#One\nsocks5://127.0.0.1:1102#Two\n"};
        },
        pki.server_cert_pem, pki.server_key_pem);
    ManagerOptions options;
    options.ca_bundle = pki.ca_file;
    open_narrow(std::move(options));
    const struct {
        const char* name;
        const char* path;
        const char* outcome;
        std::size_t servers_after;
    } cases[] = {
        {"two servers", "/list", "2 servers added.", 3},
        {"not found", "/missing", "Subscription not added", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t told = toasts().size();
        g_signal_emit_by_name(open_import(), "subscription-url", site->url(c.path).c_str());
        close_dialogs();
        ASSERT_TRUE(pump_until([&] { return shown_toast() != nullptr; }));
        EXPECT_THAT(labels_of(shown_toast()), ::testing::Contains(::testing::Pair("Downloading the subscription…", false)));

        ASSERT_TRUE(pump_until([&] { return toasts().size() == told + 2; }, std::chrono::seconds(20)));
        EXPECT_EQ(toasts().back(), c.outcome);
        EXPECT_EQ(manager().profiles().servers.size(), c.servers_after);
        // At that moment, not once the download's toast has timed out.
        EXPECT_EQ(toasts_in_overlay(), std::vector<std::string>{c.outcome});
        GtkWidget* toast = nullptr;
        ASSERT_TRUE(pump_until([&] { return (toast = shown_toast()) != nullptr; }));
        dismiss(toast);
    }
}

// A problem is read by a user who may have looked away meanwhile: its toast stays until dismissed,
// long past the few seconds a success stays.
TEST_F(WindowToasts, AProblemStaysUntilDismissed) {
    open_narrow();
    window_show_problem(window_, "Subscription not added", "The subscription could not be read. Check the address.");
    ASSERT_TRUE(pump_until([&] { return shown_toast() != nullptr; }));
    pump_for(std::chrono::milliseconds(7000));
    GtkWidget* toast = shown_toast();
    ASSERT_NE(toast, nullptr) << "the problem left by itself";
    dismiss(toast);
}

// Where the controls below the status line are, relative to the window.
std::vector<float> tops_below_status(VelmoraWindow* window) {
    std::vector<float> tops;
    for (const char* name : {"connect_button", "mode_group", "route_group", "servers_list"}) {
        auto* widget = GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(window), VELMORA_TYPE_WINDOW, name));
        graphene_rect_t bounds;
        tops.push_back(gtk_widget_compute_bounds(widget, GTK_WIDGET(window), &bounds) ? bounds.origin.y : -1.0f);
    }
    return tops;
}

// A failure's sentence in the status line stays on the line's one line, cut, whatever the width:
// nothing below it moves, and the whole sentence is behind the line's Details, as on its toast.
TEST_F(WindowToasts, ALongFailureStatusStaysOneLineWithItsSentenceBehindDetails) {
    open_narrow();
    const struct {
        const char* name;
        CoreError error;
        std::string sentence;
    } failures[] = {
        {"port in use", CoreError::EngineExited{"exit status 23", "bind: address already in use"},
         "The local port is already in use by another program. Change it in Preferences."},
        {"port held by an earlier run's engine",
         CoreError::EngineExited{"not started", "127.0.0.1:2080: address already in use\nan engine that an earlier "
                                                "run left running may hold the port (process 4242)"},
         "The local port may be held by a connection engine that an earlier run of Velmora left running (process "
         "4242), which Velmora could not stop. End that process or restart the computer."},
        {"permission refused", CoreError::PermissionDismissed{},
         "Tunnel mode needs your permission to route all traffic."},
    };
    auto* status = child<GtkLabel>("status_label");
    GtkWidget* details = child("status_details_button");
    for (const int width : {narrow, 420, 800}) {
        gtk_window_set_default_size(GTK_WINDOW(window_), width, 640);
        ASSERT_TRUE(pump_until([&] {
            const int shown = gtk_widget_get_width(child("toolbar_view"));
            return shown <= width && shown >= width - 16;
        }));
        for (const auto& failure : failures) {
            SCOPED_TRACE(::testing::Message() << failure.name << " at " << width << " px");
            manager().set_status_text("Disconnected");
            pump_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(gtk_widget_get_visible(details)) << "Details beside a status that is no problem";
            const auto before = tops_below_status(window_);

            send(SessionEvent::Failed{failure.error});
            ASSERT_TRUE(pump_until([&] { return gtk_label_get_text(status) == failure.sentence; }));
            pump_for(std::chrono::milliseconds(100));
            EXPECT_EQ(tops_below_status(window_), before) << "the controls below the status moved";
            EXPECT_EQ(pango_layout_get_line_count(gtk_label_get_layout(status)), 1);
            graphene_rect_t bounds;
            ASSERT_TRUE(gtk_widget_compute_bounds(details, GTK_WIDGET(window_), &bounds));
            EXPECT_TRUE(gtk_widget_get_mapped(details));
            EXPECT_LE(bounds.origin.x + bounds.size.width, float(gtk_widget_get_width(GTK_WIDGET(window_))));

            close_dialogs();
            gtk_widget_activate(details);
            ASSERT_TRUE(pump_until([&] { return ADW_IS_ALERT_DIALOG(visible_dialog()); }));
            auto* alert = ADW_ALERT_DIALOG(visible_dialog());
            EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "Connection failed");
            EXPECT_EQ(adw_alert_dialog_get_body(alert), failure.sentence);
            close_dialogs();
            if (GtkWidget* toast = shown_toast()) dismiss(toast);
        }
    }
    // A window opened after the failure (the first had been closed) offers the sentence too.
    VelmoraWindow* later = window_new(nullptr, manager_->object());
    gtk_window_present(GTK_WINDOW(later));
    auto* later_details = GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(later), VELMORA_TYPE_WINDOW,
                                                                   "status_details_button"));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(later_details); }));
    gtk_window_destroy(GTK_WINDOW(later));
}

}  // namespace
}  // namespace velmora::app
