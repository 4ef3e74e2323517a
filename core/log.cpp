#include "log.hpp"

#include <mutex>
#include <string>

namespace velmora::log {

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    // spdlog's registry is process-wide already; the mutex only keeps two first calls from
    // registering the same name twice.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace velmora::log
