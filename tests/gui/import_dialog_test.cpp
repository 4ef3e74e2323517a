// The import dialog from the real template: the analysis of its text, Import, the clipboard
// (owned by another process) and QR codes from images.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_dialog.hpp"
#include "qr_images.hpp"
#include "ui_fixture.hpp"

namespace velmora::app {
namespace {

using testing::LogRecorder;
using testing::pump_until;

// The fragment is percent-encoded; the import test expects the server name "Home & Office", so the
// name comes from the fragment decoded.
const std::string good_a = "trojan://secret@127.0.0.1:8443#Home%20%26%20Office";
const std::string good_b = "socks5://127.0.0.1:1080#Local";
// Has a scheme but no '@': the hint counts it as a link that could not be read, not as plain text
// to skip.
const std::string broken = "vless://no-at-sign";

// Each test gets a new dialog presented over its own window. The handlers copy whatever the dialog
// emits into closed_, servers_ and address_, so a test can pump the main loop and then check which
// signal fired.
class ImportDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::start_gtk();
        parent_ = ADW_WINDOW(adw_window_new());
        gtk_window_set_default_size(GTK_WINDOW(parent_), 640, 640);
        gtk_window_present(GTK_WINDOW(parent_));
        dialog_ = import_dialog_new();
        // Takes the floating reference, so the fixture holds the dialog until TearDown unrefs it,
        // even after the dialog has closed itself.
        g_object_ref_sink(dialog_);
        adw_dialog_present(ADW_DIALOG(dialog_), GTK_WIDGET(parent_));
        g_signal_connect(dialog_, "closed", G_CALLBACK(+[](AdwDialog*, gpointer self) {
                             static_cast<ImportDialogTest*>(self)->closed_ = true;
                         }),
                         this);
        // The box belongs to the emission, so its list is copied into servers_ before the handler
        // returns.
        g_signal_connect(dialog_, "servers-parsed", G_CALLBACK(+[](VelmoraImportDialog*, ServersBox* box, gpointer self) {
                             static_cast<ImportDialogTest*>(self)->servers_ = *box;
                         }),
                         this);
        g_signal_connect(dialog_, "subscription-url", G_CALLBACK(+[](VelmoraImportDialog*, const char* url, gpointer self) {
                             static_cast<ImportDialogTest*>(self)->address_ = url;
                         }),
                         this);
        // Drops log lines from earlier tests and from presenting the dialog, so that each count of
        // matching lines covers this test alone.
        LogRecorder::instance().clear();
    }
    void TearDown() override {
        g_object_unref(dialog_);
        gtk_window_destroy(GTK_WINDOW(parent_));
    }

    // Looks a widget up by its id in the dialog's template; a name must match an id there.
    GtkWidget* child(const char* name) {
        return GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(dialog_), VELMORA_TYPE_IMPORT_DIALOG, name));
    }
    // Waits until import_dialog_is_working is false. A failed ASSERT here ends only this helper,
    // not the calling test.
    void settle() { ASSERT_TRUE(pump_until([&] { return !import_dialog_is_working(dialog_); })); }
    void set_text(const std::string& text) {
        import_dialog_set_text(dialog_, text);
        settle();
    }
    bool import_enabled() { return gtk_widget_get_sensitive(child("import_button")); }
    // Returns nullopt when the label is hidden, so a case can tell a hidden hint from a shown one.
    std::optional<std::string> hint() {
        GtkWidget* label = child("hint_label");
        if (!gtk_widget_get_visible(label)) return std::nullopt;
        return std::string(gtk_label_get_label(GTK_LABEL(label)));
    }
    // Emitting "clicked" directly reaches the handler even when the button is insensitive, which
    // is how the tests press a disabled Import.
    void click(const char* name) { g_signal_emit_by_name(child(name), "clicked"); }

    AdwWindow* parent_ = nullptr;
    VelmoraImportDialog* dialog_ = nullptr;
    bool closed_ = false;
    // Set only by "servers-parsed"; address_ only by "subscription-url". Each import test checks
    // that just one of them is set.
    std::optional<ServersBox> servers_;
    std::optional<std::string> address_;
};

TEST_F(ImportDialogTest, TheHintAndTheImportButtonDescribeTheText) {
    struct Case {
        std::string text;
        bool enabled;
        std::optional<std::string> hint;
    };
    // Whitespace alone shows no hint. One address alone on its line, trimmed, is a subscription,
    // but two addresses, or one with a space, are not. Mixed lines, with CRLF too, count good and
    // broken links separately. Prose lines around a link are skipped and not counted as
    // unreadable.
    const std::vector<Case> cases = {
        {"  \n \t\n", false, std::nullopt},
        {"\n  https://sub.example.test/list?token=1  \n\n", true,
         "Subscription address: the servers will be downloaded and kept up to date."},
        {"https://a.example.test/1\nhttps://b.example.test/2", false, "No valid link found."},
        {"https://a.example.test/with space", false, "No valid link found."},
        {good_a + "\n" + broken + "\r\n" + good_b, true, "2 servers ready to add. 1 link could not be read."},
        {broken + "\n" + broken, false, "No valid link found. 2 links could not be read."},
        {"Hello there,\nhere is the server:\n" + good_a + "\nBye", true, "1 server ready to add."},
        {"just some words", false, "No valid link found."},
    };
    for (const auto& c : cases) {
        set_text(c.text);
        EXPECT_EQ(import_enabled(), c.enabled) << c.text;
        EXPECT_EQ(hint(), c.hint) << c.text;
    }
}

// 3000 links make the first analysis slow. The second text is set before that analysis ends, and
// its result must be the one left shown.
TEST_F(ImportDialogTest, AnAnalysisOfAnOlderTextIsNotApplied) {
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "socks5://127.0.0.1:" + std::to_string(1000 + i) + "#S" + std::to_string(i) + "\n";
    import_dialog_set_text(dialog_, many);
    // Right after new text, the button stays off until an analysis result arrives.
    EXPECT_FALSE(import_enabled()) << "the button waits for the analysis";
    import_dialog_set_text(dialog_, broken);
    settle();
    EXPECT_EQ(hint(), "No valid link found. 1 link could not be read.");
    EXPECT_FALSE(import_enabled());
}

// Keystrokes arrive faster than the analysis the first of them starts on a later turn of the main
// loop: by then the entry may already hold a subscription address.
TEST_F(ImportDialogTest, AnAddressTypedBeforeTheAnalysisStartsKeepsItsHint) {
    const std::string address = "https://sub.example.test/list?token=1";
    const struct {
        const char* name;
        std::string before;
    } cases[] = {
        {"typed into the empty entry", ""},
        {"typed over a link", good_a},
        {"typed over an address", "https://old.example.test/x"},
    };
    for (const auto& c : cases) {
        set_text(c.before);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(child("text_view")));
        // The first key replaces the whole text, as when the user selects it all and types.
        gtk_text_buffer_set_text(buffer, address.substr(0, 1).c_str(), 1);
        // The remaining characters are appended one at a time, so each is a separate change to the
        // buffer.
        for (const char key : address.substr(1)) {
            GtkTextIter end;
            gtk_text_buffer_get_end_iter(buffer, &end);
            gtk_text_buffer_insert(buffer, &end, &key, 1);
        }
        // Checked before settling: the dialog's text already holds the whole address, even though
        // no analysis of it has finished.
        ASSERT_EQ(import_dialog_text(dialog_), address) << c.name;
        settle();
        EXPECT_TRUE(import_enabled()) << c.name;
        EXPECT_EQ(hint(), "Subscription address: the servers will be downloaded and kept up to date.") << c.name;
    }
}

TEST_F(ImportDialogTest, ImportEmitsTheServersAndCloses) {
    set_text(good_a + "\n" + broken + "\n" + good_b);
    click("import_button");
    ASSERT_TRUE(pump_until([&] { return closed_; }));
    ASSERT_TRUE(servers_.has_value());
    ASSERT_EQ(servers_->size(), 2u);
    // The "%20%26%20" in good_a's fragment comes out as " & ", and the list keeps the order of the
    // lines.
    EXPECT_EQ((*servers_)[0].name, "Home & Office");
    EXPECT_EQ((*servers_)[1].name, "Local");
    EXPECT_FALSE(address_.has_value());
    // The one broken line is logged once, as a count, when Import runs.
    EXPECT_EQ(LogRecorder::instance().matching("1 link(s) ignored while importing").size(), 1u);
}

// Import's parse of 3000 links is still running when the dialog closes; its result must then be
// dropped.
TEST_F(ImportDialogTest, ClosingWhileTheImportReadsStoresNothing) {
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "socks5://127.0.0.1:" + std::to_string(1000 + i) + "#S" + std::to_string(i) + "\n";
    set_text(many);
    ASSERT_TRUE(import_enabled());
    click("import_button");
    // Checked right after the click, so the close below lands in the middle of the import.
    ASSERT_TRUE(import_dialog_is_working(dialog_)) << "the links are read off the main thread";
    adw_dialog_close(ADW_DIALOG(dialog_));
    EXPECT_TRUE(closed_);
    settle();
    // An extra 50 ms, so that a late result would have had time to arrive.
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(servers_.has_value());
    EXPECT_TRUE(LogRecorder::instance().matching("ignored while importing").empty());
}

TEST_F(ImportDialogTest, ImportOfAnAddressEmitsItTrimmed) {
    set_text(" \n\thttps://sub.example.test/list \n");
    click("import_button");
    ASSERT_TRUE(pump_until([&] { return closed_; }));
    // The surrounding spaces, tabs and newlines are trimmed before emitting.
    EXPECT_EQ(address_, "https://sub.example.test/list");
    EXPECT_FALSE(servers_.has_value());
}

TEST_F(ImportDialogTest, ImportWithoutALinkStaysOpen) {
    set_text(broken);
    click("import_button");
    settle();
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed_);
    EXPECT_FALSE(servers_.has_value());
    // After Import, the hint leaves out the count of unreadable links that the analysis showed for
    // the same text.
    EXPECT_EQ(hint(), "No valid link found.");
}

TEST_F(ImportDialogTest, TextWithNulShowsTheReplacementCharacter) {
    set_text(std::string("a\0b\n", 4) + good_b);
    // The NUL byte becomes U+FFFD in the text, and that line does not stop good_b on the next line
    // from being found.
    EXPECT_EQ(import_dialog_text(dialog_), "a\xEF\xBF\xBD" "b\n" + good_b);
    EXPECT_EQ(hint(), "1 server ready to add.");
}

TEST_F(ImportDialogTest, ALongTextIsShownInPartButReadAndImportedWhole) {
    std::string many;
    int count = 0;
    // Links are added until the text is past three times import_preview_limit; count is how many
    // links it holds.
    while (many.size() <= 3 * import_preview_limit) {
        many += "socks5://127.0.0.1:" + std::to_string(1000 + count) + "#Server%20" + std::to_string(count) + "\n";
        ++count;
    }
    set_text(many);
    // import_dialog_text returns the full text, while the buffer below holds only
    // import_preview(many).
    EXPECT_EQ(import_dialog_text(dialog_), many);
    GtkTextView* view = GTK_TEXT_VIEW(child("text_view"));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    const std::string shown_text = shown;
    g_free(shown);
    EXPECT_EQ(shown_text, import_preview(many));
    EXPECT_FALSE(gtk_text_view_get_editable(view)) << "an edit of the beginning would stand for the whole";
    EXPECT_TRUE(gtk_widget_get_visible(child("preview_label")));
    // The hint counts every link in the text, not only the links the preview shows.
    EXPECT_EQ(hint(), std::to_string(count) + " servers ready to add.");
    EXPECT_TRUE(import_enabled());

    click("import_button");
    ASSERT_TRUE(pump_until([&] { return closed_; }));
    ASSERT_TRUE(servers_.has_value());
    ASSERT_EQ(servers_->size(), std::size_t(count));
    EXPECT_EQ(servers_->back().name, "Server " + std::to_string(count - 1));
}

TEST_F(ImportDialogTest, AShortTextAfterALongOneIsShownWholeAndEditable) {
    // A single line twice import_preview_line_limit long, so it is shown as a preview; the next
    // set_text must undo that.
    set_text(std::string(2 * import_preview_line_limit, 'x'));
    set_text(good_b);
    GtkTextView* view = GTK_TEXT_VIEW(child("text_view"));
    EXPECT_TRUE(gtk_text_view_get_editable(view));
    EXPECT_FALSE(gtk_widget_get_visible(child("preview_label")));
    EXPECT_EQ(import_dialog_text(dialog_), good_b);
    EXPECT_EQ(hint(), "1 server ready to add.");
    // The user's own edit is the dialog's text again.
    gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(view), ("\n" + good_a).c_str(), -1);
    settle();
    EXPECT_EQ(import_dialog_text(dialog_), good_b + "\n" + good_a);
    EXPECT_EQ(hint(), "2 servers ready to add.");
}

// import_preview returns nullopt when the text can be shown whole. Otherwise it keeps whole lines
// up to import_preview_limit bytes, and cuts a line longer than import_preview_line_limit at a
// character boundary, adding "…".
TEST(ImportPreview, TheBeginningShownEndsAfterALineOrACharacter) {
    const std::size_t limit = import_preview_limit;
    const std::size_t line_limit = import_preview_line_limit;
    const std::string line(99, 'a');  // with its newline, 100 bytes
    std::string lines;
    while (lines.size() < 2 * limit) lines += line + "\n";
    const std::string euro = "\xE2\x82\xAC";  // three bytes, so a limit falls inside one
    std::string euros;
    while (euros.size() < 2 * line_limit) euros += euro;
    const std::string long_line(line_limit + 1, 'b');
    std::string long_lines;
    while (long_lines.size() < 2 * limit) long_lines += long_line + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"short text, shown whole", "a\nb", std::nullopt},
        {"exactly the limits", std::string(line_limit, 'x') + "\n" + std::string(line_limit, 'y'), std::nullopt},
        {"many lines: the whole lines within the limit", lines, lines.substr(0, limit / 100 * 100)},
        {"one long line: cut after a whole character", euros, euros.substr(0, line_limit / 3 * 3) + "\u2026"},
        {"a long line among short ones", "a\n" + long_line + "\nc", "a\n" + long_line.substr(0, line_limit) + "\u2026\nc"},
        {"a long text whose lines are just within the line limit: whole lines",
         [&] {
             std::string text;
             while (text.size() < 2 * limit) text += std::string(line_limit, 'c') + "\r\n";
             return text;
         }(),
         [&] {
             std::string shown;
             while (shown.size() + line_limit + 2 <= limit) shown += std::string(line_limit, 'c') + "\r\n";
             return shown;
         }()},
        {"many long lines: each cut, as many as the limit holds",
         long_lines,
         [&] {
             std::string shown;
             const std::string cut = std::string(line_limit, 'b') + "\u2026\n";
             while (shown.size() + line_limit <= limit) shown += cut;
             return shown;
         }()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(import_preview(c.text), c.shown) << c.name;
    }
}

TEST_F(ImportDialogTest, PasteTakesAnotherProgramsTextWhole) {
    // This text must be replaced entirely by the clipboard's, not merged with it.
    set_text("to be replaced");
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "links.txt", "Hi!\n" + good_a);
    testing::ForeignClipboard owner((dir / "links.txt").string(), "UTF8_STRING", "text/plain;charset=utf-8");
    click("paste_button");
    // The whole clipboard text is taken, including the line "Hi!" that holds no link.
    ASSERT_TRUE(pump_until([&] { return import_dialog_text(dialog_) == "Hi!\n" + good_a; }));
    settle();
    EXPECT_EQ(hint(), "1 server ready to add.");
}

TEST_F(ImportDialogTest, PasteReadsAQrCodeFromAnotherProgramsImage) {
    velmora::testing::TempDir dir;
    GdkPixbuf* code = velmora::testing::qr_pixbuf(good_b, 4);
    velmora::testing::save_pixbuf(code, dir / "code.png", "png");
    g_object_unref(code);
    testing::ForeignClipboard owner((dir / "code.png").string(), "image/png", "image/png");
    click("paste_button");
    // The image on the clipboard is decoded, and the text becomes the link held in its QR code.
    ASSERT_TRUE(pump_until([&] { return import_dialog_text(dialog_) == good_b; }));
    settle();
    // The paste button is sensitive again once decoding has ended.
    EXPECT_TRUE(gtk_widget_get_sensitive(child("paste_button")));
}

TEST_F(ImportDialogTest, PasteOfAnImageWithoutACodeShowsTheImageHint) {
    velmora::testing::TempDir dir;
    GdkPixbuf* white = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 80, 80);
    gdk_pixbuf_fill(white, 0xffffffff);
    velmora::testing::save_pixbuf(white, dir / "white.png", "png");
    g_object_unref(white);
    set_text("kept");
    testing::ForeignClipboard owner((dir / "white.png").string(), "image/png", "image/png");
    click("paste_button");
    // The text does not change here, so the wait is on the hint instead.
    ASSERT_TRUE(pump_until([&] { return hint() == std::optional<std::string>("No QR code was found in that image."); }));
    EXPECT_EQ(import_dialog_text(dialog_), "kept");
}

TEST_F(ImportDialogTest, AnImageFileWithACodeReplacesTheText) {
    velmora::testing::TempDir dir;
    GdkPixbuf* code = velmora::testing::qr_pixbuf(good_a, 3);
    velmora::testing::save_pixbuf(code, dir / "code.jpeg", "jpeg");
    g_object_unref(code);
    // Returns before decoding ends; the button stays off until settle sees the work done.
    import_dialog_read_qr_file(dialog_, (dir / "code.jpeg").string());
    EXPECT_FALSE(gtk_widget_get_sensitive(child("qr_image_button"))) << "insensitive while decoding";
    settle();
    EXPECT_EQ(import_dialog_text(dialog_), good_a);
    EXPECT_TRUE(gtk_widget_get_sensitive(child("qr_image_button")));
}

TEST_F(ImportDialogTest, AnUnreadableImageFileShowsTheHintAndLogs) {
    velmora::testing::TempDir dir;
    velmora::testing::write_file(dir / "fake.png", "not a picture");
    set_text("kept");
    // A file that is not a picture and a file that does not exist take the same path: one log
    // line, the image hint, the text kept, and the button back on.
    for (const std::string name : {"fake.png", "missing.png"}) {
        // Cleared for each name, so that the count of 1 below is per file.
        LogRecorder::instance().clear();
        import_dialog_read_qr_file(dialog_, (dir / name).string());
        settle();
        EXPECT_EQ(hint(), "No QR code was found in that image.") << name;
        EXPECT_EQ(LogRecorder::instance().matching("velmora::import_dialog::imp: QR decode failed: ").size(), 1u) << name;
        EXPECT_EQ(import_dialog_text(dialog_), "kept");
        EXPECT_TRUE(gtk_widget_get_sensitive(child("qr_image_button")));
    }
}

TEST(ServersBox, CopiesTheWholeList) {
    ServersBox servers(2);
    servers[0].name = "A";
    servers[1].name = "B & C";
    // g_boxed_copy on the registered type gives a separate list equal to the original, and
    // g_boxed_free releases it.
    auto* copy = static_cast<ServersBox*>(g_boxed_copy(VELMORA_TYPE_SERVERS_BOX, &servers));
    EXPECT_EQ(*copy, servers);
    g_boxed_free(VELMORA_TYPE_SERVERS_BOX, copy);
}

}  // namespace
}  // namespace velmora::app
