// QR reading from grey images, image files of every format and encoded bytes: codes made with
// libqrencode at test time, changed with ImageMagick the way photos and screenshots change them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qr.hpp"
#include "qr_images.hpp"
#include "temp_dir.hpp"

namespace velmora::qr {
namespace {

using ::testing::HasSubstr;
using velmora::testing::magick;
using velmora::testing::qr_pixbuf;
using velmora::testing::save_pixbuf;
using velmora::testing::TempDir;

// Compared as exact text, so the reader returns the payload with its percent escapes as they are.
const std::string link_a = "vless://0d3f6a52-7c1e-4b55-9a8c-2f1e3d4c5b6a@127.0.0.1:443?security=none#Home%20%26%20Office";
const std::string link_b = "trojan://secret@127.0.0.2:8443#B";

// Saves the code for `payload` as a PNG and returns its path.
std::string code_png(const TempDir& dir, const std::string& name, const std::string& payload, int module_px) {
    // qr_pixbuf hands over a reference, which is released once the PNG is written.
    GdkPixbuf* pixbuf = qr_pixbuf(payload, module_px);
    const auto path = dir / name;
    save_pixbuf(pixbuf, path, "png");
    g_object_unref(pixbuf);
    return path.string();
}

struct FileCase {
    // Also the test's name through the generator at the end of the suite, so it holds only
    // letters, digits and underscores.
    const char* label;
    // Pixels per module for code.png, other.png and damaged.png alike.
    int module_px;
    // The file as the reader gets it, made from code.png (link_a) and, where named, other.png
    // (link_b) and damaged.png (link_b with its middle painted over).
    std::vector<std::string> magick;  // empty: code.png is the file
    // The output name in the temporary folder; its extension picks the format ImageMagick writes
    // and the decoder the reader uses.
    const char* file_name;
    std::optional<std::string> text;  // none: "no QR code found"
};

class ReadFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReadFile, GivesTheCodesOfTheImage) {
    const FileCase& c = GetParam();
    TempDir dir;
    const std::string code = code_png(dir, "code.png", link_a, c.module_px);
    const std::string other = code_png(dir, "other.png", link_b, c.module_px);
    const int side = 33 * c.module_px;  // version 4 with its quiet zone is 41 modules
    // The painted rectangle covers the middle third across and the middle half down; with 4 px
    // modules, side is 132 and it runs from 44,33 to 88,99.
    magick({other, "-fill", "black", "-draw",
            "rectangle " + std::to_string(side / 3) + "," + std::to_string(side / 4) + " " + std::to_string(side * 2 / 3) +
                "," + std::to_string(side * 3 / 4),
            (dir / "damaged.png").string()});
    std::string path = code;
    if (!c.magick.empty()) {
        std::vector<std::string> arguments;
        // Taken by value so the case's own arguments stay unchanged while the three image names
        // become full paths in the temporary folder.
        for (std::string argument : c.magick) {
            if (argument == "code.png" || argument == "other.png" || argument == "damaged.png") argument = (dir / argument).string();
            arguments.push_back(argument);
        }
        path = (dir / c.file_name).string();
        // The output file goes last, where ImageMagick expects it.
        arguments.push_back(path);
        magick(arguments);
    }
    const Result result = read_from_file(path);
    // A case with no text expects the exact no-code error, not just any failure.
    if (c.text) {
        EXPECT_EQ(result, Result(*c.text));
    } else {
        EXPECT_EQ(result, Result(std::unexpected("no QR code found")));
    }
}

// Two readable codes come back joined by a newline, link_a from the left image first. A damaged
// code beside a good one is simply left out. The gif case and the upper-case extension show that
// the decoder choice follows the extension whatever its case.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReadFile,
    ::testing::Values(
        FileCase{"one_px_per_module", 1, {}, "code.png", link_a},
        FileCase{"two_px_per_module", 2, {}, "code.png", link_a},
        FileCase{"three_px_per_module", 3, {}, "code.png", link_a},
        FileCase{"eight_px_per_module", 8, {}, "code.png", link_a},
        FileCase{"rotated_90", 4, {"code.png", "-rotate", "90"}, "rotated.png", link_a},
        FileCase{"rotated_20", 4, {"code.png", "-background", "white", "-rotate", "20"}, "tilted.png", link_a},
        FileCase{"scaled_by_1_7", 3, {"code.png", "-filter", "Triangle", "-resize", "170%"}, "scaled.png", link_a},
        FileCase{"noisy", 6, {"code.png", "-attenuate", "0.6", "+noise", "Gaussian"}, "noisy.png", link_a},
        FileCase{"jpeg_reencoded", 4, {"code.png", "-quality", "35"}, "photo.jpg", link_a},
        FileCase{"two_codes", 4, {"code.png", "other.png", "+append"}, "two.png", link_a + "\n" + link_b},
        FileCase{"damaged_beside_good", 4, {"code.png", "damaged.png", "+append"}, "pair.png", link_a},
        FileCase{"only_damaged", 4, {"damaged.png"}, "broken.png", std::nullopt},
        FileCase{"blank", 4, {"-size", "200x200", "xc:white"}, "white.png", std::nullopt},
        FileCase{"gif", 4, {"code.png"}, "code.gif", link_a},
        FileCase{"upper_case_extension", 4, {"code.png"}, "CODE.PNG", link_a}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Every format the file dialog offers that gdk-pixbuf can write.
class SaverFormat : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Writes the code with each gdk-pixbuf saver and reads it back by file name, so every extension
// paired here has to map to a decoder; tiff is saved as .tif.
TEST_P(SaverFormat, ReadsBack) {
    const auto [saver, extension] = GetParam();
    TempDir dir;
    GdkPixbuf* pixbuf = qr_pixbuf(link_b, 4);
    const auto path = dir / (std::string("code.") + extension);
    save_pixbuf(pixbuf, path, saver);
    g_object_unref(pixbuf);
    EXPECT_EQ(read_from_file(path.string()), Result(link_b));
}

INSTANTIATE_TEST_SUITE_P(Formats, SaverFormat,
                         ::testing::Values(std::pair{"png", "png"}, std::pair{"jpeg", "jpeg"}, std::pair{"bmp", "bmp"},
                                           std::pair{"tiff", "tif"}, std::pair{"ico", "ico"}, std::pair{"webp", "webp"}),
                         [](const auto& case_info) { return std::string(case_info.param.first); });

// The decoder is chosen by name, not content: the same PNG bytes under .jpeg fail in the JPEG
// decoder, and a missing or unknown extension fails before anything is read.
TEST(ReadFile, TheExtensionChoosesTheDecoder) {
    TempDir dir;
    const std::string png = code_png(dir, "code.png", link_a, 4);
    std::filesystem::copy_file(png, dir / "code.jpeg");
    std::filesystem::copy_file(png, dir / "code");
    std::filesystem::copy_file(png, dir / "code.txt");

    const Result as_jpeg = read_from_file((dir / "code.jpeg").string());
    ASSERT_FALSE(as_jpeg.has_value());
    EXPECT_THAT(as_jpeg.error(), HasSubstr("JPEG"));
    EXPECT_EQ(read_from_file((dir / "code").string()), Result(std::unexpected("no image decoder for the file name code")));
    EXPECT_EQ(read_from_file((dir / "code.txt").string()),
              Result(std::unexpected("no image decoder for the file name code.txt")));
}

// A missing file reports the open failure with the system's text; a PNG signature followed by junk
// gives a decoder error of its own rather than the no-code message.
TEST(ReadFile, UnreadableAndCorruptFilesGiveTheirOwnText) {
    TempDir dir;
    const Result missing = read_from_file((dir / "gone.png").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("cannot open"));
    EXPECT_THAT(missing.error(), HasSubstr("No such file"));

    velmora::testing::write_file(dir / "cut.png", "\x89PNG\r\n\x1a\n garbage");
    const Result corrupt = read_from_file((dir / "cut.png").string());
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_NE(corrupt.error(), "no QR code found");
    EXPECT_FALSE(corrupt.error().empty());
}

// Bitwise CRC-32 in the reflected form with polynomial 0xedb88320, as PNG chunks carry it; 0u -
// (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is mixed in
// without a branch.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Four bytes, most significant first, the order PNG uses for lengths, sizes and checks.
std::string big_endian(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A PNG header for an RGBA image of the given size, with no pixel data after it: the decoder has
// to refuse it from the header alone.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    // 13 is the IHDR data length: 4 for the width, 4 for the height and the 5 trailing bytes. The
    // check that follows covers the type and the data, which is why body starts with IHDR.
    const std::string body = "IHDR" + big_endian(width) + big_endian(height) + std::string("\x08\x06\x00\x00\x00", 5);
    // The decoder reports the size when the first data chunk begins; an empty one follows.
    return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian(13) + body + big_endian(crc32(body)) + big_endian(0) +
           "IDAT" + big_endian(crc32("IDAT"));
}

// 12000 x 12000 x 4 is 576,000,000 bytes against a limit of 536,870,912, and the message must come
// from the header, since no pixel data follows it.
TEST(ReadFile, RefusesImagesOverTheDecodeLimitFromTheirHeader) {
    TempDir dir;
    // 12000 x 12000 x 4 bytes is 549 MB, over the 512 MiB limit.
    velmora::testing::write_file(dir / "huge.png", png_header(12000, 12000));
    const Result huge = read_from_file((dir / "huge.png").string());
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), "image of 12000x12000 pixels exceeds the decode limit of 512 MiB");
}

TEST(ReadBytes, RecognisesTheFormatFromTheContent) {
    TempDir dir;
    const std::string png = velmora::testing::read_file(code_png(dir, "code.png", link_b, 3));
    const auto* data = reinterpret_cast<const std::uint8_t*>(png.data());
    // No file name is given here, so the format is found from the bytes; text that is no image
    // fails.
    EXPECT_EQ(read_from_bytes({data, png.size()}), Result(link_b));
    const std::string junk = "not an image at all";
    EXPECT_FALSE(read_from_bytes({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}).has_value());
}

// A code whose payload is not valid UTF-8 is skipped, leaving the no-code message; empty images
// give the same message instead of another error.
TEST(DecodeImage, SkipsCodesThatAreNotUtf8AndEmptyImages) {
    GdkPixbuf* binary = qr_pixbuf(std::string("\xff\xfe\x80 vless", 9), 4);
    EXPECT_EQ(decode_image(to_grey(binary)), Result(std::unexpected("no QR code found")));
    g_object_unref(binary);
    EXPECT_EQ(decode_image(GreyImage{}), Result(std::unexpected("no QR code found")));
    // An image with a zero side and no pixels.
    EXPECT_EQ(decode_image(GreyImage{0, 10, {}}), Result(std::unexpected("no QR code found")));
}

// The levels take the BT.709 weights 0.2126, 0.7152 and 0.0722 of red, green and blue, e.g. 255 *
// 0.2126 is 54.21, stored as 54.
TEST(ToGrey, WeighsStraightPixelsWithBt709RoundingToNearest) {
    struct Pixel {
        guint8 r, g, b, a;
        guint8 grey;
    };
    const Pixel pixels[] = {
        {255, 0, 0, 255, 54},   // 54.21
        {0, 255, 0, 255, 182},  // 182.38
        {0, 0, 255, 255, 18},   // 18.41
        {3, 0, 0, 255, 1},      // 0.64 rounds up
        {0, 0, 7, 255, 1},      // 0.51 rounds up
        {128, 128, 128, 0, 128},  // grey keeps its level; alpha is ignored
        {255, 255, 255, 10, 255},
        {0, 0, 0, 255, 0},
    };
    const int count = int(std::size(pixels));
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, count, 1);
    guint8* data = gdk_pixbuf_get_pixels(pixbuf);
    // There is a single row, so the row stride adds no padding between these pixels and i * 4
    // addresses each one.
    for (int i = 0; i < count; ++i) {
        data[i * 4 + 0] = pixels[i].r;
        data[i * 4 + 1] = pixels[i].g;
        data[i * 4 + 2] = pixels[i].b;
        data[i * 4 + 3] = pixels[i].a;
    }
    const GreyImage grey = to_grey(pixbuf);
    g_object_unref(pixbuf);
    ASSERT_EQ(grey.width, std::uint32_t(count));
    ASSERT_EQ(grey.height, 1u);
    for (int i = 0; i < count; ++i) EXPECT_EQ(grey.pixels[i], pixels[i].grey) << "pixel " << i;
}

// Only a file URI with an empty host and an absolute path is taken, with its escapes decoded. An
// escape that is not valid text comes back as the replacement bytes shown. Any other URI, an
// upper-case scheme included, is refused with the URI itself in the message.
TEST(ScreenshotPath, TakesOnlyAbsoluteLocalPaths) {
    struct Case {
        const char* uri;
        Result path;
    };
    const Case cases[] = {
        {"file:///tmp/Screenshot%20from%20today.png", "/tmp/Screenshot from today.png"},
        {"file:///tmp/%FF.png", "/tmp/\xEF\xBF\xBD.png"},
        {"file://host/tmp/shot.png", std::unexpected("unexpected screenshot uri file://host/tmp/shot.png")},
        {"file://", std::unexpected("unexpected screenshot uri file://")},
        {"https://example.test/shot.png", std::unexpected("unexpected screenshot uri https://example.test/shot.png")},
        {"FILE:///tmp/shot.png", std::unexpected("unexpected screenshot uri FILE:///tmp/shot.png")},
    };
    for (const auto& c : cases) EXPECT_EQ(screenshot_path(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace velmora::qr
