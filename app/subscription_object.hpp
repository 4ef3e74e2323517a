// One row of the subscription list: a plain holder of the properties the row widgets bind to. The
// connection manager makes one per subscription when it rebuilds its list and later changes only
// `updating` on living items.
#pragma once

#include <string>

#include <glib-object.h>

G_BEGIN_DECLS

#define VELMORA_TYPE_SUBSCRIPTION_OBJECT (velmora_subscription_object_get_type())
G_DECLARE_FINAL_TYPE(VelmoraSubscriptionObject, velmora_subscription_object, VELMORA, SUBSCRIPTION_OBJECT, GObject)

G_END_DECLS

namespace velmora {

// Everything a subscription row shows, given at creation.
struct SubscriptionRow {
    std::string id;
    std::string name;
    std::string subtitle;
    double fraction = 0.0;  // used share of the quota
    bool has_quota = false;
    bool updating = false;
};

namespace subscription_object {

// A new item holding `row` (a full reference for the caller), without notifications.
VelmoraSubscriptionObject* create(SubscriptionRow row);

const std::string& id(VelmoraSubscriptionObject* item);
const std::string& name(VelmoraSubscriptionObject* item);
const std::string& subtitle(VelmoraSubscriptionObject* item);
bool updating(VelmoraSubscriptionObject* item);

// Sets `updating` through the property machinery: every call notifies.
void set_updating(VelmoraSubscriptionObject* item, bool value);

}  // namespace subscription_object
}  // namespace velmora
