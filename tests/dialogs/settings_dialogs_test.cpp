// The custom configuration and preferences dialogs on a real manager, the configuration checked by
// the stand-in engine as the real one would be run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dialog_harness.hpp"
#include "engine_folder.hpp"
#include "json_dialog.hpp"
#include "preferences_dialog.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::DialogWindow;
using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PrivateHome;
using testing::pump_until;
using testing::read_file;
using testing::template_child;

using SettingsDialogs = testing::DialogTest;

// ---- custom configuration ----

class CustomConfiguration : public SettingsDialogs {
protected:
    // Builds the dialog on this fixture's manager and presents it in the test window. Dialogs made
    // this way are closed by the window or force-closed; the tests never unref them. Dialogs that
    // are never presented take g_object_ref_sink and are unreffed by the test itself.
    VelmoraJsonDialog* open() {
        auto* dialog = app::json_dialog_new(manager.object());
        window.present(dialog);
        return dialog;
    }
    // The label that carries each verdict. It is looked up by its template id, so a renamed
    // template child breaks every check here.
    GtkLabel* result(VelmoraJsonDialog* dialog) {
        return template_child<GtkLabel>(dialog, VELMORA_TYPE_JSON_DIALOG, "result_label");
    }
    // Replaces the whole buffer. Length -1 makes GTK read the text up to its terminating NUL, so
    // the earlier text and any edits are gone.
    void set_text(VelmoraJsonDialog* dialog, const std::string& text) {
        auto* view = template_child<GtkTextView>(dialog, VELMORA_TYPE_JSON_DIALOG, "text_view");
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), text.c_str(), -1);
    }
    // Presses a button and waits for the verdict: a label that is visible and the buttons back.
    std::string press(VelmoraJsonDialog* dialog, const char* button_id) {
        // The label is cleared before the click. The wait below then sees only the new verdict and
        // does not return at once on an old one.
        auto* label = result(dialog);
        gtk_label_set_label(label, "");
        g_signal_emit_by_name(template_child<GtkButton>(dialog, VELMORA_TYPE_JSON_DIALOG, button_id), "clicked");
        auto* validate = template_child<GtkWidget>(dialog, VELMORA_TYPE_JSON_DIALOG, "validate_button");
        // The dialog disables Validate while a check runs (see the slow-engine test). A non-empty
        // label alone could appear before the buttons come back, so both must hold, within 20
        // seconds.
        EXPECT_TRUE(pump_until([&] { return *gtk_label_get_label(label) != '\0' && gtk_widget_get_sensitive(validate); }, 20s));
        const bool error = gtk_widget_has_css_class(GTK_WIDGET(label), "error");
        // Exactly one of the "error" and "success" classes must be set. The two booleans are
        // equal, and the check fails, when both or neither are present.
        EXPECT_NE(error, gtk_widget_has_css_class(GTK_WIDGET(label), "success"));
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(label)));
        // The prefix records which class was set. A label "Not valid JSON: ..." with the error
        // class becomes "error: Not valid JSON: ...", which can be compared with
        // CheckCase::verdict directly.
        return std::string(error ? "error: " : "success: ") + gtk_label_get_label(label);
    }
    // Each test gets its own manager. The home and the window it uses come from the DialogTest
    // base.
    ManagerHandle manager;
};

// One Validate case. The name becomes the test name through the lambda given at instantiation, and
// the verdict is matched as a prefix of what press() returns.
struct CheckCase {
    const char* name;
    std::string text;
    std::string verdict;  // the label's text, after "error: " or "success: "
};

// Adds the CheckCase parameter to the custom configuration fixture, so every case opens its own
// dialog on a fresh manager.
class ConfigurationChecks : public CustomConfiguration, public ::testing::WithParamInterface<CheckCase> {};

// Validate only reports a verdict. No override is stored, Reset stays disabled, and the check file
// is gone afterwards, whatever the verdict.
TEST_P(ConfigurationChecks, ReportTheVerdictAndStoreNothing) {
    // Without the engine folder, text that parses would stop at the missing engine (see the test
    // without an engine) and never reach the engine's verdict.
    testing::make_engine_folder(home.core_dir());
    auto* dialog = open();
    set_text(dialog, GetParam().text);
    const std::string verdict = press(dialog, "validate_button");
    // Rejections carry the engine's own output after the newline, so only the fixed start of the
    // message is compared.
    EXPECT_TRUE(verdict.starts_with(GetParam().verdict)) << verdict;
    EXPECT_FALSE(manager->profiles().config_override.has_value());
    EXPECT_FALSE(gtk_widget_get_sensitive(template_child<GtkWidget>(dialog, VELMORA_TYPE_JSON_DIALOG, "reset_button")));
    // Every check writes the text to this one path for the engine to read. A file left behind
    // would show the cleanup was skipped.
    EXPECT_FALSE(std::filesystem::exists(app::config_check_file())) << "the check file is deleted";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigurationChecks,
    ::testing::Values(
        CheckCase{"Prose", "Select a server first.", "error: Not valid JSON: expected value at line 1 column 1"},
        CheckCase{"Empty", "", "error: Not valid JSON: EOF while parsing a value at line 1 column 0"},
        CheckCase{"TextAfterTheObject", "{}\n}", "error: Not valid JSON: trailing characters at line 2 column 1"},
        CheckCase{"Accepted", "{\"log\": {\"loglevel\": \"warning\"}, \"log\": {}}", "success: Configuration accepted by the engine."},
        CheckCase{"ArrayGoesToTheEngine", "[1, 2]", "error: The engine rejected it: Xray rejected the configuration:\n"},
        CheckCase{"RemovedFeature",
                  R"({"outbounds": [{"protocol": "vless", "streamSettings": {"tlsSettings": {"allowInsecure": true}}}]})",
                  "error: The engine rejected it: Xray rejected the configuration:\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return std::string(param.param.name); });

// The engine's output, including the tag "<nil> & co", must reach the label untouched. Markup
// stays off, so the angle brackets and the ampersand are shown rather than parsed.
TEST_F(CustomConfiguration, RejectionShowsTheEnginesOutputLiterally) {
    testing::make_engine_folder(home.core_dir());
    auto* dialog = open();
    set_text(dialog, R"({"outbounds": [{"tag": "<nil> & co", "streamSettings": {"tlsSettings": {"allowInsecure": true}}}]})");
    const std::string verdict = press(dialog, "validate_button");
    EXPECT_NE(verdict.find("Failed to start: "), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("allowInsecure"), std::string::npos) << verdict;
    EXPECT_FALSE(gtk_label_get_use_markup(result(dialog)));
}

// Apply stores the text exactly as typed, spaces included, not reformatted. Reset is only enabled
// while an override is stored.
TEST_F(CustomConfiguration, ApplyStoresTheTextAsTypedAndResetReturnsToTheAutomaticOne) {
    testing::make_engine_folder(home.core_dir());
    auto* dialog = open();
    auto* reset = template_child<GtkWidget>(dialog, VELMORA_TYPE_JSON_DIALOG, "reset_button");
    // No override is stored at the start, so Reset begins disabled.
    EXPECT_FALSE(gtk_widget_get_sensitive(reset));
    const std::string typed = "{ \"log\":{\"loglevel\":\"debug\"} }";
    set_text(dialog, typed);
    EXPECT_EQ(press(dialog, "apply_button"), "success: Configuration accepted by the engine and in use.");
    EXPECT_EQ(manager->profiles().config_override, typed);
    EXPECT_TRUE(gtk_widget_get_sensitive(reset));

    // A new dialog opens with the stored text and Reset available.
    auto* again = app::json_dialog_new(manager.object());
    // This dialog is never presented. ref_sink takes its floating reference so that the unref
    // below destroys it. It shows that a fresh dialog reads the stored override.
    g_object_ref_sink(again);
    EXPECT_EQ(testing::buffer_text(template_child<GtkTextView>(again, VELMORA_TYPE_JSON_DIALOG, "text_view")), typed);
    EXPECT_TRUE(gtk_widget_get_sensitive(template_child<GtkWidget>(again, VELMORA_TYPE_JSON_DIALOG, "reset_button")));
    g_object_unref(again);

    // Reset is clicked directly, without press(). Its verdict is read straight after the emission
    // with no main loop turn, so resetting reports synchronously.
    g_signal_emit_by_name(reset, "clicked");
    EXPECT_STREQ(gtk_label_get_label(result(dialog)), "Back to the automatic configuration.");
    EXPECT_FALSE(manager->profiles().config_override.has_value());
    EXPECT_FALSE(gtk_widget_get_sensitive(reset));
    // No server selected: no automatic configuration to show, the text stays.
    EXPECT_EQ(testing::buffer_text(template_child<GtkTextView>(dialog, VELMORA_TYPE_JSON_DIALOG, "text_view")), typed);
}

// With a server selected and no override, the text view opens with the manager's
// engine_config_preview for that server.
TEST_F(CustomConfiguration, OpensWithTheGeneratedConfigurationOfTheSelectedServer) {
    manager->profiles_mut().servers.push_back(ServerEntry{
        .id = "s", .server = Server{.name = "S", .protocol = Protocol::Socks, .address = "127.0.0.1", .port = 1080,
                                    .auth = Auth::UserPass{}}});
    // Selects the entry by its id "s" before the dialog is built, since the dialog reads the
    // preview when it opens.
    manager->profiles_mut().selected = "s";
    auto* dialog = open();
    const auto preview = manager->engine_config_preview();
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(testing::buffer_text(template_child<GtkTextView>(dialog, VELMORA_TYPE_JSON_DIALOG, "text_view")), *preview);
}

// Two dialogs check at once. Their verdicts must not cross even though both go through the one
// check file.
TEST_F(CustomConfiguration, ChecksOfTwoDialogsAtOnceEachGetTheirOwnVerdict) {
    testing::make_engine_folder(home.core_dir());
    // Both checks use the one check file: the second waits until the first has deleted it.
    auto* first = open();
    // The second dialog is only sunk, not presented. Its check still runs.
    auto* second = app::json_dialog_new(manager.object());
    g_object_ref_sink(second);
    set_text(first, "{\"log\": {}}");
    set_text(second, R"({"outbounds": [{"streamSettings": {"tlsSettings": {"allowInsecure": true}}}]})");
    for (auto* dialog : {first, second}) {
        g_signal_emit_by_name(template_child<GtkButton>(dialog, VELMORA_TYPE_JSON_DIALOG, "validate_button"), "clicked");
        // Apply turns insensitive inside the click, before any main loop turn, so a second press
        // cannot start while the check is pending.
        EXPECT_FALSE(gtk_widget_get_sensitive(template_child<GtkWidget>(dialog, VELMORA_TYPE_JSON_DIALOG, "apply_button")));
    }
    // Each label turns visible when its own verdict arrives. press() is not used here because it
    // waits on a single dialog.
    ASSERT_TRUE(pump_until([&] {
        return gtk_widget_get_visible(GTK_WIDGET(result(first))) && gtk_widget_get_visible(GTK_WIDGET(result(second)));
    }, 20s));
    EXPECT_STREQ(gtk_label_get_label(result(first)), "Configuration accepted by the engine.");
    EXPECT_NE(std::string(gtk_label_get_label(result(second))).find("allowInsecure"), std::string::npos);
    // After both checks the shared check file has been deleted.
    EXPECT_FALSE(std::filesystem::exists(app::config_check_file()));
    g_object_unref(second);
}

// No engine folder is made here. Apply therefore ends with the CoreMissing error text and nothing
// is stored.
TEST_F(CustomConfiguration, WithoutAnEngineOrACacheFolderTheEngineIsNotRun) {
    auto* dialog = open();
    set_text(dialog, "{}");
    EXPECT_EQ(press(dialog, "apply_button"), "error: The engine rejected it: " + CoreError(CoreError::CoreMissing{}).to_string());
    EXPECT_FALSE(manager->profiles().config_override.has_value());

    // The cache base is a regular file: the check file cannot be written.
    const auto blocker = home.path() / "cache-file";
    // A regular file is created where the cache directory would be. It is then set as
    // XDG_CACHE_HOME, with overwrite set, so the check file cannot be created under it.
    std::ofstream(blocker) << "x";
    ::setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
    const std::string verdict = press(dialog, "validate_button");
    EXPECT_TRUE(verdict.starts_with("error: The engine rejected it: ")) << verdict;
    // The expected verdict names the blocker's path, so here the failure to write the check file
    // is what is reported, not the missing engine.
    EXPECT_NE(verdict.find(blocker.string()), std::string::npos) << verdict;
}

// An engine that takes its time over each check: a script in the engine folder that notes in
// "checks.txt" when a check starts and ends, sleeps, and runs the stand-in in between.
std::filesystem::path make_slow_engine(const std::filesystem::path& dir, const char* seconds) {
    // Moves the executable aside and puts a shell script under its name. The script appends
    // "start", sleeps, runs the moved executable with all the same arguments, keeps its exit
    // status so the verdict is unchanged, and appends "end". With "1", the record reads "start\n"
    // for about a second and then "start\nend\n".
    testing::make_engine_folder(dir);
    std::filesystem::rename(dir / "xray", dir / "xray-standin");
    const auto record = dir / "checks.txt";
    std::ofstream(dir / "xray") << "#!/bin/sh\n"
                                << "echo start >> '" << record.string() << "'\n"
                                << "sleep " << seconds << "\n"
                                << "'" << (dir / "xray-standin").string() << "' \"$@\"\n"
                                << "status=$?\n"
                                << "echo end >> '" << record.string() << "'\n"
                                << "exit $status\n";
    // Sets the permissions to exactly owner read, write and execute, so the new script can be run.
    std::filesystem::permissions(dir / "xray", std::filesystem::perms::owner_all);
    return record;
}

TEST_F(CustomConfiguration, ASlowCheckLeavesTheDialogWorkingAndAppliesTheTextAsPressed) {
    const auto record = make_slow_engine(home.core_dir(), "1");
    auto* dialog = open();
    auto* validate = template_child<GtkWidget>(dialog, VELMORA_TYPE_JSON_DIALOG, "validate_button");
    auto* apply = template_child<GtkWidget>(dialog, VELMORA_TYPE_JSON_DIALOG, "apply_button");
    // A check with the empty text gives a "Not valid JSON" verdict first. rfind at position 0
    // tests for that prefix, and the verdict should still be shown while the slow check runs.
    EXPECT_EQ(press(dialog, "validate_button").rfind("error: Not valid JSON", 0), 0u);  // a previous verdict
    const std::string pressed = "{\"log\": {\"loglevel\": \"info\"}}";
    set_text(dialog, pressed);
    // Apply is clicked without press(), so the test can watch the dialog while the script sleeps.
    g_signal_emit_by_name(apply, "clicked");

    // The main loop turns while the engine works: the dialog shows the check running and keeps the
    // previous verdict, and the text can be edited meanwhile.
    ASSERT_TRUE(pump_until([&] { return read_file(record) == "start\n"; }, 10s));
    // Both buttons stay disabled while the engine runs, and the earlier verdict is not replaced
    // until the new one arrives.
    EXPECT_FALSE(gtk_widget_get_sensitive(validate));
    EXPECT_FALSE(gtk_widget_get_sensitive(apply));
    EXPECT_TRUE(std::string(gtk_label_get_label(result(dialog))).starts_with("Not valid JSON")) << gtk_label_get_label(result(dialog));
    auto* buffer = gtk_text_view_get_buffer(template_child<GtkTextView>(dialog, VELMORA_TYPE_JSON_DIALOG, "text_view"));
    // The buffer can still be edited during the check. These edits come after the press and must
    // not reach the stored text.
    gtk_text_buffer_insert_at_cursor(buffer, " typed while checking", -1);
    EXPECT_EQ(read_file(record), "start\n") << "the engine was still checking";

    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_sensitive(validate); }, 20s));
    EXPECT_EQ(read_file(record), "start\nend\n");
    EXPECT_STREQ(gtk_label_get_label(result(dialog)), "Configuration accepted by the engine and in use.");
    // The stored override is the text from the moment Apply was pressed, without the words typed
    // while checking.
    EXPECT_EQ(manager->profiles().config_override, pressed);
}

// Each run takes half a second. The first dialog applies and the second validates at almost the
// same moment.
TEST_F(CustomConfiguration, ASecondCheckWaitsForTheRunningOneAndAClosedDialogStillApplies) {
    const auto record = make_slow_engine(home.core_dir(), "0.5");
    auto* first = open();
    auto* second = app::json_dialog_new(manager.object());
    window.present(second);
    const std::string accepted = "{\"log\": {}}";
    set_text(first, accepted);
    set_text(second, R"({"outbounds": [{"streamSettings": {"tlsSettings": {"allowInsecure": true}}}]})");
    g_signal_emit_by_name(template_child<GtkButton>(first, VELMORA_TYPE_JSON_DIALOG, "apply_button"), "clicked");
    g_signal_emit_by_name(template_child<GtkButton>(second, VELMORA_TYPE_JSON_DIALOG, "validate_button"), "clicked");

    // The first dialog goes while its engine runs; the second check has not started.
    ASSERT_TRUE(pump_until([&] { return read_file(record) == "start\n"; }, 10s));
    // The first dialog is closed while its engine is still running.
    adw_dialog_force_close(ADW_DIALOG(first));
    // The second check has not started yet, because it waits for the running one.
    EXPECT_EQ(read_file(record), "start\n");

    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(result(second))); }, 20s));
    // Two whole runs in sequence. Overlapping checks would show "start\nstart" before any "end".
    EXPECT_EQ(read_file(record), "start\nend\nstart\nend\n") << "one check at a time";
    EXPECT_NE(std::string(gtk_label_get_label(result(second))).find("allowInsecure"), std::string::npos);
    // The apply from the closed dialog still ends and stores its accepted text.
    EXPECT_EQ(manager->profiles().config_override, accepted) << "the closed dialog's accepted text is stored";
    EXPECT_FALSE(std::filesystem::exists(app::config_check_file()));
}

// ---- preferences ----

class Preferences : public SettingsDialogs {
protected:
    // The base SetUp runs first. The GSettings object for the app's schema is then made for each
    // test and released in TearDown.
    void SetUp() override {
        SettingsDialogs::SetUp();
        settings = g_settings_new("org.korvath.Velmora");
    }
    void TearDown() override { g_object_unref(settings); }
    // tray tells the dialog whether a tray is present. It decides whether the background row is
    // enabled (see BackgroundRow).
    VelmoraPreferencesDialog* open(bool tray = true) {
        auto* dialog = app::preferences_dialog_new(manager.object(), settings, tray);
        window.present(dialog);
        return dialog;
    }
    template <typename T>
    T* child(VelmoraPreferencesDialog* dialog, const char* name) {
        return template_child<T>(dialog, VELMORA_TYPE_PREFERENCES_DIALOG, name);
    }
    // Adds a rule through the "New rule" alert, as the user would.
    void add_rule(VelmoraPreferencesDialog* dialog, const char* pattern, guint target) {
        g_signal_emit_by_name(child<GtkButton>(dialog, "add_rule_button"), "clicked");
        AdwDialog* alert = nullptr;
        // The assignment inside the check keeps the alert that turned visible. An ASSERT failure
        // here only returns from this helper.
        ASSERT_TRUE(pump_until([&] { return ADW_IS_ALERT_DIALOG(alert = window.visible_dialog()); }));
        EXPECT_STREQ(adw_alert_dialog_get_heading(ADW_ALERT_DIALOG(alert)), "New rule");
        GtkWidget* list = adw_alert_dialog_get_extra_child(ADW_ALERT_DIALOG(alert));
        auto* entry = testing::find_widget(list, [](GtkWidget* w) { return ADW_IS_ENTRY_ROW(w); });
        auto* choice = testing::find_widget(list, [](GtkWidget* w) { return ADW_IS_COMBO_ROW(w); });
        ASSERT_TRUE(entry && choice);
        gtk_editable_set_text(GTK_EDITABLE(entry), pattern);
        adw_combo_row_set_selected(ADW_COMBO_ROW(choice), target);
        // Emits the detailed "response" signal with the "add" id, as choosing the Add response
        // would.
        g_signal_emit_by_name(alert, "response::add", "add");
        adw_dialog_force_close(alert);
        // Waits until no alert is shown, so the next add_rule cannot pick up this one.
        ASSERT_TRUE(pump_until([&] { return !ADW_IS_ALERT_DIALOG(window.visible_dialog()); }));
    }
    // Each row becomes "title | subtitle", for example "example.org | Block". Rows are read in
    // list order until gtk_list_box_get_row_at_index returns null.
    std::vector<std::string> rule_rows(VelmoraPreferencesDialog* dialog) {
        std::vector<std::string> rows;
        auto* list = child<GtkListBox>(dialog, "rules_list");
        for (int i = 0; auto* row = gtk_list_box_get_row_at_index(list, i); ++i) {
            rows.push_back(std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))) + " | " +
                           adw_action_row_get_subtitle(ADW_ACTION_ROW(row)));
            // Markup must be off, so a pattern such as "<b>geosite:cn</b>" is shown verbatim.
            EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)));
        }
        return rows;
    }
    GSettings* settings = nullptr;
    ManagerHandle manager;
};

// Opening shows the manager's port and DNS and writes nothing. After finish_saving there is still
// no profiles file. The rules list is hidden while it has no rules.
TEST_F(Preferences, OpeningChangesNothing) {
    manager->profiles_mut().local_port = 3128;
    manager->profiles_mut().dns = "https://dns.example/q";
    auto* dialog = open();
    EXPECT_EQ(adw_spin_row_get_value(child<AdwSpinRow>(dialog, "port_row")), 3128);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(child<AdwEntryRow>(dialog, "dns_row"))), "https://dns.example/q");
    manager->finish_saving();
    EXPECT_FALSE(std::filesystem::exists(home.profiles_file()));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(child<GtkWidget>(dialog, "rules_list"))));
}

// Opened while the store is being read, the dialog shows the stored values once they are known and
// lets nothing be changed before; closed before the read ends it changes nothing, and closed after
// it keeps the stored values instead of the defaults it would have shown.
TEST_F(Preferences, OpenedDuringTheReadShowsAndKeepsTheStoredValues) {
    // These values differ from the defaults, so the test can tell the stored values from what the
    // dialog would show before the read ends.
    Profiles stored;
    stored.local_port = 3999;
    stored.dns = "https://stored.example/q";
    stored.custom_rules = {{"example.org", RuleTarget::Block}};
    ASSERT_TRUE(stored.save(home.profiles_file()));
    for (const bool closed_during_read : {true, false}) {
        testing::ReadGate gate;
        // The gate holds the store read at its start until release(), so the dialog is built while
        // the manager is still loading.
        ManagerHandle loading(ManagerHandle::Loading{}, ManagerOptions{.before_store_read = gate.hook()});
        auto* dialog = app::preferences_dialog_new(loading.object(), settings, true);
        window.present(dialog);
        // Nothing can be edited before the stored values are known.
        for (const char* name : {"port_row", "dns_row", "rules_group", "json_row"}) {
            EXPECT_FALSE(gtk_widget_get_sensitive(child<GtkWidget>(dialog, name))) << name;
        }
        if (closed_during_read) adw_dialog_force_close(ADW_DIALOG(dialog));
        gate.release();
        // Waits until loading has ended and the lists have been rebuilt, so the rows show the
        // stored values.
        ASSERT_TRUE(pump_until([&] { return loading->loaded() && !loading->rebuilding_lists(); }));
        // The expected rules on disk. In the case left open, one rule is added with index 0, which
        // is stored as Proxy.
        std::vector<RouteRule> rules_after = stored.custom_rules;
        if (!closed_during_read) {
            EXPECT_EQ(adw_spin_row_get_value(child<AdwSpinRow>(dialog, "port_row")), 3999);
            EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(child<AdwEntryRow>(dialog, "dns_row"))),
                         "https://stored.example/q");
            EXPECT_EQ(rule_rows(dialog), std::vector<std::string>{"example.org | Block"});
            for (const char* name : {"port_row", "dns_row", "rules_group", "json_row"}) {
                EXPECT_TRUE(gtk_widget_get_sensitive(child<GtkWidget>(dialog, name))) << name;
            }
            add_rule(dialog, "10.0.0.0/8", 0);
            rules_after.push_back({"10.0.0.0/8", RuleTarget::Proxy});
            adw_dialog_force_close(ADW_DIALOG(dialog));
        }
        loading->finish_saving();
        const auto saved = Profiles::load(home.profiles_file());
        ASSERT_TRUE(saved.has_value());
        // In both cases the file keeps 3999 and the stored DNS, not the defaults the dialog showed
        // while loading.
        EXPECT_EQ(saved->local_port, 3999) << closed_during_read;
        EXPECT_EQ(saved->dns, "https://stored.example/q") << closed_during_read;
        EXPECT_EQ(saved->custom_rules, rules_after) << closed_during_read;
    }
}

// value is set on the spin row; stored is the port expected in the profiles.
struct PortCase {
    const char* name;
    double value;
    std::uint16_t stored;
};

class PortClamps : public Preferences, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortClamps, StoreAPortInRange) {
    auto* dialog = open();
    adw_spin_row_set_value(child<AdwSpinRow>(dialog, "port_row"), GetParam().value);
    // The profile changes as soon as the row's value is set, with no main loop turn.
    EXPECT_EQ(manager->profiles().local_port, GetParam().stored);
    manager->finish_saving();
    EXPECT_EQ(Profiles::load(home.profiles_file())->local_port, GetParam().stored);
}

// 80 is raised to 1025, 70000 is lowered to 65535, and 2080.9 becomes 2080, which is truncated
// rather than rounded.
INSTANTIATE_TEST_SUITE_P(Values, PortClamps,
                         ::testing::Values(PortCase{"Low", 80, 1025}, PortCase{"High", 70000, 65535},
                                           PortCase{"Fraction", 2080.9, 2080}, PortCase{"Plain", 40000, 40000},
                                           PortCase{"Highest", 65535, 65535}),
                         [](const ::testing::TestParamInfo<PortCase>& param) { return std::string(param.param.name); });

// The apply signal stores the trimmed text. A text of only blanks stores default_dns, and the row
// keeps what was typed.
TEST_F(Preferences, DnsIsTrimmedAndABlankOneIsTheDefault) {
    auto* dialog = open();
    auto* dns = child<AdwEntryRow>(dialog, "dns_row");
    gtk_editable_set_text(GTK_EDITABLE(dns), "  https://dns.example/q ");
    g_signal_emit_by_name(dns, "apply");
    EXPECT_EQ(manager->profiles().dns, "https://dns.example/q");
    gtk_editable_set_text(GTK_EDITABLE(dns), " \t ");
    g_signal_emit_by_name(dns, "apply");
    EXPECT_EQ(manager->profiles().dns, default_dns);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(dns)), " \t ") << "the row is not corrected";
}

// No apply signal is sent. Closing the dialog applies the DNS row's text anyway.
TEST_F(Preferences, ClosingAppliesTheRowsOnceMore) {
    auto* dialog = open();
    gtk_editable_set_text(GTK_EDITABLE(child<AdwEntryRow>(dialog, "dns_row")), "https://closed.example/q");
    adw_dialog_force_close(ADW_DIALOG(dialog));
    EXPECT_EQ(manager->profiles().dns, "https://closed.example/q");
}

// Of five additions three are kept: "bad pattern" and the blank pattern are refused, and "
// example.org  " is trimmed. Rows keep their order of addition.
TEST_F(Preferences, RulesAddedAndRemovedThroughTheirRows) {
    auto* dialog = open();
    add_rule(dialog, "  example.org  ", 2);
    add_rule(dialog, "bad pattern", 0);
    add_rule(dialog, "   ", 0);
    add_rule(dialog, "<b>geosite:cn</b>", 1);
    add_rule(dialog, "10.0.0.0/8", 0);
    EXPECT_EQ(rule_rows(dialog), (std::vector<std::string>{"example.org | Block", "<b>geosite:cn</b> | Direct",
                                                           "10.0.0.0/8 | Through the server"}));
    EXPECT_EQ(manager->profiles().custom_rules.size(), 3u);

    // Clicks the "Remove rule" button inside the current first row. After each removal the next
    // rule moves to index 0.
    const auto remove_first = [&] {
        auto* row = gtk_list_box_get_row_at_index(child<GtkListBox>(dialog, "rules_list"), 0);
        g_signal_emit_by_name(testing::find_button(GTK_WIDGET(row), "Remove rule"), "clicked");
    };
    remove_first();
    EXPECT_EQ(rule_rows(dialog), (std::vector<std::string>{"<b>geosite:cn</b> | Direct", "10.0.0.0/8 | Through the server"}));
    EXPECT_EQ(manager->profiles().custom_rules,
              (std::vector<RouteRule>{{"<b>geosite:cn</b>", RuleTarget::Direct}, {"10.0.0.0/8", RuleTarget::Proxy}}));
    remove_first();
    remove_first();
    EXPECT_TRUE(manager->profiles().custom_rules.empty());
    // With the last rule gone, the list is hidden again, as it is when the dialog opens with no
    // rules.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(child<GtkWidget>(dialog, "rules_list"))));
}

// tray is passed to the dialog; setting is the stored "run-in-background" value.
struct TrayCase {
    const char* name;
    bool tray;
    bool setting;
};

class BackgroundRow : public Preferences, public ::testing::WithParamInterface<TrayCase> {};

// The row is enabled only with a tray. It shows the stored value in all four cases, even when
// disabled.
TEST_P(BackgroundRow, SensitiveOnlyWithATrayAndShowingTheSetting) {
    g_settings_set_boolean(settings, "run-in-background", GetParam().setting);
    auto* dialog = open(GetParam().tray);
    auto* row = child<AdwSwitchRow>(dialog, "background_row");
    EXPECT_EQ(gtk_widget_get_sensitive(GTK_WIDGET(row)), GetParam().tray);
    EXPECT_EQ(adw_switch_row_get_active(row), GetParam().setting);
}

INSTANTIATE_TEST_SUITE_P(Tray, BackgroundRow,
                         ::testing::Values(TrayCase{"WithTrayOn", true, true}, TrayCase{"WithTrayOff", true, false},
                                           TrayCase{"NoTrayOn", false, true}, TrayCase{"NoTrayOff", false, false}),
                         [](const ::testing::TestParamInfo<TrayCase>& param) { return std::string(param.param.name); });

// Switching the rows writes their keys straight away, with no apply step.
TEST_F(Preferences, BoundSwitchesWriteTheirKeys) {
    auto* dialog = open();
    adw_switch_row_set_active(child<AdwSwitchRow>(dialog, "connect_on_start_row"), TRUE);
    adw_switch_row_set_active(child<AdwSwitchRow>(dialog, "shortcut_row"), TRUE);
    EXPECT_TRUE(g_settings_get_boolean(settings, "connect-on-start"));
    EXPECT_TRUE(g_settings_get_boolean(settings, "global-shortcut"));
}

// While a preferences dialog is open, the action returns that same dialog. Once it has closed, a
// new one is made.
TEST_F(Preferences, TheActionBringsTheOpenDialogForward) {
    auto* first = app::show_preferences(window.widget(), manager.object(), settings, true);
    auto* second = app::show_preferences(window.widget(), manager.object(), settings, true);
    EXPECT_EQ(first, second);
    adw_dialog_force_close(ADW_DIALOG(first));
    ASSERT_TRUE(pump_until([&] { return window.visible_dialog() == nullptr; }));
    auto* third = app::show_preferences(window.widget(), manager.object(), settings, true);
    EXPECT_NE(third, nullptr);
    adw_dialog_force_close(ADW_DIALOG(third));
}

// Activating the row opens the custom configuration dialog, which then becomes the window's
// visible dialog.
TEST_F(Preferences, CustomConfigurationOpensFromItsRow) {
    auto* dialog = open();
    g_signal_emit_by_name(child<AdwActionRow>(dialog, "json_row"), "activated");
    EXPECT_TRUE(pump_until([&] { return VELMORA_IS_JSON_DIALOG(window.visible_dialog()); }));
}

}  // namespace
}  // namespace velmora
