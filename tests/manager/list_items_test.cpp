// The server and subscription list items: their property tables and notification behaviour.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>

#include "harness.hpp"
#include "introspection.hpp"
#include "server_object.hpp"
#include "subscription_object.hpp"

namespace velmora {
namespace {

using testing::expect_properties;
using testing::NotifyRecorder;

TEST(ListItems, PropertyTables) {
    // The rows follow the order in which the properties are installed. A NULL string default
    // appears as "(null)", and latency-ms defaults to -1.
    expect_properties(VELMORA_TYPE_SERVER_OBJECT, {
        {"id", G_TYPE_STRING, "(null)"},
        {"name", G_TYPE_STRING, "(null)"},
        {"subtitle", G_TYPE_STRING, "(null)"},
        {"selected", G_TYPE_BOOLEAN, "FALSE"},
        {"group", G_TYPE_STRING, "(null)"},
        {"latency-ms", G_TYPE_INT, "-1", INT_MIN, INT_MAX},
        {"country", G_TYPE_STRING, "(null)"},
        {"address", G_TYPE_STRING, "(null)"},
        {"port", G_TYPE_UINT, "0", 0, UINT_MAX},
    });
    expect_properties(VELMORA_TYPE_SUBSCRIPTION_OBJECT, {
        {"id", G_TYPE_STRING, "(null)"},
        {"name", G_TYPE_STRING, "(null)"},
        {"subtitle", G_TYPE_STRING, "(null)"},
        {"fraction", G_TYPE_DOUBLE, "0.000000", -DBL_MAX, DBL_MAX},
        {"has-quota", G_TYPE_BOOLEAN, "FALSE"},
        {"updating", G_TYPE_BOOLEAN, "FALSE"},
    });
    // Only the server type is checked to be final.
    EXPECT_STREQ(g_type_name(VELMORA_TYPE_SERVER_OBJECT), "VelmoraServerObject");
    EXPECT_STREQ(g_type_name(VELMORA_TYPE_SUBSCRIPTION_OBJECT), "VelmoraSubscriptionObject");
    EXPECT_TRUE(G_TYPE_IS_FINAL(VELMORA_TYPE_SERVER_OBJECT));
}

// The spec default is NULL, yet both an item made through create and a bare g_object_new instance
// read back "" for an unset string.
TEST(ListItems, TextsAreEmptyNotNull) {
    auto* server = server_object::create({.id = "a", .name = "A"});
    auto* fresh = g_object_new(VELMORA_TYPE_SERVER_OBJECT, nullptr);
    for (gpointer item : {static_cast<gpointer>(server), fresh}) {
        gchar* country = nullptr;
        g_object_get(item, "country", &country, nullptr);
        ASSERT_NE(country, nullptr);
        EXPECT_STREQ(country, "");
        g_free(country);
        // NULL from outside reads back as empty as well.
        g_object_set(item, "group", nullptr, nullptr);
        gchar* group = nullptr;
        g_object_get(item, "group", &group, nullptr);
        EXPECT_STREQ(group, "");
        g_free(group);
    }
    g_object_unref(fresh);
    g_object_unref(server);
}

// NotifyRecorder stores each property's value at the moment of notification, so these lists show
// every set that happened, in order.
TEST(ListItems, EverySetNotifiesAlsoWithTheSameValue) {
    auto* server = server_object::create({.id = "a", .latency_ms = 80});
    auto* sub = subscription_object::create({.id = "s"});
    NotifyRecorder server_notes(server);
    NotifyRecorder sub_notes(sub);
    // The item was created with 80 already, so neither of these two sets changes the value, yet
    // each one is expected to notify.
    server_object::set_latency_ms(server, 80);
    server_object::set_latency_ms(server, 80);
    // updating already defaults to false, and this set must still give exactly one notification.
    subscription_object::set_updating(sub, false);
    // There are two identical "80" entries, one for each set, and the value afterwards is still
    // 80.
    EXPECT_EQ(server_notes.values("latency-ms"), (std::vector<std::string>{"80", "80"}));
    EXPECT_EQ(sub_notes.values("updating"), (std::vector<std::string>{"false"}));
    EXPECT_EQ(server_object::latency_ms(server), 80);
    g_object_unref(sub);
    g_object_unref(server);
}

}  // namespace
}  // namespace velmora
