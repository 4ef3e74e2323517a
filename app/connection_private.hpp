// Shared by the manager's source files: the object's signals and the target of its log lines.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "connection.hpp"

namespace velmora::connection_detail {

enum Signal { SIGNAL_FAILED, SIGNAL_LOG_LINE, SIGNAL_ACCESS_EVENT, SIGNAL_NOTIFICATION, N_SIGNALS };

extern guint signals[N_SIGNALS];

std::shared_ptr<spdlog::logger> logger();

}  // namespace velmora::connection_detail
