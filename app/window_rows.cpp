// The rows of the main window's lists: servers in a list view whose rows are recycled, and
// subscriptions in a list box.
#include <cstdint>
#include <string>

#include "geoip.hpp"
#include "i18n.hpp"
#include "object_ref.hpp"
#include "server_object.hpp"
#include "subscription_object.hpp"
#include "ui_text.hpp"
#include "window_private.hpp"

namespace velmora::app::window {
namespace {

// The widgets of one server row, made once per recycled row; `item` and the handler ids belong
// to the item bound at the moment.
struct ServerRowParts {
    GtkLabel* title = nullptr;
    GtkLabel* subtitle = nullptr;
    GtkLabel* flag = nullptr;
    GtkLabel* latency = nullptr;
    GtkImage* check = nullptr;
    VelmoraServerObject* item = nullptr;
    gulong country_handler = 0;
    gulong latency_handler = 0;
    gulong selected_handler = 0;
};

constexpr const char* parts_key = "velmora-server-row";

ServerRowParts* parts_of(GtkWidget* row) { return static_cast<ServerRowParts*>(g_object_get_data(G_OBJECT(row), parts_key)); }

// The toolkit asks the display server where the pointer is whenever a shown widget's tooltip
// changes: a round trip for every server row made or re-bound, and a refresh of the list makes a
// few hundred rows at once. A hidden widget's tooltip is set without asking.
void set_tooltip_while_hidden(GtkWidget* widget, const char* text) {
    if (g_strcmp0(gtk_widget_get_tooltip_text(widget), text) == 0) return;
    const bool shown = gtk_widget_get_visible(widget);
    if (shown) gtk_widget_set_visible(widget, FALSE);
    gtk_widget_set_tooltip_text(widget, text);
    if (shown) gtk_widget_set_visible(widget, TRUE);
}

// Icon-only buttons carry their tooltip as their accessible label.
GtkWidget* icon_button(const char* icon, const std::string& tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    set_tooltip_while_hidden(button, tooltip.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip.c_str(), -1);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(button, "flat");
    return button;
}

// Row titles come from links and remote servers: plain text, one line, ellipsized.
void plain_titles(AdwActionRow* row) {
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_action_row_set_title_lines(row, 1);
    adw_action_row_set_subtitle_lines(row, 1);
}

void on_country_changed(VelmoraServerObject* item, GParamSpec*, gpointer label) {
    update_flag_label(GTK_LABEL(label), server_object::country(item));
}

void on_latency_changed(VelmoraServerObject* item, GParamSpec*, gpointer label) {
    update_latency_label(GTK_LABEL(label), server_object::latency_ms(item));
}

// A handler rather than a property binding: a binding is an object of its own, made and dropped
// at every bind while the list scrolls.
void on_selected_changed(VelmoraServerObject* item, GParamSpec*, gpointer check) {
    gboolean selected = FALSE;
    g_object_get(item, "selected", &selected, nullptr);
    gtk_widget_set_visible(GTK_WIDGET(check), selected);
}

// The row that holds `widget`.
GtkWidget* server_row_of(GtkWidget* widget) {
    while (widget && !g_object_get_data(G_OBJECT(widget), parts_key)) widget = gtk_widget_get_parent(widget);
    return widget;
}

void on_details_clicked(GtkButton* button, gpointer window) {
    GtkWidget* row = server_row_of(GTK_WIDGET(button));
    const char* id = row ? static_cast<const char*>(g_object_get_data(G_OBJECT(row), "server-id")) : nullptr;
    if (id) open_server_dialog(VELMORA_WINDOW(window), id);
}

GtkLabel* row_label(const char* css_class) {
    auto* label = GTK_LABEL(gtk_label_new(nullptr));
    gtk_label_set_xalign(label, 0);
    gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(label, TRUE);
    gtk_widget_add_css_class(GTK_WIDGET(label), css_class);
    return label;
}

// A row laid out like an action row, but a plain box: a list box row outside a list box fails
// when keyboard focus moves into it, and the list item already takes focus and activation.
void setup_server_row(GtkSignalListItemFactory*, GObject* object, gpointer window) {
    auto* list_item = GTK_LIST_ITEM(object);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_add_css_class(row, "velmora-server-row");
    auto* parts = new ServerRowParts;
    parts->flag = GTK_LABEL(gtk_label_new(nullptr));
    gtk_widget_set_valign(GTK_WIDGET(parts->flag), GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(GTK_WIDGET(parts->flag), "velmora-flag");
    gtk_widget_set_visible(GTK_WIDGET(parts->flag), FALSE);
    gtk_box_append(GTK_BOX(row), GTK_WIDGET(parts->flag));
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    // Names come from links and remote servers: plain text (labels parse no markup unless told).
    parts->title = row_label("title");
    parts->subtitle = row_label("subtitle");
    gtk_widget_add_css_class(GTK_WIDGET(parts->subtitle), "caption");
    gtk_widget_add_css_class(GTK_WIDGET(parts->subtitle), "dim-label");
    gtk_box_append(GTK_BOX(texts), GTK_WIDGET(parts->title));
    gtk_box_append(GTK_BOX(texts), GTK_WIDGET(parts->subtitle));
    gtk_box_append(GTK_BOX(row), texts);
    parts->latency = GTK_LABEL(gtk_label_new(nullptr));
    gtk_widget_set_valign(GTK_WIDGET(parts->latency), GTK_ALIGN_CENTER);
    for (const char* css : {"caption", "numeric", "velmora-latency"}) gtk_widget_add_css_class(GTK_WIDGET(parts->latency), css);
    gtk_widget_set_visible(GTK_WIDGET(parts->latency), FALSE);
    gtk_box_append(GTK_BOX(row), GTK_WIDGET(parts->latency));
    parts->check = GTK_IMAGE(gtk_image_new_from_icon_name("object-select-symbolic"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(parts->check), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   i18n::tr("Selected server").c_str(), -1);
    gtk_box_append(GTK_BOX(row), GTK_WIDGET(parts->check));
    GtkWidget* details = icon_button("view-more-symbolic", i18n::tr("Server details"));
    g_signal_connect_object(details, "clicked", G_CALLBACK(on_details_clicked), window, G_CONNECT_DEFAULT);
    gtk_box_append(GTK_BOX(row), details);
    g_object_set_data_full(G_OBJECT(row), parts_key, parts, +[](gpointer data) { delete static_cast<ServerRowParts*>(data); });
    gtk_list_item_set_child(list_item, row);
}

void bind_server_row(GtkSignalListItemFactory*, GObject* object, gpointer) {
    auto* list_item = GTK_LIST_ITEM(object);
    GtkWidget* row = gtk_list_item_get_child(list_item);
    auto* item = VELMORA_SERVER_OBJECT(gtk_list_item_get_item(list_item));
    ServerRowParts* parts = parts_of(row);
    gtk_label_set_text(parts->title, server_object::name(item).c_str());
    gtk_label_set_text(parts->subtitle, server_object::subtitle(item).c_str());
    gtk_list_item_set_accessible_label(list_item, server_object::name(item).c_str());
    g_object_set_data_full(G_OBJECT(row), "server-id", g_strdup(server_object::id(item).c_str()), g_free);
    parts->item = VELMORA_SERVER_OBJECT(g_object_ref(item));
    parts->country_handler = g_signal_connect(item, "notify::country", G_CALLBACK(on_country_changed), parts->flag);
    update_flag_label(parts->flag, server_object::country(item));
    parts->latency_handler = g_signal_connect(item, "notify::latency-ms", G_CALLBACK(on_latency_changed), parts->latency);
    update_latency_label(parts->latency, server_object::latency_ms(item));
    parts->selected_handler = g_signal_connect(item, "notify::selected", G_CALLBACK(on_selected_changed), parts->check);
    on_selected_changed(item, nullptr, parts->check);
}

void unbind_server_row(GtkSignalListItemFactory*, GObject* object, gpointer) {
    GtkWidget* row = gtk_list_item_get_child(GTK_LIST_ITEM(object));
    ServerRowParts* parts = row ? parts_of(row) : nullptr;
    if (!parts || !parts->item) return;
    g_clear_signal_handler(&parts->country_handler, parts->item);
    g_clear_signal_handler(&parts->latency_handler, parts->item);
    g_clear_signal_handler(&parts->selected_handler, parts->item);
    g_clear_object(&parts->item);
    g_object_set_data(G_OBJECT(row), "server-id", nullptr);
}

// ---- subscription rows ----

void on_update_subscription_clicked(GtkButton* button, gpointer window) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "subscription-id"));
    if (!id) return;
    manager_of(VELMORA_WINDOW(window)).update_subscription(id, VELMORA_TOASTER(window));
}

void confirm_remove_subscription(GtkButton* button, gpointer window) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "subscription-id"));
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "subscription-name"));
    if (id) window_confirm_remove_subscription(VELMORA_WINDOW(window), id, name ? name : "");
}

}  // namespace

GtkListItemFactory* server_row_factory(VelmoraWindow* window) {
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    g_signal_connect(factory, "setup", G_CALLBACK(setup_server_row), window);
    g_signal_connect(factory, "bind", G_CALLBACK(bind_server_row), window);
    g_signal_connect(factory, "unbind", G_CALLBACK(unbind_server_row), window);
    return factory;
}

GtkWidget* build_subscription_row(gpointer object, gpointer window) {
    auto* item = VELMORA_SUBSCRIPTION_OBJECT(object);
    auto* row = ADW_ACTION_ROW(adw_action_row_new());
    plain_titles(row);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), subscription_object::name(item).c_str());
    adw_action_row_set_subtitle(row, subscription_object::subtitle(item).c_str());

    GtkWidget* bar = gtk_level_bar_new_for_interval(0.0, 1.0);
    gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(bar, 72, -1);
    gtk_level_bar_add_offset_value(GTK_LEVEL_BAR(bar), GTK_LEVEL_BAR_OFFSET_LOW, 0.8);
    gtk_level_bar_add_offset_value(GTK_LEVEL_BAR(bar), GTK_LEVEL_BAR_OFFSET_HIGH, 0.95);
    gtk_level_bar_add_offset_value(GTK_LEVEL_BAR(bar), GTK_LEVEL_BAR_OFFSET_FULL, 1.0);
    gtk_widget_add_css_class(bar, "velmora-quota");
    gtk_accessible_update_property(GTK_ACCESSIBLE(bar), GTK_ACCESSIBLE_PROPERTY_LABEL, i18n::tr("Traffic used").c_str(), -1);
    g_object_bind_property(item, "fraction", bar, "value", G_BINDING_SYNC_CREATE);
    g_object_bind_property(item, "has-quota", bar, "visible", G_BINDING_SYNC_CREATE);
    adw_action_row_add_suffix(row, bar);

    GtkWidget* spinner = adw_spinner_new();
    g_object_bind_property(item, "updating", spinner, "visible", G_BINDING_SYNC_CREATE);
    adw_action_row_add_suffix(row, spinner);

    GtkWidget* update = icon_button("view-refresh-symbolic", i18n::tr("Update now"));
    g_object_set_data_full(G_OBJECT(update), "subscription-id", g_strdup(subscription_object::id(item).c_str()), g_free);
    g_object_bind_property(item, "updating", update, "visible",
                           static_cast<GBindingFlags>(G_BINDING_SYNC_CREATE | G_BINDING_INVERT_BOOLEAN));
    g_signal_connect_object(update, "clicked", G_CALLBACK(on_update_subscription_clicked), window, G_CONNECT_DEFAULT);
    adw_action_row_add_suffix(row, update);

    GtkWidget* remove = icon_button("user-trash-symbolic", i18n::tr("Remove subscription"));
    g_object_set_data_full(G_OBJECT(remove), "subscription-id", g_strdup(subscription_object::id(item).c_str()), g_free);
    g_object_set_data_full(G_OBJECT(remove), "subscription-name", g_strdup(subscription_object::name(item).c_str()), g_free);
    g_signal_connect_object(remove, "clicked", G_CALLBACK(confirm_remove_subscription), window, G_CONNECT_DEFAULT);
    adw_action_row_add_suffix(row, remove);
    return GTK_WIDGET(row);
}

}  // namespace velmora::app::window

namespace velmora::app {

void window_confirm_remove_subscription(VelmoraWindow* window, const std::string& id, const std::string& name) {
    window::ask_to_remove(
        window, ui::replace_all(i18n::tr("Remove “%s” and all its servers?"), "%s", name),
        i18n::tr("You can add the subscription again later by pasting its address."), id,
        [](ConnectionManager& manager, const std::string& chosen) { manager.remove_subscription(chosen); });
}

}  // namespace velmora::app

namespace velmora::app::window {

LatencyView latency_view(std::int32_t latency_ms) {
    switch (latency_ms) {
        case -1: return {};
        case -2: return {true, "✕", "error"};
        case -3: return {true, "…", "dim-label"};
        default: break;
    }
    // Compared as unsigned, so that other negative values count as slow.
    const auto value = static_cast<std::uint32_t>(latency_ms);
    const char* css = value < 150 ? "success" : value < 400 ? "warning" : "error";
    return {true, std::to_string(latency_ms) + " ms", css};
}

void update_latency_label(GtkLabel* label, std::int32_t latency_ms) {
    const LatencyView view = latency_view(latency_ms);
    if (!view.visible) {
        gtk_widget_set_visible(GTK_WIDGET(label), FALSE);
        return;
    }
    gtk_label_set_text(label, view.text.c_str());
    for (const char* css : {"success", "warning", "error", "dim-label"}) gtk_widget_remove_css_class(GTK_WIDGET(label), css);
    gtk_widget_add_css_class(GTK_WIDGET(label), view.css_class);
    gtk_widget_set_visible(GTK_WIDGET(label), TRUE);
}

void update_flag_label(GtkLabel* label, const std::string& country) {
    const std::optional<std::string> flag = geoip::flag_emoji(country);
    if (!flag) {
        gtk_widget_set_visible(GTK_WIDGET(label), FALSE);
        return;
    }
    gtk_label_set_text(label, flag->c_str());
    set_tooltip_while_hidden(GTK_WIDGET(label), country.c_str());
    gtk_widget_set_visible(GTK_WIDGET(label), TRUE);
}

}  // namespace velmora::app::window
