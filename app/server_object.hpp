// One row of the server list: a plain holder of the properties the row widgets bind to. The
// connection manager makes one per stored server when it rebuilds its list and later changes
// only `latency-ms` on living items.
#pragma once

#include <cstdint>
#include <string>

#include <glib-object.h>

G_BEGIN_DECLS

#define VELMORA_TYPE_SERVER_OBJECT (velmora_server_object_get_type())
G_DECLARE_FINAL_TYPE(VelmoraServerObject, velmora_server_object, VELMORA, SERVER_OBJECT, GObject)

G_END_DECLS

namespace velmora {

// Latency values of a row: milliseconds when 0 or more.
inline constexpr std::int32_t latency_untested = -1;
inline constexpr std::int32_t latency_failed = -2;
inline constexpr std::int32_t latency_testing = -3;

// Everything a server row shows, given at creation.
struct ServerRow {
    std::string id;
    std::string name;
    std::string subtitle;
    bool selected = false;
    std::string group;    // empty when the server came from no subscription
    std::int32_t latency_ms = latency_untested;
    std::string country;  // empty when unknown
    std::string address;
    std::uint32_t port = 0;
};

namespace server_object {

// A new item holding `row` (a full reference for the caller). Nobody can watch an item before it
// exists, so the values go in without notifications.
VelmoraServerObject* create(ServerRow row);

// The stored values; the texts stay valid until the property changes.
const std::string& id(VelmoraServerObject* item);
const std::string& name(VelmoraServerObject* item);
const std::string& subtitle(VelmoraServerObject* item);
const std::string& country(VelmoraServerObject* item);
const std::string& address(VelmoraServerObject* item);
std::uint32_t port(VelmoraServerObject* item);
std::int32_t latency_ms(VelmoraServerObject* item);

// Sets `latency-ms` through the property machinery: every call notifies.
void set_latency_ms(VelmoraServerObject* item, std::int32_t value);

}  // namespace server_object
}  // namespace velmora
