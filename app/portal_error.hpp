// The error of a desktop-portal request. Portal requests report their own errors rather than the
// core library's: the caller shows or logs the display text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::portal {

struct Error {
    enum class Kind : std::uint8_t {
        Call,          // the D-Bus call failed: no portal, no such interface, a D-Bus error
        Cancelled,     // the portal answered 1: the user dismissed the request
        Failed,        // the portal answered any other non-zero code
        BadAnswer,     // the answer did not have the shape the interface defines
    };
    Kind kind;
    // Call: the D-Bus error name. Otherwise empty.
    std::string name;
    // Call: the D-Bus error message; BadAnswer: what was wrong; Failed: the response code.
    std::string message;

    // The English display text for logs.
    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace velmora::portal
