// The main window's side of adding servers (the import dialog, the paste shortcut, text files),
// copying the proxy environment, the manager's failure toast and the removal question.
#include <cstdint>
#include <string>

#include "clipboard_text.hpp"
#include "connection_messages.hpp"
#include "file_chooser.hpp"
#include "gio_await.hpp"
#include "i18n.hpp"
#include "import_dialog.hpp"
#include "links.hpp"
#include "log.hpp"
#include "subscription.hpp"
#include "sysproxy.hpp"
#include "text.hpp"
#include "toaster.hpp"
#include "ui_text.hpp"
#include "window_private.hpp"

namespace velmora::app {
namespace window {
namespace {

// A text file goes whole into memory and into a text view.
constexpr std::uint64_t import_file_limit = 16ull * 1024 * 1024;

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora::window"); }

MainTask<> paste_from_clipboard(WeakRef<VelmoraWindow> weak) {
    GdkClipboard* clipboard = nullptr;
    {
        auto self = weak.lock();
        if (!self) co_return;
        clipboard = gtk_widget_get_clipboard(GTK_WIDGET(self.get()));
    }
    std::optional<std::string> owned;
    if (clipboard_offers_text(clipboard)) {
        auto result = co_await gio_async([clipboard](GAsyncReadyCallback callback, gpointer data) {
            gdk_clipboard_read_text_async(clipboard, nullptr, callback, data);
        });
        co_await throw_if_cancelled();
        char* text = gdk_clipboard_read_text_finish(clipboard, result.get(), nullptr);
        if (text) owned = std::string(text);
        g_free(text);
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (owned && clipboard_has_link(*owned)) {
        window_open_import_dialog(self.get(), std::move(*owned));
    } else {
        window_show_problem(self.get(), i18n::tr("No server link copied"),
                            i18n::tr("The clipboard does not contain a server link."));
    }
}

void refuse_file(VelmoraWindow* self, const std::string& reason) {
    logger()->warn("cannot read file: {}", reason);
    window_show_problem(self, i18n::tr("File not read"), i18n::tr("Could not read that file."));
}

MainTask<> load_import_file(WeakRef<VelmoraWindow> weak, ObjectRef<GFile> file) {
    char* parse_name = g_file_get_parse_name(file.get());
    const std::string shown = parse_name;
    g_free(parse_name);
    // The size first, so that a huge file is refused before it is read.
    auto info_result = co_await gio_async([&file](GAsyncReadyCallback callback, gpointer data) {
        g_file_query_info_async(file.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT,
                                nullptr, callback, data);
    });
    co_await throw_if_cancelled();
    GError* error = nullptr;
    GFileInfo* info = g_file_query_info_finish(file.get(), info_result.get(), &error);
    std::uint64_t size = 0;
    if (info) {
        size = std::uint64_t(g_file_info_get_size(info));
        g_object_unref(info);
    }
    if (error || size > import_file_limit) {
        const std::string reason =
            error ? std::string(error->message)
                  : fmt::format("{} holds {} bytes, more than the {} MiB an import may hold", shown, size,
                                import_file_limit / (1024 * 1024));
        g_clear_error(&error);
        if (auto self = weak.lock()) refuse_file(self.get(), reason);
        co_return;
    }
    auto load_result = co_await gio_async([&file](GAsyncReadyCallback callback, gpointer data) {
        g_file_load_contents_async(file.get(), nullptr, callback, data);
    });
    co_await throw_if_cancelled();
    char* contents = nullptr;
    gsize length = 0;
    const bool loaded = g_file_load_contents_finish(file.get(), load_result.get(), &contents, &length, nullptr, &error);
    auto self = weak.lock();
    if (!loaded) {
        const std::string reason = error ? error->message : "unknown error";
        g_clear_error(&error);
        if (self) refuse_file(self.get(), reason);
        co_return;
    }
    std::string text;
    if (length <= import_file_limit) text = text::lossy_utf8(std::string_view(contents, length));
    g_free(contents);
    if (!self) co_return;
    // The file grew after its size was read.
    if (length > import_file_limit) {
        refuse_file(self.get(), fmt::format("{} holds {} bytes, more than the {} MiB an import may hold", shown, length,
                                            import_file_limit / (1024 * 1024)));
        co_return;
    }
    window_open_import_dialog(self.get(), std::move(text));
}

MainTask<> choose_import_file(WeakRef<VelmoraWindow> weak) {
    GtkWindow* parent = nullptr;
    if (auto self = weak.lock()) {
        parent = GTK_WINDOW(self.get());
    } else {
        co_return;
    }
    ObjectRef<GFile> file = co_await choose_file(
        parent, {i18n::tr("Import servers from a file"), i18n::tr("Text files"), {"text/plain"}, {"*.txt", "*.json"}});
    auto self = weak.lock();
    if (file && self) window_load_import_file(self.get(), file.get());
}

// Stores the servers an import brought that are not stored yet; the toast tells how many once they
// are in the list (after the store has been read, when it is still being read).
void on_servers_parsed(VelmoraImportDialog*, ServersBox* box, gpointer window) {
    auto* self = VELMORA_WINDOW(window);
    // The box stays the dialog's; the manager copies what it needs.
    const std::vector<Server>& servers = *box;
    manager_of(self).add_servers(servers, [weak = WeakRef<VelmoraWindow>(self)](std::uint64_t added) {
        if (auto shown = weak.lock()) window_show_toast(shown.get(), connection::import_result_message(added));
    });
}

void on_subscription_url(VelmoraImportDialog*, const char* address, gpointer window) {
    auto* self = VELMORA_WINDOW(window);
    const std::string downloading = i18n::tr("Downloading the subscription…");
    auto toast = ObjectRef<AdwToast>::adopt(plain_toast(downloading));
    window::add_toast(self, ObjectRef<AdwToast>(toast).release(), downloading);
    // The outcome takes the download's place at once: behind it in the queue, it would wait out
    // the download's time on screen, long after the servers were stored.
    manager_of(self).add_subscription(address, VELMORA_TOASTER(self), [toast] { adw_toast_dismiss(toast.get()); });
}

}  // namespace

void ask_to_remove(VelmoraWindow* window, const std::string& heading, const std::string& body, const std::string& id,
                   void (*remove)(ConnectionManager& manager, const std::string& id)) {
    AdwDialog* alert = adw_alert_dialog_new(heading.c_str(), body.c_str());
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(alert), "cancel", i18n::tr("Cancel").c_str());
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(alert), "remove", i18n::tr("Remove").c_str());
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(alert), "remove", ADW_RESPONSE_DESTRUCTIVE);
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(alert), "cancel");
    struct Removal {
        std::string id;
        void (*remove)(ConnectionManager&, const std::string&);
    };
    g_object_set_data_full(G_OBJECT(alert), "velmora-removal", new Removal{id, remove},
                           +[](gpointer data) { delete static_cast<Removal*>(data); });
    g_signal_connect_object(alert, "response::remove", G_CALLBACK(+[](AdwAlertDialog* dialog, const char*, gpointer w) {
                                const auto* removal = static_cast<Removal*>(g_object_get_data(G_OBJECT(dialog), "velmora-removal"));
                                removal->remove(manager_of(VELMORA_WINDOW(w)), removal->id);
                            }),
                            window, G_CONNECT_DEFAULT);
    adw_dialog_present(alert, GTK_WIDGET(window));
}

bool clipboard_has_link(std::string_view text) {
    if (links::is_share_link(text)) return true;
    for (std::string_view line : ui::lines(text)) {
        if (links::is_share_link(line)) return true;
    }
    return subscription::is_subscription_url(text);
}

gboolean on_paste_shortcut(GtkWidget* widget, GVariant*, gpointer) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(widget));
    // A text widget with the focus pastes as usual.
    if (focus && (GTK_IS_TEXT(focus) || GTK_IS_TEXT_VIEW(focus))) return FALSE;
    logger()->debug("Ctrl+V shortcut triggered");
    auto* self = VELMORA_WINDOW(widget);
    self->impl->tasks.spawn(paste_from_clipboard(WeakRef<VelmoraWindow>(self)));
    return TRUE;
}

void action_add_server(GtkWidget* widget, const char*, GVariant*) {
    window_open_import_dialog(VELMORA_WINDOW(widget), std::nullopt);
}

void action_import_file(GtkWidget* widget, const char*, GVariant*) {
    auto* self = VELMORA_WINDOW(widget);
    self->impl->tasks.spawn(choose_import_file(WeakRef<VelmoraWindow>(self)));
}

void action_copy_env(GtkWidget* widget, const char*, GVariant*) {
    auto* self = VELMORA_WINDOW(widget);
    ConnectionManager& manager = manager_of(self);
    // The port is the stored one only once the store has been read (the action waits for it).
    if (!manager.loaded()) return;
    const std::uint16_t port = manager.stored().local_port;
    const std::string exports = sysproxy::shell_exports(port);
    gdk_clipboard_set_text(gtk_widget_get_clipboard(widget), exports.c_str());
    // Named as the menu item names what it copies; a sentence would be cut at narrow widths.
    window_show_toast(self, i18n::tr("Proxy settings copied"));
}

std::optional<ToldProblem> manager_problem(const ConnectionManager& manager) {
    const std::optional<std::string>& message = manager.last_error();
    if (!message) return std::nullopt;
    // A failed connection's sentence comes without a title; its notification calls it so too.
    const std::optional<std::string>& title = manager.last_error_title();
    return ToldProblem{title ? *title : i18n::tr("Connection failed"), *message};
}

void on_manager_failed(VelmoraConnectionManager*, gpointer window) {
    auto* self = VELMORA_WINDOW(window);
    if (auto problem = manager_problem(manager_of(self))) window_show_problem(self, problem->title, problem->message);
}

}  // namespace window

void window_open_import_dialog(VelmoraWindow* window, std::optional<std::string> text) {
    window::logger()->debug("opening import dialog (prefilled: {})", text.has_value());
    VelmoraImportDialog* dialog = import_dialog_new();
    if (text) import_dialog_set_text(dialog, std::move(*text));
    g_signal_connect_object(dialog, "subscription-url", G_CALLBACK(window::on_subscription_url), window, G_CONNECT_DEFAULT);
    g_signal_connect_object(dialog, "servers-parsed", G_CALLBACK(window::on_servers_parsed), window, G_CONNECT_DEFAULT);
    adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(window));
}

void window_load_import_file(VelmoraWindow* window, GFile* file) {
    window->impl->tasks.spawn(
        window::load_import_file(WeakRef<VelmoraWindow>(window), ObjectRef<GFile>::share(file)));
}

void window_confirm_remove_server(VelmoraWindow* window, const std::string& id) {
    std::string name;
    for (const ServerEntry& entry : window::manager_of(window).stored().servers) {
        if (entry.id == id) {
            name = entry.server.name;
            break;
        }
    }
    window::logger()->debug("confirm removal of {}", id);
    // The name goes into the body, which wraps: the heading is drawn on one line when it fits, and
    // a long name would not fit a narrow dialog.
    window::ask_to_remove(window, i18n::tr("Remove Server?"),
                          ui::replace_all(i18n::tr("“%s” will be removed. You can add it again later by pasting its link."),
                                          "%s", name),
                          id,
                          [](ConnectionManager& manager, const std::string& chosen) { manager.remove_server(chosen); });
}

}  // namespace velmora::app
