// The main window from the real template on the real manager: bindings, the connect button,
// mode and route, the rows, the import actions, the paste shortcut with clipboards of another
// process, and the removal questions.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connections_dialog.hpp"
#include "import_dialog.hpp"
#include "log_dialog.hpp"
#include "server_dialog.hpp"
#include "server_object.hpp"
#include "window_fixture.hpp"
#include "window_private.hpp"

namespace velmora::app {
namespace {

using testing::LogRecorder;
using testing::pump_for;
using testing::pump_until;
using testing::quota_subscription;
using testing::socks_entry;
using ::testing::HasSubstr;

// Adds to the window fixture helpers that read labels, rows and dialogs by widget type and CSS
// class.
class WindowTest : public testing::WindowFixture {
protected:
    std::string text_of(const char* name) { return gtk_label_get_label(child<GtkLabel>(name)); }
    bool visible(const char* name) { return gtk_widget_get_visible(child(name)); }
    // The store file's raw text, used to check that a value was written.
    std::string stored() { return velmora::testing::read_file(home_.profiles_file()); }
    // The rows the server list shows now.
    std::vector<GtkWidget*> server_rows() {
        // Rows are found by their CSS class among all boxes under the list; callers that need only
        // shown rows also check whether a row is mapped.
        std::vector<GtkWidget*> rows;
        for (GtkWidget* row : testing::find_all(child("servers_list"), GTK_TYPE_BOX)) {
            if (gtk_widget_has_css_class(row, "velmora-server-row")) rows.push_back(row);
        }
        return rows;
    }
    // Whether the row shows its check mark; a row without one fails the test.
    static bool check_shown(GtkWidget* row) {
        // The first image with the check icon counts; its visibility is the answer.
        for (GtkWidget* image : testing::find_all(row, GTK_TYPE_IMAGE)) {
            if (g_strcmp0(gtk_image_get_icon_name(GTK_IMAGE(image)), "object-select-symbolic") == 0) {
                return gtk_widget_get_visible(image) != FALSE;
            }
        }
        // Records a non-fatal failure and returns false, so the test continues and the assertion
        // that used it fails too.
        ADD_FAILURE() << "a row without a check mark";
        return false;
    }
    // The text of the row's label with `css_class`.
    static std::string row_text(GtkWidget* row, const char* css_class) {
        for (GtkWidget* label : testing::find_all(row, GTK_TYPE_LABEL)) {
            if (gtk_widget_has_css_class(label, css_class)) return gtk_label_get_label(GTK_LABEL(label));
        }
        // A missing label yields a text no real label shows, so a failing comparison names the
        // cause.
        return "(none)";
    }
    // The row's subtitle as it reads: the texts of its shown parts, in order.
    static std::string subtitle_of(GtkWidget* row) {
        std::string text;
        for (GtkWidget* label : testing::find_all(row, GTK_TYPE_LABEL)) {
            if (gtk_widget_has_css_class(label, "subtitle") && gtk_widget_get_visible(label)) {
                text += gtk_label_get_label(GTK_LABEL(label));
            }
        }
        return text;
    }
    // Whether the window has taken a default width of `width`: its content is that wide, less the
    // frame the toolkit draws around it on displays without a window manager.
    bool near_width(int width) {
        // Example: for width 360, a content width from 344 to 360 counts as taken.
        const int shown = gtk_widget_get_width(child("toolbar_view"));
        return shown <= width && shown >= width - 16;
    }
    // Clicks a row's details button and asks the server dialog it opens to remove `id`: returns the
    // body of the question the window then asks, which names the server ("" when something along
    // the way is missing), and closes it.
    std::string removal_question_from(GtkWidget* details, const std::string& id) {
        // A details button that was not found gives "".
        if (!details) return "";
        g_signal_emit_by_name(details, "clicked");
        // The click is expected to open the server dialog; anything else gives "".
        if (!VELMORA_IS_SERVER_DIALOG(visible_dialog())) return "";
        // The dialog's removal request becomes the window's question.
        g_signal_emit_by_name(visible_dialog(), "remove-requested", id.c_str());
        std::string body;
        // The window's question is an alert dialog shown over the server dialog.
        if (pump_until([&] { return ADW_IS_ALERT_DIALOG(visible_dialog()); })) {
            body = adw_alert_dialog_get_body(ADW_ALERT_DIALOG(visible_dialog()));
        }
        // Closes the alert and then the server dialog beneath it, so the next step starts with no
        // dialog.
        close_dialogs();
        return body;
    }
    // Runs the <Control>v shortcut's action on the window.
    gboolean press_paste() {
        // The list model is owned by the caller and is released at the end.
        GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window_));
        gboolean handled = FALSE;
        for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
            // Each item is a new reference, released after its shortcuts are searched.
            auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
            if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
                // A shortcut controller is itself a list model of its shortcuts.
                GListModel* shortcuts = G_LIST_MODEL(controller);
                for (guint j = 0; j < g_list_model_get_n_items(shortcuts); ++j) {
                    auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, j));
                    // The trigger text is allocated and freed below after the comparison.
                    char* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
                    if (std::string(trigger) == "<Control>v") {
                        // Runs the action as the key press would; the return tells whether it
                        // handled the event. When several shortcuts match, the last one's result
                        // is returned.
                        handled = gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                                               GTK_WIDGET(window_), nullptr);
                    }
                    g_free(trigger);
                    g_object_unref(shortcut);
                }
            }
            g_object_unref(controller);
        }
        g_object_unref(controllers);
        // FALSE when no <Control>v shortcut exists or its action declined.
        return handled;
    }
};

TEST_F(WindowTest, WithoutServersTheEmptyPageShowsUntilTheFirstImport) {
    open(Profiles{});
    EXPECT_STREQ(gtk_stack_get_visible_child_name(child<GtkStack>("stack")), "empty");
    // The empty page shows the application's symbolic icon.
    EXPECT_STREQ(adw_status_page_get_icon_name(child<AdwStatusPage>("status_page")), "org.korvath.Velmora-symbolic");
    // Opens the import dialog with the link already filled in, as a paste would.
    window_open_import_dialog(window_, "socks5://127.0.0.1:1080#First");
    auto* dialog = VELMORA_IMPORT_DIALOG(visible_dialog());
    ASSERT_NE(dialog, nullptr);
    // Parsing runs asynchronously; the import button is clicked only once it is done.
    ASSERT_TRUE(pump_until([&] { return !import_dialog_is_working(dialog); }));
    g_signal_emit_by_name(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, "import_button"),
                          "clicked");
    ASSERT_TRUE(pump_until([&] { return visible_dialog() == nullptr; }));
    // The first import switches the stack from the empty page to the main page.
    EXPECT_STREQ(gtk_stack_get_visible_child_name(child<GtkStack>("stack")), "main");
    EXPECT_EQ(text_of("server_label"), "First");
    // Told once written.
    ASSERT_TRUE(pump_until([&] { return !toasts().empty(); }));
    // The count is told only after the store was written.
    EXPECT_EQ(toasts().back(), "1 server added.");
}

TEST_F(WindowTest, TheConnectButtonFollowsTheManagersState) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("A", 1080));
    open(profiles);
    // Each case gives the manager's two flags and what the button, its icon and the status icon
    // must show; the "other" classes must be absent.
    struct Case {
        bool connected, busy;
        const char* label;
        const char* icon;
        const char* status_icon;
        const char* button_class;
        const char* other_class;
        const char* icon_class;
        const char* other_icon_class;
    };
    // Connected wins over busy: both set shows Disconnect, not Cancel. The last case returns to
    // the first state, checking that classes added earlier are removed again.
    const Case cases[] = {
        {false, false, "Connect", "network-vpn-symbolic", "network-vpn-disconnected-symbolic", "suggested-action",
         "destructive-action", "dim-label", "success"},
        {false, true, "Cancel", "process-stop-symbolic", "network-vpn-acquiring-symbolic", "destructive-action",
         "suggested-action", "dim-label", "success"},
        {true, false, "Disconnect", "network-vpn-disabled-symbolic", "network-vpn-symbolic", "destructive-action",
         "suggested-action", "success", "dim-label"},
        {true, true, "Disconnect", "network-vpn-disabled-symbolic", "network-vpn-symbolic", "destructive-action",
         "suggested-action", "success", "dim-label"},
        {false, false, "Connect", "network-vpn-symbolic", "network-vpn-disconnected-symbolic", "suggested-action",
         "destructive-action", "dim-label", "success"},
    };
    for (const auto& c : cases) {
        // Setting both properties in one call makes the window see both changes before the checks.
        g_object_set(manager_->object(), "connected", c.connected, "busy", c.busy, nullptr);
        auto* content = child<AdwButtonContent>("connect_content");
        EXPECT_STREQ(adw_button_content_get_label(content), c.label);
        EXPECT_STREQ(adw_button_content_get_icon_name(content), c.icon);
        EXPECT_STREQ(gtk_image_get_icon_name(child<GtkImage>("status_icon")), c.status_icon);
        EXPECT_TRUE(gtk_widget_has_css_class(child("connect_button"), c.button_class)) << c.label;
        EXPECT_FALSE(gtk_widget_has_css_class(child("connect_button"), c.other_class)) << c.label;
        EXPECT_TRUE(gtk_widget_has_css_class(child("status_icon"), c.icon_class)) << c.label;
        EXPECT_FALSE(gtk_widget_has_css_class(child("status_icon"), c.other_icon_class)) << c.label;
    }
    // A window that is gone leaves the manager's handlers inert.
    close();
    // close() has reset the manager; a fresh one is made without a window, and the property set
    // below must run without reaching the destroyed window's handlers.
    manager_.emplace();
    g_object_set(manager_->object(), "connected", TRUE, nullptr);
}

TEST_F(WindowTest, LabelsFollowTheManagerAndHideWhenEmpty) {
    Profiles profiles;
    // A name containing markup characters and a country code, to check both are shown literally.
    profiles.servers.push_back(socks_entry("Home & <b>Office</b>", 1080, "de"));
    profiles.selected = profiles.servers[0].id;
    open(profiles);
    EXPECT_EQ(text_of("server_label"), "Home & <b>Office</b>");
    // Markup is off, so "<b>" is shown as text, not as bold.
    EXPECT_FALSE(gtk_label_get_use_markup(child<GtkLabel>("server_label")));
    // The flag label shows the two-character flag text for "de".
    EXPECT_EQ(text_of("flag_label"), "\U0001F1E9\U0001F1EA");
    EXPECT_TRUE(visible("flag_label"));
    EXPECT_EQ(text_of("status_label"), "Disconnected");
    // The traffic label is hidden while its text is empty.
    EXPECT_FALSE(visible("traffic_label"));
    manager().set_traffic_text("↑ 1 kB/s ↓ 2 kB/s");
    EXPECT_TRUE(visible("traffic_label"));
    EXPECT_EQ(text_of("traffic_label"), "↑ 1 kB/s ↓ 2 kB/s");
    // An empty flag hides the label.
    g_object_set(manager_->object(), "selected-flag", "", nullptr);
    EXPECT_FALSE(visible("flag_label"));
}

TEST_F(WindowTest, TheProgressBarTakesTheFractionClamped) {
    open(Profiles{});
    g_object_set(manager_->object(), "progress-visible", TRUE, nullptr);
    EXPECT_TRUE(visible("progress_bar"));
    // Values outside 0 to 1 are clamped: 1.7 shows as 1.0 and -0.5 as 0.0; in-range values pass
    // unchanged.
    for (auto [value, shown] : {std::pair{0.25, 0.25}, {1.7, 1.0}, {-0.5, 0.0}, {1.0, 1.0}}) {
        g_object_set(manager_->object(), "progress", value, nullptr);
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(child<GtkProgressBar>("progress_bar")), shown) << value;
    }
}

TEST_F(WindowTest, ModeAndRouteChoicesAreStoredOnceAndNotifyTheManager) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("A", 1080));
    open(profiles);
    // Profiles that set neither choice start on "system_proxy" and "smart".
    EXPECT_STREQ(adw_toggle_group_get_active_name(child<AdwToggleGroup>("mode_group")), "system_proxy");
    EXPECT_STREQ(adw_toggle_group_get_active_name(child<AdwToggleGroup>("route_group")), "smart");

    // A toggle set by the window is passed on to the manager as its property value.
    adw_toggle_group_set_active_name(child<AdwToggleGroup>("mode_group"), "local_only");
    adw_toggle_group_set_active_name(child<AdwToggleGroup>("route_group"), "only_listed");
    EXPECT_EQ(manager_->text("apply-mode"), "local_only");
    EXPECT_EQ(manager_->text("route-preset"), "only_listed");
    // Waits for pending writes, so the file below holds both choices.
    manager().finish_saving();
    EXPECT_THAT(stored(), HasSubstr("\"local_only\""));
    EXPECT_THAT(stored(), HasSubstr("\"only_listed\""));
    // Changing the mode while disconnected starts no reconnect.
    EXPECT_FALSE(manager_->flag("busy")) << "not connected: no reconnect";

    // A change that comes from the manager is already stored: nothing is saved.
    std::filesystem::remove(home_.profiles_file());
    // The profile is changed as the manager's own code would change it, then the property is
    // notified, so the window only follows.
    manager().profiles_mut().apply_mode = ApplyMode::Tunnel;
    g_object_set(manager_->object(), "apply-mode", "tunnel", nullptr);
    EXPECT_STREQ(adw_toggle_group_get_active_name(child<AdwToggleGroup>("mode_group")), "tunnel");
    manager().finish_saving();
    // The window followed the manager's change without writing it back.
    EXPECT_FALSE(std::filesystem::exists(home_.profiles_file()));
}

TEST_F(WindowTest, TheAutomaticSelectionSwitchIsStoredWithoutReconnecting) {
    open(Profiles{});
    gtk_switch_set_active(child<GtkSwitch>("auto_switch"), TRUE);
    // The switch writes auto_select into the profiles and sets the manager's flag.
    EXPECT_TRUE(manager().profiles().auto_select);
    EXPECT_TRUE(manager_->flag("auto-select"));
    // Toggling it starts no connection or reconnect.
    EXPECT_FALSE(manager_->flag("busy"));
}

TEST_F(WindowTest, TheTestButtonIsUnusableWhileTesting) {
    open(Profiles{});
    g_object_set(manager_->object(), "testing", TRUE, nullptr);
    // The button is insensitive exactly while the manager's "testing" flag is set.
    EXPECT_FALSE(gtk_widget_get_sensitive(child("test_all_button")));
    g_object_set(manager_->object(), "testing", FALSE, nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(child("test_all_button")));
}

TEST_F(WindowTest, ServerRowsShowNamesAsTheyAreAndFollowTheirItems) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("A & B <i>x</i>", 1080, "de"));
    profiles.servers.push_back(socks_entry("Second", 1081));
    // The second server is selected, so the check mark is expected on row 1, not row 0.
    profiles.selected = profiles.servers[1].id;
    open(profiles);
    // The list view creates rows asynchronously; they are read only once both exist.
    ASSERT_TRUE(pump_until([&] { return server_rows().size() == 2; }));
    auto rows = server_rows();
    EXPECT_EQ(row_text(rows[0], "title"), "A & B <i>x</i>");
    // No label in the row interprets markup, so the name shows literally.
    for (GtkWidget* label : testing::find_all(rows[0], GTK_TYPE_LABEL)) EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    EXPECT_EQ(subtitle_of(rows[0]), "SOCKS · sem TLS · 127.0.0.1:1080");
    auto flags = testing::find_all(GTK_WIDGET(rows[0]), GTK_TYPE_LABEL);
    bool flag_shown = false;
    // The flag label is found by its class; its tooltip is the country code.
    for (GtkWidget* label : flags) {
        if (gtk_widget_has_css_class(label, "velmora-flag")) {
            flag_shown = gtk_widget_get_visible(label);
            EXPECT_STREQ(gtk_widget_get_tooltip_text(label), "de");
        }
    }
    EXPECT_TRUE(flag_shown);

    // Latency changes reach the row that shows the item.
    manager().set_latency(profiles.servers[0].id, 230);
    GtkWidget* latency = nullptr;
    for (GtkWidget* label : testing::find_all(GTK_WIDGET(server_rows()[0]), GTK_TYPE_LABEL)) {
        if (gtk_widget_has_css_class(label, "velmora-latency")) latency = label;
    }
    ASSERT_NE(latency, nullptr);
    EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(latency)), "230 ms");
    EXPECT_TRUE(gtk_widget_has_css_class(latency, "warning"));

    // The check mark shows the selected item, and follows the item it shows.
    EXPECT_FALSE(check_shown(server_rows()[0]));
    EXPECT_TRUE(check_shown(server_rows()[1]));
    // The model is the list view's, so changes to its items reach the rows bound to them.
    auto* items = G_LIST_MODEL(gtk_list_view_get_model(GTK_LIST_VIEW(child("servers_list"))));
    // The item is a new reference, released once the property is set.
    GObject* first = G_OBJECT(g_list_model_get_item(items, 0));
    // Setting "selected" on the item itself, not through the manager, moves the check mark into
    // its row.
    g_object_set(first, "selected", TRUE, nullptr);
    EXPECT_TRUE(check_shown(server_rows()[0]));
    g_object_unref(first);
}

// A refresh replaces every item. Each server's row is taken over by its new item: it follows
// that item from then on and opens its server's details; a renamed server shows its new name, a
// removed one leaves no row behind.
TEST_F(WindowTest, ARefreshHandsEachRowToTheNewItemOfItsServer) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("First", 1080, "de"));
    profiles.servers.push_back(socks_entry("Second", 1081));
    profiles.servers.push_back(socks_entry("Third", 1082));
    profiles.selected = profiles.servers[0].id;
    open(profiles);
    ASSERT_TRUE(pump_until([&] { return server_rows().size() == 3; }));
    // Row widgets are kept to compare identity after the refresh.
    const std::vector<GtkWidget*> before = server_rows();

    // Renames the second server and drops the third, then rebuilds every item.
    manager().profiles_mut().servers[1].server.name = "Second, renamed";
    manager().profiles_mut().servers.pop_back();
    manager().refresh();
    ASSERT_TRUE(pump_until([&] { return server_rows().size() == 2; }));
    const std::vector<GtkWidget*> after = server_rows();
    // The same widget, by pointer, still shows the first server.
    EXPECT_EQ(after[0], before[0]) << "the row of an unchanged server is kept";
    EXPECT_EQ(row_text(after[0], "title"), "First");
    EXPECT_EQ(row_text(after[1], "title"), "Second, renamed");

    // The rows follow the new items, not the replaced ones.
    manager().set_latency(profiles.servers[0].id, 90);
    manager().set_latency(profiles.servers[1].id, 500);
    EXPECT_EQ(row_text(after[0], "velmora-latency"), "90 ms");
    EXPECT_EQ(row_text(after[1], "velmora-latency"), "500 ms");
    auto* items = G_LIST_MODEL(gtk_list_view_get_model(GTK_LIST_VIEW(child("servers_list"))));
    GObject* second = G_OBJECT(g_list_model_get_item(items, 1));
    // The check mark follows the new item's "selected" property.
    g_object_set(second, "selected", TRUE, nullptr);
    g_object_unref(second);
    EXPECT_TRUE(check_shown(after[1]));

    // The details button of the kept row opens the dialog for "First", not for a replaced item.
    EXPECT_EQ(removal_question_from(testing::find_named(after[0], GTK_TYPE_BUTTON, "Server details"),
                                    profiles.servers[0].id),
              "“First” will be removed. You can add it again later by pasting its link.");
}

// Two servers with one id come only from a damaged store; each still shows a row of its own,
// also after a refresh.
TEST_F(WindowTest, ServersSharingAnIdInADamagedStoreKeepARowEach) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("One", 1080));
    profiles.servers.push_back(socks_entry("Two", 1081));
    // Gives the second server the first one's id, as a damaged store would have.
    profiles.servers[1].id = profiles.servers[0].id;
    open(profiles);
    // Loading neither drops nor merges the duplicate.
    ASSERT_EQ(manager().profiles().servers.size(), 2u) << "the store keeps both";
    // Round 0 checks the rows after loading, round 1 after the refresh at the end of round 0.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(pump_until([&] { return server_rows().size() == 2; })) << "round " << round;
        std::vector<std::string> titles;
        for (GtkWidget* row : server_rows()) {
            // Only mapped rows count, so a widget the list keeps but does not show adds no title.
            if (gtk_widget_get_mapped(row)) titles.push_back(row_text(row, "title"));
        }
        EXPECT_THAT(titles, ::testing::ElementsAre("One", "Two")) << "round " << round;
        manager().refresh();
    }
}

TEST_F(WindowTest, ActivatingARowSelectsItsServerOnce) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("A", 1080));
    profiles.servers.push_back(socks_entry("B", 1081));
    profiles.selected = profiles.servers[0].id;
    open(profiles);
    // Activating position 1 selects "B".
    g_signal_emit_by_name(child("servers_list"), "activate", 1u);
    EXPECT_EQ(manager().profiles().selected, profiles.servers[1].id);
    EXPECT_EQ(text_of("server_label"), "B");
    // While disconnected the selection changes without a reconnect.
    EXPECT_FALSE(manager_->flag("busy")) << "disconnected: no reconnect";
    // The first selection is written, then the file removed, so any further save would recreate
    // it.
    manager().finish_saving();
    std::filesystem::remove(home_.profiles_file());
    // Activating the already selected server again.
    g_signal_emit_by_name(child("servers_list"), "activate", 1u);
    manager().finish_saving();
    EXPECT_FALSE(std::filesystem::exists(home_.profiles_file())) << "the selected server again: nothing saved";
}

TEST(LatencyView, TextAndClassByValue) {
    struct Case {
        std::int32_t value;
        bool visible;
        const char* text;
        const char* css;
    };
    // -1 hides the label with no text or class; -2 and -3 show fixed marks; other values show as
    // "N ms" with success below 150, warning from 150 to 399 and error from 400 and for any other
    // negative, such as -7.
    const Case cases[] = {
        {-1, false, "", nullptr},       {-2, true, "✕", "error"},       {-3, true, "…", "dim-label"},
        {0, true, "0 ms", "success"},   {149, true, "149 ms", "success"}, {150, true, "150 ms", "warning"},
        {399, true, "399 ms", "warning"}, {400, true, "400 ms", "error"}, {-7, true, "-7 ms", "error"},
    };
    for (const auto& c : cases) {
        const window::LatencyView view = window::latency_view(c.value);
        EXPECT_EQ(view.visible, c.visible) << c.value;
        EXPECT_EQ(view.text, c.text) << c.value;
        // A null class is expected for the hidden case; STREQ treats two nulls as equal.
        EXPECT_STREQ(view.css_class, c.css) << c.value;
    }
}

TEST(LatencyLabel, HidingKeepsTheLastTextAndClass) {
    testing::start_gtk();
    // Sinking the floating reference makes the test own the label without a parent; it is released
    // at the end.
    GtkLabel* label = GTK_LABEL(g_object_ref_sink(gtk_label_new(nullptr)));
    window::update_latency_label(label, -3);
    // Going from -3 to 230 removes the previous class and adds the new one.
    window::update_latency_label(label, 230);
    EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(label), "dim-label"));
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(label), "warning"));
    // -1 hides the label but keeps its last text and class.
    window::update_latency_label(label, -1);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(label)));
    EXPECT_STREQ(gtk_label_get_label(label), "230 ms");
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(label), "warning"));
    g_object_unref(label);
}

TEST(FlagLabel, TwoLettersInAnyCaseShowAFlag) {
    testing::start_gtk();
    GtkLabel* label = GTK_LABEL(g_object_ref_sink(gtk_label_new(nullptr)));
    window::update_flag_label(label, "de");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(label)));
    EXPECT_STREQ(gtk_label_get_label(label), "\U0001F1E9\U0001F1EA");
    EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(label)), "de");
    // Empty, three letters and a digit are refused; the label is forced visible before each, so
    // hiding is observed.
    for (const char* hidden : {"", "deu", "1a"}) {
        gtk_widget_set_visible(GTK_WIDGET(label), TRUE);
        window::update_flag_label(label, hidden);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(label))) << hidden;
        // A refused code leaves the last flag text in place.
        EXPECT_STREQ(gtk_label_get_label(label), "\U0001F1E9\U0001F1EA") << "the previous text stays";
    }
    // A shown flag given another country (a row bound to another server) takes its tooltip too.
    window::update_flag_label(label, "de");
    // A different valid code replaces both text and tooltip while the label stays shown.
    window::update_flag_label(label, "nl");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(label)));
    EXPECT_STREQ(gtk_label_get_label(label), "\U0001F1F3\U0001F1F1");
    EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(label)), "nl");
    g_object_unref(label);
}

TEST(ClipboardText, OpensTheDialogForLinksAndAddresses) {
    // Whitespace around the text and upper-case schemes are accepted, and a link on a later line
    // after CRLF counts; an https address counts only alone, and a scheme without anything after
    // it does not.
    const std::pair<const char*, bool> cases[] = {
        {"vless://id@127.0.0.1:443", true},
        {"  VLESS://id@127.0.0.1:443  ", true},
        {"Hello!\r\ntrojan://pw@127.0.0.1:443", true},
        {"https://sub.example.test/list", true},
        {"https://sub.example.test/list and more words", false},
        {"just words", false},
        {"", false},
        {"vless://", false},
    };
    for (const auto& [text, wanted] : cases) EXPECT_EQ(window::clipboard_has_link(text), wanted) << text;
}

TEST_F(WindowTest, ThePasteShortcutOpensTheDialogWithAnotherProgramsText) {
    open(Profiles{});
    velmora::testing::TempDir dir;
    // A greeting line before the link: the whole text is passed, not only the link.
    const std::string text = "Good morning\ntrojan://pw@127.0.0.1:8443#Morning";
    velmora::testing::write_file(dir / "clip.txt", text);
    // Another process owns the clipboard, serving the file under the given target and MIME type,
    // so the window reads it asynchronously like any foreign clipboard.
    testing::ForeignClipboard owner((dir / "clip.txt").string(), "UTF8_STRING", "text/plain;charset=utf-8");
    // The shortcut handles the key even though the clipboard is read later.
    EXPECT_TRUE(press_paste());
    ASSERT_TRUE(pump_until([&] { return visible_dialog() != nullptr; }));
    auto* dialog = VELMORA_IMPORT_DIALOG(visible_dialog());
    // The dialog receives the clipboard text unchanged, greeting line included.
    EXPECT_EQ(import_dialog_text(dialog), text);

    // With the dialog's text view focused, the key belongs to the text view.
    gtk_widget_grab_focus(GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, "text_view")));
    // The window's shortcut declines, leaving the paste to the text view.
    EXPECT_FALSE(press_paste());
}

TEST_F(WindowTest, ThePasteShortcutRefusesClipboardsWithoutALink) {
    open(Profiles{});
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "words.txt", "https://sub.example.test/list and more words");
    // A 16 by 16 opaque white image, saved as PNG, stands for a clipboard holding no text.
    GdkPixbuf* white = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
    gdk_pixbuf_fill(white, 0xffffffff);
    gdk_pixbuf_save(white, (dir / "image.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(white);
    struct Case {
        const char* file;
        const char* target;
        const char* mime;
    };
    // One text without a link and one image: each must be refused the same way.
    const Case cases[] = {{"words.txt", "UTF8_STRING", "text/plain;charset=utf-8"}, {"image.png", "image/png", "image/png"}};
    for (const auto& c : cases) {
        // Toasts accumulate across cases, so each case waits for one more than before.
        const std::size_t before = toasts().size();
        testing::ForeignClipboard owner((dir / c.file).string(), c.target, c.mime);
        EXPECT_TRUE(press_paste());
        ASSERT_TRUE(pump_until([&] { return toasts().size() > before; })) << c.file;
        EXPECT_EQ(toasts().back(), "No server link copied");
        // A refused clipboard opens no dialog.
        EXPECT_EQ(visible_dialog(), nullptr);
    }
}

TEST_F(WindowTest, ImportedServersAreAddedOnceAndTheFirstIsSelected) {
    open(Profiles{});
    auto parsed = [&](const std::vector<std::string>& names) {
        // A separate dialog is created and held by a sunk reference, then released after the
        // emission.
        VelmoraImportDialog* dialog = import_dialog_new();
        g_object_ref_sink(dialog);
        // Opens the window's own import dialog with no text; the signal below is sent to it.
        window_open_import_dialog(window_, std::nullopt);
        auto* shown = VELMORA_IMPORT_DIALOG(visible_dialog());
        ServersBox box;
        for (const auto& name : names) box.push_back(socks_entry(name, 1080).server);
        const std::size_t before = toasts().size();
        // Emits the dialog's result directly with a pointer to the box, as if it had parsed these
        // servers.
        g_signal_emit_by_name(shown, "servers-parsed", &box);
        close_dialogs();
        g_object_unref(dialog);
        // Told once written.
        return pump_until([&] { return toasts().size() > before; }) ? toasts().back() : std::string("(no toast)");
    };
    // "A" appears twice but is added once: two servers, A and B.
    EXPECT_EQ(parsed({"A", "A", "B"}), "2 servers added.");
    const auto after_first = manager().profiles();
    ASSERT_EQ(after_first.servers.size(), 2u);
    // The first import selects its first server.
    EXPECT_EQ(after_first.selected, after_first.servers[0].id);
    // Both are already stored: nothing is added and the toast says so.
    EXPECT_EQ(parsed({"B", "A"}), "Servers already added");
    EXPECT_EQ(parsed({"C"}), "1 server added.");
    const auto after_all = manager().profiles();
    EXPECT_EQ(after_all.servers.size(), 3u);
    // Adding "C" later keeps the selection made by the first import.
    EXPECT_EQ(after_all.selected, after_first.servers[0].id) << "later imports keep the selection";
}

// While the store is being read the window shows no default as if it were stored: the mode and
// route switches wait, "Copy environment variables" waits, a Connect shows that it is on its way
// and can be cancelled, and an import is added to the stored servers and counted once they are in.
TEST_F(WindowTest, WhileTheStoreIsReadNothingTheUserDoesIsLostOrToldFalsely) {
    Profiles profiles;
    profiles.servers = {socks_entry("A", 1080), socks_entry("B", 1081)};
    profiles.selected = profiles.servers[0].id;
    profiles.apply_mode = ApplyMode::LocalOnly;
    profiles.route_preset = RoutePreset::OnlyListed;
    // A port other than the default, so a copy of the default port would be noticed.
    profiles.local_port = 3999;
    // The gate holds the manager's store read until released below.
    testing::ReadGate gate;
    open_loading(profiles, gate);

    // Choices that would overwrite stored values are insensitive while the read is held.
    for (const char* name : {"mode_group", "route_group", "auto_switch"}) {
        EXPECT_FALSE(gtk_widget_get_sensitive(child(name))) << name;
    }
    // Copying now would copy the default port, so the action does nothing.
    gtk_widget_activate_action(GTK_WIDGET(window_), "win.copy-env", nullptr);
    EXPECT_TRUE(toasts().empty()) << "the default port would be copied";

    window_open_import_dialog(window_, std::nullopt);
    // "B" is already in the store and "C" is new, so only one server may be counted once the store
    // is known.
    ServersBox box{socks_entry("B", 1081).server, socks_entry("C", 1082).server};
    g_signal_emit_by_name(visible_dialog(), "servers-parsed", &box);
    close_dialogs();
    EXPECT_TRUE(toasts().empty()) << "nothing is counted before the stored servers are known";

    auto* button = child<GtkButton>("connect_button");
    // Connecting before the store is read shows the attempt as under way, and can be cancelled.
    g_signal_emit_by_name(button, "clicked");
    EXPECT_STREQ(adw_button_content_get_label(child<AdwButtonContent>("connect_content")), "Cancel");
    EXPECT_EQ(text_of("status_label"), "Connecting…");
    // The second click cancels the pending connect, and the status returns to Disconnected.
    g_signal_emit_by_name(button, "clicked");
    EXPECT_STREQ(adw_button_content_get_label(child<AdwButtonContent>("connect_content")), "Connect");
    EXPECT_EQ(text_of("status_label"), "Disconnected");

    // Lets the store read complete.
    gate.release();
    ASSERT_TRUE(pump_until([&] { return !toasts().empty() && !manager().rebuilding_lists(); }));
    // Only "C" is counted: 2 stored plus 1 new gives 3 servers.
    EXPECT_EQ(toasts(), std::vector<std::string>{"1 server added."});
    EXPECT_EQ(g_list_model_get_n_items(manager().servers()), 3u);
    for (const char* name : {"mode_group", "route_group", "auto_switch"}) {
        EXPECT_TRUE(gtk_widget_get_sensitive(child(name))) << name;
    }
    // The toggles show the stored values, not the defaults seen during loading.
    EXPECT_STREQ(adw_toggle_group_get_active_name(child<AdwToggleGroup>("mode_group")), "local_only");
    EXPECT_STREQ(adw_toggle_group_get_active_name(child<AdwToggleGroup>("route_group")), "only_listed");
    // The cancelled connect is not resumed once loading ends.
    EXPECT_FALSE(manager().busy());
    EXPECT_EQ(text_of("status_label"), "Disconnected");
    manager().finish_saving();
    const auto saved = Profiles::load(home_.profiles_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->servers.size(), 3u);
    // The stored selection and mode survive the import made during loading.
    EXPECT_EQ(saved->selected, profiles.selected);
    EXPECT_EQ(saved->apply_mode, ApplyMode::LocalOnly);
    EXPECT_EQ(saved->local_port, 3999);

    // Copying works once the store is read, and copies port 3999.
    gtk_widget_activate_action(GTK_WIDGET(window_), "win.copy-env", nullptr);
    ASSERT_FALSE(toasts().empty());
    EXPECT_EQ(toasts().back(), "Proxy settings copied");
    std::optional<std::string> copied;
    // Reads the clipboard asynchronously; the callback is converted to a plain function pointer
    // and stores "" when no text was read.
    gdk_clipboard_read_text_async(gtk_widget_get_clipboard(GTK_WIDGET(window_)), nullptr,
                                  +[](GObject* source, GAsyncResult* result, gpointer data) {
                                      char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
                                      *static_cast<std::optional<std::string>*>(data) = text ? text : "";
                                      g_free(text);
                                  },
                                  &copied);
    ASSERT_TRUE(pump_until([&] { return copied.has_value(); }));
    EXPECT_THAT(*copied, HasSubstr("127.0.0.1:3999"));
}

TEST_F(WindowTest, ImportFilesAreReadWithReplacementsOrRefused) {
    open(Profiles{});
    velmora::testing::TempDir dir;
    // The single byte after "caf" is not valid UTF-8 on its own.
    velmora::testing::write_file(dir / "latin1.txt", "caf\xE9\ntrojan://pw@127.0.0.1:8443#X");
    {
        // Seeking past 16 MiB and writing one byte makes a file of 16777217 bytes.
        std::ofstream big(dir / "big.txt", std::ios::binary);
        big.seekp(16 * 1024 * 1024);
        big.put('\n');
    }
    GFile* readable = g_file_new_for_path((dir / "latin1.txt").c_str());
    window_load_import_file(window_, readable);
    g_object_unref(readable);
    ASSERT_TRUE(pump_until([&] { return visible_dialog() != nullptr; }));
    // The invalid byte is replaced by the UTF-8 replacement character and the rest of the text is
    // kept.
    EXPECT_EQ(import_dialog_text(VELMORA_IMPORT_DIALOG(visible_dialog())), "caf\xEF\xBF\xBD\ntrojan://pw@127.0.0.1:8443#X");
    close_dialogs();

    // A file that is too large and one that does not exist are refused the same way.
    for (const char* refused : {"big.txt", "missing.txt"}) {
        // Cleared for each case, so the count below belongs to that case only.
        LogRecorder::instance().clear();
        const std::size_t before = toasts().size();
        GFile* file = g_file_new_for_path((dir / refused).c_str());
        window_load_import_file(window_, file);
        g_object_unref(file);
        ASSERT_TRUE(pump_until([&] { return toasts().size() > before; })) << refused;
        EXPECT_EQ(toasts().back(), "File not read");
        EXPECT_EQ(visible_dialog(), nullptr);
        // Exactly one log line per refused file.
        EXPECT_EQ(LogRecorder::instance().matching("velmora::window: cannot read file: ").size(), 1u) << refused;
    }
    // The size of the large file, 16777217, appears in no log line.
    EXPECT_EQ(LogRecorder::instance().matching("16777217 bytes").size(), 0u);
}

TEST_F(WindowTest, CopyEnvironmentPutsTheLocalPortOnTheClipboard) {
    Profiles profiles;
    profiles.local_port = 1080;
    open(profiles);
    gtk_widget_activate_action(GTK_WIDGET(window_), "win.copy-env", nullptr);
    // Copying succeeds as soon as the action runs, so the toast is there without pumping.
    EXPECT_EQ(toasts().back(), "Proxy settings copied");
    GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window_));
    std::optional<std::string> copied;
    gdk_clipboard_read_text_async(clipboard, nullptr, +[](GObject* source, GAsyncResult* result, gpointer data) {
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        *static_cast<std::optional<std::string>*>(data) = text ? text : "";
        g_free(text);
    }, &copied);
    ASSERT_TRUE(pump_until([&] { return copied.has_value(); }));
    EXPECT_EQ(*copied,
              "export http_proxy=http://127.0.0.1:1080\nexport https_proxy=http://127.0.0.1:1080\n"
              "export all_proxy=socks5://127.0.0.1:1080\nexport no_proxy=localhost,127.0.0.0/8,::1\n");
}

// GTK's warnings about a label measured narrower than it can be drawn, from the first call on.
std::vector<std::string> narrow_label_warnings(bool clear = false) {
    static std::mutex mutex;
    static std::vector<std::string> seen;
    // The static initialiser runs once, so the log writer is installed on the first call only,
    // even with calls from several threads.
    static const bool installed = [] {
        g_log_set_writer_func(
            +[](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
                for (gsize i = 0; i < count; ++i) {
                    // Only the MESSAGE field counts, and only when its length is negative, which
                    // marks a NUL-terminated string.
                    if (g_strcmp0(fields[i].key, "MESSAGE") != 0 || fields[i].length >= 0) continue;
                    const auto* message = static_cast<const char*>(fields[i].value);
                    // Other messages are ignored.
                    if (!g_str_has_prefix(message, "Trying to measure")) continue;
                    const std::lock_guard lock(mutex);
                    seen.emplace_back(message);
                }
                // Every message is still passed to the default writer, so logging output is
                // unchanged.
                return g_log_writer_default(level, fields, count, nullptr);
            },
            nullptr, nullptr);
        return true;
    }();
    (void)installed;
    const std::lock_guard lock(mutex);
    if (clear) seen.clear();
    // Returns a copy taken under the lock.
    return seen;
}

// The questions name what they remove however long its name: the name is in the wrapping body, and
// nothing in the dialog is measured narrower than it can be drawn.
TEST_F(WindowTest, RemovalQuestionsFitTheirDialogWhateverTheName) {
    Profiles profiles;
    profiles.subscriptions.push_back(quota_subscription("Work & Travel, the subscription with the longest name of all", 0.5));
    profiles.servers.push_back(socks_entry("Frankfurt & Berlin — a very long server name that goes on and on", 1080));
    open(profiles);
    // Lets the window finish its first layout, so its warnings are cleared before the dialogs
    // open.
    pump_for(std::chrono::milliseconds(200));
    narrow_label_warnings(/*clear=*/true);
    window_confirm_remove_server(window_, profiles.servers[0].id);
    // Gives the dialog time to be measured and drawn.
    pump_for(std::chrono::milliseconds(500));
    close_dialogs();
    window_confirm_remove_subscription(window_, profiles.subscriptions[0].id, profiles.subscriptions[0].name);
    pump_for(std::chrono::milliseconds(500));
    close_dialogs();
    // Neither question produced a narrow-label warning.
    EXPECT_EQ(narrow_label_warnings(), std::vector<std::string>{});
}

TEST_F(WindowTest, RemovingAServerAsksFirst) {
    Profiles profiles;
    // A non-ASCII name with an ampersand, to check the body shows both literally.
    profiles.servers.push_back(socks_entry("Büro & Co", 1080));
    profiles.servers.push_back(socks_entry("Other", 1081));
    open(profiles);
    window_confirm_remove_server(window_, profiles.servers[0].id);
    auto* alert = ADW_ALERT_DIALOG(visible_dialog());
    ASSERT_NE(alert, nullptr);
    EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "Remove Server?");
    EXPECT_STREQ(adw_alert_dialog_get_body(alert),
                 "“Büro & Co” will be removed. You can add it again later by pasting its link.");
    EXPECT_FALSE(adw_alert_dialog_get_body_use_markup(alert));
    // Cancel is the default, so pressing Enter removes nothing.
    EXPECT_STREQ(adw_alert_dialog_get_default_response(alert), "cancel");
    // Emits the detailed response signal as the dialog would for Cancel.
    g_signal_emit_by_name(alert, "response::cancel", "cancel");
    EXPECT_EQ(manager().profiles().servers.size(), 2u);
    close_dialogs();
    window_confirm_remove_server(window_, profiles.servers[0].id);
    // A second question, answered with Remove, removes the first server and keeps "Other".
    g_signal_emit_by_name(visible_dialog(), "response::remove", "remove");
    ASSERT_EQ(manager().profiles().servers.size(), 1u);
    EXPECT_EQ(manager().profiles().servers[0].server.name, "Other");
}

TEST_F(WindowTest, SubscriptionRowsShowQuotaUpdatingAndAskBeforeRemoval) {
    Profiles profiles;
    // 90 % of the quota is used, so the level bar should read 0.9.
    profiles.subscriptions.push_back(quota_subscription("Work & Play", 0.9));
    auto entry = socks_entry("From sub", 1080);
    // The server belongs to the subscription and is removed with it.
    entry.group = profiles.subscriptions[0].id;
    profiles.servers.push_back(entry);
    open(profiles);
    EXPECT_TRUE(gtk_widget_get_visible(child("subscriptions_group")));
    GtkWidget* list = child("subscriptions_list");
    auto rows = testing::find_all(list, ADW_TYPE_ACTION_ROW);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows[0])), "Work & Play");
    auto bars = testing::find_all(rows[0], GTK_TYPE_LEVEL_BAR);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_TRUE(gtk_widget_get_visible(bars[0]));
    // 0.9 is the used share: download divided by total.
    EXPECT_NEAR(gtk_level_bar_get_value(GTK_LEVEL_BAR(bars[0])), 0.9, 1e-9);
    GtkWidget* update = testing::find_named(rows[0], GTK_TYPE_BUTTON, "Update now");
    // Fails with an exception if the row has no spinner.
    GtkWidget* spinner = testing::find_all(rows[0], ADW_TYPE_SPINNER).at(0);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(update));
    EXPECT_FALSE(gtk_widget_get_visible(spinner));
    // While updating, the spinner replaces the update button.
    manager().set_subscription_updating(profiles.subscriptions[0].id, true);
    EXPECT_FALSE(gtk_widget_get_visible(update));
    EXPECT_TRUE(gtk_widget_get_visible(spinner));

    GtkWidget* remove = testing::find_named(rows[0], GTK_TYPE_BUTTON, "Remove subscription");
    ASSERT_NE(remove, nullptr);
    g_signal_emit_by_name(remove, "clicked");
    auto* alert = ADW_ALERT_DIALOG(visible_dialog());
    ASSERT_NE(alert, nullptr);
    EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "Remove Subscription?");
    EXPECT_STREQ(adw_alert_dialog_get_body(alert), "“Work & Play” and all its servers will be removed. You can add the "
                                                   "subscription again later by pasting its address.");
    // Removing the subscription also removes its servers, and the empty group is hidden.
    g_signal_emit_by_name(alert, "response::remove", "remove");
    EXPECT_TRUE(manager().profiles().subscriptions.empty());
    EXPECT_TRUE(manager().profiles().servers.empty());
    EXPECT_FALSE(gtk_widget_get_visible(child("subscriptions_group")));
}

TEST_F(WindowTest, IconOnlyButtonsAreLabelledLikeTheirTooltips) {
    Profiles profiles;
    profiles.subscriptions.push_back(quota_subscription("S", 0.5));
    profiles.servers.push_back(socks_entry("A", 1080));
    open(profiles);
    // Wide, where the subscriptions show beside the servers.
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 720);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(child("subscriptions_list")); }));
    std::size_t checked = 0;
    // Walks every widget of the window and checks only icon-only buttons.
    for (GtkWidget* button : testing::find_all(GTK_WIDGET(window_), GTK_TYPE_WIDGET)) {
        // Only what shows; the window's own controls are the toolkit's.
        if (!gtk_widget_get_mapped(button) || gtk_widget_get_ancestor(button, GTK_TYPE_WINDOW_CONTROLS)) continue;
        // A button with an icon counts unless it is the inner button of a menu button; a menu
        // button counts through its own icon.
        const bool icon_only = (GTK_IS_BUTTON(button) && !GTK_IS_MENU_BUTTON(gtk_widget_get_parent(button)) &&
                                gtk_button_get_icon_name(GTK_BUTTON(button))) ||
                               (GTK_IS_MENU_BUTTON(button) && gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(button)));
        if (!icon_only) continue;
        const char* tooltip = gtk_widget_get_tooltip_text(button);
        std::string where;
        // The chain of type names locates a button without a tooltip in the failure message.
        for (GtkWidget* up = button; up; up = gtk_widget_get_parent(up)) where += std::string(G_OBJECT_TYPE_NAME(up)) + " < ";
        ASSERT_NE(tooltip, nullptr) << where;
        // Returns null when the accessible label equals the tooltip, else an allocated message
        // freed below.
        char* mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip);
        EXPECT_EQ(mismatch, nullptr) << tooltip << ": " << (mismatch ? mismatch : "");
        g_free(mismatch);
        ++checked;
    }
    // At least four buttons were checked: add, menu, update and remove.
    EXPECT_GE(checked, 4u) << "add, menu, update and remove";
}

TEST_F(WindowTest, TheWindowFitsInto360Pixels) {
    Profiles profiles;
    profiles.subscriptions.push_back(quota_subscription("A subscription with a rather long name", 0.99));
    // A 120-character name with no break opportunity, to check that it does not widen the window.
    profiles.servers.push_back(socks_entry(std::string(120, 'W'), 1080));
    profiles.selected = profiles.servers[0].id;
    open(profiles);
    int minimum = 0;
    // The window's minimum width must be at most 360 pixels.
    gtk_widget_measure(GTK_WIDGET(window_), GTK_ORIENTATION_HORIZONTAL, -1, &minimum, nullptr, nullptr, nullptr);
    EXPECT_LE(minimum, 360);
    gtk_window_set_default_size(GTK_WINDOW(window_), 360, 640);
    pump_for(std::chrono::milliseconds(200));
    // At 360 pixels the box holding the choices switches to vertical.
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(gtk_widget_get_parent(child("mode_group")))),
              GTK_ORIENTATION_VERTICAL)
        << "the narrow layout stacks the choices";
}

// At the narrowest width and beside a latency, a server's subtitle keeps its address and port
// whole: the parts before them (subscription, protocol, security) narrow first, and a host too long
// for the row loses its middle, never the port.
TEST_F(WindowTest, AServersAddressAndPortStayWholeBesideItsLatencyAt360Pixels) {
    const std::string long_host = "a-rather-long-host-name.of-a-provider-far-away.example.net";
    Profiles profiles;
    profiles.subscriptions.push_back(quota_subscription("Work & Travel", 0.5));
    profiles.servers.push_back(socks_entry("Near", 1040));
    profiles.servers.push_back(socks_entry("Far", 44321));
    // Only the second server gets the long host, so one case shows the address whole and one shows
    // it cut.
    profiles.servers[1].server.address = long_host;
    // Both servers belong to a subscription, so its name takes room in the subtitle.
    for (auto& entry : profiles.servers) entry.group = profiles.subscriptions[0].id;
    open(profiles);
    gtk_window_set_default_size(GTK_WINDOW(window_), 360, 640);
    ASSERT_TRUE(pump_until([&] { return near_width(360) && server_rows().size() == 2; }));
    // 42 ms on both rows puts a latency label beside each text.
    for (const auto& entry : profiles.servers) manager().set_latency(entry.id, 42);
    auto latency_of = [](GtkWidget* row) -> GtkWidget* {
        for (GtkWidget* label : testing::find_all(row, GTK_TYPE_LABEL)) {
            if (gtk_widget_has_css_class(label, "velmora-latency")) return label;
        }
        return nullptr;
    };
    // Laid out again with the latencies beside the texts.
    ASSERT_TRUE(pump_until([&] {
        return std::ranges::all_of(server_rows(), [&](GtkWidget* row) {
            GtkWidget* latency = latency_of(row);
            return latency && gtk_widget_get_mapped(latency) && gtk_widget_get_width(latency) > 0;
        });
    }));

    const struct {
        const char* name;
        std::string host;
        std::string port;
        bool host_whole;
    } cases[] = {
        {"short host", "127.0.0.1", ":1040", true},
        {"long host", long_host, ":44321", false},
    };
    const auto rows = server_rows();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        GtkWidget* latency = latency_of(rows[i]);
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(latency)), std::string("42 ms"));
        // The labels that show the end of the subtitle (the port) and the host.
        GtkLabel* port = nullptr;
        GtkLabel* host = nullptr;
        // The port label is the mapped label ending with ":port"; the host label is the one
        // containing the host; both may be the same label.
        for (GtkWidget* label : testing::find_all(rows[i], GTK_TYPE_LABEL)) {
            if (!gtk_widget_get_mapped(label)) continue;
            const std::string text = gtk_label_get_text(GTK_LABEL(label));
            if (text.ends_with(c.port)) port = GTK_LABEL(label);
            if (text.find(c.host) != std::string::npos) host = GTK_LABEL(label);
        }
        ASSERT_NE(port, nullptr) << "the port is not shown";
        ASSERT_NE(host, nullptr) << "the host is not shown";
        // The port's label is never ellipsized.
        EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(port))) << "the port is cut";
        if (c.host_whole) {
            EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(host))) << "the address is cut";
        } else {
            // Its start and end (the provider's domain) stay readable.
            EXPECT_EQ(gtk_label_get_ellipsize(host), PANGO_ELLIPSIZE_MIDDLE);
        }
        // The port ends before the latency begins, and inside the window.
        graphene_rect_t port_bounds;
        graphene_rect_t latency_bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(port), GTK_WIDGET(window_), &port_bounds));
        ASSERT_TRUE(gtk_widget_compute_bounds(latency, GTK_WIDGET(window_), &latency_bounds));
        // The port's right edge lies at or left of the latency's left edge.
        EXPECT_LE(port_bounds.origin.x + port_bounds.size.width, latency_bounds.origin.x);
        // The latency ends inside the window.
        EXPECT_LE(latency_bounds.origin.x + latency_bounds.size.width, float(gtk_widget_get_width(GTK_WIDGET(window_))));
    }
}

// A save that fails is told in a toast short enough for the narrow window; the whole sentence is
// behind the toast's button (and in the notification).
TEST_F(WindowTest, AFailedSaveIsAShortToastWithTheSentenceBehindItsButton) {
    open(Profiles{});
    gtk_window_set_default_size(GTK_WINDOW(window_), 360, 640);
    // Waits for the store to be read, so the failing save below is not part of loading.
    ASSERT_TRUE(pump_until([&] { return manager().loaded(); }));
    // Every write fails: a file stands where the store's folder should be.
    const auto folder = home_.profiles_file().parent_path();
    // Replaces the store's folder with a plain file, so creating the store file inside it fails.
    std::filesystem::remove_all(folder);
    velmora::testing::write_file(folder, "not a folder");
    manager().profiles_mut().servers.push_back(socks_entry("New", 1080));
    manager().save_profiles();
    // Waits for the save to finish, so the failure toast follows.
    manager().finish_saving();
    ASSERT_TRUE(pump_until([&] { return !toasts().empty(); }));
    // The blocking file is removed once the failure was seen; the save has already failed.
    std::filesystem::remove(folder);
    EXPECT_EQ(toasts().back(), "Changes not saved");

    GtkWidget* details = nullptr;
    // The toast's Details button appears during its animation; it is searched until found and
    // mapped.
    ASSERT_TRUE(pump_until([&] {
        for (GtkWidget* button : testing::find_all(child("toast_overlay"), GTK_TYPE_BUTTON)) {
            const char* label = gtk_button_get_label(GTK_BUTTON(button));
            if (label && std::string(label).find("Details") != std::string::npos) details = button;
        }
        return details && gtk_widget_get_mapped(details);
    })) << "no Details button on the toast";
    // Nothing of the toast is cut at 360 pixels.
    GtkWidget* toast = details;
    while (toast && g_strcmp0(gtk_widget_get_css_name(toast), "toast") != 0) toast = gtk_widget_get_parent(toast);
    ASSERT_NE(toast, nullptr);
    // Lets the toast settle before its labels are measured.
    pump_for(std::chrono::milliseconds(300));
    std::vector<std::string> shown;
    for (GtkWidget* label : testing::find_all(toast, GTK_TYPE_LABEL)) {
        if (!gtk_widget_get_mapped(label)) continue;
        shown.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
        // No label of the toast is ellipsized at 360 pixels.
        EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label)))) << shown.back();
    }
    EXPECT_THAT(shown, ::testing::Contains("Changes not saved"));

    // The Details button opens an alert with the full sentence.
    g_signal_emit_by_name(details, "clicked");
    ASSERT_TRUE(pump_until([&] { return ADW_IS_ALERT_DIALOG(visible_dialog()); }));
    auto* alert = ADW_ALERT_DIALOG(visible_dialog());
    EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "Changes not saved");
    EXPECT_STREQ(adw_alert_dialog_get_body(alert),
                 "Your servers and settings could not be saved. Changes made now will be lost when Velmora closes.");
    close_dialogs();
}

// The button of the narrow layout's page switcher that shows `title`, or null.
GtkWidget* page_button(GtkWidget* root, const char* title) {
    // Searches every switcher bar for a label with the title and returns the toggle button holding
    // it; null when no bar shows it.
    for (GtkWidget* bar : testing::find_all(root, ADW_TYPE_VIEW_SWITCHER_BAR)) {
        for (GtkWidget* label : testing::find_all(bar, GTK_TYPE_LABEL)) {
            if (std::string(gtk_label_get_label(GTK_LABEL(label))) == title) {
                return gtk_widget_get_ancestor(label, GTK_TYPE_TOGGLE_BUTTON);
            }
        }
    }
    return nullptr;
}

// Narrow and wide: the server list keeps room for several rows beside three subscriptions, its rows
// line up with the controls above them, and every control can still be reached.
TEST_F(WindowTest, TheListKeepsRoomForRowsAndLinesUpWithTheControls) {
    Profiles profiles;
    for (const char* name : {"Work", "Family", "Backup"}) profiles.subscriptions.push_back(quota_subscription(name, 0.5));
    // 40 servers on ports 20000 to 20039, more than any window can show at once.
    for (int i = 0; i < 40; ++i) profiles.servers.push_back(socks_entry("Server " + std::to_string(i), std::uint16_t(20000 + i)));
    profiles.selected = profiles.servers[0].id;
    open(profiles);
    const struct {
        int width;
        int height;
        int rows;  // at least this many rows in view
        bool narrow;
    } sizes[] = {{360, 720, 5, true}, {800, 760, 4, false}, {1200, 760, 4, false}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.width << " x " << size.height);
        gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
        ASSERT_TRUE(pump_until([&] {
            return near_width(size.width) && !server_rows().empty() &&
                   gtk_widget_get_mapped(server_rows().front());
        }));
        // A short pump after the size is reached lets the layout finish.
        pump_for(std::chrono::milliseconds(100));

        GtkWidget* list = child("servers_list");
        GtkWidget* row = server_rows().front();
        // The row's parent is the list item widget, whose height includes the spacing between
        // rows.
        const int row_height = gtk_widget_get_height(gtk_widget_get_parent(row));
        ASSERT_GT(row_height, 0);
        // Example: with 60-pixel rows at 360 by 720, the list must be at least 300 pixels tall.
        EXPECT_GE(gtk_widget_get_height(list), size.rows * row_height) << "room for " << size.rows << " rows";

        graphene_rect_t row_bounds, controls_bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(row, GTK_WIDGET(window_), &row_bounds));
        ASSERT_TRUE(gtk_widget_compute_bounds(gtk_widget_get_parent(child("mode_group")), GTK_WIDGET(window_), &controls_bounds));
        // Rows and the controls' box start at the same x and have the same width, within half a
        // pixel.
        EXPECT_NEAR(row_bounds.origin.x, controls_bounds.origin.x, 0.5);
        EXPECT_NEAR(row_bounds.size.width, controls_bounds.size.width, 0.5);
        // On wide windows both are held to at most 640 pixels.
        EXPECT_LE(controls_bounds.size.width, 640) << "both are held to the same width on wide windows";

        for (const char* name : {"connect_button", "mode_group", "route_group", "auto_switch", "test_all_button"}) {
            EXPECT_TRUE(gtk_widget_get_mapped(child(name))) << name;
        }
        GtkWidget* subscriptions = page_button(GTK_WIDGET(window_), "Subscriptions");
        // The page switcher exists only in the narrow layout.
        EXPECT_EQ(subscriptions != nullptr, size.narrow);
        if (!size.narrow) {
            EXPECT_TRUE(gtk_widget_get_mapped(child("subscriptions_list")));
            continue;
        }
        // Narrow: the subscriptions are one page away, and the servers one page back.
        ASSERT_NE(subscriptions, nullptr);
        EXPECT_TRUE(gtk_widget_get_mapped(subscriptions));
        // Narrow: the subscriptions list stays unmapped until its page is chosen.
        EXPECT_FALSE(gtk_widget_get_mapped(child("subscriptions_list")));
        gtk_widget_activate(subscriptions);
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(child("subscriptions_list")); }));
        // Switching pages keeps the connect button mapped.
        EXPECT_TRUE(gtk_widget_get_mapped(child("connect_button"))) << "the connect button stays in view";
        EXPECT_FALSE(gtk_widget_get_mapped(list));
        // Switching back maps the server list again.
        gtk_widget_activate(page_button(GTK_WIDGET(window_), "Servers"));
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(list); }));
    }
}

// Without subscriptions the narrow window has one page and shows no switcher; removing the last
// subscription while its page shows brings the servers back rather than an empty page without a way out.
TEST_F(WindowTest, TheNarrowWindowShowsPagesOnlyWithSubscriptions) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("A", 1080));
    open(profiles);
    gtk_window_set_default_size(GTK_WINDOW(window_), 360, 720);
    ASSERT_TRUE(pump_until([&] { return near_width(360); }));
    pump_for(std::chrono::milliseconds(100));
    GtkWidget* button = page_button(GTK_WIDGET(window_), "Subscriptions");
    // Without subscriptions either no switcher exists or it is not shown.
    EXPECT_TRUE(button == nullptr || !gtk_widget_get_mapped(button));

    manager().profiles_mut().subscriptions.push_back(quota_subscription("Later", 0.2));
    // Adding a subscription and rebuilding makes the switcher appear.
    manager().refresh();
    ASSERT_TRUE(pump_until([&] {
        GtkWidget* shown = page_button(GTK_WIDGET(window_), "Subscriptions");
        return shown && gtk_widget_get_mapped(shown);
    }));

    gtk_widget_activate(page_button(GTK_WIDGET(window_), "Subscriptions"));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(child("subscriptions_list")); }));
    // Removes the last subscription while its page shows.
    manager().remove_subscription(manager().profiles().subscriptions[0].id);
    // The server list is shown again, and the switcher hides.
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(child("servers_list")); }));
    button = page_button(GTK_WIDGET(window_), "Subscriptions");
    EXPECT_TRUE(button == nullptr || !gtk_widget_get_mapped(button));
}

TEST_F(WindowTest, TheLogConnectionsAndDetailsOpenTheirDialogs) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("Details & more", 1080));
    open(profiles);
    gtk_widget_activate_action(GTK_WIDGET(window_), "win.show-log", nullptr);
    // Each action opens its own dialog type.
    EXPECT_TRUE(VELMORA_IS_LOG_DIALOG(visible_dialog()));
    close_dialogs();
    gtk_widget_activate_action(GTK_WIDGET(window_), "win.show-connections", nullptr);
    EXPECT_TRUE(VELMORA_IS_CONNECTIONS_DIALOG(visible_dialog()));
    close_dialogs();

    // Waits for the row and its details button to exist.
    ASSERT_TRUE(pump_until([&] { return testing::find_named(child("servers_list"), GTK_TYPE_BUTTON, "Server details"); }));
    EXPECT_EQ(removal_question_from(testing::find_named(child("servers_list"), GTK_TYPE_BUTTON, "Server details"),
                                    profiles.servers[0].id),
              "“Details & more” will be removed. You can add it again later by pasting its link.");
}

TEST_F(WindowTest, TheKeyboardReachesRowsTheirActivationAndTheirDetailsButton) {
    Profiles profiles;
    profiles.servers.push_back(socks_entry("First", 1080));
    profiles.servers.push_back(socks_entry("Second", 1081));
    profiles.selected = profiles.servers[0].id;
    open(profiles);
    GtkWidget* list = child("servers_list");
    ASSERT_TRUE(pump_until([&] { return server_rows().size() == 2; }));
    // Focus starts on the list.
    ASSERT_TRUE(gtk_widget_grab_focus(list));
    // Tab from the list goes through the first row and reaches its details button.
    std::vector<std::string> path;
    bool reached = false;
    // Up to four Tab steps; each focused widget's type is recorded for the failure message.
    for (int step = 0; step < 4 && !reached; ++step) {
        ASSERT_TRUE(gtk_widget_child_focus(GTK_WIDGET(window_), GTK_DIR_TAB_FORWARD));
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window_));
        ASSERT_NE(focus, nullptr);
        path.push_back(G_OBJECT_TYPE_NAME(focus));
        const char* tooltip = gtk_widget_get_tooltip_text(focus);
        // The goal is reached when focus is a button inside the list whose tooltip is "Server
        // details".
        reached = GTK_IS_BUTTON(focus) && tooltip && std::string(tooltip) == "Server details" &&
                  gtk_widget_is_ancestor(focus, list);
    }
    EXPECT_TRUE(reached) << ::testing::PrintToString(path);
    // Enter on an item is the list's activation of its position.
    gtk_widget_activate_action(list, "list.activate-item", "u", 1u);
    // Activation selects the second server.
    EXPECT_EQ(manager().profiles().selected, profiles.servers[1].id);
}

}  // namespace
}  // namespace velmora::app
