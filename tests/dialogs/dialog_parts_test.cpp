// The parts the dialogs are made of, without a dialog: the line of an access event, the QR image
// of a link and its PNG, and a text view fed line by line.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <span>
#include <string>

#include "access_line.hpp"
#include "line_feed.hpp"
#include "qr.hpp"
#include "qr_code.hpp"

namespace velmora {
namespace {

using access::AccessEvent;

// One access event and what `format_access_line` must make of it: the text after the time and the
// name of the tag for that text.
struct LineCase {
    const char* name;
    AccessEvent event;
    const char* rest;
    const char* tag;
};

class AccessLineTable : public ::testing::TestWithParam<LineCase> {};

// Whatever the case, the time part is the event's time followed by two spaces, which separate it
// from the rest.
TEST_P(AccessLineTable, WritesTheVerdictInItsTag) {
    const LineCase& c = GetParam();
    const app::AccessLine line = app::format_access_line(c.event);
    EXPECT_EQ(line.time, c.event.time + "  ");
    EXPECT_EQ(line.rest, c.rest);
    EXPECT_EQ(line.tag, c.tag);
}

// Keeps the time, the target and the inbound fixed, so each case differs only in its outbound,
// network, rejection flag and label.
AccessEvent event(std::string outbound, std::optional<std::string> network = "tcp", bool rejected = false,
                  std::optional<std::string> label = std::nullopt) {
    return {.time = "12:01:33", .target = "example.org:443", .inbound = "in", .outbound = std::move(outbound),
            .network = std::move(network), .label = std::move(label), .rejected = rejected};
}

// Read together, the rows show these rules. Rejection wins over any outbound. "block" and "proxy"
// get their own words and tags. "local" reads as a DNS lookup under the direct tag, and any other
// outbound appears as it is, also tagged direct; tags are compared case-sensitively, so "Proxy" is
// not treated as "proxy". The network is padded to three characters and followed by a space, so
// "ip" becomes "ip  ". A longer network is kept whole. A missing or empty network drops the
// network and its space. A label sits between the network and the target.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, AccessLineTable,
    ::testing::Values(
        LineCase{"RejectedWinsOverProxy", event("proxy", "tcp", true), "tcp example.org:443  \u2715 rejected", "rejected"},
        LineCase{"Blocked", event("block"), "tcp example.org:443  \u2715 blocked", "block"},
        LineCase{"ViaServer", event("proxy"), "tcp example.org:443  \u2192 via server", "proxy"},
        LineCase{"DnsLookup", event("local", "udp"), "udp example.org:443  \u2192 DNS lookup", "direct"},
        LineCase{"Direct", event("direct"), "tcp example.org:443  \u2192 direct", "direct"},
        LineCase{"OtherTagAsItIs", event("api"), "tcp example.org:443  \u2192 api", "direct"},
        LineCase{"TagsCompareExactly", event("Proxy"), "tcp example.org:443  \u2192 Proxy", "direct"},
        LineCase{"ShortNetworkPadded", event("proxy", "ip"), "ip  example.org:443  \u2192 via server", "proxy"},
        LineCase{"LongNetworkKept", event("proxy", "quic4"), "quic4 example.org:443  \u2192 via server", "proxy"},
        LineCase{"NoNetwork", event("proxy", std::nullopt), "example.org:443  \u2192 via server", "proxy"},
        LineCase{"EmptyNetwork", event("proxy", ""), "example.org:443  \u2192 via server", "proxy"},
        LineCase{"Label", event("direct", "tcp", false, "DNS"), "tcp DNS example.org:443  \u2192 direct", "direct"}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

// Expected values for a link of `length` characters: `modules` per side of the symbol, `module`
// pixels per module, and `size` pixels per side of the image.
struct QrCase {
    const char* name;
    std::size_t length;
    int modules;
    int module;
    int size;
};

class QrSizes : public ::testing::TestWithParam<QrCase> {};

// Text of digits and letters in 8-bit mode: "vless://" links are mostly that.
std::string link_of_length(std::size_t length) {
    std::string text = "vless://";
    // `i` starts at the prefix length, so the letters continue the cycle from index 8: the first
    // letter added is 'a' + 8 % 26, which is 'i'.
    for (std::size_t i = text.size(); i < length; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

TEST_P(QrSizes, ModulesFitTwoHundredPixels) {
    const QrCase& c = GetParam();
    const std::string text = link_of_length(c.length);
    const auto image = app::render_qr(text);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->modules, c.modules);
    EXPECT_EQ(image->module, c.module);
    EXPECT_EQ(image->size, c.size);
    EXPECT_LE(image->size, 200);
    // The quiet zone is light all round: the first and last rows and columns hold no dark pixel.
    const int edge = app::qr_quiet_zone * image->module;
    for (int y = 0; y < image->size; ++y) {
        for (int x = 0; x < image->size; ++x) {
            const bool in_zone = x < edge || y < edge || x >= image->size - edge || y >= image->size - edge;
            if (in_zone) {
                // 255 is light in this 8-bit grey buffer, which is stored row by row, `size`
                // pixels per row.
                ASSERT_EQ(image->pixels[static_cast<std::size_t>(y * image->size + x)], 255) << x << "," << y;
            }
        }
    }
    // The finder pattern's top-left module is dark and drawn as a full square.
    for (int y = edge; y < edge + image->module; ++y) {
        for (int x = edge; x < edge + image->module; ++x) {
            EXPECT_EQ(image->pixels[static_cast<std::size_t>(y * image->size + x)], 0);
        }
    }
}

// Worked example, Version1: 21 modules plus the quiet zone make 29, 200 / 29 rounds down to 6
// pixels, and 29 × 6 = 174. Version20: 105 modules leave only 1 pixel each, so the image is 105
// wide.
INSTANTIATE_TEST_SUITE_P(
    Versions, QrSizes,
    ::testing::Values(
        QrCase{"Version1", 10, 21, 6, 174},       // 29 modules with the quiet zone, 6 px each
        QrCase{"Version5", 80, 37, 4, 180},       // 45 modules, 4 px
        QrCase{"Version10", 200, 57, 3, 195},     // 65 modules, 3 px
        QrCase{"Version20", 650, 97, 1, 105},     // 105 modules: 200 / 105 rounds down to 1
        QrCase{"Version40", 2300, 177, 1, 185}),  // the largest symbol
    [](const ::testing::TestParamInfo<QrCase>& param) { return std::string(param.param.name); });

TEST(QrCode, ALinkTooLongForAnySymbolIsRefusedWithTheEncodersText) {
    // 3000 characters is more than the largest symbol in the table holds (2300 fits), so
    // `render_qr` must return an error with a non-empty message.
    const auto image = app::render_qr(link_of_length(3000));
    ASSERT_FALSE(image.has_value());
    EXPECT_FALSE(image.error().empty());
}

TEST(QrCode, PngIsEightBitGreyAndReadsBackAsTheLink) {
    // The link mixes an IPv6 host in brackets, query characters and a percent-escaped fragment, so
    // the round trip covers more than letters.
    const std::string link = "vless://4f1c2e3a-0000-4000-8000-000000000001@[2001:db8::1]:443?security=none#Home%20%26%20Co";
    const auto image = app::render_qr(link);
    ASSERT_TRUE(image.has_value());
    const auto png = app::qr_png(*image);
    ASSERT_TRUE(png.has_value()) << png.error();
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(*png, &size));
    // 33 bytes are the 8-byte signature, the IHDR length and type (8 bytes), its 13 data bytes and
    // its 4-byte CRC. Every field read below lies within them.
    ASSERT_GT(size, 33u);
    // Bytes 1 to 3 of the signature spell PNG. The first chunk's type follows at offset 12, after
    // the signature and the 4-byte chunk length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 1, 3), "PNG");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 12, 4), "IHDR");
    // PNG stores its integers big-endian, so the bytes are combined from the most significant one
    // down.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) | (std::uint32_t(bytes[at + 2]) << 8) |
               bytes[at + 3];
    };
    // Width at offset 16 and height at offset 20 both equal `size`, because the image is square.
    EXPECT_EQ(be32(16), static_cast<std::uint32_t>(image->size));
    EXPECT_EQ(be32(20), static_cast<std::uint32_t>(image->size));
    // Offset 24 holds the bit depth and offset 25 the colour type, where 0 means greyscale.
    EXPECT_EQ(bytes[24], 8) << "bit depth";
    EXPECT_EQ(bytes[25], 0) << "colour type: grey";
    // Decoding the PNG bytes must give back the exact link, escapes included.
    EXPECT_EQ(qr::read_from_bytes(std::span<const std::uint8_t>(bytes, size)), link);
    // The test holds this buffer and releases it here.
    g_bytes_unref(*png);

    // `qr_texture` works from the link directly; its width must match the image that `render_qr`
    // produced for the same link.
    const auto texture = app::qr_texture(link);
    ASSERT_TRUE(texture.has_value()) << texture.error();
    EXPECT_EQ(gdk_texture_get_width(*texture), image->size);
    g_object_unref(*texture);
}

// A text view that is not on screen takes each line at once.
class Feed : public ::testing::Test {
protected:
    void SetUp() override {
        gtk_init();
        // The floating reference is sunk so that the fixture owns the scrolled window. The unref
        // in `TearDown` then frees it together with the view inside it.
        scrolled = GTK_SCROLLED_WINDOW(g_object_ref_sink(gtk_scrolled_window_new()));
        view = GTK_TEXT_VIEW(gtk_text_view_new());
        gtk_scrolled_window_set_child(scrolled, GTK_WIDGET(view));
    }
    void TearDown() override { g_object_unref(scrolled); }
    GtkScrolledWindow* scrolled = nullptr;
    GtkTextView* view = nullptr;
};

TEST_F(Feed, LinesJoinWithoutAFinalNewlineAndKeepTheNewestOnes) {
    // At most 5 lines are kept.
    app::LineFeed feed(view, scrolled, 5);
    // `set_text` replaces the contents. `append` puts a newline before the new line only when the
    // buffer is not empty.
    feed.set_text("placeholder");
    feed.append({{"one"}});
    EXPECT_EQ(feed.text(), "placeholder\none");
    feed.set_text("");
    feed.append({{""}});
    feed.append({{"two"}});
    EXPECT_EQ(feed.text(), "two") << "an empty first line adds nothing, so no newline goes before the next";
    for (int i = 3; i <= 9; ++i) feed.append({{std::to_string(i)}});
    EXPECT_EQ(feed.text(), "5\n6\n7\n8\n9");
    EXPECT_EQ(gtk_text_buffer_get_line_count(gtk_text_view_get_buffer(view)), 5);
}

TEST_F(Feed, TaggedStretchesAndBrokenUtf8) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    gtk_text_buffer_create_tag(buffer, "time", nullptr);
    gtk_text_buffer_create_tag(buffer, "proxy", nullptr);
    app::LineFeed feed(view, scrolled);
    // Each stretch carries the name of a tag created above. The byte 0xff is not valid UTF-8 and
    // must turn into U+FFFD rather than be dropped.
    feed.append({{"12:00:00  ", "time"}, {"é \xff", "proxy"}});
    EXPECT_EQ(feed.text(), "12:00:00  é \uFFFD");
    GtkTextIter at;
    // "12:00:00  " fills offsets 0 to 9, so offset 9 is its last space and still carries the time
    // tag.
    gtk_text_buffer_get_iter_at_offset(buffer, &at, 9);
    EXPECT_TRUE(gtk_text_iter_has_tag(&at, gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "time")));
    // Offset 12 is the replacement character (é is at 10 and the space at 11), so the substitution
    // keeps the stretch's tag.
    gtk_text_buffer_get_iter_at_offset(buffer, &at, 12);
    EXPECT_TRUE(gtk_text_iter_has_tag(&at, gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "proxy")));
}

}  // namespace
}  // namespace velmora
