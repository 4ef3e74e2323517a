/*
 * Turns images from a file, from encoded bytes or from a portal screenshot into grey pixels, and
 * grey pixels into QR text. read_from_file and read_from_bytes each hand a gdk-pixbuf loader and a
 * chunk reader to decode_with. decode_with feeds the loader, refuses oversized images through
 * on_size_prepared and converts the result with to_grey, after which decode_image runs the QR
 * reader. read_from_screen gets a URI from the portal, turns it into a local path with
 * screenshot_path, then decodes and deletes that file on the blocking pool.
 */
#include "qr.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <ZXing/ReadBarcode.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "portal_request.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "url.hpp"

namespace velmora::qr {

namespace asio = boost::asio;

namespace {

// The same text stands for an empty or too-short image and for an image with no readable symbol,
// so callers cannot tell these apart.
constexpr const char* no_code = "no QR code found";

// ---- decoding encoded images ----

struct LoaderDeleter {
    // Runs on every exit from decode_with, early error returns included; after decode_with's own
    // close, this is the second close the next comment means.
    void operator()(GdkPixbufLoader* loader) const {
        // A loader must be closed before it goes; a second close only reports an error.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};
using Loader = std::unique_ptr<GdkPixbufLoader, LoaderDeleter>;

// Shared with on_size_prepared through the signal's user data; the size is kept only for the
// refusal text.
struct SizeCheck {
    int width = 0;
    int height = 0;
    bool too_large = false;
};

// Runs when the decoder has read the header and before it allocates the pixels: an image over the
// limit is shrunk to nothing, which makes the decoder stop with an error instead of allocating.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    check->width = width;
    check->height = height;
    // 64-bit arithmetic, with negative sizes taken as 0, at 4 bytes per pixel: 11585x11585 gives
    // 536,848,900 bytes, just under the 536,870,912 limit; 20000x20000 gives 1.6e9 and is refused.
    const std::uint64_t bytes = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0)) * 4;
    if (bytes > decode_limit_bytes) {
        check->too_large = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

// Feeds the loader with the chunks `read` gives (an empty chunk ends the data) and converts the
// decoded image to grey.
template <typename Read>
std::expected<GreyImage, std::string> decode_with(Loader loader, Read read) {
    SizeCheck check;
    // Connected before the first write, so the handler sees the header whichever chunk carries it.
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
    auto refused = [&]() -> std::string {
        return fmt::format("image of {}x{} pixels exceeds the decode limit of {} MiB", check.width, check.height,
                           decode_limit_bytes / (1024 * 1024));
    };
    GError* error = nullptr;
    for (;;) {
        auto chunk = read();
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->empty()) break;
        // too_large is tested even after a successful write, so a refused image stops at the chunk
        // that held its header instead of reading the rest.
        if (!gdk_pixbuf_loader_write(loader.get(), chunk->data(), chunk->size(), &error) || check.too_large) {
            std::string message = check.too_large ? refused() : std::string(error ? error->message : "decode failed");
            g_clear_error(&error);
            return std::unexpected(std::move(message));
        }
    }
    // The close decodes the last buffered data; a refused image may fail only here, so too_large
    // is tested before the close's own error.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    if (check.too_large) {
        g_clear_error(&error);
        return std::unexpected(refused());
    }
    // The pixbuf belongs to the loader, so it is converted below while the loader still lives.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!closed || !pixbuf) {
        std::string message = error ? error->message : "the image could not be decoded";
        g_clear_error(&error);
        return std::unexpected(std::move(message));
    }
    return to_grey(pixbuf);
}

// The decoder whose extension table holds the file name's extension (compared without regard to
// ASCII case), or none.
GdkPixbufFormat* format_for_extension(std::string_view file_name) {
    // rfind takes the last dot: "a.tar.PNG" gives "png", while "README" and "shot." give no
    // decoder.
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return nullptr;
    const std::string extension = text::ascii_lower(file_name.substr(dot + 1));
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* found = nullptr;
    for (GSList* item = formats; item && !found; item = item->next) {
        auto* format = static_cast<GdkPixbufFormat*>(item->data);
        char** extensions = gdk_pixbuf_format_get_extensions(format);
        for (char** e = extensions; e && *e; ++e) {
            if (text::ascii_lower(*e) == extension) {
                found = format;
                break;
            }
        }
        g_strfreev(extensions);
    }
    // Only the list is freed; the formats belong to gdk-pixbuf, so the returned pointer stays
    // usable.
    g_slist_free(formats);
    return found;
}

// ---- the Screenshot portal ----

asio::awaitable<Result> screenshot_uri() {
    // Modal, with no dialog for the user (interactive false).
    portal::Call call{
        .interface = "org.freedesktop.portal.Screenshot",
        .method = "Screenshot",
        // No parent window.
        .arguments = {portal::Variant(g_variant_new_string(""))},
        .options = {
            {"modal", portal::Variant(g_variant_new_boolean(TRUE))},
            {"interactive", portal::Variant(g_variant_new_boolean(FALSE))},
        },
    };
    auto results = co_await portal::request(std::move(call));
    if (!results) co_return std::unexpected(results.error().to_string());
    const char* uri = nullptr;
    // "&s" borrows the text from the variant, so it is copied into a std::string before the
    // results go away.
    if (!g_variant_lookup(results->get(), "uri", "&s", &uri)) {
        co_return std::unexpected(
            portal::Error{portal::Error::Kind::BadAnswer, {}, "no \"uri\" text in the results"}.to_string());
    }
    co_return std::string(uri);
}

}  // namespace

Result decode_image(GreyImage image) {
    // An image too small for its stated size is treated as empty, so the reader never looks past
    // the buffer.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() < std::size_t(image.width) * std::size_t(image.height)) {
        return std::unexpected(no_code);
    }
    ZXing::ReaderOptions options;
    options.setFormats(ZXing::BarcodeFormat::QRCode);
    // One pass over the image as it is.
    options.setTryRotate(false);
    options.setTryInvert(false);
    options.setTryDownscale(false);
    options.setTryHarder(true);
    const ZXing::ImageView view(image.pixels.data(), int(image.width), int(image.height), ZXing::ImageFormat::Lum);
    std::string joined;
    bool any = false;
    // Two symbols "A" and "B" give "A\nB"; if every symbol is invalid or not UTF-8, the result is
    // no_code.
    for (const auto& barcode : ZXing::ReadBarcodes(view, options)) {
        if (!barcode.isValid()) continue;
        const auto& bytes = barcode.bytes();
        const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!text::is_valid_utf8(content)) continue;
        if (any) joined.push_back('\n');
        joined.append(content);
        any = true;
    }
    if (!any) return std::unexpected(no_code);
    return joined;
}

// Grey (128,128,128) gives (10000*128+5000)/10000 = 128; pure red 255 gives (542130+5000)/10000 =
// 54.
GreyImage to_grey(GdkPixbuf* pixbuf) {
    GreyImage image;
    image.width = std::uint32_t(gdk_pixbuf_get_width(pixbuf));
    image.height = std::uint32_t(gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // The output is packed at width bytes per row, while input rows are found through the stride,
    // which may include padding.
    image.pixels.resize(std::size_t(image.width) * image.height);
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const guint8* row = pixels + std::size_t(y) * std::size_t(stride);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Stepping by the channel count skips alpha when present; only the first three
            // channels are read.
            const guint8* p = row + std::size_t(x) * std::size_t(channels);
            // Integer weights summing to 10000, so that grey input keeps its level exactly.
            *out++ = std::uint8_t((2126u * p[0] + 7152u * p[1] + 722u * p[2] + 5000u) / 10000u);
        }
    }
    return image;
}

Result read_from_file(std::string_view path) {
    const std::string name(path);
    // fclose runs on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!file) return std::unexpected(fmt::format("cannot open {}: {}", text::lossy_utf8(path), std::strerror(errno)));
    // Only the last path element is looked at, so a dot in a folder name never counts as an
    // extension.
    const std::string file_name = std::filesystem::path(name).filename().string();
    GdkPixbufFormat* format = format_for_extension(file_name);
    if (!format) {
        return std::unexpected(fmt::format("no image decoder for the file name {}", text::lossy_utf8(file_name)));
    }
    char* format_name = gdk_pixbuf_format_get_name(format);
    GError* error = nullptr;
    Loader loader(gdk_pixbuf_loader_new_with_type(format_name, &error));
    g_free(format_name);
    if (!loader) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(std::move(message));
    }
    // One buffer, reused for each chunk: the span from one call is valid only until the next, and
    // decode_with writes it before asking again.
    std::array<guint8, 64 * 1024> buffer{};
    auto grey = decode_with(std::move(loader), [&]() -> std::expected<std::span<const guint8>, std::string> {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        // fread returning 0 without an error is the end of the file, and the empty span ends
        // decoding.
        if (got == 0 && std::ferror(file.get())) {
            return std::unexpected(fmt::format("cannot read {}: {}", text::lossy_utf8(path), std::strerror(errno)));
        }
        return std::span<const guint8>(buffer.data(), got);
    });
    if (!grey) return std::unexpected(std::move(grey.error()));
    return decode_image(std::move(*grey));
}

Result read_from_bytes(std::span<const std::uint8_t> bytes) {
    bool fed = false;
    auto grey = decode_with(Loader(gdk_pixbuf_loader_new()), [&]() -> std::expected<std::span<const guint8>, std::string> {
        // The first call gives all the bytes, the second an empty span; empty input ends at once,
        // and the close then reports the failure.
        if (std::exchange(fed, true)) return std::span<const guint8>();
        return bytes;
    });
    if (!grey) return std::unexpected(std::move(grey.error()));
    return decode_image(std::move(*grey));
}

Result screenshot_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::unexpected(fmt::format("unexpected screenshot uri {}", uri));
    std::string path = url::percent_decode_text(uri.substr(scheme.size()));
    // "file://host/x" names a file on another host; as a path it would be relative to the working
    // folder, which is nothing to read or delete.
    if (!path.starts_with('/')) return std::unexpected(fmt::format("unexpected screenshot uri {}", uri));
    return path;
}

asio::awaitable<Result> read_from_screen() {
    const Result uri = co_await screenshot_uri();
    // Each step's error text is passed on unchanged.
    if (!uri) co_return uri;
    const Result path = screenshot_path(*uri);
    if (!path) co_return path;
    // The path is captured by value because the work runs elsewhere while this coroutine is
    // suspended; the file is removed whether or not decoding worked, and removal errors are
    // ignored.
    co_return co_await runtime::run_blocking([file = *path] {
        Result decoded = read_from_file(file);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return decoded;
    });
}

}  // namespace velmora::qr
