// Reading QR codes: from a grey image in memory, from an image file, from encoded image bytes (a
// clipboard image) and from a screenshot taken through the desktop's Screenshot portal. Each gives
// the decoded text or an English error text meant for the log; callers show hints of their own.
//
// GLib, GIO and gdk-pixbuf only: nothing here touches GTK, so every function may run on a worker.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

typedef struct _GdkPixbuf GdkPixbuf;

namespace velmora::qr {

// 8-bit luminance, row by row from the top: 0 black, 255 white.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The decoded text, or an English error text.
using Result = std::expected<std::string, std::string>;

// Decoded pixels above this size are refused before they are allocated.
inline constexpr std::uint64_t decode_limit_bytes = 512ull * 1024 * 1024;

// Every QR symbol in the image, in the reader's detection order, joined with "\n"; symbols that
// do not decode or whose bytes are not UTF-8 are skipped. One pass: no scaling, inverting or
// retrying. "no QR code found" when nothing decoded.
Result decode_image(GreyImage image);

// The luminance of straight (not premultiplied) RGB pixels with the BT.709 weights, rounded to
// the nearest level; alpha is ignored.
GreyImage to_grey(GdkPixbuf* pixbuf);

// Decodes the image file with the decoder its extension names (the content is not sniffed) and
// runs `decode_image` on it. The path is taken byte for byte.
Result read_from_file(std::string_view path);

// Decodes encoded image bytes, the format recognised from the content, and runs `decode_image`.
Result read_from_bytes(std::span<const std::uint8_t> bytes);

// Asks the Screenshot portal for a non-interactive capture, reads the QR codes of the file it
// names and deletes that file. Waiting for the portal occupies no runtime worker; the decode runs
// on the blocking pool.
boost::asio::awaitable<Result> read_from_screen();

// The local path a screenshot URI names, or the error text for a URI that names none.
Result screenshot_path(std::string_view uri);

}  // namespace velmora::qr
