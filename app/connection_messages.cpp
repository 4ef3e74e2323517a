#include "connection_messages.hpp"

#include <string_view>

#include "access.hpp"
#include "core_manager.hpp"
#include "i18n.hpp"

namespace velmora::connection {

namespace {

using i18n::tr;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string network_message(const CoreError::Network& error) {
    switch (error.reason) {
        case CoreError::NetworkReason::TimedOut:
            return tr("The internet connection took too long.");
        case CoreError::NetworkReason::CouldNotConnect:
            return tr("Could not reach the internet to download the connection engine.");
        case CoreError::NetworkReason::Other:
            break;
    }
    return tr("Could not download the connection engine. Try again later.");
}

std::string rejected_message(const CoreError::ConfigRejected& error) {
    const char* hint = N_("Check the server details.");
    if (contains(error.output, "reality") || contains(error.output, "publicKey")) {
        hint = N_("Check the server's public key.");
    } else if (contains(error.output, "uuid") || contains(error.output, "UUID")) {
        hint = N_("The server identifier is not valid.");
    }
    return tr("This server has a configuration the engine did not accept.") + " " + tr(hint);
}

// The route wait of tunnel mode fails as a tunnel error whose text starts with "tunnel ": the tunnel
// is up but carries nothing, which is not a permission problem.
std::string tunnel_message(const CoreError::TunnelMode& error) {
    if (std::string_view(error.what).starts_with("tunnel ")) {
        return tr("The tunnel came up but no traffic passes through it. Check the connection log.");
    }
    if (contains(error.what, "nosuid")) {
        return tr("Tunnel mode is not possible here: the engine is stored on a filesystem that ignores "
                  "permissions (nosuid).");
    }
    return tr("Could not get permission for tunnel mode.");
}

struct Sentence {
    std::string operator()(const CoreError::UnsupportedScheme& e) const {
        return i18n::fill(tr("This kind of link is not supported yet: %s"), "%s", e.scheme);
    }
    std::string operator()(const CoreError::MalformedLink& e) const {
        // The engine installer reports a digest file without a SHA-256 line with this kind too.
        if (e.what == core_manager::no_digest_line) {
            return tr("The downloaded connection engine could not be verified. Try again later.");
        }
        return tr("The link looks incomplete or invalid.");
    }
    std::string operator()(const CoreError::Io&) const { return tr("Could not read or write Velmora's files."); }
    std::string operator()(const CoreError::Json&) const { return tr("Could not read or write Velmora's files."); }
    std::string operator()(const CoreError::Network& e) const { return network_message(e); }
    std::string operator()(const CoreError::NoReleaseAsset&) const {
        return tr("Could not download the connection engine. Try again later.");
    }
    std::string operator()(const CoreError::Checksum&) const {
        return tr("The downloaded file is corrupted. It will be downloaded again on the next attempt.");
    }
    std::string operator()(const CoreError::Archive&) const { return tr("Could not extract the connection engine."); }
    std::string operator()(const CoreError::CoreMissing&) const {
        return tr("The connection engine has not been downloaded yet.");
    }
    std::string operator()(const CoreError::ConfigRejected& e) const { return rejected_message(e); }
    std::string operator()(const CoreError::EngineExited& e) const {
        if (contains(e.output, "address already in use")) {
            return tr("The local port is already in use by another program. Change it in Preferences.");
        }
        return tr("The connection engine stopped unexpectedly.");
    }
    std::string operator()(const CoreError::StartTimeout& e) const {
        if (std::string_view(e.address).starts_with("tunnel")) {
            return tr("The tunnel came up but no traffic passes through it. Check the connection log.");
        }
        return tr("The connection engine did not respond in time.");
    }
    std::string operator()(const CoreError::SystemProxy&) const {
        return tr("Could not change the system proxy. The local connection is still available.");
    }
    std::string operator()(const CoreError::DBus&) const { return tr("Could not notify the system about the new proxy."); }
    std::string operator()(const CoreError::Stats&) const { return tr("Could not read traffic statistics."); }
    std::string operator()(const CoreError::Latency&) const {
        return tr("The server did not respond to the latency test.");
    }
    std::string operator()(const CoreError::Subscription&) const {
        return tr("The subscription could not be read. Check the address.");
    }
    std::string operator()(const CoreError::Clash&) const {
        return tr("This subscription is in Clash format, which Velmora does not support yet.");
    }
    std::string operator()(const CoreError::TunnelMode& e) const { return tunnel_message(e); }
    std::string operator()(const CoreError::PermissionDismissed&) const {
        return tr("Tunnel mode needs your permission to route all traffic.");
    }
    std::string operator()(const CoreError::CustomConfig&) const {
        return tr("The custom configuration is not valid JSON.");
    }
};

// `output` without the lines that read as access-log lines.
std::string without_access_lines(std::string_view output) {
    std::string kept;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (access::parse_line(line)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
    }
    return kept;
}

}  // namespace

std::string log_text(const CoreError& error) {
    if (const auto* exited = error.get_if<CoreError::EngineExited>()) {
        return CoreError(CoreError::EngineExited{exited->reason, without_access_lines(exited->output)}).to_string();
    }
    return error.to_string();
}

std::string user_message(const CoreError& error) { return std::visit(Sentence{}, error.payload()); }

std::string import_result_message(std::uint64_t count) {
    // As short as the count beside it: a toast in a narrow window shows no more.
    if (count == 0) return tr("Servers already added");
    return i18n::fill(i18n::tr_n("%n server added.", "%n servers added.", count), "%n", std::to_string(count));
}

}  // namespace velmora::connection
