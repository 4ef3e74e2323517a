/*
 * Builds the preferences dialog and keeps its rows in step with GSettings, the connection manager
 * and the Background portal. The background, connect-on-start and shortcut switches are bound
 * straight to their keys. The autostart switch writes its key only after the portal answers. The
 * port, DNS and rule rows show the manager's stored profile, either at once or after the store has
 * been read, and each edit goes to the manager right away. The rules are edited in a working copy
 * that is pushed whole and redrawn after every change. A process-wide weak reference lets
 * show_preferences reuse the dialog that is already open.
 */
#include "preferences_dialog.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "autostart.hpp"
#include "i18n.hpp"
#include "json_dialog.hpp"
#include "log.hpp"
#include "object_ref.hpp"
#include "runtime.hpp"
#include "template_check.hpp"
#include "text.hpp"

namespace {

// Per-dialog C++ state, made in init and deleted in finalize. Dispose releases manager and
// settings earlier, so callbacks that arrive later find them empty.
struct PreferencesDialogImpl {
    std::vector<velmora::RouteRule> rules;
    velmora::app::ObjectRef<VelmoraConnectionManager> manager;
    velmora::app::ObjectRef<GSettings> settings;
};

}  // namespace

// The row and button pointers are filled by gtk_widget_init_template from the child bindings in
// class_init.
struct _VelmoraPreferencesDialog {
    AdwPreferencesDialog parent_instance;
    AdwSwitchRow* background_row;
    AdwSwitchRow* autostart_row;
    AdwSwitchRow* connect_on_start_row;
    AdwSpinRow* port_row;
    AdwEntryRow* dns_row;
    AdwSwitchRow* shortcut_row;
    AdwPreferencesGroup* rules_group;
    GtkButton* add_rule_button;
    GtkListBox* rules_list;
    AdwActionRow* json_row;
    PreferencesDialogImpl* impl;
};

G_DEFINE_FINAL_TYPE(VelmoraPreferencesDialog, velmora_preferences_dialog, ADW_TYPE_PREFERENCES_DIALOG)

namespace {

using velmora::RouteRule;
using velmora::RuleTarget;
using velmora::app::MainTask;
using velmora::app::ObjectRef;
using velmora::app::WeakRef;
namespace i18n = velmora::i18n;

// Declared ahead because commit_rules, and through it the remove handler, call it before its
// definition.
void rebuild_rule_rows(VelmoraPreferencesDialog* self);

// The open dialog, so that the action brings it forward instead of making a second one.
GWeakRef open_dialog;

void toast(VelmoraPreferencesDialog* self, const std::string& text) {
    AdwToast* toast = adw_toast_new("");
    // A toast title is markup; ours is plain text.
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_set_title(toast, text.c_str());
    adw_preferences_dialog_add_toast(ADW_PREFERENCES_DIALOG(self), toast);
}

// Null once dispose has dropped the manager reference, so every caller becomes a no-op on a dialog
// that is being torn down.
velmora::ConnectionManager* manager_of(VelmoraPreferencesDialog* self) {
    return self->impl->manager ? &velmora::ConnectionManager::of(self->impl->manager.get()) : nullptr;
}

// Reads both rows and hands them to the manager together. The port is clamped, then truncated: 80
// becomes 1025 and 8080.9 becomes 8080. A DNS entry that is blank or only spaces falls back to
// default_dns.
void apply_connection_settings(VelmoraPreferencesDialog* self) {
    auto* manager = manager_of(self);
    if (!manager) return;
    const double value = std::clamp(adw_spin_row_get_value(self->port_row), 1025.0, 65535.0);
    const auto port = static_cast<std::uint16_t>(std::trunc(value));
    std::string dns(velmora::text::trim(gtk_editable_get_text(GTK_EDITABLE(self->dns_row))));
    if (dns.empty()) dns = velmora::default_dns;
    manager->set_connection_settings(port, std::move(dns));
}

// Pushes the whole working list to the manager, then redraws the rows so that each row's index
// matches the list again. Without a manager only the rows are redrawn.
void commit_rules(VelmoraPreferencesDialog* self) {
    if (auto* manager = manager_of(self)) manager->set_custom_rules(self->impl->rules);
    rebuild_rule_rows(self);
}

// Payload of one trash button: the index its rule had when the row was built. The index stays
// right only because every change to the list rebuilds all rows.
struct RemoveRule {
    WeakRef<VelmoraPreferencesDialog> dialog;
    std::size_t index;
};

// The bounds check keeps an index beyond the end from erasing anything. The rebuild that follows
// gives every remaining row its new index.
void on_remove_rule_clicked(GtkButton*, gpointer data) {
    const auto* remove = static_cast<RemoveRule*>(data);
    const auto self = remove->dialog.lock();
    if (!self) return;
    auto& rules = self->impl->rules;
    if (remove->index < rules.size()) rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(remove->index));
    commit_rules(self.get());
}

// Drops every row and makes one per rule in list order, so row i removes rules[i]. Each trash
// button owns a RemoveRule, which the signal's destroy notify deletes together with the handler.
// It holds only a weak reference to the dialog. The list is hidden when it has no rules.
void rebuild_rule_rows(VelmoraPreferencesDialog* self) {
    gtk_list_box_remove_all(self->rules_list);
    const auto& rules = self->impl->rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        GtkWidget* row = adw_action_row_new();
        // Patterns come from the user: never read as markup.
        adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), rules[i].pattern.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), velmora::app::rule_target_label(rules[i].target).c_str());
        GtkWidget* button = gtk_button_new_from_icon_name("user-trash-symbolic");
        gtk_widget_add_css_class(button, "flat");
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        // One translated string serves as both tooltip and accessible label of the icon-only
        // button.
        const std::string tooltip = i18n::tr("Remove rule");
        gtk_widget_set_tooltip_text(button, tooltip.c_str());
        gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip.c_str(), -1);
        g_signal_connect_data(button, "clicked", G_CALLBACK(on_remove_rule_clicked),
                              new RemoveRule{WeakRef<VelmoraPreferencesDialog>(self), i},
                              +[](gpointer data, GClosure*) { delete static_cast<RemoveRule*>(data); },
                              GConnectFlags{});
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
        gtk_list_box_append(self->rules_list, row);
    }
    gtk_widget_set_visible(GTK_WIDGET(self->rules_list), !rules.empty());
}

// Payload of one New rule alert, deleted with its response handler. The entry and combo row are
// children of that alert.
struct NewRule {
    WeakRef<VelmoraPreferencesDialog> dialog;
    AdwEntryRow* entry;
    AdwComboRow* choice;
};

// Runs only for the add response. A pattern that is empty after trimming, or has white space
// inside, is dropped without a message. The combo position maps to a target in the order of the
// labels built in on_add_rule_clicked: 0 is Proxy, 1 is Direct, anything else is Block. The new
// rule is appended at the end of the list.
void on_new_rule_add(AdwAlertDialog*, const char*, gpointer data) {
    const auto* rule = static_cast<NewRule*>(data);
    const auto self = rule->dialog.lock();
    if (!self) return;
    const std::string pattern(velmora::text::trim(gtk_editable_get_text(GTK_EDITABLE(rule->entry))));
    if (pattern.empty() || velmora::text::find_white_space(pattern) != std::string_view::npos) return;
    const guint index = adw_combo_row_get_selected(rule->choice);
    const RuleTarget target = index == 0 ? RuleTarget::Proxy : index == 1 ? RuleTarget::Direct : RuleTarget::Block;
    self->impl->rules.push_back(RouteRule{pattern, target});
    commit_rules(self.get());
}

// Builds and presents a one-off alert with a pattern entry and a target choice. The NewRule
// payload carries the weak dialog reference and both rows to on_new_rule_add.
void on_add_rule_clicked(VelmoraPreferencesDialog* self, GtkButton*) {
    const std::string heading = i18n::tr("New rule");
    const std::string body = i18n::tr("What should match, and where it goes.");
    AdwDialog* alert = adw_alert_dialog_new(heading.c_str(), body.c_str());
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    GtkWidget* entry = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(entry), i18n::tr("Domain, address or category").c_str());
    GtkWidget* choice = adw_combo_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(choice), i18n::tr("Send to").c_str());
    // labels keeps the strings alive while gtk_string_list_new copies them, and the pointer array
    // ends in nullptr as that call requires.
    const std::string labels[] = {velmora::app::rule_target_label(RuleTarget::Proxy),
                                  velmora::app::rule_target_label(RuleTarget::Direct),
                                  velmora::app::rule_target_label(RuleTarget::Block)};
    const char* strings[] = {labels[0].c_str(), labels[1].c_str(), labels[2].c_str(), nullptr};
    GtkStringList* model = gtk_string_list_new(strings);
    adw_combo_row_set_model(ADW_COMBO_ROW(choice), G_LIST_MODEL(model));
    // Drops this function's own reference once the combo row has been given the model.
    g_object_unref(model);
    gtk_list_box_append(GTK_LIST_BOX(list), entry);
    gtk_list_box_append(GTK_LIST_BOX(list), choice);
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(alert), list);
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(alert), "cancel", i18n::tr("Cancel").c_str());
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(alert), "add", i18n::tr("Add").c_str());
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(alert), "add", ADW_RESPONSE_SUGGESTED);
    // Enter picks add, while Escape or a system close picks cancel, so closing the alert never
    // adds a rule.
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(alert), "add");
    adw_alert_dialog_set_close_response(ADW_ALERT_DIALOG(alert), "cancel");
    g_signal_connect_data(alert, "response::add", G_CALLBACK(on_new_rule_add),
                          new NewRule{WeakRef<VelmoraPreferencesDialog>(self), ADW_ENTRY_ROW(entry), ADW_COMBO_ROW(choice)},
                          +[](gpointer data, GClosure*) { delete static_cast<NewRule*>(data); }, GConnectFlags{});
    adw_dialog_present(alert, GTK_WIDGET(self));
}

// Does nothing after dispose has dropped the manager. Otherwise the JSON dialog is presented over
// this one.
void on_json_activated(VelmoraPreferencesDialog* self, AdwActionRow*) {
    if (!self->impl->manager) return;
    VelmoraJsonDialog* dialog = velmora::app::json_dialog_new(self->impl->manager.get());
    adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(self));
}

// These are exactly the rows that show stored values. While the store is unread they stay off, so
// no edit can happen before fill_stored_values has set them.
void set_stored_rows_sensitive(VelmoraPreferencesDialog* self, bool sensitive) {
    for (GtkWidget* row : {GTK_WIDGET(self->port_row), GTK_WIDGET(self->dns_row), GTK_WIDGET(self->rules_group),
                           GTK_WIDGET(self->json_row)}) {
        gtk_widget_set_sensitive(row, sensitive);
    }
}

// Called from preferences_dialog_new when the store is already loaded, or else from its
// when_loaded callback. The rules are copied into the working list, which from then on belongs to
// the dialog.
void fill_stored_values(VelmoraPreferencesDialog* self) {
    auto* manager = manager_of(self);
    if (!manager) return;
    const velmora::Profiles& stored = manager->stored();
    adw_spin_row_set_value(self->port_row, stored.local_port);
    gtk_editable_set_text(GTK_EDITABLE(self->dns_row), stored.dns.c_str());
    self->impl->rules = stored.custom_rules;
    // Filled before the handlers are connected, so that opening changes nothing.
    g_signal_connect_swapped(self->port_row, "notify::value", G_CALLBACK(apply_connection_settings), self);
    g_signal_connect_swapped(self->dns_row, "apply", G_CALLBACK(apply_connection_settings), self);
    // Closing applies once more, so DNS text that was typed but never applied is still handed to
    // the manager.
    g_signal_connect(self, "closed", G_CALLBACK(+[](AdwDialog* dialog, gpointer) {
                         apply_connection_settings(VELMORA_PREFERENCES_DIALOG(dialog));
                     }),
                     nullptr);
    rebuild_rule_rows(self);
    set_stored_rows_sensitive(self, true);
}

// Asks the Background portal on the runtime, then brings the key and the row in line with the
// answer. On success the key takes the granted value even when the dialog is gone. Setting the row
// afterwards fires on_autostart_toggled, which finds row and key equal and asks nothing. A refused
// request to turn autostart on gets a toast. On a portal error the row goes back to the stored
// key. An exception from the request leaves the key unchanged.
MainTask<> on_autostart_result(WeakRef<VelmoraPreferencesDialog> weak, ObjectRef<GSettings> settings, bool requested) {
    // Held until the answer is applied: the setting follows the portal even after a close.
    const auto self = weak.lock();
    std::optional<velmora::portal::Result<bool>> answer;
    try {
        answer = co_await velmora::app::on_runtime(velmora::autostart::request_background(requested));
    } catch (...) {
        co_return;
    }
    if (*answer) {
        const bool granted = **answer;
        g_settings_set_boolean(settings.get(), "autostart", granted);
        if (self && self->autostart_row) {
            adw_switch_row_set_active(self->autostart_row, granted);
            if (requested && !granted) toast(self.get(), i18n::tr("The system did not allow Velmora to start automatically."));
        }
        co_return;
    }
    velmora::log::get("velmora::preferences_dialog")->warn("background portal: {}", answer->error().to_string());
    if (self && self->autostart_row) {
        adw_switch_row_set_active(self->autostart_row, g_settings_get_boolean(settings.get(), "autostart"));
        toast(self.get(), i18n::tr("Automatic start is not available on this system."));
    }
}

// Only a difference from the stored key starts a request, so the row updates made by
// on_autostart_result ask nothing. Without settings, as after dispose, nothing happens.
void on_autostart_toggled(AdwSwitchRow* row, GParamSpec*, gpointer data) {
    auto* self = VELMORA_PREFERENCES_DIALOG(data);
    GSettings* settings = self->impl->settings.get();
    const bool wanted = adw_switch_row_get_active(row);
    if (!settings || wanted == static_cast<bool>(g_settings_get_boolean(settings, "autostart"))) return;
    velmora::app::spawn(on_autostart_result(WeakRef<VelmoraPreferencesDialog>(self), self->impl->settings, wanted));
}

// Drops manager and settings first, so that a store finishing loading or a JSON activation now
// finds manager_of or the manager empty. Then it releases the template children and chains up.
void preferences_dialog_dispose(GObject* object) {
    auto* self = VELMORA_PREFERENCES_DIALOG(object);
    self->impl->manager.reset();
    self->impl->settings.reset();
    gtk_widget_dispose_template(GTK_WIDGET(object), VELMORA_TYPE_PREFERENCES_DIALOG);
    G_OBJECT_CLASS(velmora_preferences_dialog_parent_class)->dispose(object);
}

// impl is deleted only here, after dispose, so code that runs between the two still finds it.
void preferences_dialog_finalize(GObject* object) {
    delete VELMORA_PREFERENCES_DIALOG(object)->impl;
    G_OBJECT_CLASS(velmora_preferences_dialog_parent_class)->finalize(object);
}

}  // namespace

// Binds each template child by its id in the resource, and installs the two template callbacks for
// the add-rule button and the JSON row.
static void velmora_preferences_dialog_class_init(VelmoraPreferencesDialogClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = preferences_dialog_dispose;
    object_class->finalize = preferences_dialog_finalize;
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/korvath/Velmora/ui/preferences-dialog.ui");
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, background_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, autostart_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, connect_on_start_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, port_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, dns_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, shortcut_row);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, rules_group);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, add_rule_button);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, rules_list);
    gtk_widget_class_bind_template_child(widget_class, VelmoraPreferencesDialog, json_row);
    gtk_widget_class_bind_template_callback(widget_class, on_add_rule_clicked);
    gtk_widget_class_bind_template_callback(widget_class, on_json_activated);
}

// impl is made before the template is built, so it exists before any handler can run. Each bound
// child is then passed to require_child with its expected type and name.
static void velmora_preferences_dialog_init(VelmoraPreferencesDialog* self) {
    self->impl = new PreferencesDialogImpl{};
    gtk_widget_init_template(GTK_WIDGET(self));
    constexpr const char* ui = "preferences-dialog.ui";
    velmora::app::require_child(ui, self->background_row, ADW_TYPE_SWITCH_ROW, "background_row");
    velmora::app::require_child(ui, self->autostart_row, ADW_TYPE_SWITCH_ROW, "autostart_row");
    velmora::app::require_child(ui, self->connect_on_start_row, ADW_TYPE_SWITCH_ROW, "connect_on_start_row");
    velmora::app::require_child(ui, self->port_row, ADW_TYPE_SPIN_ROW, "port_row");
    velmora::app::require_child(ui, self->dns_row, ADW_TYPE_ENTRY_ROW, "dns_row");
    velmora::app::require_child(ui, self->shortcut_row, ADW_TYPE_SWITCH_ROW, "shortcut_row");
    velmora::app::require_child(ui, self->rules_group, ADW_TYPE_PREFERENCES_GROUP, "rules_group");
    velmora::app::require_child(ui, self->add_rule_button, GTK_TYPE_BUTTON, "add_rule_button");
    velmora::app::require_child(ui, self->rules_list, GTK_TYPE_LIST_BOX, "rules_list");
    velmora::app::require_child(ui, self->json_row, ADW_TYPE_ACTION_ROW, "json_row");
}

namespace velmora::app {

// The final return covers a value outside the three enumerators and gives an empty label.
std::string rule_target_label(RuleTarget target) {
    switch (target) {
    case RuleTarget::Proxy: return i18n::tr("Through the server");
    case RuleTarget::Direct: return i18n::tr("Direct");
    case RuleTarget::Block: return i18n::tr("Block");
    }
    return {};
}

// Takes its own references to the manager and settings. The three plain switches are bound to
// their keys in both directions. Autostart is only read here, because its key is written by
// on_autostart_result after the portal answers.
VelmoraPreferencesDialog* preferences_dialog_new(VelmoraConnectionManager* manager, GSettings* settings,
                                                 bool tray_present) {
    auto* self = VELMORA_PREFERENCES_DIALOG(g_object_new(VELMORA_TYPE_PREFERENCES_DIALOG, nullptr));
    self->impl->manager = ObjectRef<VelmoraConnectionManager>::share(manager);
    self->impl->settings = ObjectRef<GSettings>::share(settings);
    g_settings_bind(settings, "run-in-background", self->background_row, "active", G_SETTINGS_BIND_DEFAULT);
    // After the binding: a default binding also drives the row's sensitivity by the key's.
    gtk_widget_set_sensitive(GTK_WIDGET(self->background_row), tray_present);
    g_settings_bind(settings, "connect-on-start", self->connect_on_start_row, "active", G_SETTINGS_BIND_DEFAULT);
    adw_switch_row_set_active(self->autostart_row, g_settings_get_boolean(settings, "autostart"));
    g_signal_connect(self->autostart_row, "notify::active", G_CALLBACK(on_autostart_toggled), self);

    g_settings_bind(settings, "global-shortcut", self->shortcut_row, "active", G_SETTINGS_BIND_DEFAULT);
    // The stored values: at once, or, while the store is being read, once it has been read; the
    // rows that show them stay insensitive until then, and closing the dialog before changes nothing.
    ConnectionManager& connection = ConnectionManager::of(manager);
    if (connection.loaded()) {
        fill_stored_values(self);
        return self;
    }
    set_stored_rows_sensitive(self, false);
    // The callback holds only a weak reference, so a dialog that is gone before the store is read
    // is skipped.
    connection.when_loaded([weak = WeakRef<VelmoraPreferencesDialog>(self)] {
        if (auto shown = weak.lock()) fill_stored_values(shown.get());
    });
    return self;
}

VelmoraPreferencesDialog* show_preferences(GtkWidget* parent, VelmoraConnectionManager* manager, GSettings* settings,
                                           bool tray_present) {
    // g_weak_ref_get returns a new reference or null. That reference is dropped again below, so
    // the returned pointer is borrowed. When a dialog is already open, none of the arguments,
    // parent included, are used.
    auto* open = static_cast<VelmoraPreferencesDialog*>(g_weak_ref_get(&open_dialog));
    if (open) {
        // Already shown: bring it forward (presenting it again raises its window).
        if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(open)); GTK_IS_WINDOW(root)) gtk_window_present(GTK_WINDOW(root));
        g_object_unref(open);
        return open;
    }
    VelmoraPreferencesDialog* dialog = preferences_dialog_new(manager, settings, tray_present);
    g_weak_ref_set(&open_dialog, dialog);
    // A closed dialog no longer counts as open, even while something still holds it.
    g_signal_connect(dialog, "closed", G_CALLBACK(+[](AdwDialog*, gpointer) { g_weak_ref_set(&open_dialog, nullptr); }),
                     nullptr);
    adw_dialog_present(ADW_DIALOG(dialog), parent);
    return dialog;
}

// Returns the live list, so the reference reflects later additions and removals, and the list
// being filled from the store.
const std::vector<RouteRule>& preferences_dialog_rules(VelmoraPreferencesDialog* dialog) { return dialog->impl->rules; }

}  // namespace velmora::app
