// What each message of a connection session does to the manager.
#include <cmath>

#include <fmt/format.h>

#include "access.hpp"
#include "connection.hpp"
#include "connection_messages.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"

namespace velmora {

namespace {

using connection::SessionEvent;

// Bytes as whole MiB, rounded to the nearest.
std::string whole_megabytes(std::uint64_t bytes) {
    return fmt::format("{}", std::llround(static_cast<double>(bytes) / 1048576.0));
}

std::string connected_text(ApplyMode mode, bool proxy_applied, bool proxy_left_changed) {
    switch (mode) {
        case ApplyMode::LocalOnly: return i18n::tr("Connected · local proxy only");
        case ApplyMode::SystemProxy:
            // The desktop could not be pointed at the local port: saying "system proxy active"
            // would make the user believe every application goes through the server.
            if (proxy_applied) return i18n::tr("Connected · system proxy active");
            // Nor "local proxy only" while some of the desktop's settings may name the local port.
            if (proxy_left_changed) return i18n::tr("Connected · system proxy partly changed");
            return i18n::tr("Connected · local proxy only");
        case ApplyMode::Tunnel: return i18n::tr("Connected · all traffic through the tunnel");
    }
    return "";
}

void write_failure_log(const connection::FailureLog& logged) {
    connection_detail::logger()->error("connection failed: {}", logged.summary);
    if (!logged.engine_lines.empty()) {
        connection_detail::logger()->debug("the engine's log before the failure:\n{}", logged.engine_lines);
    }
}

// Up to this much text is redacted on the main thread at once: a refused configuration's output
// can reach megabytes, which would hold up the window for a visible moment.
constexpr std::size_t redacted_on_main = 64 * 1024;

// The program's log keeps what it says for good and others may read it: the engine's lines that
// name the hosts visited go to debug level only, and the ids and keys the engine quotes from its
// document go nowhere. The connection log keeps every line. A long output is redacted on the
// blocking pool and logged when it comes back, later than the lines that follow it.
void log_failure(CoreError error, std::vector<std::string> secrets, std::size_t length) {
    if (length <= redacted_on_main) {
        write_failure_log(connection::failure_log(error, secrets));
        return;
    }
    app::spawn([](CoreError error, std::vector<std::string> secrets) -> app::MainTask<> {
        write_failure_log(co_await app::on_runtime(runtime::run_blocking(
            [error = std::move(error), secrets = std::move(secrets)] { return connection::failure_log(error, secrets); })));
    }(std::move(error), std::move(secrets)));
}

}  // namespace

void ConnectionManager::handle_session_event(std::uint64_t generation, SessionEvent event) {
    if (generation != generation_) {
        // A superseded session may still talk; only its log lines are kept, marked as such.
        if (const auto* log = std::get_if<SessionEvent::Log>(&event)) push_log_line("[previous session] " + log->line);
        return;
    }
    if (auto* stage = std::get_if<SessionEvent::Stage>(&event)) {
        std::visit(
            [&](auto& step) {
                using Step = std::decay_t<decltype(step)>;
                if constexpr (std::is_same_v<Step, EngineStage::Preparing>) {
                    set_status_text(i18n::tr("Preparing the connection engine…"));
                } else if constexpr (std::is_same_v<Step, EngineStage::Downloading>) {
                    set_bool("progress-visible", true);
                    const double progress = step.total && *step.total != 0
                                                ? static_cast<double>(step.downloaded) / static_cast<double>(*step.total)
                                                : 0.0;
                    g_assert(borrows_ == 0);
                    g_object_set(self_, "progress", progress, nullptr);
                    std::string text = step.total ? i18n::tr("Downloading the connection engine: %a of %b MB")
                                                  : i18n::tr("Downloading the connection engine: %a MB");
                    text = i18n::fill(std::move(text), "%a", whole_megabytes(step.downloaded));
                    if (step.total) text = i18n::fill(std::move(text), "%b", whole_megabytes(*step.total));
                    set_status_text(text);
                } else if constexpr (std::is_same_v<Step, EngineStage::Verifying>) {
                    set_status_text(i18n::tr("Verifying the download…"));
                } else if constexpr (std::is_same_v<Step, EngineStage::Installing>) {
                    set_status_text(i18n::tr("Installing the connection engine…"));
                } else if constexpr (std::is_same_v<Step, EngineStage::Reinstalling>) {
                    set_status_text(i18n::tr("The connection engine cannot start; installing it again…"));
                } else {
                    set_bool("progress-visible", false);
                    push_log_line(fmt::format("Xray {} installed", step.tag));
                }
            },
            static_cast<EngineStage::variant&>(stage->stage));
    } else if (auto* log = std::get_if<SessionEvent::Log>(&event)) {
        push_log_line(log->line);
    } else if (std::holds_alternative<SessionEvent::PermissionAsked>(event)) {
        set_status_text(i18n::tr("Waiting for your permission to use tunnel mode…"));
    } else if (auto* up = std::get_if<SessionEvent::Connected>(&event)) {
        // Sent before the session read a stop that is on its way: the user, who has asked to
        // disconnect, is not told that the connection is up.
        if (phase_ == Phase::disconnecting) return;
        phase_ = Phase::connected;
        set_bool("progress-visible", false);
        set_bool("busy", false);
        set_bool("connected", true);
        // The session's own mode: a change of the stored one restarts the session, and until then
        // the text describes what runs.
        const ApplyMode mode = running_ ? running_->apply_mode : profiles_.apply_mode;
        set_status_text(connected_text(mode, up->system_proxy_applied, proxy_left_changed_));
        const std::string title = i18n::tr("Connected");
        const std::string body = props_.selected_name;
        g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_NOTIFICATION], 0, title.c_str(),
                      body.c_str(), FALSE);
    } else if (auto* restart = std::get_if<SessionEvent::Restarting>(&event)) {
        if (phase_ == Phase::disconnecting) {
            push_log_line(fmt::format("restarting core (attempt {})", restart->attempt));
            return;
        }
        phase_ = Phase::connecting;
        set_bool("connected", false);
        set_bool("busy", true);
        set_traffic_text("");
        set_status_text(i18n::tr("Connecting…"));
        push_log_line(fmt::format("restarting core (attempt {})", restart->attempt));
    } else if (auto* stats = std::get_if<SessionEvent::Stats>(&event)) {
        const auto& s = stats->sample;
        const std::uint64_t total = s.uplink_total > UINT64_MAX - s.downlink_total ? UINT64_MAX
                                                                                    : s.uplink_total + s.downlink_total;
        set_traffic_text(fmt::format("↑ {} · ↓ {} · {}", access::format_rate(s.uplink_rate),
                                     access::format_rate(s.downlink_rate), access::format_bytes(total)));
    } else if (auto* kept = std::get_if<SessionEvent::ProxyNotRestored>(&event)) {
        proxy_not_restored_ = std::move(kept->error);
    } else if (std::holds_alternative<SessionEvent::ProxyLeftChanged>(event)) {
        proxy_left_changed_ = true;
        // A user who has asked to disconnect learns of the restore's outcome instead.
        if (phase_ == Phase::disconnecting) return;
        report_problem(i18n::tr("Proxy not set up"),
                       i18n::tr("The system proxy could not be set up, and the settings already changed could not "
                                "be taken back. Velmora puts them back when you disconnect."));
    } else if (std::holds_alternative<SessionEvent::Stopped>(event)) {
        end_session();
        report_proxy_not_restored();
        if (!proxy_pending_) set_status_text(idle_status());
        start_again_if_wanted();
    } else if (auto* failed = std::get_if<SessionEvent::Failed>(&event)) {
        const std::string message = connection::user_message(failed->error);
        const std::string detail = failed->error.to_string();
        log_failure(std::move(failed->error),
                    running_ ? connection::secret_values(*running_) : std::vector<std::string>{}, detail.size());
        push_log_line("error: " + detail);
        end_session();
        last_error_ = message;
        last_error_title_.reset();
        set_status_text(message);
        g_assert(borrows_ == 0);
        g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_FAILED], 0);
        const std::string title = i18n::tr("Connection failed");
        g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_NOTIFICATION], 0, title.c_str(),
                      message.c_str(), TRUE);
        report_proxy_not_restored();
        start_again_if_wanted();
    }
}

void ConnectionManager::report_proxy_not_restored() {
    // Every way out gives a pending backup back, whichever session or run left it: without a word
    // of failure from it, the desktop has its own settings again.
    proxy_pending_ = proxy_not_restored_.has_value();
    if (!std::exchange(proxy_not_restored_, std::nullopt)) return;
    // "Disconnected" alone would let the user believe the desktop works again, while it still
    // points at the port that has just closed.
    set_status_text(idle_status());
    report_problem(i18n::tr("Proxy not restored"),
                   i18n::tr("The system proxy settings could not be restored, so the system proxy still points to "
                            "Velmora. Velmora tries again when you connect or disconnect, and at its next start."));
}

std::string ConnectionManager::idle_status() const {
    return proxy_pending_ ? i18n::tr("Proxy still Velmora’s until restored")
                          : i18n::tr("Disconnected");
}

void ConnectionManager::report_problem(const std::string& title, const std::string& message) {
    last_error_ = message;
    last_error_title_ = title;
    g_assert(borrows_ == 0);
    g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_FAILED], 0);
    g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_NOTIFICATION], 0, title.c_str(),
                  message.c_str(), TRUE);
}

}  // namespace velmora
