// The engine's routing rules: what goes through the server, what goes direct, what is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include "config_input.hpp"

namespace velmora::config {

// The `routing` object: the server's own address direct, the tunnel's DNS queries to the engine's
// DNS (tunnel mode only), the custom rules in order, then the route preset's rules.
nlohmann::json routing(const EngineConfigInput& input);

}  // namespace velmora::config
