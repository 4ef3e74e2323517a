// QR code images made at test time with libqrencode, saved through gdk-pixbuf and changed with
// ImageMagick, for the tests that read codes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <qrencode.h>

namespace velmora::testing {

// An opaque RGB image of the code for `payload` (bytes, encoded as they are), `module_px` pixels
// per module, with the standard quiet zone of four modules. The caller owns the reference.
inline GdkPixbuf* qr_pixbuf(std::string_view payload, int module_px, int quiet_modules = 4) {
    QRcode* code = QRcode_encodeData(int(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                                     QR_ECLEVEL_M);
    if (!code) throw std::runtime_error("qrencode failed");
    const int modules = code->width + 2 * quiet_modules;
    const int side = modules * module_px;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
    gdk_pixbuf_fill(pixbuf, 0xffffffff);
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int my = 0; my < code->width; ++my) {
        for (int mx = 0; mx < code->width; ++mx) {
            if (!(code->data[my * code->width + mx] & 1)) continue;
            for (int y = 0; y < module_px; ++y) {
                guint8* row = pixels + std::size_t((my + quiet_modules) * module_px + y) * std::size_t(stride);
                for (int x = 0; x < module_px; ++x) {
                    guint8* p = row + std::size_t(((mx + quiet_modules) * module_px + x) * 3);
                    p[0] = p[1] = p[2] = 0;
                }
            }
        }
    }
    QRcode_free(code);
    return pixbuf;
}

// Saves with a gdk-pixbuf saver ("png", "jpeg", "bmp", "tiff", "ico", "webp").
inline void save_pixbuf(GdkPixbuf* pixbuf, const std::filesystem::path& path, const char* type) {
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr)) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot save " + path.string() + ": " + message);
    }
}

// Runs ImageMagick with `arguments`; throws when it fails.
inline void magick(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = "magick";
    argv.push_back(program.data());
    std::vector<std::string> copy = arguments;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* errors = nullptr;
    int status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                  &errors, &status, &error);
    const std::string said = errors ? errors : "";
    g_free(errors);
    if (!ran) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot run magick: " + message);
    }
    if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error("magick failed: " + said);
}

}  // namespace velmora::testing
