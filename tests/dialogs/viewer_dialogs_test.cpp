// The server details, log and connections dialogs, built from their templates on a real manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "connections_dialog.hpp"
#include "dialog_harness.hpp"
#include "links.hpp"
#include "log_dialog.hpp"
#include "server_dialog.hpp"
#include "server_object.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::DialogWindow;
using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PrivateHome;
using testing::pump_until;
using testing::template_child;

using Dialogs = testing::DialogTest;

// ---- server details ----

Server vless_server(std::string name = "Home") {
    // An IPv6 address, so the address row can be checked for being shown without brackets.
    return Server{.name = std::move(name), .protocol = Protocol::Vless, .address = "2001:db8::1", .port = 443,
                  .auth = Auth::Vless{.uuid = "4f1c2e3a-0000-4000-8000-000000000001"},
                  .transport = Transport::Ws{.path = "/ws"}, .security = Security::Tls{.sni = "example.org"}};
}

// One server and the chip texts expected for it, in order: protocol, transport, security.
struct ChipCase {
    const char* name;
    Server server;
    std::vector<std::string> chips;
};

class ServerChips : public Dialogs, public ::testing::WithParamInterface<ChipCase> {};

// The dialog is sunk but never presented. The chips are read from its template while unshown.
TEST_P(ServerChips, NameProtocolTransportAndSecurity) {
    ManagerHandle manager;
    const ServerEntry entry{.id = "s1", .server = GetParam().server};
    auto* dialog = app::server_dialog_new(manager.object(), entry);
    g_object_ref_sink(dialog);
    std::vector<std::string> chips;
    auto* box = template_child<GtkWidget>(dialog, VELMORA_TYPE_SERVER_DIALOG, "chips");
    for (GtkWidget* chip = gtk_widget_get_first_child(box); chip; chip = gtk_widget_get_next_sibling(chip)) {
        chips.push_back(gtk_label_get_label(GTK_LABEL(chip)));
        // g_auto frees the class array at the end of each pass through the loop.
        g_auto(GStrv) classes = gtk_widget_get_css_classes(chip);
        EXPECT_EQ(g_strv_length(classes), 1u);
        EXPECT_STREQ(classes[0], "velmora-chip");
    }
    // A server without a transport shows "TCP". One without security shows the literal "sem TLS".
    EXPECT_EQ(chips, GetParam().chips);
    g_object_unref(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServerChips,
    ::testing::Values(
        ChipCase{"VlessWebSocketTls", vless_server(), {"VLESS", "WebSocket", "TLS"}},
        ChipCase{"VmessTcpWithoutSecurity",
                 Server{.name = "m", .protocol = Protocol::Vmess, .address = "10.0.0.2", .port = 8080,
                        .auth = Auth::Vmess{.uuid = "4f1c2e3a-0000-4000-8000-000000000002"}},
                 {"VMess", "TCP", "sem TLS"}},
        ChipCase{"TrojanGrpcReality",
                 Server{.name = "t", .protocol = Protocol::Trojan, .address = "a.example", .port = 443,
                        .auth = Auth::Trojan{.password = "p"}, .transport = Transport::Grpc{},
                        .security = Security::Reality{.public_key = "k"}},
                 {"Trojan", "gRPC", "REALITY"}},
        ChipCase{"ShadowsocksXhttp",
                 Server{.name = "s", .protocol = Protocol::Shadowsocks, .address = "b.example", .port = 1,
                        .auth = Auth::Shadowsocks{.method = "aes-128-gcm", .password = "p"}, .transport = Transport::Xhttp{}},
                 {"Shadowsocks", "XHTTP", "sem TLS"}},
        ChipCase{"SocksHttpUpgrade",
                 Server{.name = "x", .protocol = Protocol::Socks, .address = "c", .port = 2, .auth = Auth::UserPass{},
                        .transport = Transport::HttpUpgrade{}},
                 {"SOCKS", "HTTPUpgrade", "sem TLS"}},
        ChipCase{"HttpKcp",
                 Server{.name = "h", .protocol = Protocol::Http, .address = "d", .port = 3, .auth = Auth::UserPass{},
                        .transport = Transport::Kcp{}},
                 {"HTTP", "mKCP", "sem TLS"}}),
    [](const ::testing::TestParamInfo<ChipCase>& param) { return std::string(param.param.name); });

// Two servers are added and the manager is refreshed, so its servers() list model has rows for
// both.
class ServerDetails : public Dialogs {
protected:
    void SetUp() override {
        Dialogs::SetUp();
        manager->profiles_mut().servers.push_back(ServerEntry{.id = "s1", .server = vless_server()});
        manager->profiles_mut().servers.push_back(ServerEntry{.id = "s2", .server = vless_server("Other")});
        manager->refresh();
    }
    // Opens the details of the first entry, "Home" with id "s1".
    VelmoraServerDialog* open() {
        auto* dialog = app::server_dialog_new(manager.object(), manager->profiles().servers[0]);
        window.present(dialog);
        return dialog;
    }
    // get_item returns a new reference, and g_object_get hands back a string copy. Both are freed
    // here.
    std::string row_name(guint index) {
        auto* row = static_cast<GObject*>(g_list_model_get_item(manager->servers(), index));
        gchar* name = nullptr;
        g_object_get(row, "name", &name, nullptr);
        std::string out = name;
        g_free(name);
        g_object_unref(row);
        return out;
    }
    ManagerHandle manager;
};

TEST_F(ServerDetails, ShowsAddressWithoutBracketsAndTheQrCodeAtItsNaturalSize) {
    auto* dialog = open();
    auto* address = template_child<AdwActionRow>(dialog, VELMORA_TYPE_SERVER_DIALOG, "address_row");
    // The address is joined to the port as "2001:db8::1:443", without brackets, and markup is off.
    EXPECT_STREQ(adw_action_row_get_subtitle(address), "2001:db8::1:443");
    EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(address)));
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(dialog)), "Home");
    auto* picture = template_child<GtkPicture>(dialog, VELMORA_TYPE_SERVER_DIALOG, "qr_picture");
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(picture)));
    GdkPaintable* qr = gtk_picture_get_paintable(picture);
    ASSERT_NE(qr, nullptr);
    // Shown pixel for pixel: a scaled QR code blurs its modules.
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_width(GTK_WIDGET(picture)) == gdk_paintable_get_intrinsic_width(qr); }))
        << gtk_widget_get_width(GTK_WIDGET(picture)) << " != " << gdk_paintable_get_intrinsic_width(qr);
    EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(picture)), gdk_paintable_get_intrinsic_height(qr));
    // A QR code that fails to render would leave a "cannot render QR" warning in the log.
    EXPECT_TRUE(LogRecorder::instance().matching("cannot render QR").empty());
}

// Hands a key press to the widget's key controllers that watch its children's keys (capture
// phase), as the toolkit does for a key typed while the focus is inside it.
void press_key_in(GtkWidget* widget, guint keyval) {
    // The controllers are read through the list model from gtk_widget_observe_controllers. Each
    // item fetched holds a reference and is released in the loop.
    GListModel* controllers = gtk_widget_observe_controllers(widget);
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_EVENT_CONTROLLER_KEY(controller) &&
            gtk_event_controller_get_propagation_phase(controller) == GTK_PHASE_CAPTURE) {
            gboolean handled = FALSE;
            // Only capture-phase key controllers receive the key, with keycode 0 and no modifiers.
            // The handled result is not checked.
            g_signal_emit_by_name(controller, "key-pressed", keyval, 0u, GdkModifierType{}, &handled);
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
}

// Opening the details selects nothing for editing: the keyboard starts on Copy Link, in the
// floating dialog and in the bottom sheet of a narrow window alike.
TEST_F(ServerDetails, KeyboardFocusStartsOnCopyLink) {
    // 800 pixels gives the floating dialog; 360 gives the bottom sheet of a narrow window.
    for (const int width : {800, 360}) {
        SCOPED_TRACE(width);
        gtk_window_set_default_size(GTK_WINDOW(window.widget()), width, 720);
        // The window's frame takes a few pixels of its size.
        ASSERT_TRUE(pump_until([&] { return std::abs(gtk_widget_get_width(window.widget()) - width) < 20; }, 3s))
            << gtk_widget_get_width(window.widget());
        auto* dialog = open();
        auto* copy = GTK_WIDGET(testing::find_button(GTK_WIDGET(dialog), "_Copy Link"));
        ASSERT_NE(copy, nullptr);
        // The window is its own root once it is realized. The root is what reports the focused
        // widget.
        GtkRoot* root = gtk_widget_get_root(window.widget()) ? GTK_ROOT(window.widget()) : nullptr;
        ASSERT_NE(root, nullptr);
        // The sheet settles (its opening animation, its focus) before the focus is read.
        testing::pump_for(600ms);
        EXPECT_TRUE(pump_until([&] { return gtk_root_get_focus(root) == copy; }, 3s))
            << (gtk_root_get_focus(root) ? G_OBJECT_TYPE_NAME(gtk_root_get_focus(root)) : "no focus");
        auto* name = template_child<GtkEditable>(dialog, VELMORA_TYPE_SERVER_DIALOG, "name_row");
        // The name row holds no selected text that a key press would overwrite.
        EXPECT_FALSE(gtk_editable_get_selection_bounds(name, nullptr, nullptr)) << "the name shows no selection";

        // The sheet's own move to its first field may come late on a loaded machine: it is undone
        // as long as the user has not touched the dialog.
        gtk_widget_grab_focus(GTK_WIDGET(name));
        EXPECT_TRUE(pump_until([&] { return gtk_root_get_focus(root) == copy; }, 2s));
        EXPECT_FALSE(gtk_editable_get_selection_bounds(name, nullptr, nullptr));
        // Once a key was pressed in the dialog, the user's moves stand.
        press_key_in(GTK_WIDGET(dialog), GDK_KEY_Tab);
        gtk_widget_grab_focus(GTK_WIDGET(name));
        testing::pump_for(100ms);
        // The focus may land on the entry row's inner text widget, so ancestry is checked rather
        // than equality.
        EXPECT_TRUE(gtk_widget_is_ancestor(gtk_root_get_focus(root), GTK_WIDGET(name)));
        adw_dialog_force_close(ADW_DIALOG(dialog));
        ASSERT_TRUE(pump_until([&] { return window.visible_dialog() == nullptr; }));
        // The bottom sheet's closing animation holds a picture of the dialog; a window destroyed
        // before it ends leaves that picture behind in the toolkit.
        testing::pump_for(600ms);
    }
}

// "   " is refused and the title stays "Home". "  Cabin  " is stored as "Cabin" in the profile and
// in the list row, while the title shows the text untrimmed.
TEST_F(ServerDetails, RenameStoresTheTrimmedNameAndShowsItAsTyped) {
    auto* dialog = open();
    auto* name = template_child<AdwEntryRow>(dialog, VELMORA_TYPE_SERVER_DIALOG, "name_row");
    gtk_editable_set_text(GTK_EDITABLE(name), "   ");
    g_signal_emit_by_name(name, "apply");
    EXPECT_EQ(manager->profiles().servers[0].server.name, "Home") << "a blank name is refused";
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(dialog)), "Home");

    gtk_editable_set_text(GTK_EDITABLE(name), "  Cabin  ");
    g_signal_emit_by_name(name, "apply");
    EXPECT_EQ(manager->profiles().servers[0].server.name, "Cabin");
    EXPECT_EQ(row_name(0), "Cabin");
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(dialog)), "  Cabin  ");

    // The link copied afterwards still carries the name the server had when the dialog opened.
    std::vector<std::string> toasts;
    // The unary plus turns the capture-free lambda into a plain function pointer that G_CALLBACK
    // can take.
    g_signal_connect(dialog, "toast", G_CALLBACK(+[](VelmoraServerDialog*, const char* text, gpointer out) {
                         static_cast<std::vector<std::string>*>(out)->push_back(text);
                     }),
                     &toasts);
    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "_Copy Link"), "clicked");
    // The copied link is the one from vless_server(), so it still carries the name "Home" after
    // the rename.
    EXPECT_EQ(testing::clipboard_text(GTK_WIDGET(dialog)), *links::to_link(vless_server()));
    EXPECT_EQ(toasts, std::vector<std::string>{"Link copied."});
}

// Remove emits remove-requested once with the entry's id and closes the dialog. The server list is
// untouched until the window acts.
TEST_F(ServerDetails, RemoveAsksOnceAndCloses) {
    auto* dialog = open();
    std::vector<std::string> asked;
    g_signal_connect(dialog, "remove-requested", G_CALLBACK(+[](VelmoraServerDialog*, const char* id, gpointer out) {
                         static_cast<std::vector<std::string>*>(out)->push_back(id);
                     }),
                     &asked);
    bool closed = false;
    g_signal_connect(dialog, "closed", G_CALLBACK(+[](AdwDialog*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                     &closed);
    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "_Remove Server"), "clicked");
    EXPECT_EQ(asked, std::vector<std::string>{"s1"});
    EXPECT_TRUE(pump_until([&] { return closed; }));
    EXPECT_EQ(manager->profiles().servers.size(), 2u) << "the window removes it after the user confirms";
}

// After "s1" is removed elsewhere, a rename is refused. The title stays "Home", and the first list
// row is now "Other".
TEST_F(ServerDetails, ARenameAfterTheServerWasRemovedElsewhereIsRefused) {
    auto* dialog = open();
    manager->remove_server("s1");
    auto* name = template_child<AdwEntryRow>(dialog, VELMORA_TYPE_SERVER_DIALOG, "name_row");
    gtk_editable_set_text(GTK_EDITABLE(name), "Gone");
    g_signal_emit_by_name(name, "apply");
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(dialog)), "Home");
    EXPECT_EQ(row_name(0), "Other");
}

struct NoQrCase {
    const char* name;
    Server server;
};

class ServerWithoutQr : public Dialogs, public ::testing::WithParamInterface<NoQrCase> {};

// The picture is hidden and exactly one "cannot render QR" warning is logged.
TEST_P(ServerWithoutQr, OpensWithoutThePictureAndWarns) {
    ManagerHandle manager;
    auto* dialog = app::server_dialog_new(manager.object(), ServerEntry{.id = "x", .server = GetParam().server});
    window.present(dialog);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(template_child<GtkWidget>(dialog, VELMORA_TYPE_SERVER_DIALOG, "qr_picture"))));
    EXPECT_EQ(LogRecorder::instance().matching("velmora::server_dialog: cannot render QR: ").size(), 1u);
    // Copy link does nothing when there is no link.
    std::vector<std::string> toasts;
    g_signal_connect(dialog, "toast", G_CALLBACK(+[](VelmoraServerDialog*, const char* text, gpointer out) {
                         static_cast<std::vector<std::string>*>(out)->push_back(text);
                     }),
                     &toasts);
    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "_Copy Link"), "clicked");
    // The empty-toast check runs only when the server has no link at all.
    if (!links::to_link(GetParam().server)) {
        EXPECT_TRUE(toasts.empty());
    }
    adw_dialog_force_close(ADW_DIALOG(dialog));
}

// A 4000-character name makes the link too long to fit in a QR symbol. The other case pairs the
// VLESS protocol with Trojan credentials.
INSTANTIATE_TEST_SUITE_P(
    Links, ServerWithoutQr,
    ::testing::Values(NoQrCase{"TooLongForAnySymbol", vless_server(std::string(4000, 'n'))},
                      NoQrCase{"CredentialsOfAnotherProtocol",
                               Server{.name = "odd", .protocol = Protocol::Vless, .address = "e", .port = 4,
                                      .auth = Auth::Trojan{.password = "p"}}}),
    [](const ::testing::TestParamInfo<NoQrCase>& param) { return std::string(param.param.name); });

// ---- log ----

class LogView : public Dialogs {
protected:
    VelmoraLogDialog* open() {
        auto* dialog = app::log_dialog_new(manager.object());
        window.present(dialog);
        return dialog;
    }
    // The text the log dialog shows, read through the app's own accessor.
    std::string text(VelmoraLogDialog* dialog) { return app::log_dialog_text(dialog); }
    ManagerHandle manager;
};

// The placeholder stays, and new lines follow it. The empty line pushed after "first" adds just a
// final newline.
TEST_F(LogView, PlaceholderThenLiveLines) {
    auto* dialog = open();
    const std::string placeholder = "Nothing logged yet. Connect to see what the engine reports.";
    EXPECT_EQ(text(dialog), placeholder);
    manager->push_log_line("first");
    manager->push_log_line("");
    EXPECT_EQ(text(dialog), placeholder + "\nfirst\n");
    auto* view = template_child<GtkTextView>(dialog, VELMORA_TYPE_LOG_DIALOG, "text_view");
    EXPECT_FALSE(gtk_text_view_get_editable(view));
    EXPECT_TRUE(gtk_text_view_get_monospace(view));
}

TEST_F(LogView, StoredLinesOldestFirstAndScrolledToTheEnd) {
    for (int i = 1; i <= 510; ++i) manager->push_log_line("line " + std::to_string(i));
    auto* dialog = open();
    const std::string shown = text(dialog);
    EXPECT_TRUE(shown.starts_with("line 11\nline 12\n")) << shown.substr(0, 40);
    EXPECT_TRUE(shown.ends_with("\nline 510"));
    auto* scrolled = template_child<GtkScrolledWindow>(dialog, VELMORA_TYPE_LOG_DIALOG, "scrolled");
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scrolled);
    // The view counts as at the end when the scroll value is within one pixel of upper minus page
    // size, and only once the content is taller than a page.
    EXPECT_TRUE(pump_until([&] {
        return gtk_adjustment_get_upper(adjustment) > gtk_adjustment_get_page_size(adjustment) &&
               gtk_adjustment_get_value(adjustment) >= gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment) - 1;
    }, 5s));
}

// Clear empties the manager's store and this dialog. Another open dialog keeps "old", and dialogs
// opened later show only the lines pushed after the clear.
TEST_F(LogView, ClearEmptiesTheStoreAndLaterDialogsStartAfterIt) {
    manager->push_log_line("old");
    auto* dialog = open();
    auto* other = app::log_dialog_new(manager.object());
    g_object_ref_sink(other);
    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "Clear Log"), "clicked");
    EXPECT_EQ(text(dialog), "");
    EXPECT_TRUE(manager->log_lines().empty());
    EXPECT_EQ(text(other), "old") << "another open dialog keeps its text";
    manager->push_log_line("new");
    EXPECT_EQ(text(dialog), "new");
    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "Copy Log"), "clicked");
    EXPECT_EQ(testing::clipboard_text(GTK_WIDGET(dialog)), "new");
    auto* later = app::log_dialog_new(manager.object());
    g_object_ref_sink(later);
    EXPECT_EQ(text(later), "new");
    g_object_unref(later);
    g_object_unref(other);
}

TEST_F(LogView, AClosedDialogNoLongerFollowsTheManager) {
    auto* dialog = open();
    // The extra reference keeps the object alive through dispose. Lines pushed after dispose must
    // then still reach the store without touching the dialog.
    g_object_ref(dialog);
    adw_dialog_force_close(ADW_DIALOG(dialog));
    g_object_run_dispose(G_OBJECT(dialog));
    manager->push_log_line("after");
    g_object_unref(dialog);
    EXPECT_EQ(manager->log_lines(), std::vector<std::string>{"after"});
}

// 5200 lines pushed into an open dialog leave the newest 5000, from "n201". With no final newline,
// the buffer has exactly 5000 lines.
TEST_F(LogView, KeepsTheNewestFiveThousandLines) {
    auto* dialog = open();
    for (int i = 1; i <= 5200; ++i) manager->push_log_line("n" + std::to_string(i));
    const std::string shown = text(dialog);
    EXPECT_TRUE(shown.starts_with("n201\n")) << shown.substr(0, 20);
    EXPECT_TRUE(shown.ends_with("\nn5200"));
    auto* view = template_child<GtkTextView>(dialog, VELMORA_TYPE_LOG_DIALOG, "text_view");
    EXPECT_EQ(gtk_text_buffer_get_line_count(gtk_text_view_get_buffer(view)), 5000);
}

// ---- connections ----

std::string access_line(const std::string& target, const std::string& route, bool rejected = false) {
    // An access-log line from the client port. A rejected line has no bracketed route.
    return "2026/08/19 12:01:33.123456 from tcp:127.0.0.1:5000 " + std::string(rejected ? "rejected" : "accepted") +
           " " + target + (rejected ? "" : " [" + route + "]");
}

class ConnectionsView : public Dialogs {
protected:
    VelmoraConnectionsDialog* open() {
        auto* dialog = app::connections_dialog_new(manager.object());
        window.present(dialog);
        return dialog;
    }
    // The label counting the events the dialog has received.
    std::string counter(VelmoraConnectionsDialog* dialog) {
        return gtk_label_get_label(template_child<GtkLabel>(dialog, VELMORA_TYPE_CONNECTIONS_DIALOG, "counter_label"));
    }
    // The tag names at each of the line's characters, run by run: "time*10 proxy*30".
    std::string tag_runs(VelmoraConnectionsDialog* dialog, int line) {
        // Each character is walked up to the line's end, and its tag names are joined with "+".
        // Runs of the same names are then counted. "12:01:33  " is 10 characters tagged "time".
        // "tcp example.org:443  → via server" is 33 characters, because forward_char counts the
        // arrow as one character.
        app::connections_dialog_text(dialog);
        auto* view = template_child<GtkTextView>(dialog, VELMORA_TYPE_CONNECTIONS_DIALOG, "text_view");
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_line(gtk_text_view_get_buffer(view), &at, line);
        std::string out, last;
        int run = 0;
        while (!gtk_text_iter_ends_line(&at)) {
            GSList* tags = gtk_text_iter_get_tags(&at);
            std::string names;
            for (GSList* t = tags; t; t = t->next) {
                gchar* name = nullptr;
                g_object_get(t->data, "name", &name, nullptr);
                names += std::string(names.empty() ? "" : "+") + name;
                g_free(name);
            }
            g_slist_free(tags);
            if (names != last && run > 0) {
                out += (out.empty() ? "" : " ") + last + "*" + std::to_string(run);
                run = 0;
            }
            last = names;
            ++run;
            gtk_text_iter_forward_char(&at);
        }
        if (run > 0) out += (out.empty() ? "" : " ") + last + "*" + std::to_string(run);
        return out;
    }
    ManagerHandle manager;
};

// One access-log line, the text expected for it, and its tag runs in the tag_runs format.
struct VerdictCase {
    const char* name;
    std::string line;
    std::string shown;
    std::string runs;
};

class ConnectionVerdicts : public ConnectionsView, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ConnectionVerdicts, ShowEachEventInItsColour) {
    auto* dialog = open();
    manager->push_log_line(GetParam().line);
    EXPECT_EQ(app::connections_dialog_text(dialog), GetParam().shown);
    EXPECT_EQ(tag_runs(dialog, 0), GetParam().runs);
    // A single event sets the counter to "1".
    EXPECT_EQ(counter(dialog), "1");
}

// A route to "proxy" reads "via server", "block" reads "blocked", and a rejected line has its own
// tag. The "dns-in" inbound reads "DNS lookup". The ">>" separator is read like "->". Any other
// outbound is named as it stands and tagged direct.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConnectionVerdicts,
    ::testing::Values(
        VerdictCase{"ViaServer", access_line("tcp:example.org:443", "socks -> proxy"),
                    "12:01:33  tcp example.org:443  \u2192 via server", "time*10 proxy*33"},
        VerdictCase{"Blocked", access_line("tcp:ads.example:443", "socks -> block"),
                    "12:01:33  tcp ads.example:443  \u2715 blocked", "time*10 block*30"},
        VerdictCase{"Rejected", access_line("tcp:x.example:80", "", true),
                    "12:01:33  tcp x.example:80  \u2715 rejected", "time*10 rejected*28"},
        VerdictCase{"DnsLookup", access_line("udp:127.0.0.1:53", "dns-in -> local"),
                    "12:01:33  udp 127.0.0.1:53  \u2192 DNS lookup", "time*10 direct*30"},
        VerdictCase{"Direct", access_line("tcp:lan.example:22", "socks >> direct"),
                    "12:01:33  tcp lan.example:22  \u2192 direct", "time*10 direct*28"},
        VerdictCase{"OtherOutbound", access_line("tcp:api.example:1", "socks -> api"),
                    "12:01:33  tcp api.example:1  \u2192 api", "time*10 direct*24"}),
    [](const ::testing::TestParamInfo<VerdictCase>& param) { return std::string(param.param.name); });

// The 1000 stored events are replayed on opening. An event that arrives while paused is dropped,
// not queued. Clear resets the view and its counter, while the manager keeps its 1000 events.
TEST_F(ConnectionsView, ReplaysStoredEventsThenPausesAndClears) {
    for (int i = 0; i < 1000; ++i) manager->push_log_line(access_line("tcp:h" + std::to_string(i) + ".example:443", "socks -> proxy"));
    auto* dialog = open();
    EXPECT_EQ(counter(dialog), "1000");
    EXPECT_TRUE(app::connections_dialog_text(dialog).starts_with("12:01:33  tcp h0.example:443"));

    auto* pause = template_child<GtkToggleButton>(dialog, VELMORA_TYPE_CONNECTIONS_DIALOG, "pause_button");
    gtk_toggle_button_set_active(pause, TRUE);
    manager->push_log_line(access_line("tcp:paused.example:443", "socks -> proxy"));
    gtk_toggle_button_set_active(pause, FALSE);
    EXPECT_EQ(counter(dialog), "1000");
    EXPECT_EQ(app::connections_dialog_text(dialog).find("paused.example"), std::string::npos);

    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "Clear"), "clicked");
    EXPECT_EQ(counter(dialog), "0");
    manager->push_log_line(access_line("tcp:after.example:443", "socks -> direct"));
    EXPECT_EQ(counter(dialog), "1");
    EXPECT_EQ(app::connections_dialog_text(dialog), "12:01:33  tcp after.example:443  \u2192 direct");
    EXPECT_EQ(manager->access_events().size(), 1000u) << "clearing the view keeps the manager's events";
    // Copy takes the text of the view, which now holds just the line that came after the clear.
    g_signal_emit_by_name(testing::find_button(GTK_WIDGET(dialog), "Copy"), "clicked");
    EXPECT_EQ(testing::clipboard_text(GTK_WIDGET(dialog)), "12:01:33  tcp after.example:443  \u2192 direct");
}

// The banner follows the manager's "connected" property both ways, and is shown whenever it is
// false.
TEST_F(ConnectionsView, BannerShowsWhileNotConnected) {
    auto* dialog = open();
    auto* banner = template_child<AdwBanner>(dialog, VELMORA_TYPE_CONNECTIONS_DIALOG, "banner");
    EXPECT_TRUE(adw_banner_get_revealed(banner));
    EXPECT_EQ(counter(dialog), "0");
    g_object_set(manager.object(), "connected", TRUE, nullptr);
    EXPECT_FALSE(adw_banner_get_revealed(banner));
    g_object_set(manager.object(), "connected", FALSE, nullptr);
    EXPECT_TRUE(adw_banner_get_revealed(banner));
}

// The counter counts all 5100 events, but the view keeps the newest 5000 lines, from "n100". Its
// first line still has "time*10" and "proxy*32", the 32 characters of "tcp n100.example:1  → via
// server".
TEST_F(ConnectionsView, KeepsTheNewestLinesButCountsEveryEvent) {
    auto* dialog = open();
    for (int i = 0; i < 5100; ++i) manager->push_log_line(access_line("tcp:n" + std::to_string(i) + ".example:1", "socks -> proxy"));
    EXPECT_EQ(counter(dialog), "5100");
    const std::string shown = app::connections_dialog_text(dialog);
    EXPECT_TRUE(shown.starts_with("12:01:33  tcp n100.example:1")) << shown.substr(0, 40);
    EXPECT_EQ(tag_runs(dialog, 0), "time*10 proxy*32") << "a trimmed view keeps its colours";
}

}  // namespace
}  // namespace velmora
