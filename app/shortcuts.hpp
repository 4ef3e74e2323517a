// The desktop-wide connect/disconnect shortcut through the GlobalShortcuts portal.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "portal_error.hpp"
#include "runtime.hpp"

namespace velmora::shortcuts {

// One press of the shortcut; carries nothing.
struct Activation {};

inline constexpr std::string_view shortcut_id = "toggle-connection";
inline constexpr std::string_view preferred_trigger = "<Super><Alt>o";

// Opens a portal session, binds the shortcut and sends one Activation per press of it in that
// session until the receiver is gone or the portal leaves the bus (success), or until a setup step
// fails (the error). The sender is dropped when this ends, which closes the channel.
boost::asio::awaitable<portal::Result<void>> run_global_shortcut(runtime::Sender<Activation> sender);

}  // namespace velmora::shortcuts
