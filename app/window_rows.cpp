// The rows of the main window's lists: servers in a list view whose rows are recycled, and
// subscriptions in a list box.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "geoip.hpp"
#include "i18n.hpp"
#include "object_ref.hpp"
#include "server_object.hpp"
#include "subscription_object.hpp"
#include "ui_text.hpp"
#include "window_private.hpp"

namespace velmora::app::window {
namespace {

// The widgets of one server row; `list_item`, `item` and the handler ids belong to the list item
// that shows the row and the item bound to it at the moment.
struct ServerRowParts {
    GtkLabel* title = nullptr;
    // The subtitle's parts: what the server is (subscription, protocol, security), and where it
    // is, shown apart so that a narrow row cuts the first (see `subtitle_layout`).
    GtkLabel* kind = nullptr;
    GtkWidget* endpoint_separator = nullptr;
    GtkLabel* host = nullptr;
    GtkLabel* port = nullptr;
    GtkLabel* flag = nullptr;
    GtkLabel* latency = nullptr;
    GtkImage* check = nullptr;
    GtkListItem* list_item = nullptr;
    VelmoraServerObject* item = nullptr;
    gulong country_handler = 0;
    gulong latency_handler = 0;
    gulong selected_handler = 0;
};

constexpr const char* parts_key = "velmora-server-row";

ServerRowParts* parts_of(GtkWidget* row) { return static_cast<ServerRowParts*>(g_object_get_data(G_OBJECT(row), parts_key)); }

// The bound rows by the id of their server, kept on the factory. A refresh replaces every item
// with a new one of the same id and texts, and the list view then makes a list item for each new
// item before it destroys the old ones. The new list item takes over the row that showed its
// server: its widgets, styles and shaped texts stay, where making some two hundred rows again
// kept the window from drawing for a tenth of a second at 24,000 servers.
struct BoundRows {
    VelmoraWindow* window = nullptr;
    std::unordered_map<std::string, GtkWidget*> by_id;
};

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
    ServerRowParts* parts = row ? parts_of(row) : nullptr;
    if (parts && parts->item) open_server_dialog(VELMORA_WINDOW(window), server_object::id(parts->item));
}

GtkLabel* row_label(const char* css_class) {
    auto* label = GTK_LABEL(gtk_label_new(nullptr));
    gtk_label_set_xalign(label, 0);
    gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(label, TRUE);
    gtk_widget_add_css_class(GTK_WIDGET(label), css_class);
    return label;
}

// The subtitle line: its parts side by side, at their natural widths while they fit. Narrower, the
// server's kind is cut first, then the middle of the host; the separator and the port always show
// whole. A box would share the shortage between the kind and the host, cutting a short address
// while the kind still had room to give.
void measure_subtitle(GtkWidget* line, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                      int* minimum_baseline, int* natural_baseline) {
    *minimum = *natural = 0;
    *minimum_baseline = *natural_baseline = -1;
    for (GtkWidget* part = gtk_widget_get_first_child(line); part; part = gtk_widget_get_next_sibling(part)) {
        if (!gtk_widget_should_layout(part)) continue;
        int part_minimum = 0;
        int part_natural = 0;
        gtk_widget_measure(part, orientation, orientation == GTK_ORIENTATION_HORIZONTAL ? -1 : for_size, &part_minimum,
                           &part_natural, nullptr, nullptr);
        if (orientation == GTK_ORIENTATION_HORIZONTAL) {
            *minimum += part_minimum;
            *natural += part_natural;
        } else {
            *minimum = std::max(*minimum, part_minimum);
            *natural = std::max(*natural, part_natural);
        }
    }
}

// The width of the text `label` draws when cut to `allocated`: an ellipsized text ends short of
// its allocation by up to a character (the ellipsis may come from a wider font), and what follows
// it must not leave that gap. Laid out apart, as the label's own layout takes its width only when
// drawn; measured by its ink, as an ellipsized layout reports the whole width as its extent.
int cut_width(GtkLabel* label, int allocated) {
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(label), gtk_label_get_text(label));
    pango_layout_set_width(layout, allocated * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, gtk_label_get_ellipsize(label));
    PangoRectangle ink;
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    g_object_unref(layout);
    // One pixel for the ellipsis's own side bearing.
    return std::clamp(ink.x + ink.width + 1, 0, allocated);
}

// The line's children are, in order, the kind, the separator, the host and the port.
void allocate_subtitle(GtkWidget* line, int width, int height, int) {
    struct Part {
        GtkWidget* widget = nullptr;
        int minimum = 0;
        int width = 0;
    };
    std::array<Part, 4> parts;
    GtkWidget* child = gtk_widget_get_first_child(line);
    for (Part& part : parts) {
        part.widget = child;
        if (child && gtk_widget_should_layout(child)) {
            gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &part.minimum, &part.width, nullptr, nullptr);
        }
        if (child) child = gtk_widget_get_next_sibling(child);
    }
    auto& [kind, separator, host, port] = parts;
    const int kind_natural = kind.width;
    const int host_natural = std::max(host.minimum, host.width);
    // The host takes what is left after the fixed parts and the least of the kind.
    const int room = width - separator.width - port.width;
    host.width = std::clamp(room - kind.minimum, host.minimum, host_natural);
    kind.width = std::max(kind.minimum, std::min(kind_natural, room - host.width));
    // A kind cut down to a letter or two and its ellipsis (twice the ellipsis's width) says
    // nothing: the address has the line to itself.
    const bool kind_shown = kind.width >= std::min(kind_natural, 2 * kind.minimum) ||
                            !gtk_widget_should_layout(host.widget);
    if (!kind_shown) host.width = std::clamp(width - port.width, host.minimum, host_natural);
    const bool rtl = gtk_widget_get_direction(line) == GTK_TEXT_DIR_RTL;
    int x = 0;
    for (const Part& part : parts) {
        if (!part.widget || !gtk_widget_should_layout(part.widget)) continue;
        const bool shown = kind_shown || (&part != &kind && &part != &separator);
        gtk_widget_set_child_visible(part.widget, shown);
        const GtkAllocation place{rtl ? width - x - part.width : x, 0, part.width, height};
        gtk_widget_size_allocate(part.widget, &place, -1);
        if (!shown) continue;
        x += &part == &kind && kind.width < kind_natural ? cut_width(GTK_LABEL(part.widget), part.width) : part.width;
    }
}

GtkWidget* subtitle_line(ServerRowParts& parts) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_layout_manager(line, gtk_custom_layout_new(nullptr, measure_subtitle, allocate_subtitle));
    auto subtitle_label = [](const char* text, PangoEllipsizeMode ellipsize) {
        GtkLabel* label = row_label("subtitle");
        gtk_label_set_text(label, text);
        gtk_label_set_ellipsize(label, ellipsize);
        for (const char* css : {"caption", "dim-label"}) gtk_widget_add_css_class(GTK_WIDGET(label), css);
        return label;
    };
    parts.kind = subtitle_label("", PANGO_ELLIPSIZE_END);
    parts.endpoint_separator = GTK_WIDGET(subtitle_label(" \u00b7 ", PANGO_ELLIPSIZE_NONE));
    parts.host = subtitle_label("", PANGO_ELLIPSIZE_MIDDLE);
    parts.port = subtitle_label("", PANGO_ELLIPSIZE_NONE);
    for (GtkWidget* part : {GTK_WIDGET(parts.kind), parts.endpoint_separator, GTK_WIDGET(parts.host), GTK_WIDGET(parts.port)}) {
        gtk_box_append(GTK_BOX(line), part);
    }
    return line;
}

// The manager writes the address and port last ("{kind} · {address}:{port}"); the row shows them
// apart. A subtitle of another shape shows whole, as the kind.
void set_subtitle(ServerRowParts& parts, VelmoraServerObject* item) {
    const std::string& subtitle = server_object::subtitle(item);
    const std::string& address = server_object::address(item);
    const std::string port = ":" + std::to_string(server_object::port(item));
    const std::string endpoint = " \u00b7 " + address + port;
    const bool apart = !address.empty() && subtitle.size() > endpoint.size() && subtitle.ends_with(endpoint);
    gtk_label_set_text(parts.kind, apart ? subtitle.substr(0, subtitle.size() - endpoint.size()).c_str() : subtitle.c_str());
    gtk_label_set_text(parts.host, apart ? address.c_str() : "");
    gtk_label_set_text(parts.port, apart ? port.c_str() : "");
    for (GtkWidget* part : {parts.endpoint_separator, GTK_WIDGET(parts.host), GTK_WIDGET(parts.port)}) {
        gtk_widget_set_visible(part, apart);
    }
}

// A row laid out like an action row, but a plain box: a list box row outside a list box fails
// when keyboard focus moves into it, and the list item already takes focus and activation.
GtkWidget* build_server_row(VelmoraWindow* window) {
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
    gtk_box_append(GTK_BOX(texts), GTK_WIDGET(parts->title));
    gtk_box_append(GTK_BOX(texts), subtitle_line(*parts));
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
    return row;
}

// Ends the row's watch of its item and its place in `rows`.
void release_item(BoundRows& rows, GtkWidget* row, ServerRowParts& parts) {
    if (!parts.item) return;
    const auto found = rows.by_id.find(server_object::id(parts.item));
    if (found != rows.by_id.end() && found->second == row) rows.by_id.erase(found);
    g_clear_signal_handler(&parts.country_handler, parts.item);
    g_clear_signal_handler(&parts.latency_handler, parts.item);
    g_clear_signal_handler(&parts.selected_handler, parts.item);
    g_clear_object(&parts.item);
    parts.list_item = nullptr;
}

// The row that showed server `id` for an item the list no longer holds, taken from its list item
// (which the list view is about to destroy); null when there is none.
GtkWidget* take_row_of_replaced_item(BoundRows& rows, const std::string& id) {
    const auto found = rows.by_id.find(id);
    if (found == rows.by_id.end()) return nullptr;
    GtkWidget* row = found->second;
    ServerRowParts* parts = parts_of(row);
    // An item still in the list at its list item's position keeps its row: two servers would
    // share an id only in a damaged store, and then each keeps a row of its own.
    auto* model = G_LIST_MODEL(gtk_list_view_get_model(rows.window->servers_list));
    const guint position = gtk_list_item_get_position(parts->list_item);
    if (model && position < g_list_model_get_n_items(model)) {
        GObject* shown = G_OBJECT(g_list_model_get_item(model, position));
        const bool still_listed = shown == G_OBJECT(parts->item);
        g_object_unref(shown);
        if (still_listed) return nullptr;
    }
    GtkListItem* previous = parts->list_item;
    release_item(rows, row, *parts);
    g_object_ref(row);
    gtk_list_item_set_child(previous, nullptr);
    return row;
}

// A list item gets its row at its first bind: the row of the replaced item of the same server, or
// a new one. Later binds reuse it.
void bind_server_row(GtkSignalListItemFactory*, GObject* object, gpointer data) {
    auto& rows = *static_cast<BoundRows*>(data);
    auto* list_item = GTK_LIST_ITEM(object);
    auto* item = VELMORA_SERVER_OBJECT(gtk_list_item_get_item(list_item));
    const std::string& id = server_object::id(item);
    GtkWidget* row = gtk_list_item_get_child(list_item);
    if (!row) {
        GtkWidget* taken = take_row_of_replaced_item(rows, id);  // with a reference of its own
        row = taken ? taken : build_server_row(rows.window);
        gtk_list_item_set_child(list_item, row);
        if (taken) g_object_unref(taken);
    }
    ServerRowParts* parts = parts_of(row);
    // Unchanged texts keep their shaped layout: the toolkit ignores setting the same text.
    const std::string& name = server_object::name(item);
    gtk_label_set_text(parts->title, name.c_str());
    set_subtitle(*parts, item);
    gtk_list_item_set_accessible_label(list_item, name.c_str());
    parts->list_item = list_item;
    rows.by_id.insert_or_assign(id, row);
    parts->item = VELMORA_SERVER_OBJECT(g_object_ref(item));
    parts->country_handler = g_signal_connect(item, "notify::country", G_CALLBACK(on_country_changed), parts->flag);
    update_flag_label(parts->flag, server_object::country(item));
    parts->latency_handler = g_signal_connect(item, "notify::latency-ms", G_CALLBACK(on_latency_changed), parts->latency);
    update_latency_label(parts->latency, server_object::latency_ms(item));
    parts->selected_handler = g_signal_connect(item, "notify::selected", G_CALLBACK(on_selected_changed), parts->check);
    on_selected_changed(item, nullptr, parts->check);
}

void unbind_server_row(GtkSignalListItemFactory*, GObject* object, gpointer data) {
    GtkWidget* row = gtk_list_item_get_child(GTK_LIST_ITEM(object));
    if (ServerRowParts* parts = row ? parts_of(row) : nullptr) release_item(*static_cast<BoundRows*>(data), row, *parts);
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
    auto* rows = new BoundRows{window, {}};
    g_object_set_data_full(G_OBJECT(factory), "velmora-bound-rows", rows,
                           +[](gpointer data) { delete static_cast<BoundRows*>(data); });
    g_signal_connect(factory, "bind", G_CALLBACK(bind_server_row), rows);
    g_signal_connect(factory, "unbind", G_CALLBACK(unbind_server_row), rows);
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
    // The name goes into the body, which wraps (see window_confirm_remove_server).
    window::ask_to_remove(
        window, i18n::tr("Remove Subscription?"),
        ui::replace_all(i18n::tr("“%s” and all its servers will be removed. You can add the subscription again later "
                                 "by pasting its address."),
                        "%s", name),
        id,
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
