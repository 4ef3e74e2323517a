/*
 * Wraps a heap-allocated SubscriptionRow in a GObject so that list models and property bindings
 * can read and write its fields by name. Each property maps to one field of the row and is read or
 * written directly. create copies a whole row in without emitting notifications, while
 * set_updating goes through g_object_set so that bindings see the change. The object owns the row:
 * init allocates a default one and finalize deletes it.
 */
#include "subscription_object.hpp"

#include <cfloat>
#include <utility>

namespace {

// PROP_0 takes the reserved id 0, and N_PROPERTIES sizes the pspec table.
enum Property : guint { PROP_0, PROP_ID, PROP_NAME, PROP_SUBTITLE, PROP_FRACTION, PROP_HAS_QUOTA, PROP_UPDATING,
                        N_PROPERTIES };

GParamSpec* properties[N_PROPERTIES];

}  // namespace

struct _VelmoraSubscriptionObject {
    GObject parent_instance;
    // Held by pointer because GType allocates the instance without running C++ constructors. The
    // std::string members are therefore built by new in init and destroyed by delete in finalize.
    // The pointer is never null between the two.
    velmora::SubscriptionRow* row;
};

G_DEFINE_FINAL_TYPE(VelmoraSubscriptionObject, velmora_subscription_object, G_TYPE_OBJECT)

namespace {

// A null string property becomes an empty std::string, so the row's fields never need a null
// state.
std::string text_of(const GValue* value) {
    const char* text = g_value_get_string(value);
    return text != nullptr ? text : "";
}

// Writes the field with no change check. The flags lack EXPLICIT_NOTIFY, so GObject emits notify
// after every set, even when the value is unchanged.
void subscription_object_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto& row = *VELMORA_SUBSCRIPTION_OBJECT(object)->row;
    switch (id) {
        case PROP_ID: row.id = text_of(value); break;
        case PROP_NAME: row.name = text_of(value); break;
        case PROP_SUBTITLE: row.subtitle = text_of(value); break;
        case PROP_FRACTION: row.fraction = g_value_get_double(value); break;
        // Any nonzero gboolean becomes true.
        case PROP_HAS_QUOTA: row.has_quota = g_value_get_boolean(value) != FALSE; break;
        case PROP_UPDATING: row.updating = g_value_get_boolean(value) != FALSE; break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void subscription_object_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    const auto& row = *VELMORA_SUBSCRIPTION_OBJECT(object)->row;
    switch (id) {
        // g_value_set_string copies the text, so callers never hold a pointer into the row's
        // strings.
        case PROP_ID: g_value_set_string(value, row.id.c_str()); break;
        case PROP_NAME: g_value_set_string(value, row.name.c_str()); break;
        case PROP_SUBTITLE: g_value_set_string(value, row.subtitle.c_str()); break;
        case PROP_FRACTION: g_value_set_double(value, row.fraction); break;
        case PROP_HAS_QUOTA: g_value_set_boolean(value, row.has_quota); break;
        case PROP_UPDATING: g_value_set_boolean(value, row.updating); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void subscription_object_finalize(GObject* object) {
    delete VELMORA_SUBSCRIPTION_OBJECT(object)->row;
    G_OBJECT_CLASS(velmora_subscription_object_parent_class)->finalize(object);
}

}  // namespace

static void velmora_subscription_object_class_init(VelmoraSubscriptionObjectClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = subscription_object_set_property;
    object_class->get_property = subscription_object_get_property;
    object_class->finalize = subscription_object_finalize;

    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    properties[PROP_ID] = g_param_spec_string("id", nullptr, nullptr, nullptr, flags);
    properties[PROP_NAME] = g_param_spec_string("name", nullptr, nullptr, nullptr, flags);
    properties[PROP_SUBTITLE] = g_param_spec_string("subtitle", nullptr, nullptr, nullptr, flags);
    // Spans the whole finite double range; nothing here limits the share to between 0 and 1.
    properties[PROP_FRACTION] = g_param_spec_double("fraction", nullptr, nullptr, -DBL_MAX, DBL_MAX, 0.0, flags);
    properties[PROP_HAS_QUOTA] = g_param_spec_boolean("has-quota", nullptr, nullptr, FALSE, flags);
    properties[PROP_UPDATING] = g_param_spec_boolean("updating", nullptr, nullptr, FALSE, flags);
    g_object_class_install_properties(object_class, N_PROPERTIES, properties);
}

static void velmora_subscription_object_init(VelmoraSubscriptionObject* self) {
    // Every instance gets a default row, so the accessors can dereference row even on objects made
    // directly with g_object_new.
    self->row = new velmora::SubscriptionRow{};
}

namespace velmora::subscription_object {

VelmoraSubscriptionObject* create(SubscriptionRow row) {
    auto* item = VELMORA_SUBSCRIPTION_OBJECT(g_object_new(VELMORA_TYPE_SUBSCRIPTION_OBJECT, nullptr));
    *item->row = std::move(row);
    return item;
}

// These return references into the row. A reference stays valid until that property is set again
// or the object is finalized.
const std::string& id(VelmoraSubscriptionObject* item) { return item->row->id; }
const std::string& name(VelmoraSubscriptionObject* item) { return item->row->name; }
const std::string& subtitle(VelmoraSubscriptionObject* item) { return item->row->subtitle; }
bool updating(VelmoraSubscriptionObject* item) { return item->row->updating; }

void set_updating(VelmoraSubscriptionObject* item, bool value) {
    // Cast to gboolean because g_object_set reads a boolean property's value from the varargs as a
    // gboolean.
    g_object_set(item, "updating", static_cast<gboolean>(value), nullptr);
}

}  // namespace velmora::subscription_object
