/*
 * Builds the Io kind of CoreError and turns any CoreError into the text shown to the user and
 * written to logs. The three Io builders fill either a std::error_code or a plain message, and
 * io_detail picks between them. DisplayText has one overload per payload kind; to_string applies
 * it through std::visit, and operator<< writes the same text. Values that come from a link are
 * escaped before they are shown, and paths are converted lossily to UTF-8.
 */
#include "error.hpp"

#include <cstring>

#include "text.hpp"

namespace velmora {

std::string JsonError::to_string() const {
    if (line && column) {
        return fmt::format("{} at line {} column {}", message, *line, *column);
    }
    return message;
}

// The message stays empty, so io_detail shows the error code's text.
CoreError CoreError::io(std::filesystem::path path, std::error_code error) {
    return Io{std::move(path), error, {}};
}

// Wrapping errno in system_category makes message() give the system's wording, for example "No
// such file or directory" for ENOENT.
CoreError CoreError::io_errno(std::filesystem::path path, int errno_value) {
    return Io{std::move(path), std::error_code(errno_value, std::system_category()), {}};
}

// An empty error_code tests false, so io_detail falls back to this message.
CoreError CoreError::io_message(std::filesystem::path path, std::string message) {
    return Io{std::move(path), {}, std::move(message)};
}

namespace {

// A set error code wins over the message; when neither is set, the detail is empty.
std::string io_detail(const CoreError::Io& io) {
    if (io.error) {
        return io.error.message();
    }
    return io.message;
}

// Every payload kind of CoreError is matched by one of these overloads when to_string visits it.
struct DisplayText {
    std::string operator()(const CoreError::UnsupportedScheme& e) const {
        // The scheme is taken from the link, so it is escaped before it reaches a log.
        return fmt::format("unsupported link scheme `{}`", text::escape_for_log(e.scheme));
    }
    // The reason may quote a value of the link, which is outside text.
    std::string operator()(const CoreError::MalformedLink& e) const {
        return "malformed link: " + text::escape_for_log(e.what);
    }
    std::string operator()(const CoreError::Io& e) const {
        // A native path need not be valid UTF-8, so its bytes are converted lossily.
        return fmt::format("i/o error at {}: {}", text::lossy_utf8(e.path.native()), io_detail(e));
    }
    std::string operator()(const CoreError::Json& e) const {
        return "json error: " + e.error.to_string();
    }
    std::string operator()(const CoreError::Network& e) const { return "network error: " + e.message; }
    std::string operator()(const CoreError::NoReleaseAsset& e) const {
        return fmt::format("no Xray release asset for architecture `{}`", e.name);
    }
    std::string operator()(const CoreError::Checksum& e) const {
        return fmt::format("checksum mismatch for {}: expected {}, got {}", e.file, e.expected, e.actual);
    }
    std::string operator()(const CoreError::Archive& e) const { return "archive error: " + e.message; }
    std::string operator()(const CoreError::CoreMissing&) const { return "Xray core is not installed"; }
    std::string operator()(const CoreError::ConfigRejected& e) const {
        return "Xray rejected the configuration:\n" + e.output;
    }
    std::string operator()(const CoreError::EngineExited& e) const {
        return fmt::format("Xray exited unexpectedly ({}):\n{}", e.reason, e.output);
    }
    std::string operator()(const CoreError::StartTimeout& e) const {
        std::string text = fmt::format("Xray did not start listening on {} in time", e.address);
        // The output is appended only when there is some, so the text never ends in a bare colon.
        if (!e.output.empty()) text += ":\n" + e.output;
        return text;
    }
    std::string operator()(const CoreError::SystemProxy& e) const { return "system proxy error: " + e.what; }
    std::string operator()(const CoreError::DBus& e) const { return "d-bus error: " + e.message; }
    std::string operator()(const CoreError::Stats& e) const { return "stats error: " + e.what; }
    std::string operator()(const CoreError::Latency& e) const { return "latency test failed: " + e.what; }
    std::string operator()(const CoreError::Subscription& e) const {
        return "subscription error: " + e.what;
    }
    std::string operator()(const CoreError::Clash&) const {
        return "the subscription server returned a Clash/YAML profile instead of share links";
    }
    std::string operator()(const CoreError::TunnelMode& e) const { return "tunnel mode: " + e.what; }
    std::string operator()(const CoreError::PermissionDismissed&) const {
        return "the permission request was dismissed";
    }
    std::string operator()(const CoreError::CustomConfig& e) const {
        return "the custom configuration is not valid JSON: " + e.message;
    }
    std::string operator()(const CoreError::EngineCannotRun& e) const {
        return "the Xray core cannot run on this machine: " + e.why;
    }
};

}  // namespace

std::string CoreError::to_string() const { return std::visit(DisplayText{}, payload_); }

std::ostream& operator<<(std::ostream& out, const CoreError& error) { return out << error.to_string(); }

}  // namespace velmora
