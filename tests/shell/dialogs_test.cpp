// The shortcuts and About dialogs and the interim main window, built from the build tree's bundle
// under the virtual X server.
#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "application_private.hpp"
#include "shortcuts_dialog.hpp"

namespace {

class Dialogs : public testing::Test {
protected:
    // Runs once before any test in the suite: it starts libadwaita, then loads and registers the
    // bundle named by VELMORA_BUILD_DATA so that the resource paths the tests open can resolve.
    static void SetUpTestSuite() {
        adw_init();
        const std::string bundle = std::string(std::getenv("VELMORA_BUILD_DATA")) + "/velmora.gresource";
        GResource* resource = g_resource_load(bundle.c_str(), nullptr);
        ASSERT_NE(resource, nullptr);
        g_resources_register(resource);
    }
};

// The rows of every section: title and accelerator label.
std::vector<std::pair<std::string, std::string>> rows(GtkWidget* widget) {
    // A shortcuts item gives its own title and label and its children are not searched. Any other
    // widget's children are walked depth first in sibling order, so the result follows the
    // dialog's layout.
    std::vector<std::pair<std::string, std::string>> out;
    if (VELMORA_IS_SHORTCUTS_ITEM(widget)) {
        auto* item = VELMORA_SHORTCUTS_ITEM(widget);
        out.emplace_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(item)), velmora::app::shortcuts_item_label(item));
        return out;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        auto more = rows(child);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

TEST_F(Dialogs, ShortcutsDialogListsTheAcceleratorsTheApplicationSets) {
    VelmoraShortcutsDialog* dialog = velmora::app::shortcuts_dialog_from_resource("/org/korvath/Velmora/ui/shortcuts-dialog.ui");
    ASSERT_TRUE(VELMORA_IS_SHORTCUTS_DIALOG(dialog));
    // The content is placed into the dialog's sheet only when it is presented.
    const auto listed = rows(adw_dialog_get_child(ADW_DIALOG(dialog)));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Show Shortcuts", "Ctrl+?"}, {"Preferences", "Ctrl+,"},   {"Close Window", "Ctrl+W"},
        {"Quit", "Ctrl+Q"},           {"Import Link From Clipboard", "Ctrl+V"}, {"Show Connections", "Ctrl+L"},
    };
    // Comparing vectors checks both the count and the order of the rows, so a reordered or extra
    // accelerator fails.
    EXPECT_EQ(listed, expected);
    g_object_unref(dialog);
}

TEST_F(Dialogs, AShortcutsFileWithoutTheDialogStopsTheProgram) {
    // The call runs in a child process, and the case passes only if that child dies with this text
    // on its error output.
    EXPECT_DEATH(velmora::app::shortcuts_dialog_from_resource("/org/korvath/Velmora/broken/shortcuts-dialog.ui"),
                 "shortcuts-dialog.ui must define `shortcuts_dialog`");
}

TEST_F(Dialogs, AboutDialogCarriesTheProgramsFactsAndEscapedComments) {
    velmora::app::BuildConstants constants{.version = "0.1.0", .app_id = "org.korvath.Velmora", .app_name = "Velmora"};
    // Sinking the floating reference makes this test its owner, so the unref at the end frees the
    // dialog.
    AdwDialog* about = g_object_ref_sink(velmora::app::about_dialog_new(constants));
    auto* dialog = ADW_ABOUT_DIALOG(about);
    EXPECT_STREQ(adw_about_dialog_get_application_name(dialog), "Velmora");
    EXPECT_STREQ(adw_about_dialog_get_application_icon(dialog), "org.korvath.Velmora");
    EXPECT_STREQ(adw_about_dialog_get_version(dialog), "0.1.0");
    EXPECT_EQ(adw_about_dialog_get_license_type(dialog), GTK_LICENSE_GPL_3_0);
    EXPECT_STREQ(adw_about_dialog_get_translator_credits(dialog), "translator-credits");
    // The apostrophe must come back as the escaped entity, which shows the comments are stored as
    // markup text.
    EXPECT_STREQ(adw_about_dialog_get_comments(dialog),
                 "Connect. That&apos;s it.\n\nVelmora uses Xray-core, downloaded separately on first run.");
    // Only the first entry of the developers array is checked.
    EXPECT_STREQ(adw_about_dialog_get_developers(dialog)[0], "Korvath");
    g_object_unref(about);
}

}  // namespace
