#include "session.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config.hpp"
#include "latency.hpp"
#include "leftover_engine.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "session_steps.hpp"
#include "stats.hpp"
#include "sysproxy.hpp"
#include "tun.hpp"
#include "tun_owner_only.hpp"

namespace velmora::connection {

namespace {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora::connection"); }

// How a session ends: a stop request, or the error that ended it.
struct StopRequested {};
using End = std::variant<StopRequested, CoreError>;

std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

// `error` for the program's log, which outlives the session and others may read: the words of a
// release that failed its trial may quote the document, the server's ids and keys included, and go
// to the connection's log only.
std::string for_program_log(const CoreError& error) {
    if (const auto* cannot_run = error.get_if<CoreError::EngineCannotRun>(); cannot_run != nullptr && !cannot_run->release.empty()) {
        return fmt::format("core {} failed its trial on this connection's configuration", cannot_run->release);
    }
    return error.to_string();
}

// The routing-data refresh, on a task of its own: the session does not wait for it, and its one
// line may arrive after the session's last message. Nothing is said when another connection's
// refresh is still running.
asio::awaitable<void> refresh_geo_data(core_manager::CoreManager manager, EventSender events) {
    const auto refreshed = co_await core_manager::update_geo_data(std::move(manager));
    if (refreshed && *refreshed == core_manager::GeoRefresh::already_running) co_return;
    emit_session_event(events, SessionEvent::Log{refreshed ? std::string("geo data updated")
                                                           : fmt::format("geo update failed: {}", refreshed.error())});
}

// The daily engine check beside the running engine, as the routing-data refresh runs.
asio::awaitable<void> stage_engine_update(core_manager::CoreManager manager, EventSender events) {
    const auto staged = co_await core_manager::stage_update(manager);
    if (!staged) {
        emit_session_event(events, SessionEvent::Log{fmt::format("core update failed: {}", staged.error())});
    } else if (*staged) {
        emit_session_event(events, SessionEvent::Log{fmt::format("core {} downloaded; it is put in place at the next connection", **staged)});
    }
}

// Tasks that run beside the connection on the session's strand and end with it: cancelled (a
// transfer stops where it waits) when this goes, never awaited, so that neither Disconnect nor
// Quit waits for them.
class BesideTasks {
public:
    BesideTasks() = default;
    BesideTasks(const BesideTasks&) = delete;
    BesideTasks& operator=(const BesideTasks&) = delete;
    ~BesideTasks() {
        // Signals whose task has ended have no handler any more; emitting them does nothing.
        for (const auto& signal : signals_) signal->emit(asio::cancellation_type::terminal);
    }

    // Starts `task` on `executor`, which must be the strand this object is destroyed on.
    void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
        // The task's completion handler keeps the signal alive for as long as its slot is in use.
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
        signals_.push_back(std::move(signal));
    }

private:
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

class Session {
public:
    Session(SessionParams params, SessionSettings settings, const EventSender& events, StopReceiver& stop)
        : params_(std::move(params)),
          settings_(std::move(settings)),
          events_(events),
          stop_(stop),
          report_stage_(stage_reporter(events)),
          manager_(core_manager::CoreManager::create(paths::core_dir(), settings_.user_agent, settings_.sources)),
          engine_paths_{manager_.file(core_manager::engine_file), manager_.dir(), paths::engine_record_file()},
          config_file_(paths::engine_config_file()),
          proxy_(paths::state_file(), settings_.proxy_limits, settings_.proxy_turns) {}

    asio::awaitable<End> run();
    asio::awaitable<void> way_out();

private:
    void log_line(std::string line) const { emit_session_event(events_, SessionEvent::Log{std::move(line)}); }
    // An engine line goes to the log at once and is kept among the run's last lines.
    void engine_line(std::string line) {
        if (last_lines_.size() == kept_lines) last_lines_.pop_front();
        last_lines_.push_back(line);
        log_line(std::move(line));
    }
    bool tunnel() const { return params_.apply_mode == ApplyMode::Tunnel; }

    template <typename T>
    asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> work);
    template <typename T>
    asio::awaitable<std::optional<T>> unless_given_up(asio::awaitable<T> work);
    asio::awaitable<void> give_up_asked();
    asio::awaitable<bool> restore_earlier_backup();
    bool stop_pending();
    asio::awaitable<std::optional<End>> prepare_engine();
    asio::awaitable<std::optional<End>> engine_in_place(const std::string& installed);
    asio::awaitable<void> put_staged_release_in_place();
    asio::awaitable<std::optional<End>> start_engine();
    asio::awaitable<std::optional<core_manager::WayBack>> go_back(std::string why);
    asio::awaitable<bool> leftover_stopped();
    asio::awaitable<std::optional<End>> tunnel_support_and_permission();
    asio::awaitable<End> main_loop();
    asio::awaitable<std::optional<End>> after_exit(std::string reason);
    asio::awaitable<std::vector<std::string>> remaining_lines();
    asio::awaitable<bool> stopped_within(std::chrono::milliseconds delay);
    asio::awaitable<void> sample();

    SessionParams params_;
    SessionSettings settings_;
    const EventSender& events_;
    StopReceiver& stop_;
    ReportStage report_stage_;
    core_manager::CoreManager manager_;
    supervisor::EnginePaths engine_paths_;
    std::filesystem::path config_file_;
    SystemProxy proxy_;

    // A stop request that was received but not acted on yet (it arrived while another branch of a
    // race won, or while a step ran that is not interrupted).
    bool stop_requested_ = false;
    bool proxy_applied_ = false;
    std::uint16_t api_port_ = 0;
    std::optional<supervisor::EngineProcess> engine_;
    bool lines_open_ = false;
    // The current run's last lines: the reason an engine gives for ending is usually among them,
    // and the main loop may have forwarded it before it noticed the exit.
    static constexpr std::size_t kept_lines = 50;
    std::deque<std::string> last_lines_;

    std::uint32_t restarts_ = 0;
    Clock::time_point engine_started_{};
    std::optional<CounterReading> previous_;
    std::optional<StatsClient> stats_;
};

// Runs `work` against the stop channel. None when a stop came first; the work is then cancelled
// where it waits (a download stops, its part file stays). A stop that arrives together with the
// work's result is kept for the main loop: whichever completed first decides, nothing is lost.
template <typename T>
asio::awaitable<std::optional<T>> Session::unless_stopped(asio::awaitable<T> work) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, failure, value, stop_error, signal] =
        co_await make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                     runtime::receive_on(stop_, executor))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // A StopSignal, or the end of the channel because every sender is gone: both mean stop.
    if (!stop_error) stop_requested_ = true;
    if (order[0] == 1) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
}

// Runs `work` (a step of the way out) until a shut-down that has stopped waiting asks the session
// to give up (StopSignal::give_up): none then, the work cancelled where it waits, a desktop tool it
// runs killed. Plain stops are the session's own end and change nothing here.
template <typename T>
asio::awaitable<std::optional<T>> Session::unless_given_up(asio::awaitable<T> work) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, failure, value, asked_failure] =
        co_await make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                     asio::co_spawn(executor, give_up_asked(), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
}

// Completes when a give-up arrives; never once every sender is gone, for then nobody can ask.
asio::awaitable<void> Session::give_up_asked() {
    for (;;) {
        const auto signal = co_await stop_.async_receive(asio::use_awaitable);
        if (!signal) break;
        if (signal->give_up) co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

// Whether a stop has been asked for, without waiting: checked before each step that changes
// something outside the program, so that Cancel and shut-down win before it, not after it.
bool Session::stop_pending() {
    if (stop_requested_) return true;
    if (stop_.try_receive() || stop_.ended()) stop_requested_ = true;
    return stop_requested_;
}

asio::awaitable<std::optional<End>> Session::prepare_engine() {
    // What an earlier connection's update staged is put in place, or refused, before anything is
    // decided from the folder: a placing cut short is finished here, or leaves no engine.
    co_await put_staged_release_in_place();
    if (stop_requested_) co_return StopRequested{};
    // An engine in place serves this connection at once: the daily check and a newer release's
    // download run beside it once it is up (main_loop), and what they stage is put in place above,
    // at the next connection, before any engine of ours runs from the folder.
    if (core_manager::is_installed(manager_)) {
        if (const auto installed = core_manager::installed_version(manager_)) {
            co_return co_await engine_in_place(*installed);
        }
    }
    // Without one there is nothing to connect with: the installation is waited for, its progress
    // shown, and a stop ends it where it waits.
    auto version = co_await unless_stopped(core_manager::ensure_installed(manager_, report_stage_));
    if (!version) co_return StopRequested{};
    if (!*version) co_return std::move(version->error());
    // A release that cannot run here is told as such, not as a file that could not be started.
    co_return co_await engine_in_place(**version);
}

asio::awaitable<std::optional<End>> Session::engine_in_place(const std::string& installed) {
    // A file check and a run of `xray version` of a few seconds: off the workers, and a stop ends
    // the wait (the run ends at its own limit).
    const auto check = co_await unless_stopped(
        runtime::run_blocking_abandonable([manager = manager_] { return core_manager::check_installed_engine(manager); }));
    if (!check) co_return StopRequested{};
    switch (check->state) {
        case core_manager::EngineState::runs: co_return std::nullopt;
        case core_manager::EngineState::cannot_run: {
            // Whole, as its record shows: a download would bring the same bytes. The user is told
            // why, in the engine's or the system's words.
            const std::string text = fmt::format("core {} cannot run on this machine: {}", installed, check->why);
            logger()->warn("{}", text);
            log_line(text);
            co_return CoreError(CoreError::EngineCannotRun{check->why});
        }
        case core_manager::EngineState::damaged: break;
    }
    const std::string text = fmt::format("core {} cannot be run ({}); installing it again", installed, check->why);
    logger()->warn("{}", text);
    log_line(text);
    // Said in place of the preparation's own first step. The engine in place and its VERSION stay
    // until the new release is whole and placed.
    const ReportStage report_stage = [report = report_stage_](EngineStage stage) {
        if (std::holds_alternative<EngineStage::Preparing>(stage)) stage = EngineStage::Reinstalling{};
        report(std::move(stage));
    };
    auto repaired = co_await unless_stopped(core_manager::reinstall(manager_, report_stage));
    if (!repaired) co_return StopRequested{};
    if (*repaired && **repaired) {
        log_line(fmt::format("core {} installed again", ***repaired));
        // The new release was tried before it was placed; what could still fail is its routing data.
        co_return std::nullopt;
    }
    // The newest release cannot be had: refused here before (nothing to download), refused now,
    // out of reach or failed. An engine that answers serves as it is, rather than none at all,
    // whatever its record says.
    if (*repaired) {
        if (check->usable) {
            const std::string kept = fmt::format("core {} differs from its record ({}), and the newest release was refused "
                                                 "here; it is used as it is", installed, check->why);
            logger()->warn("{}", kept);
            log_line(kept);
            co_return std::nullopt;
        }
        co_return CoreError(CoreError::EngineCannotRun{check->why});
    }
    CoreError error = std::move(repaired->error());
    if (check->usable) {
        const std::string kept = fmt::format("core {} could not be installed again ({}); it is used as it is", installed,
                                             for_program_log(error));
        logger()->warn("{}", kept);
        log_line(fmt::format("core {} could not be installed again ({}); it is used as it is", installed, error));
        co_return std::nullopt;
    }
    co_return error;
}

asio::awaitable<void> Session::put_staged_release_in_place() {
    const bool way_back = core_manager::way_back_cut_short(manager_);
    if (!way_back && !core_manager::has_staged_release(manager_)) co_return;
    // The engine a killed Velmora left behind runs from these files.
    if (!co_await unless_stopped(leftover_stopped())) co_return;
    // A way back that a kill or a power cut cut short is finished first: the release it left in
    // place may be the one that could not start.
    if (way_back && !co_await go_back({})) co_return;
    if (!core_manager::has_staged_release(manager_)) co_return;
    // Renames under the folder's lock, which a routing-data refresh may hold: off the workers, and
    // a stop ends the wait for the lock (the renames go on without the session).
    const auto waited = co_await unless_stopped(
        runtime::run_blocking_abandonable([manager = manager_] { return core_manager::place_staged_release(manager); }));
    if (!waited) co_return;
    const auto& placed = *waited;
    if (!placed) {
        // The engine in place, whole or partly replaced, is what this connection runs.
        if (const auto* cannot_run = placed.error().get_if<CoreError::EngineCannotRun>();
            cannot_run != nullptr && !cannot_run->release.empty()) {
            // Refused for good: said once, with the engine's own words, and never tried again.
            logger()->warn("core update not put in place: {}", for_program_log(placed.error()));
            log_line(fmt::format("core {} not taken, it cannot run here: {}", cannot_run->release, cannot_run->why));
            co_return;
        }
        const std::string text = fmt::format("core update not put in place: {}", placed.error());
        logger()->warn("{}", text);
        log_line(text);
    } else if (*placed) {
        log_line(fmt::format("core updated to {}", **placed));
    }
}

namespace {

// Whether a start that failed says something about the engine: not a port that another program
// took, before the engine ran or while it started.
bool fault_of_the_engine(const CoreError& error) {
    if (const auto* exited = error.get_if<CoreError::EngineExited>()) {
        return exited->reason != "not started" && exited->output.find("address already in use") == std::string::npos;
    }
    return error.get_if<CoreError::ConfigRejected>() != nullptr || error.get_if<CoreError::StartTimeout>() != nullptr;
}

// What the user is told of a failed start: its reason, without the engine's lines, which may quote
// the document's ids and keys.
std::string start_failure(const CoreError& error) {
    if (const auto* exited = error.get_if<CoreError::EngineExited>()) return exited->reason;
    if (error.get_if<CoreError::ConfigRejected>() != nullptr) return "it rejected the configuration";
    if (error.get_if<CoreError::StartTimeout>() != nullptr) return "it did not listen in time";
    return error.to_string();
}

}  // namespace

// The first start of this connection. A release just put in place that cannot start where the
// release it replaced had started makes way for that one, and the connection goes on with it; once
// the engine in place has started and listened, the release it replaced is no longer kept.
asio::awaitable<std::optional<End>> Session::start_engine() {
    // A stop during the start (its configuration check included) ends it where it waits; an
    // engine it had already spawned dies with its handle.
    if (stop_pending()) co_return StopRequested{};
    auto started = co_await unless_stopped(
        supervisor::start(engine_paths_, config_file_, params_.local_port, settings_.supervisor));
    if (!started) co_return StopRequested{};
    if (!*started && fault_of_the_engine(started->error()) && core_manager::previous_release(manager_)) {
        if (!co_await go_back(start_failure(started->error()))) co_return std::move(started->error());
        if (stop_pending()) co_return StopRequested{};
        // The release that comes back had its own capabilities, or is granted them again.
        if (tunnel()) {
            if (auto end = co_await tunnel_support_and_permission()) co_return std::move(*end);
        }
        started = co_await unless_stopped(
            supervisor::start(engine_paths_, config_file_, params_.local_port, settings_.supervisor));
        if (!started) co_return StopRequested{};
    }
    if (!*started) co_return std::move(started->error());
    engine_.emplace(std::move(**started));
    lines_open_ = true;
    co_await runtime::run_blocking([manager = manager_] { core_manager::release_served(manager); });
    co_return std::nullopt;
}

// Puts the previous release back in place, the release that replaced it having failed to start as
// `why` says (empty: a way back cut short, told only now); none when it cannot come back or a stop
// came first (the renames go on without the session).
asio::awaitable<std::optional<core_manager::WayBack>> Session::go_back(std::string why) {
    const auto waited = co_await unless_stopped(
        runtime::run_blocking_abandonable([manager = manager_] { return core_manager::go_back_to_previous_release(manager); }));
    if (!waited) co_return std::nullopt;
    const auto& back = *waited;
    if (!back) {
        const std::string text = fmt::format("the previous core release could not be put back in place: {}", back.error());
        logger()->warn("{}", text);
        log_line(text);
        co_return std::nullopt;
    }
    const std::string text =
        back->refused.empty()
            ? fmt::format("core {} back in place", back->back)
            : fmt::format("core {} did not start here{}; back to {}, and {} is not installed again", back->refused,
                          why.empty() ? std::string() : fmt::format(" ({})", why), back->back, back->refused);
    logger()->warn("{}", text);
    log_line(text);
    co_return *back;
}

// The stop of an engine an earlier run left, as a step a stop request ends where it waits (the
// stop itself goes on without the session); true once it has run.
asio::awaitable<bool> Session::leftover_stopped() {
    co_await stop_leftover_engine(engine_paths_, settings_.supervisor.stop_wait);
    co_return true;
}

asio::awaitable<End> Session::run() {
    auto port = latency::free_port();
    if (!port) co_return std::move(port.error());
    api_port_ = *port;

    // Checked before anything is written or started: a custom document that is no JSON object.
    auto document = engine_document(params_, api_port_);
    if (!document) co_return std::move(document.error());
    // A newer release is tried on this very document before it may replace the engine that runs it.
    manager_.set_trial_document(document->dump());

    if (auto end = co_await prepare_engine()) co_return std::move(*end);
    if (auto written = config::write_json(config_file_, *document); !written) co_return std::move(written.error());

    if (tunnel()) {
        if (auto end = co_await tunnel_support_and_permission()) co_return std::move(*end);
    }

    // A backup an earlier session or run could not give back leaves the desktop pointing at
    // Velmora: in the modes that leave the desktop alone it is given back at this Connect. In
    // system-proxy mode the apply keeps it, and the way out gives it back.
    if (params_.apply_mode != ApplyMode::SystemProxy && proxy_.has_pending_backup()) {
        auto restored = co_await unless_stopped(restore_earlier_backup());
        if (!restored) co_return StopRequested{};
    }

    // An engine a killed Velmora left behind would keep the port.
    if (!co_await unless_stopped(leftover_stopped())) co_return StopRequested{};
    if (auto end = co_await start_engine()) co_return std::move(*end);

    if (tunnel()) {
        log_line("tunnel: waiting for the route and a probe through it");
        auto routed = co_await unless_stopped(tun::wait_for_route(
            settings_.tunnel_interface, settings_.tunnel_probe_host, settings_.tunnel_probe_port, settings_.route_wait));
        // A stop is obeyed here too: the way out stops the engine, which has file capabilities by
        // now and would outlive the program.
        if (!routed) co_return StopRequested{};
        if (!*routed) co_return std::move(routed->error());
        log_line("tunnel: route installed and traffic flowing");
    }

    // The desktop is pointed at the engine only while the session is still wanted: a stop that
    // came first (Cancel, or a shut-down that may not wait for a restore) leaves it alone.
    if (stop_pending()) co_return StopRequested{};
    if (params_.apply_mode == ApplyMode::SystemProxy) {
        // Cancel and Quit are obeyed while the apply waits (for the lock, a desktop tool): it ends
        // where it is, and the way out restores whatever it had changed.
        auto applied = co_await unless_stopped(proxy_.apply(params_.local_port));
        if (!applied) co_return StopRequested{};
        if (*applied) {
            proxy_applied_ = true;
        } else {
            // A desktop that cannot be pointed at the engine still has a working local proxy.
            const std::string text = fmt::format("system proxy not applied: {}", applied->error());
            logger()->warn("{}", text);
            log_line(text);
            // A backup still there means the apply could not take back what it had written: the
            // desktop may point at the engine, and only the way out's restore gives it back.
            if (proxy_.has_pending_backup()) {
                emit_session_event(events_, SessionEvent::ProxyLeftChanged{std::move(applied->error())});
            }
        }
    }

    // A stop during the apply: the way out gives the desktop its settings back, and the user is
    // never told of a connection they had already cancelled.
    if (stop_pending()) co_return StopRequested{};
    emit_session_event(events_, SessionEvent::Connected{.system_proxy_applied = proxy_applied_});
    co_return co_await main_loop();
}

asio::awaitable<std::optional<End>> Session::tunnel_support_and_permission() {
    // Started where no privileges can be gained, the engine would run without its capabilities
    // however they were granted: said before anything is downloaded or asked for.
    if (auto possible = tun::privileges_possible(); !possible) co_return std::move(possible.error());
    // A newer engine is put in place here, and the engine a killed Velmora left behind runs from
    // the files it replaces.
    const auto version = core_manager::installed_version(manager_);
    if (!version || !core_manager::supports_tunnel(*version)) {
        if (!co_await unless_stopped(leftover_stopped())) co_return StopRequested{};
    }
    // A stalled download must not make Disconnect wait for ever: the stop channel is obeyed here
    // as during the preparation.
    auto support = co_await unless_stopped(core_manager::ensure_tunnel_support(manager_, report_stage_));
    if (!support) co_return StopRequested{};
    if (!*support) co_return std::move(support->error());
    if ((*support)->installed) log_line(fmt::format("tunnel: core updated to {} for routing support", (*support)->version));

    // getcap is a process run: off the workers. An engine granted by an earlier version may still
    // be open to others, and the helper never sees it again while it has its capabilities: it is
    // closed here, or the helper is asked again.
    const auto [state, kept] = co_await runtime::run_blocking([engine = engine_paths_.executable] {
        return std::pair{tun::capability_state(engine), tun::keep_to_owner(engine)};
    });
    if (state == tun::CapabilityState::Granted && kept) co_return std::nullopt;
    if (!kept) log_line(fmt::format("tunnel: {}", kept.error()));
    if (stop_pending()) co_return StopRequested{};
    log_line(fmt::format("tunnel: capabilities {}, requesting grant", tun::to_string(state)));
    emit_session_event(events_, SessionEvent::PermissionAsked{});
    // The password dialog may stay open for minutes: Cancel and Quit end the request there, pkexec
    // with it, instead of waiting for an answer nobody wants any more.
    auto granted = co_await unless_stopped(tun::grant(tun::helper_path(), engine_paths_.executable));
    if (!granted) co_return StopRequested{};
    // A refusal that came with the stop is no failure to tell of: the user had cancelled.
    if (!*granted) {
        if (stop_pending()) co_return StopRequested{};
        co_return std::move(granted->error());
    }
    log_line("tunnel: capabilities granted");
    co_return std::nullopt;
}

asio::awaitable<End> Session::main_loop() {
    const auto executor = co_await asio::this_coro::executor;
    // Both are cancelled when the loop ends, however it ends.
    BesideTasks beside;
    if (core_manager::is_stale(manager_.file(core_manager::geo_marker))) {
        beside.spawn(executor, refresh_geo_data(manager_, events_));
    }
    if (core_manager::is_stale(manager_.file(core_manager::check_marker))) {
        beside.spawn(executor, stage_engine_update(manager_, events_));
    }
    // Without a client this session shows no traffic; nothing else depends on it.
    if (auto client = stats::client(api_port_)) stats_.emplace(std::move(*client));
    restarts_ = 0;
    engine_started_ = Clock::now();
    previous_.reset();

    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto next_tick = Clock::now();
    for (;;) {
        if (stop_requested_) co_return StopRequested{};
        tick.expires_at(next_tick);
        bool tick_fired = false;
        // Every branch's outcome is read: a line or a stop taken by a branch that lost the race
        // is handled all the same. An ended output channel leaves the race.
        if (lines_open_) {
            auto [order, stop_error, signal, line_error, line, tick_error] =
                co_await make_parallel_group(runtime::receive_on(stop_, executor),
                                             runtime::receive_on(engine_->lines, executor),
                                             tick.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), asio::use_awaitable);
            if (!line_error) {
                if (line) {
                    engine_line(std::move(*line));
                } else {
                    lines_open_ = false;
                }
            }
            if (!stop_error) stop_requested_ = true;
            tick_fired = !tick_error;
        } else {
            auto [order, stop_error, signal, tick_error] =
                co_await make_parallel_group(runtime::receive_on(stop_, executor), tick.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), asio::use_awaitable);
            if (!stop_error) stop_requested_ = true;
            tick_fired = !tick_error;
        }
        if (stop_requested_) co_return StopRequested{};
        if (!tick_fired) continue;

        // Ticks missed during a slow sample are skipped, not made up.
        next_tick = std::max(next_tick + settings_.sample_period, Clock::now());
        if (auto reason = engine_->exit_reason()) {
            if (auto end = co_await after_exit(std::move(*reason))) co_return std::move(*end);
            next_tick = Clock::now();
            continue;
        }
        co_await sample();
    }
}

asio::awaitable<std::optional<End>> Session::after_exit(std::string reason) {
    // The lines still on their way are taken (until the output ends, briefly) and logged before
    // anything else is said about the exit; without waiting for them they would be lost or arrive
    // after the restart, depending on thread timing.
    auto remaining = co_await remaining_lines();
    for (auto& line : remaining) engine_line(std::move(line));
    if (Clock::now() - engine_started_ > settings_.restart_reset_after) restarts_ = 0;
    if (restarts_ >= settings_.max_restarts) {
        co_return CoreError::EngineExited{std::move(reason), join_lines({last_lines_.begin(), last_lines_.end()})};
    }

    const auto delay = restart_delay(restarts_, settings_.restart_base_delay, settings_.restart_max_delay);
    ++restarts_;
    log_line(fmt::format("core exited ({}); restarting in {}", reason, short_duration(delay)));
    emit_session_event(events_, SessionEvent::Restarting{restarts_});
    if (co_await stopped_within(delay)) co_return StopRequested{};

    // The old engine has ended; this only releases it.
    co_await supervisor::EngineProcess::stop(std::move(*engine_), settings_.supervisor.stop_wait);
    engine_.reset();
    lines_open_ = false;
    auto started = co_await unless_stopped(
        supervisor::start(engine_paths_, config_file_, params_.local_port, settings_.supervisor));
    if (!started) co_return StopRequested{};
    if (!*started) co_return std::move(started->error());
    engine_.emplace(std::move(**started));
    lines_open_ = true;
    last_lines_.clear();
    engine_started_ = Clock::now();
    previous_.reset();
    if (stop_pending()) co_return StopRequested{};
    emit_session_event(events_, SessionEvent::Connected{.system_proxy_applied = proxy_applied_});
    co_return std::nullopt;
}

asio::awaitable<std::vector<std::string>> Session::remaining_lines() {
    std::vector<std::string> lines;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, settings_.supervisor.exit_drain);
    while (lines_open_) {
        auto [order, line_error, line, limit_error] =
            co_await make_parallel_group(runtime::receive_on(engine_->lines, executor), limit.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (!line_error) {
            if (line) {
                lines.push_back(std::move(*line));
            } else {
                lines_open_ = false;
            }
        }
        if (!limit_error) break;
    }
    co_return lines;
}

asio::awaitable<bool> Session::stopped_within(std::chrono::milliseconds delay) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    auto [order, stop_error, signal, timer_error] =
        co_await make_parallel_group(runtime::receive_on(stop_, executor), timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (!stop_error) stop_requested_ = true;
    co_return stop_requested_;
}

asio::awaitable<void> Session::sample() {
    if (!stats_) co_return;
    // Bounded by the client's own limits; a failed sample is skipped and the next one measures its
    // rates from the last good one.
    auto counters = co_await stats::query_traffic(*stats_);
    if (!counters) co_return;
    const CounterReading now{Clock::now(), counters->uplink, counters->downlink};
    emit_session_event(events_, SessionEvent::Stats{traffic_sample(previous_, now)});
    previous_ = now;
}

// True when the backup was given back; a failure is logged, and the way out tries again.
asio::awaitable<bool> Session::restore_earlier_backup() {
    const auto restored = co_await sysproxy::restore(proxy_);
    if (!restored) {
        const std::string text = fmt::format("restoring system proxy failed: {}", restored.error());
        logger()->error("{}", text);
        log_line(text);
        co_return false;
    }
    log_line("system proxy settings of an earlier session restored");
    co_return true;
}

asio::awaitable<void> Session::way_out() {
    // Whichever session or run left a backup in state.json (this one's apply, or an earlier
    // restore that failed or was given up), it is given back here: the desktop would otherwise
    // point at a port that closes with this session. Without a backup the apply changed nothing
    // (it was stopped before it had the lock, say), and a restore would only wait for that lock
    // once more.
    proxy_applied_ = false;
    bool given_up = false;
    if (proxy_.has_pending_backup()) {
        auto restored = co_await unless_given_up(sysproxy::restore(proxy_));
        if (!restored) {
            given_up = true;
            const std::string text = "restoring system proxy given up at shut-down; the backup stays for the next start";
            logger()->error("{}", text);
            log_line(text);
            emit_session_event(events_, SessionEvent::ProxyNotRestored{CoreError::SystemProxy{
                                            "the restore was given up at shut-down"}});
        } else if (!*restored) {
            // The backup stays in state.json; the next Connect, Disconnect or start restores it.
            const std::string text = fmt::format("restoring system proxy failed: {}", restored->error());
            logger()->error("{}", text);
            log_line(text);
            emit_session_event(events_, SessionEvent::ProxyNotRestored{std::move(restored->error())});
        }
    }
    if (engine_) {
        // A shut-down that has stopped waiting ends right after: the engine is killed at once
        // rather than given its grace.
        if (!given_up) co_await supervisor::EngineProcess::stop(std::move(*engine_), settings_.supervisor.stop_wait);
        engine_.reset();
    }
}

CoreError internal_error(std::string what) { return CoreError::EngineExited{"internal error", std::move(what)}; }

}  // namespace

asio::awaitable<void> session_task(SessionParams params, SessionSettings settings, EventSender events,
                                   StopReceiver stop) {
    std::optional<Session> session;
    std::optional<End> end;
    try {
        session.emplace(std::move(params), std::move(settings), events, stop);
        end = co_await session->run();
    } catch (const std::exception& error) {
        end = internal_error(error.what());
    } catch (...) {
        end = internal_error("unknown exception");
    }
    if (session) {
        try {
            co_await session->way_out();
        } catch (const std::exception& error) {
            logger()->error("session way out failed: {}", error.what());
        }
    }
    if (auto* error = std::get_if<CoreError>(&*end)) {
        emit_session_event(events, SessionEvent::Failed{std::move(*error)});
    } else {
        emit_session_event(events, SessionEvent::Stopped{});
    }
    // `stop` goes with this frame, after the last message: a sender awaiting its end learns that
    // the session is over.
}

void spawn_session(SessionParams params, SessionSettings settings, EventSender events, StopReceiver stop) {
    asio::co_spawn(asio::make_strand(runtime::runtime().get_executor()),
                   session_task(std::move(params), std::move(settings), std::move(events), std::move(stop)),
                   asio::detached);
}

}  // namespace velmora::connection
