/*
 * Turns engine and installer errors into short translated sentences for the user, and splits and
 * redacts engine output for the log. user_message visits the error's payload with Sentence, which
 * has one overload per error kind; several of them look into the error's reason or output text
 * through the helpers above it. failure_log keeps an error's own words as the summary, moves the
 * engine's warning, info and debug lines into a second text, drops access lines, and redacts both
 * with the values gathered by secret_values from the session's credentials and any JSON override.
 * subscription_message and import_result_message give the texts for subscription downloads and
 * imports.
 */
#include "connection_messages.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "access.hpp"
#include "core_manager.hpp"
#include "http.hpp"
#include "i18n.hpp"
#include "subscription.hpp"
#include "supervisor.hpp"

namespace velmora::connection {

namespace {

using i18n::tr;

// A case-sensitive substring test; an empty part always counts as found.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Each named reason returns its own sentence; Other leaves the switch and gets the generic
// download sentence, as would any value outside the three cases.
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

// N_ only marks the hints for extraction; tr(hint) translates the chosen one at the end. The tests
// are case-sensitive and run in order, so output that mentions both "publicKey" and "uuid" gets
// the public-key hint.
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
    // Where the program was started decides these; an installed program has what they lack.
    switch (error.reason) {
        case CoreError::TunnelReason::NoGrantProgram:
            return tr("Tunnel mode needs Velmora installed on the system: pkexec, which asks for your permission, "
                      "is not available where Velmora runs now.");
        case CoreError::TunnelReason::NoSystemBus:
            return tr("Tunnel mode needs Velmora installed on the system: the system bus, through which pkexec asks "
                      "for your permission, is not available where Velmora runs now.");
        case CoreError::TunnelReason::NoNewPrivileges:
            return tr("Tunnel mode needs Velmora installed on the system: Velmora runs in a sandbox that forbids "
                      "gaining privileges.");
        case CoreError::TunnelReason::Other: break;
    }
    // Reached only for the Other reason. The prefix test runs before the nosuid test, so a text
    // such as "tunnel route: nosuid" gets the no-traffic sentence.
    if (std::string_view(error.what).starts_with("tunnel ")) {
        return tr("The tunnel came up but no traffic passes through it. Check the connection log.");
    }
    if (contains(error.what, "nosuid")) {
        return tr("Tunnel mode is not possible here: the engine is stored on a filesystem that ignores "
                  "permissions (nosuid).");
    }
    return tr("Could not get permission for tunnel mode.");
}

// A port held by an engine that an earlier run left running and that could not be stopped is not
// mended by another port: the user learns which process it may be.
std::string port_taken_message(const CoreError::EngineExited& error) {
    // Three cases: no value gives the plain port-in-use sentence, zero gives the sentence without
    // a process number, and any other value is written into the sentence as the process number.
    const auto leftover = supervisor::leftover_in_output(error.output);
    if (!leftover) return tr("The local port is already in use by another program. Change it in Preferences.");
    if (*leftover == 0) {
        return tr("The local port may be held by a connection engine that an earlier run of Velmora left "
                  "running; its record could not be read. Restart the computer to end it.");
    }
    return i18n::fill(tr("The local port may be held by a connection engine that an earlier run of Velmora left "
                         "running (process %s), which Velmora could not stop. End that process or restart the "
                         "computer."),
                      "%s", std::to_string(*leftover));
}

// user_message hands this to std::visit, which needs an overload for every alternative of the
// payload, so a new CoreError kind needs one here. Kinds that carry text are matched on that text
// by exact equality or prefix, not by pattern.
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
    // Io and Json errors give the same sentence, so the user cannot tell a read failure from a
    // parse failure.
    std::string operator()(const CoreError::Io&) const { return tr("Could not read or write Velmora's files."); }
    std::string operator()(const CoreError::Json&) const { return tr("Could not read or write Velmora's files."); }
    std::string operator()(const CoreError::Network& e) const { return network_message(e); }
    // The prefix decides the case: a name such as "aarch64" is taken as an architecture and
    // quoted, while a name starting "Xray-" gets the generic download sentence.
    std::string operator()(const CoreError::NoReleaseAsset& e) const {
        // The installer names the machine's architecture, not a file, where the engine project
        // publishes no build at all: trying again would not help.
        if (!std::string_view(e.name).starts_with("Xray-")) {
            return i18n::fill(tr("The connection engine is not published for this computer's architecture (%s)."),
                              "%s", e.name);
        }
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
        // Only this exact lowercase phrase in the engine's output leads to the port sentences; any
        // other exit gets the generic one.
        if (contains(e.output, "address already in use")) return port_taken_message(e);
        return tr("The connection engine stopped unexpectedly.");
    }
    std::string operator()(const CoreError::StartTimeout& e) const {
        // No trailing space is required here, unlike tunnel_message, so any address starting
        // "tunnel" gives the same no-traffic sentence.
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
    std::string operator()(const CoreError::Subscription& e) const {
        // Both texts are compared by equality with the subscription constants; the limit is shown
        // grouped, as in import_result_message.
        if (e.what == subscription::too_many_servers) {
            return i18n::fill(tr("This subscription lists more than %n servers, more than Velmora can keep. Nothing "
                                 "was changed."),
                              "%n", i18n::grouped(subscription::max_servers));
        }
        if (e.what == subscription::too_many_servers_in_all) {
            return i18n::fill(tr("Together, your subscriptions would list more than %n servers, more than Velmora can "
                                 "keep. Nothing was changed; remove a subscription you no longer use to make room."),
                              "%n", i18n::grouped(subscription::max_total_servers));
        }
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
    std::string operator()(const CoreError::EngineCannotRun& e) const {
        return i18n::fill(tr("The connection engine cannot run on this machine: %s"), "%s", e.why);
    }
};

// ASCII digits only, with no dependence on locale, unlike std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Engine lines are split by level: Error lines stay in the summary, while Warning, Info and Debug
// lines go to the engine text.
enum class LineKind : std::uint8_t { Access, EngineError, EngineOther, Other };

// The engine's log lines begin "2026/08/19 12:34:56.123456 [Level] " (the older line writes no fraction).
LineKind kind_of(std::string_view line) {
    // Access lines in the format parse_line knows are recognised first, before the date is
    // checked.
    if (access::parse_line(line)) return LineKind::Access;
    // A '0' in the pattern stands for any digit, and every other character must match exactly:
    // "2026/08/19 12:34:56" passes, "2026-08-19 ..." fails at index 4.
    constexpr std::string_view date = "0000/00/00 00:00:00";
    if (line.size() < date.size()) return LineKind::Other;
    for (std::size_t i = 0; i < date.size(); ++i) {
        if (date[i] == '0' ? !is_digit(line[i]) : line[i] != date[i]) return LineKind::Other;
    }
    std::string_view rest = line.substr(date.size());
    // The fraction is a dot followed by any number of digits, none included.
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        while (!rest.empty() && is_digit(rest.front())) rest.remove_prefix(1);
    }
    // Levels are matched case-sensitively, with their surrounding spaces and brackets; a line with
    // a date but an unknown level goes on to the access test below.
    if (rest.starts_with(" [Error] ")) return LineKind::EngineError;
    for (const std::string_view level : {" [Warning] ", " [Info] ", " [Debug] "}) {
        if (rest.starts_with(level)) return LineKind::EngineOther;
    }
    // The engine family's older line writes its access lines with the source right after the time
    // and no "from": "2026/08/19 12:34:56 tcp:127.0.0.1:44546 accepted tcp:host:80 [out]", and
    // "... 127.0.0.1:40246 rejected  REASON".
    if (rest.starts_with(' ')) {
        const std::size_t source_end = rest.find(' ', 1);
        if (source_end != std::string_view::npos && source_end > 1) {
            const std::string_view verdict = rest.substr(source_end);
            if (verdict.starts_with(" accepted ") || verdict.starts_with(" rejected ")) return LineKind::Access;
        }
    }
    return LineKind::Other;
}

// Joins with single newlines and leaves no trailing newline.
void append_line(std::string& to, std::string_view line) {
    if (!to.empty()) to += '\n';
    to += line;
}

// The lines of `output` for the summary and those for debug level.
std::pair<std::string, std::string> split_output(std::string_view output) {
    std::string kept, engine;
    while (!output.empty()) {
        // A last line without a newline gives npos: substr takes the rest and remove_prefix
        // empties the view, ending the loop. A trailing newline adds no empty line, but an empty
        // line between two others counts as Other and is kept.
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        switch (kind_of(line)) {
            case LineKind::Access: break;
            case LineKind::EngineOther: append_line(engine, line); break;
            case LineKind::EngineError:
            case LineKind::Other: append_line(kept, line); break;
        }
    }
    return {std::move(kept), std::move(engine)};
}

// The strings under the keys that hold ids, passwords and keys, anywhere in `value`.
void collect_secrets(const nlohmann::json& value, std::vector<std::string>& out, bool under_secret_key = false) {
    // Keys are compared after lowercasing and must match whole: "publicKey" matches, while "uuid"
    // or "userId" do not.
    static constexpr std::string_view keys[] = {"id", "password", "pass", "user", "publickey", "privatekey",
                                                "secretkey", "presharedkey", "shortid", "shortids", "seed"};
    // Only strings are collected, and only when their own key or an enclosing array's key is a
    // secret one. An object's children are judged again by their own keys, so an object under "id"
    // marks nothing by itself.
    if (value.is_string()) {
        if (under_secret_key) out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value) collect_secrets(item, out, under_secret_key);
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            std::string lower = key;
            // Passing chars through unsigned char keeps std::tolower defined for bytes above 127.
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            collect_secrets(item, out, std::ranges::find(keys, lower) != std::end(keys));
        }
    }
}

}  // namespace

// Only the three kinds that carry engine output are rebuilt with their kept lines redacted; the
// second text is the redacted engine-level output, empty for every other kind.
FailureLog failure_log(const CoreError& error, std::span<const std::string> secrets) {
    if (const auto* rejected = error.get_if<CoreError::ConfigRejected>()) {
        auto [kept, engine] = split_output(rejected->output);
        return {CoreError(CoreError::ConfigRejected{redact(kept, secrets)}).to_string(), redact(engine, secrets)};
    }
    if (const auto* exited = error.get_if<CoreError::EngineExited>()) {
        auto [kept, engine] = split_output(exited->output);
        return {CoreError(CoreError::EngineExited{exited->reason, redact(kept, secrets)}).to_string(),
                redact(engine, secrets)};
    }
    if (const auto* hung = error.get_if<CoreError::StartTimeout>()) {
        auto [kept, engine] = split_output(hung->output);
        return {CoreError(CoreError::StartTimeout{hung->address, redact(kept, secrets)}).to_string(),
                redact(engine, secrets)};
    }
    // A release refused in its trial is quoted in the engine's words, which may name the document's ids.
    if (const auto* cannot_run = error.get_if<CoreError::EngineCannotRun>()) {
        // The release is kept as it is; only the engine's words are redacted.
        return {CoreError(CoreError::EngineCannotRun{redact(cannot_run->why, secrets), cannot_run->release}).to_string(), {}};
    }
    return {error.to_string(), {}};
}

std::vector<std::string> secret_values(const SessionParams& params) {
    std::vector<std::string> out;
    // Absent and empty values are skipped.
    const auto add = [&](const std::optional<std::string>& value) {
        if (value && !value->empty()) out.push_back(*value);
    };
    std::visit(
        [&](const auto& credentials) {
            using Credentials = std::decay_t<decltype(credentials)>;
            // Credential kinds without a branch here add nothing.
            if constexpr (std::is_same_v<Credentials, auth::Vless> || std::is_same_v<Credentials, auth::Vmess>) {
                add(credentials.uuid);
            } else if constexpr (std::is_same_v<Credentials, auth::Trojan> ||
                                 std::is_same_v<Credentials, auth::Shadowsocks>) {
                add(credentials.password);
            } else if constexpr (std::is_same_v<Credentials, auth::Wireguard>) {
                add(credentials.private_key);
                add(credentials.public_key);
                add(credentials.preshared_key);
            } else if constexpr (std::is_same_v<Credentials, auth::UserPass>) {
                add(credentials.user);
                add(credentials.pass);
            }
        },
        static_cast<const Auth::variant&>(params.server.auth));
    if (const auto* reality = std::get_if<Security::Reality>(&params.server.security)) {
        add(reality->public_key);
        add(reality->short_id);
    }
    if (const auto* kcp = std::get_if<Transport::Kcp>(&params.server.transport)) add(kcp->seed);
    if (params.config_override) {
        // Parsed without exceptions: invalid JSON yields a discarded value, so a broken override
        // adds no secrets and does not throw.
        const auto document = nlohmann::json::parse(*params.config_override, nullptr, false);
        if (!document.is_discarded()) collect_secrets(document, out);
    }
    return out;
}

std::string user_message(const CoreError& error) { return std::visit(Sentence{}, error.payload()); }

std::string subscription_message(const CoreError& error, std::string_view address) {
    const auto* network = error.get_if<CoreError::Network>();
    // Errors that are not network errors, and timeouts, get the common sentence without the
    // address.
    if (!network || network->reason == CoreError::NetworkReason::TimedOut) return user_message(error);
    // The path, the query and the user part of a subscription's address often hold the user's
    // token: the host says which subscription it is.
    const std::string host = http::redact_url(address);
    // Only the redacted host is shown, never the full address.
    if (network->reason == CoreError::NetworkReason::CouldNotConnect) {
        return i18n::fill(tr("Could not reach %s to download the subscription."), "%s", host);
    }
    return i18n::fill(tr("Could not download the subscription from %s."), "%s", host);
}

std::string import_result_message(std::uint64_t count) {
    // As short as the count beside it: a toast in a narrow window shows no more.
    if (count == 0) return tr("Servers already added");
    // tr_n picks the singular or plural form for the count; zero never reaches it.
    return i18n::fill(i18n::tr_n("%n server added.", "%n servers added.", count), "%n", i18n::grouped(count));
}

}  // namespace velmora::connection
