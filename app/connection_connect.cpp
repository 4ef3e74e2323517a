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
constexpr auto reconnect_poll = std::chrono::milliseconds(100);
constexpr int reconnect_polls = 300;

// One stop message, waiting for room; a session that already ended is no error.
asio::awaitable<void> send_stop_task(connection::StopSender stops) {
    co_await stops.async_send(connection::StopSignal{}, asio::use_awaitable);
}

app::MainTask<> reconnect_when_idle(app::WeakRef<VelmoraConnectionManager> owner) {
    for (int waits = 0;; ++waits) {
        auto manager = owner.lock();
        if (!manager) co_return;
        auto& impl = ConnectionManager::of(manager.get());
        if (waits >= reconnect_polls || !(impl.busy() || impl.connected())) {
            impl.connect();
            co_return;
        }
        manager.reset();
        co_await app::sleep(reconnect_poll);
    }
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
    // Nothing to connect to before the store has been read (a shortcut or the tray at start-up).
    if (!loaded()) {
        when_loaded([this] { connect(); });
        return;
    }
    if (busy() || connected()) return;
    if (!profiles_.auto_select || profiles_.servers.size() <= 1) {
        start_session();
        return;
    }
    if (testing()) return;
    set_bool("busy", true);
    cancel_requested_ = false;
    set_status_text(i18n::tr("Finding the fastest server…"));
    start_latency_test(true);
}

void ConnectionManager::start_session() {
    if (busy() || connected()) return;
    std::optional<connection::SessionParams> params;
    if (profiles_.selected) {
        const auto found = std::ranges::find(profiles_.servers, *profiles_.selected, &ServerEntry::id);
        if (found != profiles_.servers.end()) {
            params = connection::SessionParams{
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
    }
    if (!params) {
        set_status_text(i18n::tr("Choose a server to connect"));
        return;
    }
    set_bool("busy", true);
    last_error_.reset();
    set_status_text(i18n::tr("Connecting…"));
    auto [events, event_receiver] = connection::event_channel();
    auto [stops, stop_receiver] = connection::stop_channel();
    stop_sender_ = std::move(stops);
    const std::uint64_t generation = ++generation_;
    connection::spawn_session(std::move(*params), options_.session, std::move(events), std::move(stop_receiver));
    tasks_.spawn(session_event_loop(app::WeakRef<VelmoraConnectionManager>(self_), std::move(event_receiver), generation));
}

void ConnectionManager::disconnect() {
    if (!stop_sender_) {
        // No session: a running fastest-server search ends without connecting.
        if (busy()) cancel_requested_ = true;
        return;
    }
    set_bool("busy", true);
    set_status_text(i18n::tr("Disconnecting…"));
    runtime::runtime().spawn(send_stop_task(*stop_sender_), asio::detached);
}

void ConnectionManager::end_session() {
    stop_sender_.reset();
    set_traffic_text("");
    set_bool("progress-visible", false);
    set_bool("busy", false);
    set_bool("connected", false);
}

void ConnectionManager::reconnect() {
    disconnect();
    tasks_.spawn(reconnect_when_idle(app::WeakRef<VelmoraConnectionManager>(self_)));
}

std::optional<connection::StopSender> ConnectionManager::take_stop_sender() { return std::exchange(stop_sender_, std::nullopt); }

asio::awaitable<void> ConnectionManager::shutdown_session(connection::StopSender stops) {
    using namespace asio::experimental::awaitable_operators;
    // A full channel already holds a stop: waiting for room could outlast the whole limit.
    stops.try_send(connection::StopSignal{});
    asio::steady_timer limit(co_await asio::this_coro::executor, shutdown_wait);
    co_await (stops.async_wait_closed(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
}

namespace connection {

bool restore_leftover_proxy(std::chrono::milliseconds limit) {
    const SystemProxy proxy(paths::state_file());
    if (!proxy.has_pending_backup()) return false;
    const auto log = connection_detail::logger();
    log->warn("previous session left the system proxy applied; restoring");
    // This runs before signal handling exists: a desktop tool that hangs must not leave a
    // windowless process behind that only kill -9 ends. The backup stays for the next start.
    auto outcome = std::make_shared<std::optional<Result<void>>>();
    const bool ended = app::block_on_for(
        [](SystemProxy handle, std::shared_ptr<std::optional<Result<void>>> out) -> asio::awaitable<void> {
            *out = co_await sysproxy::restore(handle);
        }(proxy, outcome),
        limit);
    if (!ended) {
        log->error("restore failed: timed out");
        return false;
    }
    if (!**outcome) {
        log->error("restore failed: {}", (*outcome)->error());
        return false;
    }
    return true;
}

}  // namespace connection

}  // namespace velmora
