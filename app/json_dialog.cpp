/*
 * Shows an engine configuration as JSON text and lets the user check it with the engine
 * (Validate), check and use it (Apply), or return to the configuration built from the selected
 * server (Reset). Both check buttons go through `check`, which parses the text locally, turns the
 * two buttons off and spawns `on_check_result`. That coroutine waits for any other dialog's check,
 * runs `check_config_task` on the runtime (write the check file, run the engine's test mode,
 * delete the file), turns the buttons back on and shows the outcome. A successful Apply stores the
 * raw text as the manager's override. The manager reference lives in the impl until finalize, so a
 * check that ends after the dialog is closed can still apply its outcome.
 */
#include "json_dialog.hpp"

#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "config_text.hpp"
#include "i18n.hpp"
#include "object_ref.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "supervisor.hpp"
#include "template_check.hpp"

namespace {

// Heap-held so it can carry a C++ member. It is created in init and deleted in finalize, which
// runs after dispose, so a running check still finds the manager.
struct JsonDialogImpl {
    velmora::app::ObjectRef<VelmoraConnectionManager> manager;
};

}  // namespace

// Template children are bound by class_init. `gtk_widget_dispose_template` sets these fields to
// NULL, which is what the null checks in the helpers below rely on.
struct _VelmoraJsonDialog {
    AdwDialog parent_instance;
    GtkButton* validate_button;
    GtkButton* apply_button;
    GtkButton* reset_button;
    AdwBanner* banner;
    GtkTextView* text_view;
    GtkLabel* result_label;
    JsonDialogImpl* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraJsonDialog, velmora_json_dialog, ADW_TYPE_DIALOG)

namespace {

using velmora::app::MainTask;
using velmora::app::ObjectRef;
using velmora::app::WeakRef;
namespace i18n = velmora::i18n;

// Main-thread flag: a check of any dialog is running. Checks share the check file, so a later one
// waits until the running one has deleted it.
bool check_running = false;

void show_result(VelmoraJsonDialog* self, const std::string& text, bool is_error) {
    if (!self->result_label) return;  // disposed while its check ran
    // Engine output may hold any bytes; a label takes UTF-8 only, shown as plain text.
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    gtk_label_set_label(self->result_label, valid);
    gtk_widget_remove_css_class(GTK_WIDGET(self->result_label), "error");
    gtk_widget_remove_css_class(GTK_WIDGET(self->result_label), "success");
    // Both classes are removed first so that only the class for this outcome remains: an error
    // followed by a success shows only "success".
    gtk_widget_add_css_class(GTK_WIDGET(self->result_label), is_error ? "error" : "success");
    gtk_widget_set_visible(GTK_WIDGET(self->result_label), TRUE);
}

void set_check_buttons_sensitive(VelmoraJsonDialog* self, bool sensitive) {
    // All the template fields are cleared together at dispose, so testing this one button stands
    // for both.
    if (!self->validate_button) return;  // disposed while its check ran
    gtk_widget_set_sensitive(GTK_WIDGET(self->validate_button), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(self->apply_button), sensitive);
}

std::string buffer_text(VelmoraJsonDialog* self) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(self->text_view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out invisible text. The copy into the returned std::string happens before
    // g_autofree frees the buffer's string.
    g_autofree char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    return text;
}

MainTask<> on_check_result(WeakRef<VelmoraJsonDialog> weak, nlohmann::ordered_json document, bool apply,
                           std::string text) {
    // Kept from the first step on, so that an outcome still reaches a dialog closed meanwhile.
    ObjectRef<VelmoraJsonDialog> self = weak.lock();
    if (!self) co_return;
    while (check_running) co_await velmora::app::sleep(std::chrono::milliseconds(50));
    // Nothing suspends between the end of the wait and this assignment. Two checks waiting on the
    // main thread therefore cannot both get past the loop.
    check_running = true;
    std::optional<velmora::Result<void>> outcome;
    try {
        // Runs the task on the runtime and resumes here on the main thread. If the task throws,
        // `outcome` stays empty.
        outcome = co_await velmora::app::on_runtime(
            velmora::app::check_config_task(std::move(document), velmora::paths::core_dir()));
    } catch (...) {
        // The task was cancelled or ended abnormally: nothing to report.
    }
    // The flag is cleared and the buttons are turned back on even when there is no outcome, so a
    // failed or cancelled check never blocks later ones.
    check_running = false;
    set_check_buttons_sensitive(self.get(), true);
    if (!outcome) co_return;
    if (*outcome) {
        if (apply) {
            // What is stored is the buffer text as typed, not the parsed document. Once an
            // override exists, Reset becomes usable.
            if (self->impl->manager) velmora::ConnectionManager::of(self->impl->manager.get()).set_config_override(text);
            if (self->reset_button) gtk_widget_set_sensitive(GTK_WIDGET(self->reset_button), TRUE);
            show_result(self.get(), i18n::tr("Configuration accepted by the engine and in use."), false);
        } else {
            show_result(self.get(), i18n::tr("Configuration accepted by the engine."), false);
        }
        co_return;
    }
    // The engine's test mode opens no tunnel device, so even a permission text is a real rejection.
    show_result(self.get(), i18n::fill(i18n::tr("The engine rejected it: %s"), "%s", outcome->error().to_string()), true);
}

// A syntax error is reported here without starting the engine. Validate and Apply stay insensitive
// until `on_check_result` turns them back on. Only a weak reference goes into the coroutine, and
// its first step locks it.
void check(VelmoraJsonDialog* self, bool apply) {
    std::string text = buffer_text(self);
    auto parsed = velmora::config_text::parse(text);
    if (!parsed) {
        show_result(self, i18n::fill(i18n::tr("Not valid JSON: %s"), "%s", parsed.error().to_string()), true);
        return;
    }
    set_check_buttons_sensitive(self, false);
    velmora::app::spawn(on_check_result(WeakRef<VelmoraJsonDialog>(self), std::move(*parsed), apply, std::move(text)));
}

void on_validate_clicked(VelmoraJsonDialog* self, GtkButton*) { check(self, false); }
void on_apply_clicked(VelmoraJsonDialog* self, GtkButton*) { check(self, true); }

void on_reset_clicked(VelmoraJsonDialog* self, GtkButton*) {
    if (self->impl->manager) {
        auto& manager = velmora::ConnectionManager::of(self->impl->manager.get());
        // After the override is cleared, the buffer is refilled with the built configuration.
        // Without a preview (no server selected), the user's text stays in the view.
        manager.set_config_override(std::nullopt);
        if (const auto preview = manager.engine_config_preview()) {
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(self->text_view), preview->c_str(), -1);
        }
    }
    show_result(self, i18n::tr("Back to the automatic configuration."), false);
    gtk_widget_set_sensitive(GTK_WIDGET(self->reset_button), FALSE);
}

void json_dialog_dispose(GObject* object) {
    // The manager stays until finalize: a check still running applies its outcome to it.
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_JSON_DIALOG);
    G_OBJECT_CLASS(velmora_json_dialog_parent_class)->dispose(object);
}

void json_dialog_finalize(GObject* object) {
    // Deleting the impl releases the manager reference.
    delete VELMORA_JSON_DIALOG(object)->impl;
    G_OBJECT_CLASS(velmora_json_dialog_parent_class)->finalize(object);
}

}  // namespace

static void velmora_json_dialog_class_init(VelmoraJsonDialogClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = json_dialog_dispose;
    object_class->finalize = json_dialog_finalize;
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    // The callback names bound below must match the handler names in the ui file.
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/json-dialog.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraJsonDialog, validate_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraJsonDialog, apply_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraJsonDialog, reset_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraJsonDialog, banner);
    gtk_widget_class_bind_template_child(widget_class, VelmoraJsonDialog, text_view);
    gtk_widget_class_bind_template_child(widget_class, VelmoraJsonDialog, result_label);
    gtk_widget_class_bind_template_callback(widget_class, on_validate_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_apply_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_reset_clicked);
}

static void velmora_json_dialog_init(VelmoraJsonDialog* self) {
    // The impl exists before the template is built, so it is never null while a signal handler can
    // run.
    self->impl = new JsonDialogImpl{};
    gtk_widget_init_template(GTK_WIDGET(self));
    constexpr const char* ui = "json-dialog.ui";
    velmora::app::require_child(ui, self->validate_button, GTK_TYPE_BUTTON, "validate_button");
    velmora::app::require_child(ui, self->apply_button, GTK_TYPE_BUTTON, "apply_button");
    velmora::app::require_child(ui, self->reset_button, GTK_TYPE_BUTTON, "reset_button");
    velmora::app::require_child(ui, self->banner, ADW_TYPE_BANNER, "banner");
    velmora::app::require_child(ui, self->text_view, GTK_TYPE_TEXT_VIEW, "text_view");
    velmora::app::require_child(ui, self->result_label, GTK_TYPE_LABEL, "result_label");
}

namespace velmora::app {

VelmoraJsonDialog* json_dialog_new(VelmoraConnectionManager* manager) {
    auto* self = VELMORA_JSON_DIALOG(g_object_new(VELMORA_TYPE_JSON_DIALOG, nullptr));
    self->impl->manager = ObjectRef<VelmoraConnectionManager>::share(manager);
    auto& impl = ConnectionManager::of(manager);
    const Profiles profiles = impl.profiles();
    std::string text;
    // The text is chosen in order: the stored override, then the built preview, then a hint. Reset
    // is sensitive only when an override is stored.
    if (profiles.config_override) {
        text = *profiles.config_override;
    } else if (auto preview = impl.engine_config_preview()) {
        text = std::move(*preview);
    } else {
        text = i18n::tr("Select a server first.");
    }
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(self->text_view), text.c_str(), static_cast<int>(text.size()));
    gtk_widget_set_sensitive(GTK_WIDGET(self->reset_button), profiles.config_override.has_value());
    return self;
}

std::filesystem::path config_check_file() {
    return paths::base_dir("XDG_CACHE_HOME", ".cache") / "velmora" / "config-check.json";
}

boost::asio::awaitable<Result<void>> check_config_task(nlohmann::ordered_json document, std::filesystem::path engine_dir) {
    const std::filesystem::path file = config_check_file();
    // The lambdas capture by reference. That holds up because each `co_await` waits for its
    // blocking job to finish before this frame goes on.
    auto written = co_await runtime::run_blocking([&] { return config::write_json(file, nlohmann::json(document)); });
    // A write failure is returned as it is, and the engine is not started.
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto outcome = co_await supervisor::test_config({engine_dir / "xray", engine_dir}, file);
    // The file is removed whatever the test said, and any removal error is ignored. The test
    // outcome is returned afterwards.
    co_await runtime::run_blocking([&] {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    });
    co_return outcome;
}

}  // namespace velmora::app
