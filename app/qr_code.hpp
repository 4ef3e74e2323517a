// QR codes of share links for the screen: the symbol at error-correction level M with a quiet zone
// of 4 modules, black modules on white, as an 8-bit grey PNG and a texture made from it.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// A square grey image: 0 for dark modules, 255 for light ones and the quiet zone.
struct QrImage {
    int size = 0;             // pixels per side
    int module = 0;           // pixels per module
    int modules = 0;          // modules per side of the symbol, without the quiet zone
    std::vector<std::uint8_t> pixels;  // size * size, row by row
};

inline constexpr int qr_quiet_zone = 4;
// The image is at most this wide: each module gets the whole number of pixels that fits.
inline constexpr int qr_target_size = 200;

// Encodes `text` and draws it; the error text is the encoder's (a text too long for any version).
std::expected<QrImage, std::string> render_qr(std::string_view text);

// The image as PNG bytes (8-bit grey) and the texture decoded from those bytes.
std::expected<GBytes*, std::string> qr_png(const QrImage& image);
std::expected<GdkTexture*, std::string> qr_texture(std::string_view text);

}  // namespace velmora::app
