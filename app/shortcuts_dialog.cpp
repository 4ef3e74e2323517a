/*
 * Defines three widget types that a builder file fills in: an item row that shows its accelerator
 * as a readable label on the right, a section that is a plain preferences group, and a dialog
 * whose preferences page receives the sections. The dialog overrides the buildable add_child hook,
 * so sections declared as children land on its page rather than on the dialog itself.
 * shortcuts_dialog_from_resource registers the types, loads the builder resource and returns a
 * reference the caller owns. shortcuts_item_label reads back what an item's label currently shows.
 */
#include "shortcuts_dialog.hpp"

#include <glib/gi18n.h>

#include <cstdio>
#include <cstdlib>

// ---- item: a row with the title and the accelerator's label ----

struct _VelmoraShortcutsItem {
    AdwActionRow parent_instance;
    // Suffix label created in init and parented to the row; afterwards only its text changes.
    GtkLabel* accelerator_label;
    // The item's own heap copy of the raw accelerator string. It is null until first set, replaced
    // on each change and freed in finalize.
    char* accelerator;
};

G_DEFINE_FINAL_TYPE(VelmoraShortcutsItem, velmora_shortcuts_item, ADW_TYPE_ACTION_ROW)

namespace {

// Ids start at 1 because GObject reserves 0. ITEM_N_PROPS sizes the pspec table, whose slot 0
// stays null as g_object_class_install_properties expects.
enum { ITEM_PROP_ACCELERATOR = 1, ITEM_N_PROPS };
GParamSpec* item_props[ITEM_N_PROPS];

void item_set_accelerator(VelmoraShortcutsItem* self, const char* accelerator) {
    // Equal strings, including two nulls, return early, so no notify is emitted for a value that
    // did not change.
    if (g_strcmp0(self->accelerator, accelerator) == 0) return;
    g_free(self->accelerator);
    self->accelerator = g_strdup(accelerator);
    guint key = 0;
    GdkModifierType mods{};
    g_autofree char* label = nullptr;
    // A null accelerator, or one GTK cannot parse, leaves label null, so the row then shows an
    // empty string.
    if (accelerator && gtk_accelerator_parse(accelerator, &key, &mods)) label = gtk_accelerator_get_label(key, mods);
    gtk_label_set_label(self->accelerator_label, label ? label : "");
    // Notifies by hand and only after a real change; this pairs with G_PARAM_EXPLICIT_NOTIFY in
    // class_init.
    g_object_notify_by_pspec(G_OBJECT(self), item_props[ITEM_PROP_ACCELERATOR]);
}

void item_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = VELMORA_SHORTCUTS_ITEM(object);
    if (id == ITEM_PROP_ACCELERATOR) {
        g_value_set_string(value, self->accelerator);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void item_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = VELMORA_SHORTCUTS_ITEM(object);
    if (id == ITEM_PROP_ACCELERATOR) {
        item_set_accelerator(self, g_value_get_string(value));
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void item_finalize(GObject* object) {
    // Frees only the string copy. The label widget belongs to the row and is not released here.
    g_free(VELMORA_SHORTCUTS_ITEM(object)->accelerator);
    G_OBJECT_CLASS(velmora_shortcuts_item_parent_class)->finalize(object);
}

}  // namespace

static void velmora_shortcuts_item_class_init(VelmoraShortcutsItemClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->get_property = item_get_property;
    object_class->set_property = item_set_property;
    object_class->finalize = item_finalize;
    // EXPLICIT_NOTIFY keeps GObject from notifying on every set, so "notify::accelerator" fires
    // only from item_set_accelerator after a change. STATIC_STRINGS fits because the name is a
    // literal.
    item_props[ITEM_PROP_ACCELERATOR] = g_param_spec_string(
        "accelerator", nullptr, nullptr, nullptr,
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS));
    g_object_class_install_properties(object_class, ITEM_N_PROPS, item_props);
}

static void velmora_shortcuts_item_init(VelmoraShortcutsItem* self) {
    // The label starts empty, is vertically centred and is added as the row's suffix. The CSS
    // classes give stylesheets something to select the label and the row by.
    self->accelerator_label = GTK_LABEL(gtk_label_new(""));
    gtk_widget_set_valign(GTK_WIDGET(self->accelerator_label), GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(GTK_WIDGET(self->accelerator_label), "accelerator");
    adw_action_row_add_suffix(ADW_ACTION_ROW(self), GTK_WIDGET(self->accelerator_label));
    gtk_widget_add_css_class(GTK_WIDGET(self), "shortcutsitem");
}

// ---- section: a titled group of items ----

struct _VelmoraShortcutsSection {
    AdwPreferencesGroup parent_instance;
};

// A distinct type with no state of its own: dialog_add_child tells sections from other children by
// this type alone.
G_DEFINE_FINAL_TYPE(VelmoraShortcutsSection, velmora_shortcuts_section, ADW_TYPE_PREFERENCES_GROUP)

static void velmora_shortcuts_section_class_init(VelmoraShortcutsSectionClass*) {}
static void velmora_shortcuts_section_init(VelmoraShortcutsSection*) {}

// ---- dialog: a header bar over a page of sections ----

struct _VelmoraShortcutsDialog {
    AdwDialog parent_instance;
    // Created in init and owned by the toolbar view it sits in; sections from the builder file are
    // appended to it.
    AdwPreferencesPage* page;
};

namespace {

// The buildable interface as the parent type implements it, kept so children that are not sections
// get the inherited add_child handling.
GtkBuildableIface* parent_buildable_iface;

// Sections given as <child> in the builder file go onto the page; anything else is the dialog's.
void dialog_add_child(GtkBuildable* buildable, GtkBuilder* builder, GObject* child, const char* type) {
    auto* self = VELMORA_SHORTCUTS_DIALOG(buildable);
    if (VELMORA_IS_SHORTCUTS_SECTION(child)) {
        adw_preferences_page_add(self->page, ADW_PREFERENCES_GROUP(child));
        return;
    }
    parent_buildable_iface->add_child(buildable, builder, child, type);
}

void dialog_buildable_init(GtkBuildableIface* iface) {
    // peek_parent yields the parent type's interface table. The fallback in dialog_add_child calls
    // through it, not through this overridden table.
    parent_buildable_iface = static_cast<GtkBuildableIface*>(g_type_interface_peek_parent(iface));
    iface->add_child = dialog_add_child;
}

}  // namespace

G_DEFINE_FINAL_TYPE_WITH_CODE(VelmoraShortcutsDialog, velmora_shortcuts_dialog, ADW_TYPE_DIALOG,
                              G_IMPLEMENT_INTERFACE(GTK_TYPE_BUILDABLE, dialog_buildable_init))

static void velmora_shortcuts_dialog_class_init(VelmoraShortcutsDialogClass*) {
    // Registers the section and item types when the dialog class is first created, so GtkBuilder
    // can resolve them by type name while it parses the file.
    g_type_ensure(VELMORA_TYPE_SHORTCUTS_SECTION);
    g_type_ensure(VELMORA_TYPE_SHORTCUTS_ITEM);
}

static void velmora_shortcuts_dialog_init(VelmoraShortcutsDialog* self) {
    adw_dialog_set_title(ADW_DIALOG(self), _("Keyboard Shortcuts"));
    adw_dialog_set_content_width(ADW_DIALOG(self), 420);
    adw_dialog_set_content_height(ADW_DIALOG(self), 520);
    gtk_widget_add_css_class(GTK_WIDGET(self), "shortcuts");
    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
    // The page is made here, before any builder children arrive, because dialog_add_child appends
    // sections to it.
    self->page = ADW_PREFERENCES_PAGE(adw_preferences_page_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), GTK_WIDGET(self->page));
    adw_dialog_set_child(ADW_DIALOG(self), toolbar);
}

namespace velmora::app {

VelmoraShortcutsDialog* shortcuts_dialog_from_resource(const char* resource_path) {
    // The dialog type must be registered before parsing, since the builder looks classes up by
    // name.
    g_type_ensure(VELMORA_TYPE_SHORTCUTS_DIALOG);
    g_autoptr(GtkBuilder) builder = gtk_builder_new_from_resource(resource_path);
    GObject* object = gtk_builder_get_object(builder, "shortcuts_dialog");
    // A missing object, or one of another type, stops the process with a message instead of
    // returning null.
    if (!object || !VELMORA_IS_SHORTCUTS_DIALOG(object)) {
        std::fputs("shortcuts-dialog.ui must define `shortcuts_dialog`\n", stderr);
        std::abort();
    }
    // The builder's reference goes with the builder; the caller gets one of its own.
    return VELMORA_SHORTCUTS_DIALOG(g_object_ref_sink(object));
}

// Returns the label widget's own buffer, not a copy: the caller must not free it, and it lasts
// only until the accelerator changes again.
const char* shortcuts_item_label(VelmoraShortcutsItem* item) { return gtk_label_get_label(item->accelerator_label); }

}  // namespace velmora::app
