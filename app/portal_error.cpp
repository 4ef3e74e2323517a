/*
 * Renders a portal Error as English log text, in one fixed form for each kind.
 */
#include "portal_error.hpp"

#include <fmt/format.h>

namespace velmora::portal {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::Call:
            // A Call error without a D-Bus name leaves the name out, as in "portal call failed:
            // timeout".
            if (name.empty()) return fmt::format("portal call failed: {}", message);
            return fmt::format("portal call failed: {}: {}", name, message);
        case Kind::Cancelled: return "the portal request was cancelled";
        case Kind::Failed: return fmt::format("the portal request failed (response {})", message);
        case Kind::BadAnswer: return fmt::format("unexpected portal answer: {}", message);
    }
    // Reached only for a kind value outside the enumerators.
    return "portal error";
}

}  // namespace velmora::portal
