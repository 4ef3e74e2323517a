/*
 * Asks the desktop's Background portal to start the program at login, or to stop doing so. It then
 * reads back from the portal's answer whether starting at login is granted, turning a missing or
 * mistyped answer into a BadAnswer error.
 */
#include "autostart.hpp"

#include "i18n.hpp"
#include "portal_request.hpp"

namespace velmora::autostart {

namespace asio = boost::asio;

asio::awaitable<portal::Result<bool>> request_background(bool wanted) {
    const std::string reason = i18n::tr("Velmora keeps your connection available from the tray.");
    // The length 2 passed to g_variant_new_strv below must match this array.
    const char* const command_line[] = {"velmora", "--start-minimized"};
    portal::Call call{
        .interface = "org.freedesktop.portal.Background",
        .method = "RequestBackground",
        // No parent window: the request is not attached to any window.
        .arguments = {portal::Variant(g_variant_new_string(""))},
        .options = {
            {"reason", portal::Variant(g_variant_new_string(reason.c_str()))},
            {"autostart", portal::Variant(g_variant_new_boolean(wanted))},
            {"commandline", portal::Variant(g_variant_new_strv(command_line, 2))},
            {"dbus-activatable", portal::Variant(g_variant_new_boolean(FALSE))},
        },
    };
    auto results = co_await portal::request(std::move(call));
    // A failed portal request is passed on with its own error unchanged.
    if (!results) co_return std::unexpected(std::move(results.error()));

    GVariant* granted = g_variant_lookup_value(results->get(), "autostart", nullptr);
    // An answer without "autostart" is an error, not a refusal.
    if (!granted) co_return std::unexpected(portal::Error{portal::Error::Kind::BadAnswer, {}, "no \"autostart\" result"});
    const portal::Variant owned(granted);
    g_variant_unref(granted);
    // g_variant_get_boolean needs a boolean, so any other type is reported with its type string
    // instead.
    if (!g_variant_is_of_type(granted, G_VARIANT_TYPE_BOOLEAN)) {
        co_return std::unexpected(portal::Error{portal::Error::Kind::BadAnswer, {},
                                                std::string("\"autostart\" of type ") + g_variant_get_type_string(granted)});
    }
    // The value the portal granted, which can differ from `wanted`.
    co_return g_variant_get_boolean(granted) != FALSE;
}

}  // namespace velmora::autostart
