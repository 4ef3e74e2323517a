#include "import_dialog.hpp"

#include <libintl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "clipboard_text.hpp"
#include "file_chooser.hpp"
#include "gio_await.hpp"
#include "links.hpp"
#include "log.hpp"
#include "object_ref.hpp"
#include "qr.hpp"
#include "runtime.hpp"
#include "subscription.hpp"
#include "template_check.hpp"
#include "text.hpp"
#include "ui_text.hpp"

using velmora::app::ServersBox;

namespace {

gpointer servers_box_copy(gpointer box) { return new ServersBox(*static_cast<const ServersBox*>(box)); }
void servers_box_free(gpointer box) { delete static_cast<ServersBox*>(box); }

}  // namespace

G_DEFINE_BOXED_TYPE(VelmoraServersBox, velmora_servers_box, servers_box_copy, servers_box_free)

namespace velmora::app {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora::import_dialog::imp"); }

enum Signal { ServersParsed, SubscriptionUrl, SignalCount };
guint signals[SignalCount];

}  // namespace

// The dialog's background jobs are not cancelled when it goes: each holds a weak reference and
// ends without effect, or keeps the dialog until its outcome is applied (screen). An import ends
// without effect once the dialog is closed: closing is how the user takes it back.
struct ImportDialogImpl {
    // Counts the changes of the text; an analysis applies only to the text it was made for.
    std::uint64_t generation = 0;
    // The latest text needs the link parser (it is neither blank nor a subscription address).
    bool needs_parse = false;
    bool analysing = false;
    // Background jobs under way (analysis, import, image decoding).
    int working = 0;
    // The whole text while it is too long to show: the text view then holds only its beginning
    // and cannot be edited, and this is the dialog's text. Shared with the parses that read it, so
    // that megabytes are not copied on the main loop for each.
    std::shared_ptr<const std::string> held;
    // The dialog has been closed; an import still reading then stores nothing.
    bool closed = false;
};

}  // namespace velmora::app

struct _VelmoraImportDialog {
    AdwDialog parent_instance;

    GtkButton* import_button;
    GtkTextView* text_view;
    GtkLabel* preview_label;
    GtkButton* paste_button;
    GtkLabel* hint_label;
    GtkButton* qr_image_button;
    GtkButton* qr_screen_button;

    velmora::app::ImportDialogImpl* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraImportDialog, velmora_import_dialog, ADW_TYPE_DIALOG)

namespace velmora::app {
namespace {

using Dialog = VelmoraImportDialog;

struct Counts {
    std::size_t servers = 0;
    std::size_t failed = 0;
};

using SharedText = std::shared_ptr<const std::string>;

// The dialog's whole text: the held one, or a copy of the text view's.
SharedText current_text(Dialog* dialog) {
    if (dialog->impl->held) return dialog->impl->held;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(dialog->text_view);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    auto owned = std::make_shared<const std::string>(text);
    g_free(text);
    return owned;
}

// Parses the text on the blocking pool.
asio::awaitable<links::ParsedLinks> parse_off_main(SharedText text) {
    co_return co_await runtime::run_blocking([text = std::move(text)] { return links::parse_links(*text); });
}

asio::awaitable<Counts> count_off_main(SharedText text) {
    co_return co_await runtime::run_blocking([text = std::move(text)] {
        const links::ParsedLinks parsed = links::parse_links(*text);
        return Counts{parsed.servers.size(), parsed.failures.size()};
    });
}

// Re-parses until the result belongs to the latest text; a burst of keystrokes during one parse
// costs one more parse, not one per keystroke.
MainTask<> analyse(WeakRef<Dialog> weak) {
    for (;;) {
        std::uint64_t request = 0;
        SharedText text;
        {
            auto self = weak.lock();
            if (!self) co_return;
            ImportDialogImpl& impl = *self->impl;
            // The analysis starts a turn after the keystroke that asked for it: by then the text may
            // have become blank or an address, whose hint and button are already set and are not
            // the parser's to judge.
            if (!impl.needs_parse) {
                impl.analysing = false;
                --impl.working;
                co_return;
            }
            request = impl.generation;
            text = current_text(self.get());
        }
        const Counts counts = co_await on_runtime(count_off_main(std::move(text)));
        auto self = weak.lock();
        if (!self) co_return;
        ImportDialogImpl& impl = *self->impl;
        if (impl.generation == request) {
            gtk_widget_set_sensitive(GTK_WIDGET(self->import_button), counts.servers > 0);
            import_dialog_show_hint(self.get(), import_hint(counts.servers, counts.failed));
        } else if (impl.needs_parse) {
            continue;
        }
        impl.analysing = false;
        --impl.working;
        co_return;
    }
}

void on_text_changed(GtkTextBuffer*, Dialog* self) {
    ImportDialogImpl& impl = *self->impl;
    ++impl.generation;
    const SharedText shared = current_text(self);
    const std::string& text = *shared;
    impl.needs_parse = false;
    if (text::trim(text).empty()) {
        gtk_widget_set_sensitive(GTK_WIDGET(self->import_button), FALSE);
        gtk_widget_set_visible(GTK_WIDGET(self->hint_label), FALSE);
        return;
    }
    if (subscription_address(text)) {
        gtk_widget_set_sensitive(GTK_WIDGET(self->import_button), TRUE);
        import_dialog_show_hint(self, ui::tr("Subscription address: the servers will be downloaded and kept up to date."));
        return;
    }
    impl.needs_parse = true;
    gtk_widget_set_sensitive(GTK_WIDGET(self->import_button), FALSE);
    if (!impl.analysing) {
        impl.analysing = true;
        ++impl.working;
        spawn(analyse(WeakRef<Dialog>(self)));
    }
}

// ---- import ----

MainTask<> import_links(ObjectRef<Dialog> self, SharedText text) {
    links::ParsedLinks parsed = co_await on_runtime(parse_off_main(std::move(text)));
    --self->impl->working;
    if (self->impl->closed) co_return;
    if (parsed.servers.empty()) {
        import_dialog_show_hint(self.get(), ui::tr("No valid link found."));
        co_return;
    }
    if (!parsed.failures.empty()) logger()->warn("{} link(s) ignored while importing", parsed.failures.size());
    ServersBox box = std::move(parsed.servers);
    g_signal_emit(self.get(), signals[ServersParsed], 0, &box);
    adw_dialog_close(ADW_DIALOG(self.get()));
}

void on_import_clicked(Dialog* self, GtkButton*) {
    SharedText text = current_text(self);
    if (auto address = subscription_address(*text)) {
        g_signal_emit(self, signals[SubscriptionUrl], 0, address->c_str());
        adw_dialog_close(ADW_DIALOG(self));
        return;
    }
    // The dialog stays until the parse has ended and its signal has been emitted.
    gtk_widget_set_sensitive(GTK_WIDGET(self->import_button), FALSE);
    ++self->impl->working;
    spawn(import_links(ObjectRef<Dialog>::share(self), std::move(text)));
}

// ---- QR codes and the clipboard ----

// Makes `button` insensitive and counts a job, before the job's coroutine first runs.
void start_job(Dialog* self, GtkButton* button) {
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    ++self->impl->working;
}

// Runs a QR read on the blocking pool, `start_job` having made `button` insensitive; a text
// replaces the dialog's text, an error calls `failed` with it.
template <typename Read, typename Failed>
MainTask<> read_code(WeakRef<Dialog> weak, GtkButton* Dialog::*button, Read read, Failed failed) {
    qr::Result result = co_await on_runtime(runtime::run_blocking(std::move(read)));
    auto self = weak.lock();
    if (!self) co_return;
    gtk_widget_set_sensitive(GTK_WIDGET(self.get()->*button), TRUE);
    --self->impl->working;
    if (result) {
        import_dialog_set_text(self.get(), *result);
    } else {
        failed(self.get(), result.error());
    }
}

// Owns a reference to a texture that a pool thread encodes: GDK textures are immutable and may
// be read from any thread.
struct TextureRef {
    explicit TextureRef(GdkTexture* t) : texture(GDK_TEXTURE(g_object_ref(t))) {}
    TextureRef(TextureRef&& other) noexcept : texture(std::exchange(other.texture, nullptr)) {}
    TextureRef(const TextureRef&) = delete;
    ~TextureRef() {
        if (texture) g_object_unref(texture);
    }
    GdkTexture* texture;
};

MainTask<> paste_from_clipboard(WeakRef<Dialog> weak) {
    GdkClipboard* clipboard = nullptr;
    {
        auto self = weak.lock();
        if (!self) co_return;
        clipboard = gtk_widget_get_clipboard(GTK_WIDGET(self.get()));
    }
    // The clipboard belongs to the display, which outlives the dialog.
    if (clipboard_offers_text(clipboard)) {
        auto text_result = co_await gio_async([clipboard](GAsyncReadyCallback callback, gpointer data) {
            gdk_clipboard_read_text_async(clipboard, nullptr, callback, data);
        });
        co_await throw_if_cancelled();
        char* text = gdk_clipboard_read_text_finish(clipboard, text_result.get(), nullptr);
        if (text) {
            std::string owned = text;
            g_free(text);
            if (auto self = weak.lock()) import_dialog_set_text(self.get(), std::move(owned));
            co_return;
        }
    }
    auto texture_result = co_await gio_async([clipboard](GAsyncReadyCallback callback, gpointer data) {
        gdk_clipboard_read_texture_async(clipboard, nullptr, callback, data);
    });
    co_await throw_if_cancelled();
    GdkTexture* texture = gdk_clipboard_read_texture_finish(clipboard, texture_result.get(), nullptr);
    if (!texture) co_return;
    TextureRef owned(texture);
    g_object_unref(texture);
    if (auto self = weak.lock()) {
        start_job(self.get(), self->paste_button);
    } else {
        co_return;
    }
    co_await read_code(
        weak, &Dialog::paste_button,
        [image = std::move(owned)] {
            GBytes* png = gdk_texture_save_to_png_bytes(image.texture);
            gsize size = 0;
            const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(png, &size));
            qr::Result decoded = qr::read_from_bytes(std::span(data, size));
            g_bytes_unref(png);
            return decoded;
        },
        [](Dialog* self, const std::string&) { import_dialog_show_hint(self, ui::tr("No QR code was found in that image.")); });
}

void on_paste_clicked(Dialog* self, GtkButton*) { spawn(paste_from_clipboard(WeakRef<Dialog>(self))); }

MainTask<> choose_qr_image(WeakRef<Dialog> weak) {
    GtkWindow* parent = nullptr;
    if (auto self = weak.lock()) {
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(self.get()));
        parent = GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    } else {
        co_return;
    }
    ObjectRef<GFile> file =
        co_await choose_file(parent, {ui::tr("Choose an image with a QR code"), ui::tr("Images"), {"image/*"}, {}});
    if (!file) co_return;
    char* path = g_file_get_path(file.get());
    if (!path) co_return;
    std::string local = path;
    g_free(path);
    if (auto self = weak.lock()) import_dialog_read_qr_file(self.get(), std::move(local));
}

void on_qr_image_clicked(Dialog* self, GtkButton*) { spawn(choose_qr_image(WeakRef<Dialog>(self))); }

MainTask<> read_screen(ObjectRef<Dialog> self) {
    std::optional<qr::Result> result;
    try {
        result = co_await on_runtime(qr::read_from_screen());
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // The screen task ended abnormally: the button comes back, nothing else.
    }
    gtk_widget_set_sensitive(GTK_WIDGET(self->qr_screen_button), TRUE);
    --self->impl->working;
    if (!result) co_return;
    if (*result) {
        import_dialog_set_text(self.get(), **result);
    } else {
        logger()->warn("screen QR failed: {}", result->error());
        import_dialog_show_hint(self.get(),
                                ui::tr("No QR code was found on the screen. Make sure it is fully visible and try again."));
    }
}

void on_qr_screen_clicked(Dialog* self, GtkButton*) {
    // The read keeps the dialog until its result is applied, even when the dialog is closed.
    start_job(self, self->qr_screen_button);
    spawn(read_screen(ObjectRef<Dialog>::share(self)));
}

}  // namespace

// ---- the class ----

}  // namespace velmora::app

using namespace velmora::app;

static void velmora_import_dialog_constructed(GObject* object) {
    G_OBJECT_CLASS(velmora_import_dialog_parent_class)->constructed(object);
    auto* self = VELMORA_IMPORT_DIALOG(object);
    g_signal_connect_object(gtk_text_view_get_buffer(self->text_view), "changed", G_CALLBACK(on_text_changed), self,
                            G_CONNECT_DEFAULT);
}

static void velmora_import_dialog_closed(AdwDialog* dialog) {
    VELMORA_IMPORT_DIALOG(dialog)->impl->closed = true;
    if (ADW_DIALOG_CLASS(velmora_import_dialog_parent_class)->closed) {
        ADW_DIALOG_CLASS(velmora_import_dialog_parent_class)->closed(dialog);
    }
}

static void velmora_import_dialog_dispose(GObject* object) {
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_IMPORT_DIALOG);
    G_OBJECT_CLASS(velmora_import_dialog_parent_class)->dispose(object);
}

static void velmora_import_dialog_finalize(GObject* object) {
    delete VELMORA_IMPORT_DIALOG(object)->impl;
    G_OBJECT_CLASS(velmora_import_dialog_parent_class)->finalize(object);
}

static void velmora_import_dialog_class_init(VelmoraImportDialogClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = velmora_import_dialog_constructed;
    object_class->dispose = velmora_import_dialog_dispose;
    object_class->finalize = velmora_import_dialog_finalize;
    ADW_DIALOG_CLASS(klass)->closed = velmora_import_dialog_closed;

    // The list lives until the emission returns: handlers get it without a copy of every server.
    signals[ServersParsed] = g_signal_new("servers-parsed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                          nullptr, nullptr, G_TYPE_NONE, 1,
                                          VELMORA_TYPE_SERVERS_BOX | G_SIGNAL_TYPE_STATIC_SCOPE);
    signals[SubscriptionUrl] = g_signal_new("subscription-url", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                            nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);

    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/import-dialog.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, import_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, text_view);
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, preview_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, paste_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, hint_label);
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, qr_image_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraImportDialog, qr_screen_button);
    gtk_widget_class_bind_template_callback(widget_class, on_import_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_qr_image_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_qr_screen_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_paste_clicked);
}

static void velmora_import_dialog_init(VelmoraImportDialog* self) {
    self->impl = new ImportDialogImpl{};
    gtk_widget_init_template(GTK_WIDGET(self));
    constexpr const char* name = "import-dialog.ui";
    require_child(name, self->import_button, GTK_TYPE_BUTTON, "import_button");
    require_child(name, self->text_view, GTK_TYPE_TEXT_VIEW, "text_view");
    require_child(name, self->preview_label, GTK_TYPE_LABEL, "preview_label");
    require_child(name, self->paste_button, GTK_TYPE_BUTTON, "paste_button");
    require_child(name, self->hint_label, GTK_TYPE_LABEL, "hint_label");
    require_child(name, self->qr_image_button, GTK_TYPE_BUTTON, "qr_image_button");
    require_child(name, self->qr_screen_button, GTK_TYPE_BUTTON, "qr_screen_button");
}

namespace velmora::app {

VelmoraImportDialog* import_dialog_new() {
    return VELMORA_IMPORT_DIALOG(g_object_new(VELMORA_TYPE_IMPORT_DIALOG, nullptr));
}

std::string import_dialog_text(VelmoraImportDialog* dialog) { return *current_text(dialog); }

void import_dialog_set_text(VelmoraImportDialog* dialog, std::string text) {
    // The buffer refuses text holding NUL; U+FFFD shows where it was. A text without one is taken
    // as it is: a file's megabytes are not copied on the main loop.
    auto cleaned = std::make_shared<std::string>();
    std::string& clean = *cleaned;
    if (text.find('\0') == std::string::npos) {
        clean = std::move(text);
    } else {
        clean.reserve(text.size());
        const std::string_view rest = text;
        for (std::size_t at = 0;;) {
            const std::size_t nul = rest.find('\0', at);
            clean.append(rest.substr(at, nul - at));
            if (nul == std::string_view::npos) break;
            clean.append("\xEF\xBF\xBD");
            at = nul + 1;
        }
    }
    ImportDialogImpl& impl = *dialog->impl;
    std::optional<std::string> preview = import_preview(clean);
    const bool whole = !preview;
    gtk_text_view_set_editable(dialog->text_view, whole);
    gtk_text_view_set_cursor_visible(dialog->text_view, whole);
    gtk_widget_set_visible(GTK_WIDGET(dialog->preview_label), !whole);
    // Held before the buffer changes: the analysis that the change starts reads the dialog's text.
    if (whole) {
        impl.held.reset();
    } else {
        impl.held = std::move(cleaned);
    }
    const std::string& shown = whole ? clean : *preview;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(dialog->text_view), shown.data(), int(shown.size()));
}

std::optional<std::string> import_preview(std::string_view text) {
    const auto too_long = [](std::string_view line) { return line.size() > import_preview_line_limit; };
    if (text.size() <= import_preview_limit && std::ranges::none_of(ui::lines(text), too_long)) return std::nullopt;
    std::string preview;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
        rest.remove_prefix(line.size());
        if (too_long(ui::lines(line).front())) {
            // Cut on a character boundary.
            std::size_t end = import_preview_line_limit;
            while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
            const bool ended = line.ends_with('\n');
            line = line.substr(0, end);
            if (preview.size() + line.size() > import_preview_limit) break;
            preview.append(line);
            preview.append(ended ? "\u2026\n" : "\u2026");
            continue;
        }
        if (preview.size() + line.size() > import_preview_limit) break;
        preview.append(line);
    }
    return preview;
}

void import_dialog_show_hint(VelmoraImportDialog* dialog, std::string_view text) {
    const std::string owned(text);
    gtk_label_set_label(dialog->hint_label, owned.c_str());
    gtk_widget_set_visible(GTK_WIDGET(dialog->hint_label), TRUE);
}

void import_dialog_read_qr_file(VelmoraImportDialog* dialog, std::string path) {
    start_job(dialog, dialog->qr_image_button);
    spawn(read_code(
        WeakRef<VelmoraImportDialog>(dialog), &VelmoraImportDialog::qr_image_button,
        [path = std::move(path)] { return qr::read_from_file(path); },
        [](VelmoraImportDialog* self, const std::string& error) {
            logger()->warn("QR decode failed: {}", error);
            import_dialog_show_hint(self, ui::tr("No QR code was found in that image."));
        }));
}

std::optional<std::string> subscription_address(std::string_view text) {
    std::optional<std::string> candidate;
    for (std::string_view line : ui::lines(text)) {
        const std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        if (candidate) return std::nullopt;
        candidate = std::string(trimmed);
    }
    if (!candidate || !subscription::is_subscription_url(*candidate)) return std::nullopt;
    return candidate;
}

std::string import_hint(std::size_t servers, std::size_t failed) {
    std::string hint = servers > 0 ? ui::count(servers, "%n server ready to add.", "%n servers ready to add.")
                                   : ui::tr("No valid link found.");
    if (failed > 0) {
        hint += ' ';
        hint += ui::count(failed, "%n link could not be read.", "%n links could not be read.");
    }
    return hint;
}

bool import_dialog_is_working(VelmoraImportDialog* dialog) { return dialog->impl->working > 0; }

}  // namespace velmora::app
