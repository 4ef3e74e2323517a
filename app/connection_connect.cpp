// Starting and stopping connection sessions.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"
#include "message_loop.hpp"
#include "paths.hpp"
#include "session.hpp"
#include "sysproxy.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr auto shutdown_wait = std::chrono::seconds(5);
// For a way out given up at the shut-down's limit to kill its tool and end.
constexpr auto give_up_wait = std::chrono::seconds(2);

// One stop message, waiting for room; a session that already ended is no error.
asio::awaitable<void> send_stop_task(connection::StopSender stops) {
    co_await stops.async_send(connection::StopSignal{}, asio::use_awaitable);
}

// What the engine gets from `params`: the server's name only labels it for the user.
connection::SessionParams engine_input(connection::SessionParams params) {
    params.server.name.clear();
    return params;
}

}  // namespace

// Applies the session's messages; a session whose channel closes without its final message is
// taken as failed, or the manager would stay busy for good.
app::MainTask<> ConnectionManager::session_event_loop(app::WeakRef<VelmoraConnectionManager> owner, connection::EventReceiver events,
                                   std::uint64_t generation) {
    auto ended = std::make_shared<bool>(false);
    co_await app::run_message_loop(
        owner, std::move(events), [generation, ended](VelmoraConnectionManager* manager, connection::SessionEvent event) {
            if (std::holds_alternative<connection::SessionEvent::Stopped>(event) ||
                std::holds_alternative<connection::SessionEvent::Failed>(event)) {
                *ended = true;
            }
            ConnectionManager::of(manager).handle_session_event(generation, std::move(event));
        });
    if (*ended) co_return;
    auto manager = owner.lock();
    if (!manager) co_return;
    ConnectionManager::of(manager.get())
        .handle_session_event(generation, connection::SessionEvent::Failed{
                                              CoreError::EngineExited{"session ended unexpectedly", ""}});
}

void ConnectionManager::connect() {
    if (phase_ != Phase::idle) return;
    // Nothing to connect to before the store has been read (a shortcut or the tray at start-up):
    // the connection is on its way, and a Disconnect meanwhile cancels it.
    if (!loaded()) {
        phase_ = Phase::waiting;
        wanted_ = true;
        set_bool("busy", true);
        set_status_text(i18n::tr("Connecting…"));
        when_loaded([this] { connect_after_read(); });
        return;
    }
    wanted_ = true;
    if (!profiles_.auto_select || profiles_.servers.size() <= 1) {
        start_session();
        return;
    }
    phase_ = Phase::searching;
    set_bool("busy", true);
    set_status_text(i18n::tr("Finding the fastest server…"));
    if (testing()) {
        // A test of every server is running already: its results serve the search too.
        join_running_test();
        return;
    }
    start_latency_test(true);
}

void ConnectionManager::connect_after_read() {
    // Cancelled meanwhile, or already taken up by an earlier wait.
    if (phase_ != Phase::waiting) return;
    phase_ = Phase::idle;
    connect();
    // Nothing to connect to after all (no server chosen): the status says so.
    if (phase_ == Phase::idle) set_bool("busy", false);
}

std::optional<connection::SessionParams> ConnectionManager::session_params() const {
    if (!profiles_.selected) return std::nullopt;
    const auto found = std::ranges::find(profiles_.servers, *profiles_.selected, &ServerEntry::id);
    if (found == profiles_.servers.end()) return std::nullopt;
    return connection::SessionParams{
        .server = found->server,
        .listed_domains = profiles_.listed_domains,
        .dns = profiles_.dns,
        .custom_rules = profiles_.custom_rules,
        .config_override = profiles_.config_override,
        .local_port = profiles_.local_port,
        .route_preset = profiles_.route_preset,
        .apply_mode = profiles_.apply_mode,
    };
}

void ConnectionManager::start_session(std::optional<std::string> connecting_text) {
    if (phase_ != Phase::idle) return;
    auto params = session_params();
    if (!params) {
        wanted_ = false;
        set_status_text(i18n::tr("Choose a server to connect"));
        return;
    }
    phase_ = Phase::connecting;
    wanted_ = true;
    running_ = *params;
    // The session gives a backup still pending back itself (its Connect or its way out); a later
    // restore running beside it could undo its apply.
    if (const auto task = std::exchange(leftover_task_, std::nullopt)) tasks_.cancel(*task);
    set_bool("busy", true);
    last_error_.reset();
    last_error_title_.reset();
    set_status_text(connecting_text ? *connecting_text : i18n::tr("Connecting…"));
    auto [events, event_receiver] = connection::event_channel();
    auto [stops, stop_receiver] = connection::stop_channel();
    stop_sender_ = std::move(stops);
    const std::uint64_t generation = ++generation_;
    connection::spawn_session(std::move(*params), options_.session, std::move(events), std::move(stop_receiver));
    tasks_.spawn(session_event_loop(app::WeakRef<VelmoraConnectionManager>(self_), std::move(event_receiver), generation));
}

void ConnectionManager::disconnect() {
    wanted_ = false;
    restart_when_stopped_ = false;
    if (phase_ == Phase::waiting) {
        phase_ = Phase::idle;
        set_bool("busy", false);
        set_status_text(idle_status());
        return;
    }
    if (phase_ == Phase::searching) {
        cancel_search();
        return;
    }
    if (!stop_sender_) return;
    send_stop();
}

void ConnectionManager::end_session() {
    stop_sender_.reset();
    proxy_left_changed_ = false;
    running_.reset();
    phase_ = Phase::idle;
    set_traffic_text("");
    set_bool("progress-visible", false);
    set_bool("busy", false);
    set_bool("connected", false);
}

void ConnectionManager::restart_session() {
    if (!stop_sender_) return;
    wanted_ = true;
    restart_when_stopped_ = true;
    if (phase_ == Phase::disconnecting) return;  // the stop is on its way already
    send_stop();
}

void ConnectionManager::send_stop() {
    phase_ = Phase::disconnecting;
    set_bool("busy", true);
    set_status_text(i18n::tr("Disconnecting…"));
    runtime::runtime().spawn(send_stop_task(*stop_sender_), asio::detached);
}

void ConnectionManager::start_again_if_wanted() {
    if (std::exchange(restart_when_stopped_, false) && wanted_) {
        start_session();
    } else {
        wanted_ = false;
    }
}

void ConnectionManager::reconnect() {
    switch (phase_) {
        case Phase::idle: connect(); return;
        // The search, a Connect waiting for the store and a pending restart start the session
        // from the store as it is then.
        case Phase::waiting:
        case Phase::searching: return;
        case Phase::disconnecting:
            if (!wanted_) return;  // the user's own Disconnect stands
            [[fallthrough]];
        case Phase::connecting:
        case Phase::connected: restart_session(); return;
    }
}

void ConnectionManager::follow_store() {
    if (phase_ != Phase::connecting && phase_ != Phase::connected) return;
    const auto wanted_params = session_params();
    if (!wanted_params) {
        disconnect();
        return;
    }
    if (!running_ || engine_input(*running_) != engine_input(*wanted_params)) restart_session();
}

std::optional<connection::StopSender> ConnectionManager::take_stop_sender() { return std::exchange(stop_sender_, std::nullopt); }

asio::awaitable<void> ConnectionManager::shutdown_session(connection::StopSender stops) {
    using namespace asio::experimental::awaitable_operators;
    // A full channel already holds a stop: waiting for room could outlast the whole limit.
    stops.try_send(connection::StopSignal{});
    asio::steady_timer limit(co_await asio::this_coro::executor, shutdown_wait);
    const auto ended = co_await (stops.async_wait_closed(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
    if (ended.index() == 0) co_return;
    // A way out still waiting (a desktop tool that hangs in the restore) is given up, so that the
    // tool is killed before the process ends and the backup stays for the next start; a full
    // channel means the session has not even taken the first stop yet.
    if (!stops.try_send(connection::StopSignal{.give_up = true})) co_return;
    limit.expires_after(give_up_wait);
    co_await (stops.async_wait_closed(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
}

}  // namespace velmora
