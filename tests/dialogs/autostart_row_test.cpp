// Starting at login from the preferences, through the stand-in Background portal on this test's own
// session bus: the setting follows the portal's answer, also after the dialog was closed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dialog_harness.hpp"
#include "portal_stand_in.hpp"
#include "preferences_dialog.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::DialogWindow;
using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PortalAnswer;
using testing::PortalStandIn;
using testing::PrivateHome;
using testing::pump_until;

struct AutostartCase {
    const char* name;
    unsigned interfaces;  // of the stand-in portal
    std::optional<std::string> results;
    bool before;  // the setting before
    bool wanted;  // the row switched to
    bool after;   // the setting and the row afterwards
    const char* toast;  // empty: none
};

// The members are built in declaration order, so the private home exists before the window and the
// manager. `SetUp` runs after all of them, clears the log record so the count checked later sees
// only this test's lines, and opens `settings`.
class AutostartRow : public ::testing::TestWithParam<AutostartCase> {
protected:
    void SetUp() override {
        LogRecorder::instance().clear();
        settings = g_settings_new("org.korvath.Velmora");
    }
    // Drops the reference that `g_settings_new` returned in `SetUp`.
    void TearDown() override { g_object_unref(settings); }
    PrivateHome home;
    DialogWindow window;
    ManagerHandle manager;
    GSettings* settings = nullptr;
};

// Walks the whole widget tree under `root`, itself included, and compares each label's text with
// `text` exactly. A toast counts as shown once a label holding the whole sentence exists anywhere
// in the dialog.
bool shows_text(GtkWidget* root, const std::string& text) {
    return testing::find_widget(root, [&](GtkWidget* w) {
        return GTK_IS_LABEL(w) && text == gtk_label_get_label(GTK_LABEL(w));
    }) != nullptr;
}

TEST_P(AutostartRow, FollowsThePortalsAnswer) {
    const AutostartCase& c = GetParam();
    PortalStandIn portal(c.interfaces);
    // Without `results`, no answer is set for RequestBackground; only the NoBackgroundPortal row
    // takes this path.
    if (c.results) portal.answer("RequestBackground", PortalAnswer{.results = c.results});
    // The setting is written before the dialog is created so that the row starts from it, as the
    // next check confirms.
    g_settings_set_boolean(settings, "autostart", c.before);
    auto* dialog = app::preferences_dialog_new(manager.object(), settings, true);
    window.present(dialog);
    auto* row = testing::template_child<AdwSwitchRow>(dialog, VELMORA_TYPE_PREFERENCES_DIALOG, "autostart_row");
    EXPECT_EQ(adw_switch_row_get_active(row), c.before);

    // Switching the row is what sends the request to the portal.
    adw_switch_row_set_active(row, c.wanted);
    const std::string toast = c.toast;
    if (!toast.empty()) {
        // With a toast, only its text is waited for; the setting and the row are checked after the
        // branch.
        ASSERT_TRUE(pump_until([&] { return shows_text(GTK_WIDGET(dialog), toast); })) << "toast " << toast;
    } else {
        // The request starts on the main loop: keep it turning while the portal answers.
        ASSERT_TRUE(pump_until([&] { return portal.calls().size() == 1; }));
        // Waits for the setting to reach the expected value rather than checking once, because the
        // answer arrives asynchronously.
        ASSERT_TRUE(pump_until([&] { return static_cast<bool>(g_settings_get_boolean(settings, "autostart")) == c.after; }));
        // The predicate never holds, so this only keeps the loop turning for 200 ms, long enough
        // for a late second write to show; its result is ignored.
        pump_until([] { return false; }, 200ms);
    }
    EXPECT_EQ(static_cast<bool>(g_settings_get_boolean(settings, "autostart")), c.after);
    EXPECT_EQ(adw_switch_row_get_active(row), c.after);
    // Moving the row to the answer asks nothing more (a portal without the interface records none).
    EXPECT_EQ(portal.calls().size(), (c.interfaces & PortalStandIn::Background) != 0 ? 1u : 0u);
    // This is true only when no answer was set and the portal lacks Background; in the table that
    // is the NoBackgroundPortal row alone, which must log exactly one portal line.
    const bool failed = c.results == std::nullopt && (c.interfaces & PortalStandIn::Background) == 0;
    EXPECT_EQ(LogRecorder::instance().matching("velmora::preferences_dialog: background portal: ").size(), failed ? 1u : 0u);
    // Closes the dialog even if it would refuse a close attempt, so it does not outlive the test.
    adw_dialog_force_close(ADW_DIALOG(dialog));
}

// Example, the Refused row: the row goes from false to true and the portal answers `'autostart':
// <false>`, so the setting and the row both end false and the refusal toast appears. The name
// generator uses each row's `name`, so every name must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(
    Answers, AutostartRow,
    ::testing::Values(
        AutostartCase{"Granted", PortalStandIn::Background, "{'background': <true>, 'autostart': <true>}", false, true, true, ""},
        AutostartCase{"Refused", PortalStandIn::Background, "{'background': <true>, 'autostart': <false>}", false, true,
                      false, "The system did not allow Velmora to start automatically."},
        AutostartCase{"TurnedOff", PortalStandIn::Background, "{'background': <false>, 'autostart': <false>}", true, false,
                      false, ""},
        AutostartCase{"NoBackgroundPortal", PortalStandIn::GlobalShortcuts, std::nullopt, false, true, false,
                      "Automatic start is not available on this system."}),
    [](const ::testing::TestParamInfo<AutostartCase>& param) { return std::string(param.param.name); });

// The answer is delayed by 800 ms, and the dialog is closed once the call is recorded but before
// the answer comes. The setting must still turn true within 10 s.
TEST_F(AutostartRow, AnAnswerAfterTheDialogClosedIsStillWritten) {
    PortalStandIn portal;
    portal.answer("RequestBackground",
                  PortalAnswer{.results = "{'background': <true>, 'autostart': <true>}", .delay = std::chrono::milliseconds(800)});
    g_settings_set_boolean(settings, "autostart", false);
    auto* dialog = app::preferences_dialog_new(manager.object(), settings, true);
    window.present(dialog);
    adw_switch_row_set_active(
        testing::template_child<AdwSwitchRow>(dialog, VELMORA_TYPE_PREFERENCES_DIALOG, "autostart_row"), TRUE);
    // Closing only after the call is recorded ensures that the request has reached the portal
    // before the dialog goes away.
    ASSERT_TRUE(pump_until([&] { return portal.calls().size() == 1; }));
    adw_dialog_force_close(ADW_DIALOG(dialog));
    EXPECT_TRUE(pump_until([&] { return g_settings_get_boolean(settings, "autostart"); }, 10s));
}

}  // namespace
}  // namespace velmora
