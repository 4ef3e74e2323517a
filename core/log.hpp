// Loggers of the core library, one per module, named "velmora_core::<module>".
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velmora::log {

// The logger for `target`, made on first use with the sinks of spdlog's default logger, so that
// whatever the application (or a test) sets up there also receives the core's lines.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace velmora::log
