/*
 * Encodes text with libqrencode and draws the symbol into a grey buffer; qr_png wraps that buffer
 * in a GDK memory texture and saves it as PNG, and qr_texture decodes those bytes back into a
 * texture. qr_texture chains render_qr, qr_png and the PNG load, passing each step's error text
 * through. The caller owns the GBytes from qr_png and the texture from qr_texture.
 */
#include "qr_code.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::app {

std::expected<QrImage, std::string> render_qr(std::string_view text) {
    const std::string data(text);
    // Cleared so that a failure which sets no errno reports EINVAL rather than a stale code.
    errno = 0;
    // 8-bit mode as the hint; the encoder still picks numeric or alphanumeric runs where they
    // make the symbol smaller, and the smallest version that holds the text.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EINVAL)));

    QrImage image;
    image.modules = code->width;
    const int total = image.modules + 2 * qr_quiet_zone;
    // Version 1 has 21 modules: 29 with the quiet zone, 200/29 = 6 pixels each, 174 pixels in all;
    // at 177 modules, 185 in all, each module gets 1 pixel.
    image.module = std::max(1, qr_target_size / total);
    image.size = total * image.module;
    image.pixels.assign(static_cast<std::size_t>(image.size) * static_cast<std::size_t>(image.size), 255);
    for (int y = 0; y < image.modules; ++y) {
        for (int x = 0; x < image.modules; ++x) {
            // Bit 0 marks a dark module; the other bits are ignored.
            if ((code->data[y * image.modules + x] & 1) == 0) continue;
            const int left = (x + qr_quiet_zone) * image.module;
            const int top = (y + qr_quiet_zone) * image.module;
            for (int row = top; row < top + image.module; ++row) {
                std::fill_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.size + left, image.module, 0);
            }
        }
    }
    return image;
}

std::expected<GBytes*, std::string> qr_png(const QrImage& image) {
    if (image.size <= 0) return std::unexpected(std::string("empty image"));
    // The bytes are copied from the vector, and the texture keeps its own reference, so ours is
    // dropped right after.
    GBytes* pixels = g_bytes_new(image.pixels.data(), image.pixels.size());
    // GTK writes a one-channel texture as a grey PNG of the same depth.
    GdkTexture* texture = gdk_memory_texture_new(image.size, image.size, GDK_MEMORY_G8, pixels,
                                                 static_cast<gsize>(image.size));
    g_bytes_unref(pixels);
    GBytes* png = gdk_texture_save_to_png_bytes(texture);
    g_object_unref(texture);
    if (!png) return std::unexpected(std::string("PNG encoding failed"));
    return png;
}

std::expected<GdkTexture*, std::string> qr_texture(std::string_view text) {
    auto image = render_qr(text);
    if (!image) return std::unexpected(std::move(image.error()));
    auto png = qr_png(*image);
    if (!png) return std::unexpected(std::move(png.error()));
    GError* error = nullptr;
    GdkTexture* texture = gdk_texture_new_from_bytes(*png, &error);
    // The PNG bytes are released whether or not decoding worked.
    g_bytes_unref(*png);
    if (!texture) {
        std::string message = error ? error->message : "texture creation failed";
        g_clear_error(&error);
        return std::unexpected(std::move(message));
    }
    return texture;
}

}  // namespace velmora::app
