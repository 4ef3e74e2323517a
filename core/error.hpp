// The one error type of the core library. Every fallible core operation returns
// std::expected<T, CoreError>; nothing in the core throws across a module border.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace velmora {

// A JSON reading or writing failure. Readers fill in the position of the offending input;
// the message names keys and expected types but never repeats string values from the input.
struct JsonError {
    std::string message;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;

    // "{message} at line {line} column {column}" when a position is known.
    std::string to_string() const;
    bool operator==(const JsonError&) const = default;
};

class CoreError {
public:
    struct UnsupportedScheme { std::string scheme; };
    struct MalformedLink { std::string what; };
    // An operating-system error (errno) or, where no error code exists, a plain message.
    struct Io {
        std::filesystem::path path;
        std::error_code error;
        std::string message;
    };
    struct Json { JsonError error; };
    // What went wrong with a network exchange, as far as the user needs to know: the time ran
    // out, no connection could be opened (name resolution, refused, unreachable, TLS set-up or
    // certificate), or anything else (a status, a bad address, an oversized body).
    enum class NetworkReason : std::uint8_t { Other, TimedOut, CouldNotConnect };
    struct Network {
        std::string message;
        NetworkReason reason = NetworkReason::Other;
    };
    struct NoReleaseAsset { std::string name; };
    struct Checksum { std::string file, expected, actual; };
    struct Archive { std::string message; };
    struct CoreMissing {};
    struct ConfigRejected { std::string output; };
    struct EngineExited { std::string reason, output; };
    // `output`: what a configuration check that never ended had printed, when that was the cause.
    struct StartTimeout { std::string address, output{}; };
    struct SystemProxy { std::string what; };
    struct DBus { std::string message; };
    struct Stats { std::string what; };
    struct Latency { std::string what; };
    struct Subscription { std::string what; };
    struct Clash {};
    // Why tunnel mode cannot work, where the way the program was started is the cause: no grant
    // program, no system bus for it, or a process that may not gain privileges. Other: any other
    // failure of the grant or the route.
    enum class TunnelReason : std::uint8_t { Other, NoGrantProgram, NoSystemBus, NoNewPrivileges };
    struct TunnelMode {
        std::string what;
        TunnelReason reason = TunnelReason::Other;
    };
    struct PermissionDismissed {};
    struct CustomConfig { std::string message; };
    // The engine file is whole (it matches the record of its release) but does not run on this
    // machine; `why` is the system's or the engine's own words. Downloading it again would not help.
    // `release`: the tag of a release refused before it was placed, which the engine in place
    // outlives; empty for the engine in place itself.
    struct EngineCannotRun {
        std::string why;
        std::string release;
    };

    using Payload = std::variant<UnsupportedScheme, MalformedLink, Io, Json, Network, NoReleaseAsset,
        Checksum, Archive, CoreMissing, ConfigRejected, EngineExited, StartTimeout, SystemProxy, DBus,
        Stats, Latency, Subscription, Clash, TunnelMode, PermissionDismissed, CustomConfig, EngineCannotRun>;

    // The variant's position, in the same order as Payload.
    enum class Kind : std::uint8_t {
        UnsupportedScheme, MalformedLink, Io, Json, Network, NoReleaseAsset, Checksum, Archive,
        CoreMissing, ConfigRejected, EngineExited, StartTimeout, SystemProxy, DBus, Stats, Latency,
        Subscription, Clash, TunnelMode, PermissionDismissed, CustomConfig, EngineCannotRun,
    };

    template <typename P>
        requires std::is_constructible_v<Payload, P&&>
    CoreError(P&& payload) : payload_(std::forward<P>(payload)) {}

    // Shorthands for the variants raised most often.
    static CoreError io(std::filesystem::path path, std::error_code error);
    static CoreError io_errno(std::filesystem::path path, int errno_value);
    static CoreError io_message(std::filesystem::path path, std::string message);
    static CoreError json(JsonError error) { return Json{std::move(error)}; }
    static CoreError malformed_link(std::string what) { return MalformedLink{std::move(what)}; }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    template <typename P>
    const P* get_if() const { return std::get_if<P>(&payload_); }

    // The fixed English display text used in logs.
    std::string to_string() const;

private:
    Payload payload_;
};

std::ostream& operator<<(std::ostream& out, const CoreError& error);

template <typename T>
using Result = std::expected<T, CoreError>;

}  // namespace velmora

template <>
struct fmt::formatter<velmora::CoreError> : fmt::formatter<std::string> {
    auto format(const velmora::CoreError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.to_string(), ctx);
    }
};
