/*
 * A GObject that holds one heap-allocated velmora::ServerRow, so that list widgets can bind to its
 * fields as properties. Instance init allocates an empty row, create() moves the caller's row into
 * it without notifications, the property handlers copy between GValues and the row's fields, and
 * finalize deletes it. The plain accessors read the row directly; only set_latency_ms goes through
 * g_object_set and so emits a notify.
 */
#include "server_object.hpp"

#include <climits>
#include <utility>

namespace {

// The enum values are the property ids and the indexes into properties. GObject reserves id 0, so
// slot PROP_0 stays null.
enum Property : guint { PROP_0, PROP_ID, PROP_NAME, PROP_SUBTITLE, PROP_SELECTED, PROP_GROUP, PROP_LATENCY_MS,
                        PROP_COUNTRY, PROP_ADDRESS, PROP_PORT, N_PROPERTIES };

GParamSpec* properties[N_PROPERTIES];

}  // namespace

struct _VelmoraServerObject {
    GObject parent_instance;
    // GObject allocates the instance without running C++ constructors, so the row is a separately
    // owned pointer. It is created in instance init and deleted in finalize.
    velmora::ServerRow* row;
};

G_DEFINE_FINAL_TYPE(VelmoraServerObject, velmora_server_object, G_TYPE_OBJECT)

namespace {

// GObject hands out NULL for an unset string; the item's texts are never NULL.
std::string text_of(const GValue* value) {
    const char* text = g_value_get_string(value);
    return text != nullptr ? text : "";
}

void server_object_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    // The row is never null here: instance init runs before any property can be set.
    auto& row = *VELMORA_SERVER_OBJECT(object)->row;
    switch (id) {
        case PROP_ID: row.id = text_of(value); break;
        case PROP_NAME: row.name = text_of(value); break;
        case PROP_SUBTITLE: row.subtitle = text_of(value); break;
        // Turns the gboolean into a strict bool, so any nonzero value becomes true.
        case PROP_SELECTED: row.selected = g_value_get_boolean(value) != FALSE; break;
        case PROP_GROUP: row.group = text_of(value); break;
        case PROP_LATENCY_MS: row.latency_ms = g_value_get_int(value); break;
        case PROP_COUNTRY: row.country = text_of(value); break;
        case PROP_ADDRESS: row.address = text_of(value); break;
        case PROP_PORT: row.port = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void server_object_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    const auto& row = *VELMORA_SERVER_OBJECT(object)->row;
    switch (id) {
        // g_value_set_string copies the text, so the GValue holds no pointer into the row after it
        // changes.
        case PROP_ID: g_value_set_string(value, row.id.c_str()); break;
        case PROP_NAME: g_value_set_string(value, row.name.c_str()); break;
        case PROP_SUBTITLE: g_value_set_string(value, row.subtitle.c_str()); break;
        case PROP_SELECTED: g_value_set_boolean(value, row.selected); break;
        case PROP_GROUP: g_value_set_string(value, row.group.c_str()); break;
        case PROP_LATENCY_MS: g_value_set_int(value, row.latency_ms); break;
        case PROP_COUNTRY: g_value_set_string(value, row.country.c_str()); break;
        case PROP_ADDRESS: g_value_set_string(value, row.address.c_str()); break;
        case PROP_PORT: g_value_set_uint(value, row.port); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void server_object_finalize(GObject* object) {
    // The row is deleted before chaining up, because the parent's finalize frees the instance
    // memory last.
    delete VELMORA_SERVER_OBJECT(object)->row;
    G_OBJECT_CLASS(velmora_server_object_parent_class)->finalize(object);
}

GParamSpec* text_property(const char* name) {
    // Strings have a null default, which is why text_of turns null into an empty string.
    return g_param_spec_string(name, nullptr, nullptr, nullptr,
                               static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

}  // namespace

static void velmora_server_object_class_init(VelmoraServerObjectClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = server_object_set_property;
    object_class->get_property = server_object_get_property;
    object_class->finalize = server_object_finalize;

    // These are the same flags text_property uses, applied to the non-string specs.
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    properties[PROP_ID] = text_property("id");
    properties[PROP_NAME] = text_property("name");
    properties[PROP_SUBTITLE] = text_property("subtitle");
    properties[PROP_SELECTED] = g_param_spec_boolean("selected", nullptr, nullptr, FALSE, flags);
    properties[PROP_GROUP] = text_property("group");
    // The full int range admits the negative markers -1, -2 and -3. The default, latency_untested,
    // matches ServerRow's own default.
    properties[PROP_LATENCY_MS] = g_param_spec_int("latency-ms", nullptr, nullptr, INT_MIN, INT_MAX,
                                                   velmora::latency_untested, flags);
    properties[PROP_COUNTRY] = text_property("country");
    properties[PROP_ADDRESS] = text_property("address");
    properties[PROP_PORT] = g_param_spec_uint("port", nullptr, nullptr, 0, UINT_MAX, 0, flags);
    g_object_class_install_properties(object_class, N_PROPERTIES, properties);
}

static void velmora_server_object_init(VelmoraServerObject* self) { self->row = new velmora::ServerRow{}; }

namespace velmora::server_object {

VelmoraServerObject* create(ServerRow row) {
    // No properties are passed, so set_property is never called and no notify is emitted. The
    // caller receives the full reference.
    auto* item = VELMORA_SERVER_OBJECT(g_object_new(VELMORA_TYPE_SERVER_OBJECT, nullptr));
    *item->row = std::move(row);
    return item;
}

// The reference points into the row, so it lasts until that property is set again or the item is
// finalized.
const std::string& id(VelmoraServerObject* item) { return item->row->id; }
const std::string& name(VelmoraServerObject* item) { return item->row->name; }
const std::string& subtitle(VelmoraServerObject* item) { return item->row->subtitle; }
const std::string& country(VelmoraServerObject* item) { return item->row->country; }
const std::string& address(VelmoraServerObject* item) { return item->row->address; }
std::uint32_t port(VelmoraServerObject* item) { return item->row->port; }
std::int32_t latency_ms(VelmoraServerObject* item) { return item->row->latency_ms; }

void set_latency_ms(VelmoraServerObject* item, std::int32_t value) {
    // The cast gives the varargs the exact gint the spec expects. The value passes through
    // set_property, and notify::latency-ms fires on every call, because the specs lack
    // explicit-notify.
    g_object_set(item, "latency-ms", static_cast<gint>(value), nullptr);
}

}  // namespace velmora::server_object
