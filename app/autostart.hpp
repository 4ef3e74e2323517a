// Starting at login through the desktop's Background portal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "portal_error.hpp"

namespace velmora::autostart {

// Asks the portal to start the program at login (`wanted` true, with --start-minimized) or to stop
// doing so, and returns whether starting at login is now granted. Waits as long as the desktop
// takes to ask the user.
boost::asio::awaitable<portal::Result<bool>> request_background(bool wanted);

}  // namespace velmora::autostart
