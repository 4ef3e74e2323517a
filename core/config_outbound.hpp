// The engine outbound that carries the user's traffic to the selected server.
#pragma once

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "server.hpp"

namespace velmora::config {

// The outbound tagged "proxy" for `server`. Fails with CoreError::Json when the server's
// credentials do not belong to its protocol, which only a hand-edited profiles.json can cause.
Result<nlohmann::json> proxy_outbound(const Server& server);

}  // namespace velmora::config
