// The connection manager: the one object through which the user interface reaches the core. It
// owns the profile store and mirrors it into two list models, publishes the connection state as
// properties and signals, keeps the engine's recent log lines and access events, and runs connect,
// disconnect, latency tests, subscription downloads and country lookups on the shared runtime.
//
// Everything here lives on the main thread. Handlers of its notifications and signals may call
// back into the manager (a notify handler that removes a server), so no operation holds a
// reference into its containers across a property set, a signal emission or another operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "access.hpp"
#include "connection_rows.hpp"
#include "object_ref.hpp"
#include "profile.hpp"
#include "session_events.hpp"
#include "session_settings.hpp"
#include "subscription.hpp"
#include "runtime.hpp"
#include "server_object.hpp"
#include "subscription_object.hpp"
#include "toaster.hpp"

G_BEGIN_DECLS

#define VELMORA_TYPE_CONNECTION_MANAGER (velmora_connection_manager_get_type())
G_DECLARE_FINAL_TYPE(VelmoraConnectionManager, velmora_connection_manager, VELMORA, CONNECTION_MANAGER, GObject)

// Carries one AccessEvent through the "access-event" signal; copying copies the event.
#define VELMORA_TYPE_ACCESS_EVENT_BOX (velmora_access_event_box_get_type())
GType velmora_access_event_box_get_type(void);

G_END_DECLS

namespace velmora {

namespace connection {
// What became of a desktop proxy that an earlier run left applied.
struct LeftoverProxy {
    // A backup was pending and its settings have been written back.
    bool restored = false;
    // A backup was pending and stays in state.json (the restore failed or ran out of time): the
    // desktop still points at Velmora until it is given back (ConnectionManager::restore_leftover_later).
    bool pending = false;
    // A sentence for the user when something went wrong: the restore failed or ran out of time
    // (the backup stays for the next start), or state.json could not be read (it is set aside
    // when it can be, so that the next connection can save a backup again).
    std::optional<std::string> problem;
};
// Restores a desktop proxy that an earlier run left applied, the main thread waiting at most
// `limit` (tests pass a shorter one). A restore still running then is cancelled, and the backup
// stays in state.json; a step of it that cannot be stopped keeps `turns` (the manager's, from
// ConnectionManager::proxy_turns) until it has ended, so that no connection applies beside it.
inline constexpr std::chrono::seconds restore_limit{10};
LeftoverProxy restore_leftover_proxy(std::shared_ptr<sysproxy::Turns> turns,
                                     std::chrono::milliseconds limit = restore_limit);

// A problem for the window to tell: a short title for its toast and the whole sentence.
struct Notice {
    std::string title;
    std::string message;
    bool operator==(const Notice&) const = default;
};
}  // namespace connection

class ProfileWriter;
struct SaveOutcome;
namespace connection {
struct ReadySubscription;
struct DueUpdate;
class AddUnderWay;
class LatencyTally;
}  // namespace connection
struct PendingStoreRead;

namespace connection {
// Display names of protocols and security layers, the same in every row and view (not translated).
std::string_view protocol_display_name(Protocol protocol);
std::string_view security_display_name(const Security& security);
}  // namespace connection

// The values behind the manager's properties; the object stores them without side effects.
struct ManagerProperties {
    bool connected = false;
    bool busy = false;
    std::string status_text;
    double progress = 0.0;
    bool progress_visible = false;
    std::string selected_name;
    bool has_servers = false;
    std::string apply_mode{"system_proxy"};
    std::string traffic_text;
    std::string route_preset{"smart"};
    bool auto_select = false;
    bool testing = false;
    bool has_subscriptions = false;
    std::string selected_flag;
    bool loaded = true;
    guint adding_subscriptions = 0;
};

// Connect times of servers in their order (the latency task), each told to the tally as it comes.
using LatencyProbe = std::function<boost::asio::awaitable<std::vector<Result<std::uint32_t>>>(
    std::vector<Server>, std::shared_ptr<connection::LatencyTally>)>;

// What the tests change about a manager; the application uses the defaults.
struct ManagerOptions {
    // Certificate authorities trusted for subscription downloads instead of the system's.
    std::optional<std::filesystem::path> ca_bundle;
    // Replaces the latency task; none for the real probes.
    LatencyProbe latency_probe;
    // The session's fixed values (release host, waits).
    connection::SessionSettings session;
    // Servers handled per turn of the main loop by work spread over turns: rows made by
    // `refresh_in_steps`, servers copied for a save.
    std::size_t servers_per_turn = 2000;
    // Runs on the runtime before a manager made by `create_loading` reads its store; tests hold
    // the read back with it to act while it is under way.
    std::function<void()> before_store_read;
    // Runs on the runtime once a subscription has been downloaded, before its servers are made
    // ready for the store; tests hold the hand-over back with it to edit the store meanwhile.
    std::function<void()> before_subscription_merge;
};

class ConnectionManager {
public:
    // A new manager (a full reference): loads profiles.json, fills the lists, starts the country
    // lookup and shows "Disconnected".
    static VelmoraConnectionManager* create();
    static VelmoraConnectionManager* create(ManagerOptions options);

    // A manager whose store is read on the runtime (start-up): it shows "Disconnected" at once and
    // fills its lists over later turns of the main loop once the store has been read, so that a
    // large store does not hold up the first window. Until then "apply-mode" and "route-preset"
    // are empty (no choice), unless one is set meanwhile.
    static VelmoraConnectionManager* create_loading(ManagerOptions options = {});
    // Whether the store has been read (always for a manager made by `create`); the "loaded"
    // property says the same to widgets.
    bool loaded() const { return loaded_; }
    // Runs `then` on the main thread once the store has been read and its rows are in the lists; at
    // once when they are.
    void when_loaded(std::function<void()> then);

    // The implementation behind a manager object.
    static ConnectionManager& of(VelmoraConnectionManager* manager);

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // ---- the store and its lists ----
    GListModel* servers() const { return G_LIST_MODEL(server_store_); }
    GListModel* subscriptions() const { return G_LIST_MODEL(subscription_store_); }

    // The store itself. Until the store has been read it holds the defaults, and an edit made
    // through it would be replaced by the store read: the user's edits go through the edits below,
    // which wait for the read. Each edit made here is followed by save_profiles and, when rows
    // change, refresh. Never keep the reference across a call into the manager.
    Profiles& profiles_mut() {
        g_assert(loaded_);
        return profiles_;
    }
    // The store for reading (the defaults until it has been read); the same rule.
    const Profiles& stored() const { return profiles_; }
    // A deep copy of the store.
    Profiles profiles() const { return profiles_; }

    // Where the store that could not be read was moved at start-up, for the application to tell.
    const std::optional<std::filesystem::path>& set_aside_store() const { return set_aside_store_; }
    // Why nothing will be saved during this run (a store from a newer version, or one that could
    // not be read nor moved aside), for the first window to say; none once taken.
    std::optional<connection::Notice> take_store_notice() { return std::exchange(store_notice_, std::nullopt); }

    // Rebuilds both lists (one splice each) and the properties derived from the store.
    void refresh();
    // The same, with the rows made over several turns of the main loop (`servers_per_turn` each) and put in the lists in one step at the end, so that a large store does not hold up
    // drawing and input. A refresh or another rebuild meanwhile replaces it.
    void refresh_in_steps();
    // True while such a rebuild is under way.
    bool rebuilding_lists() const { return pending_build_ != nullptr; }
    void set_latency(const std::string& id, std::int32_t value);
    void set_subscription_updating(const std::string& id, bool value);
    std::optional<std::int32_t> latency(const std::string& id) const;

    // Store edits that a session may depend on: each saves a change and lets a running or starting
    // session follow the store (see `follow_store`). An edit that changes nothing does nothing.
    // Every edit of the store, these and the ones below, made while the store is still being read
    // is kept and made on the store once read (in the order asked, before anything that waits for
    // the store runs), and saved then: the defaults shown meanwhile are never saved.
    void remove_server(const std::string& id);
    void remove_subscription(const std::string& id);
    void set_config_override(std::optional<std::string> text);
    void set_apply_mode(ApplyMode mode);
    void set_route_preset(RoutePreset preset);
    void set_auto_select(bool on);
    // Selects a stored server; an id that is not stored changes nothing.
    void select_server(const std::string& id);
    void set_connection_settings(std::uint16_t local_port, std::string dns);
    void set_custom_rules(std::vector<RouteRule> rules);
    // Gives a stored server a new name; false when the server is not stored or the name is empty.
    // While the store is being read the rename waits for it, and true means only that it was kept.
    bool rename_server(const std::string& id, std::string_view name);
    // Adds the servers of an import that are not stored yet, the first one selected when none is,
    // and refreshes the lists. `added` hears how many were added once they are in the lists and
    // written to disk (after the read when it is still under way); when the save fails it is not
    // called and the failure is told instead.
    void add_servers(const std::vector<Server>& servers, std::function<void(std::uint64_t)> added);
    std::optional<std::string> engine_config_preview() const;

    // Writes the store soon, off the main thread; saves in quick succession write once. The
    // store is copied for the writer over later turns of the main loop (`servers_per_turn`
    // servers each); a save asked for meanwhile starts the copy again, so that a copy never
    // mixes the store before and after an edit.
    void save_profiles();
    // Runs `then` once the store as it is now is on disk: after the write of the last save asked
    // for. When that write fails, or nothing may be saved during this run, `then` never runs and
    // the user is told that changes are not saved instead. Asked for while the store is being read,
    // it waits for the read, the rows and the save of what was kept meanwhile.
    void when_saved(std::function<void()> then);
    // Writes a save still waiting and returns once every write has ended (shut-down, tests).
    void finish_saving();
    // Quit while the store is still being read, with edits kept for it (an import, a rename):
    // waits at most `limit` for the read, makes the edits on the store read and hands it to the
    // writer (finish_saving then waits for the write). When the read does not end in time, the
    // edits are lost: that is logged and told.
    static constexpr std::chrono::seconds quit_read_limit{10};
    void finish_read_before_quit(std::chrono::milliseconds limit = quit_read_limit);
    // Hands a save still waiting for its iteration to the writer at once, without waiting.
    void finish_pending_save_request();
    // Takes the outcome of one write of the store (the writer's outcome loop): the first failure
    // after a success is told to the user.
    void save_finished(const SaveOutcome& outcome);

    // ---- texts and properties ----
    void set_status_text(const std::string& text);
    void set_traffic_text(const std::string& text);
    bool connected() const;
    bool busy() const;
    bool testing() const;

    // ---- engine log ----
    static constexpr std::size_t max_log_lines = 500;
    static constexpr std::size_t max_access_events = 1000;

    std::vector<std::string> log_lines() const { return {log_lines_.begin(), log_lines_.end()}; }
    std::vector<access::AccessEvent> access_events() const { return {access_events_.begin(), access_events_.end()}; }
    void clear_log() { log_lines_.clear(); }
    const std::optional<std::string>& last_error() const { return last_error_; }
    // The short title of a problem told outside a connection attempt ("Changes not saved"), whose
    // message is too long for a toast; none when the last error is a failed connection's sentence.
    const std::optional<std::string>& last_error_title() const { return last_error_title_; }

    // ---- latency ----
    // Tests every stored server and shows the results on the rows. A connect meanwhile that needs
    // the fastest server waits for this run and uses its results.
    void test_all();

    // ---- connecting ----
    // Connects to the selected server, or first finds the fastest one when automatic selection is
    // on and there are several. Asked for while the store is being read, the manager is busy
    // ("Connecting…") until the read ends and then connects; a Disconnect meanwhile cancels it.
    void connect();
    // Stops the running session, or cancels a running fastest-server search at once. Nothing
    // started earlier connects again afterwards.
    void disconnect();

    // ---- a desktop proxy left by an earlier run ----
    // The start-up restore could not give the backup back: the status says that the system proxy
    // is still Velmora's until it is back, and the restore is tried again on the runtime (after a
    // pause of 2 s, growing to 1 min between tries) until it succeeds or a session starts, whose
    // Connect or way out gives the backup back instead.
    void restore_leftover_later();
    // The turns that every system-proxy step of the process takes: this manager's sessions, its
    // later restore and the start-up restore share them, so that they never overlap, also where
    // state.lock cannot be locked.
    const std::shared_ptr<sysproxy::Turns>& proxy_turns() const { return options_.session.proxy_turns; }
    // What the status says while no session runs: "Disconnected", or that the system proxy is
    // still Velmora's while a backup waits to be given back.
    std::string idle_status() const;
    // The later restore of the start-up's backup has given it back (its task calls this).
    void leftover_restored();
    // Stops the session and starts it again with the store's settings once it has ended; connects
    // when nothing runs.
    void reconnect();
    // The running session's stop sender, leaving none (application shut-down).
    std::optional<connection::StopSender> take_stop_sender();
    // Sends one stop on `stops` unless one is already queued, then waits for the session's end at
    // most 5 s; a way out still running then is given up (StopSignal::give_up) and waited for
    // at most 2 s more. Runs on the runtime.
    static boost::asio::awaitable<void> shutdown_session(connection::StopSender stops);

    // Applies the messages of the session of `generation` on the main context until its channel
    // closes; a channel that closes without Stopped or Failed counts as a failed session.
    static app::MainTask<> session_event_loop(app::WeakRef<VelmoraConnectionManager> owner,
                                              connection::EventReceiver events, std::uint64_t generation);
    // Applies one message of the session of `generation` (the session event loop).
    void handle_session_event(std::uint64_t generation, connection::SessionEvent event);
    // Stores one engine log line (and its access event) and emits the signals.
    void push_log_line(const std::string& line);

    // ---- subscriptions ----
    void update_subscription(const std::string& id, VelmoraToaster* window);
    // `before_outcome`, when given, runs once on the main thread: right before the add's outcome
    // is told to `window` (the servers added, or why none were), or when the add ends untold.
    void add_subscription(const std::string& address, VelmoraToaster* window,
                          std::function<void()> before_outcome = {});
    // Starts the updates of the subscriptions that are due, a few downloads at a time; each one
    // downloaded is merged in a turn of its own (see `merge_next_due_update`).
    void update_due_subscriptions();
    // How many due updates download at once.
    static constexpr std::size_t due_updates_at_once = 4;
    // The priority of their merges: below the idle work of saves and rebuilds, so that a merge never
    // shares a turn of the main loop with a step of theirs.
    static constexpr int due_merge_priority = G_PRIORITY_DEFAULT_IDLE + 10;
    // Adds under way, from the start of their download until their rows are in the list or they
    // were refused; the "adding-subscriptions" property says the same to widgets.
    guint subscription_adds() const { return subscription_adds_; }

    // ---- countries ----
    // Looks up the countries of the servers that have none, when the engine's geoip data exist.
    void resolve_countries();

    // The coroutines started for this manager, cancelled when it is disposed.
    app::ObjectTasks& tasks() { return tasks_; }
    // Ends every coroutine of this manager, the one that hears of finished saves included.
    void cancel_tasks() {
        tasks_.cancel_all();
        save_outcomes_.cancel_all();
    }

private:
    friend struct ManagerAccess;
    friend class connection::AddUnderWay;

    // Copies of the stored servers' ids and servers, in store order.
    struct ServerList {
        std::vector<std::string> ids;
        std::vector<Server> servers;
    };
    ServerList copy_servers() const;
    void start_latency_test(bool fastest);
    void apply_latency_results(const std::vector<std::string>& ids,
                               const std::optional<std::vector<Result<std::uint32_t>>>& results, bool fastest);
    void finish_fastest_search(std::optional<std::string> winner);
    void cancel_search();
    // A Connect during a test of all servers: the search waits for the test's results, at most
    // for its own limit.
    void join_running_test();
    // The search that joined a running test has reached its limit: it connects the best server
    // measured so far, and the test goes on.
    void end_search_at_limit();
    // The input a session would get from the store now; none without a stored selection.
    std::optional<connection::SessionParams> session_params() const;
    // Shows `connecting_text`, or "Connecting…", until the session tells how it goes.
    void start_session(std::optional<std::string> connecting_text = std::nullopt);
    void end_session();
    // Sends the running session its stop and says so while it winds down.
    void send_stop();
    // Stops the running session so that it starts again, with the store's settings, once stopped.
    void restart_session();
    // After a session's end: starts the session again when a restart was asked for and the user
    // still wants a connection.
    void start_again_if_wanted();
    // The one rule for store edits: a session that runs or starts with other settings than the
    // store now gives restarts with them; one whose store has no server to connect to stops. A
    // search or a restart already under way reads the store when it starts the session.
    void follow_store();
    void start_subscription_update(const std::string& id, std::optional<app::WeakRef<VelmoraToaster>> window);
    void apply_subscription_update(const std::string& id, Result<connection::ReadySubscription>& result,
                                   std::optional<app::WeakRef<VelmoraToaster>> window);
    // Counts one download of `id` as ended; the row stops showing it once none runs.
    void end_subscription_download(const std::string& id);
    // Merges one download into the store, checked against the store as it is now; true when the
    // store changed. A refused automatic update counts as done for its interval, so that it is not
    // fetched again at every start. Neither saves nor rebuilds the lists.
    bool merge_subscription_update(const std::string& id, Result<connection::ReadySubscription>& result,
                                   bool automatic);

    // The due updates: waiting for a download slot, downloading (`due_running_`, until merged),
    // and downloaded, waiting for their merge. Merges run one per turn of the main loop and never
    // while a save copies the store or the lists are rebuilt, so that neither starts again over and
    // over; the store is saved and the lists rebuilt once the batch has ended, and meanwhile at most
    // every `due_flush_every` and only once the last save is written, so that a long batch shows
    // its progress without copying and rebuilding a large store after every merge.
    static constexpr std::chrono::seconds due_flush_every{2};
    std::deque<std::string> due_waiting_;
    std::size_t due_running_ = 0;
    std::deque<std::shared_ptr<connection::DueUpdate>> due_ready_;
    guint due_merge_source_ = 0;
    bool due_unflushed_ = false;
    std::chrono::steady_clock::time_point due_flushed_at_{};
    void start_due_downloads();
    void queue_due_merge(std::shared_ptr<connection::DueUpdate> update);
    // One merge; false while it has to wait for a save copy or a rebuild.
    bool merge_next_due_update();
    void flush_due_merges();
    // Adding a downloaded subscription takes two turns of the main loop: the merge into the store,
    // then the lists, the toast and the country look-up.
    bool merge_added_subscription(const std::string& address, Result<connection::ReadySubscription>& result,
                                  const app::WeakRef<VelmoraToaster>& window,
                                  const std::shared_ptr<connection::AddUnderWay>& under_way);
    void show_added_subscription(std::size_t server_count, const app::WeakRef<VelmoraToaster>& window,
                                 const std::shared_ptr<connection::AddUnderWay>& under_way);
    // Shows a failed add or update on the window that asked for it, until the user dismisses it,
    // and as a desktop notification unless that window is in front of the user. `address`: the
    // subscription's, which a download failure names.
    void tell_subscription_problem(const std::optional<app::WeakRef<VelmoraToaster>>& window, const std::string& title,
                                   const CoreError& error, std::string_view address = {});
    // Counts an add as started or ended, behind "adding-subscriptions".
    void count_subscription_add(bool started);
    void apply_countries(const std::vector<std::pair<std::string, std::optional<std::string>>>& codes);
    // The country lookup (connection_countries.cpp): answers the literal addresses queued and
    // starts lookers-up for the names.
    struct CountryLookup;
    void continue_countries();
    static app::MainTask<> country_worker(app::WeakRef<VelmoraConnectionManager> owner,
                                          std::shared_ptr<CountryLookup> lookup);
    // Applies the codes found so far once the lists are not being rebuilt.
    void apply_countries_soon();
    // Drops the queued lookups of servers no longer stored (or stored with another address), so
    // that the servers added later never wait behind them. Every rebuild of the lists, which
    // follows every change of the store, calls it.
    void forget_countries_not_stored();
    std::shared_ptr<CountryLookup> countries_;

    explicit ConnectionManager(VelmoraConnectionManager* self);
    ~ConnectionManager();

    void load(ManagerOptions options);
    // The store's paths and writer; then the store read (or the defaults after a failure).
    void prepare_store(ManagerOptions options);
    void take_loaded_store(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside);
    // Reading the store on the runtime (connection_loading.cpp).
    void load_in_background(ManagerOptions options);
    void finish_loading(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside);
    // The first half of finish_loading, all that quit needs: the store read becomes the store, the
    // edits kept meanwhile are made on it, and it is saved.
    void take_read_store(Result<Profiles> loaded, std::optional<std::filesystem::path> set_aside);
    // The read under way, handed over to whichever takes it first: the loading task or quit.
    std::shared_ptr<PendingStoreRead> store_read_;
    // Runs what waited for the store once its rows are in the lists.
    void run_after_load();
    bool loaded_ = true;
    std::vector<std::function<void()>> after_load_;
    // While the store is being read: keeps `edit` for the store once read and returns true; false
    // once read, for the caller to edit now.
    bool edit_after_read(std::function<void(Profiles&)> edit);
    // The edits kept during the read, made on the store read before it is shown.
    std::vector<std::function<void(Profiles&)>> edits_after_read_;
    // A Connect asked for during the read, once the store is shown.
    void connect_after_read();
    void write_pending_save();
    // Tells the user about a problem outside a connection attempt: the window shows `title` as a
    // toast with `message` behind its button (the `failed` signal with `last_error` and
    // `last_error_title` set) and a notification goes out.
    void report_problem(const std::string& title, const std::string& message);
    // Says so when the session that has just ended left the desktop proxy applied.
    void report_proxy_not_restored();
    void set_bool(const char* property, bool value);
    void set_text(const char* property, const std::string& value);

    VelmoraConnectionManager* self_;
    ManagerProperties props_;
    GListStore* server_store_;
    GListStore* subscription_store_;

    Profiles profiles_;
    std::unordered_map<std::string, std::int32_t> latencies_;
    // The downloads under way per subscription id: a rebuilt row shows its update still running.
    std::unordered_map<std::string, std::size_t> subscription_updates_;
    guint subscription_adds_ = 0;
    std::deque<std::string> log_lines_;
    std::deque<access::AccessEvent> access_events_;
    std::optional<connection::StopSender> stop_sender_;
    std::optional<std::string> last_error_;
    std::optional<std::string> last_error_title_;
    std::uint64_t generation_ = 0;
    // The running session could not give the desktop its proxy settings back.
    std::optional<CoreError> proxy_not_restored_;
    // The running session's apply failed and could not take back what it wrote: the desktop may
    // point at the local port until the session ends.
    bool proxy_left_changed_ = false;
    // A backup stays in state.json that nothing has given back yet (the start-up's restore, or the
    // last session's way out, failed): the desktop points at Velmora's port.
    bool proxy_pending_ = false;
    // The later restore of the start-up's backup, while it runs.
    std::optional<std::uint64_t> leftover_task_;

    // The connection's state. `busy` and `connected` are its public face: busy while searching,
    // connecting or disconnecting; connected from Connected until the session has ended.
    // `waiting`: a Connect asked for while the store is being read.
    enum class Phase { idle, waiting, searching, connecting, connected, disconnecting };
    Phase phase_ = Phase::idle;
    // What the user wants: set by connect, cleared by disconnect. A session stopped to apply a
    // change starts again only while this holds, so that nothing reconnects after a Disconnect.
    bool wanted_ = false;
    bool restart_when_stopped_ = false;
    // The running session's input: its connected text and the store edits compare with it.
    std::optional<connection::SessionParams> running_;
    // The fastest-server search: its own latency run, cancelled by Disconnect; or, instead, a test
    // of all servers that was already running and whose results it waits for, up to the search's
    // own limit (`search_limit_task_`, set while it waits), after which it takes the best server
    // the test has measured.
    std::optional<std::uint64_t> search_task_;
    std::optional<std::uint64_t> search_limit_task_;
    // The results of the running test of all servers so far.
    std::shared_ptr<connection::LatencyTally> test_tally_;
    // The rows' values before the search marked them as testing, put back when it is cancelled.
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> latencies_before_search_;

    ManagerOptions options_;
    // The rows in the lists, one reference each, and their ids indexed on demand, so that a
    // change of one row needs no scan.
    std::vector<VelmoraServerObject*> server_rows_;
    std::vector<VelmoraSubscriptionObject*> subscription_rows_;
    connection_detail::RowIndex<VelmoraServerObject> server_index_{server_object::id};
    connection_detail::RowIndex<VelmoraSubscriptionObject> subscription_index_{subscription_object::id};
    // Puts the rows of a finished build in the lists and sets the derived properties.
    void show_rows(connection_detail::RowBuild& build);

    // A rebuild spread over turns, its idle source, and whether a latency was recorded meanwhile.
    std::unique_ptr<connection_detail::RowBuild> pending_build_;
    guint build_source_ = 0;
    bool latencies_changed_ = false;
    bool continue_gradual_refresh();
    void abandon_gradual_refresh();

    // Rows the lists no longer show, released a batch per idle iteration: freeing 24,000 objects
    // at once would hold up the iteration of the refresh itself.
    std::vector<GObject*> retired_rows_;
    guint retire_source_ = 0;
    template <typename Item>
    void retire(std::vector<Item*> rows);
    void release_retired_rows(std::size_t most);

    // Saving: the path, the reason saving is off for this run (a store that could not be read and
    // could not be moved aside), the idle source of a coalesced save, the copy it is making (once
    // started) and the writer.
    std::filesystem::path profiles_path_;
    std::optional<std::filesystem::path> set_aside_store_;
    std::optional<CoreError> save_blocked_;
    std::optional<connection::Notice> store_notice_;
    // The user has been told that saves fail; cleared by the next save that succeeds.
    bool save_failure_told_ = false;
    // Saves are numbered: the newest asked for and the newest written. Each waiter of when_saved
    // holds the number it waits for.
    std::uint64_t save_number_ = 0;
    std::uint64_t saved_number_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> save_waiters_;
    void tell_not_saved();
    guint save_source_ = 0;
    std::optional<Profiles> save_copy_;
    std::size_t save_copy_servers_ = 0;  // the store's server count when the copy started
    // How often the copy started again; from the third time it copies the whole store in one
    // turn, so that edits in every turn cannot put the write off for good.
    int copy_restarts_ = 0;
    bool copy_for_save();
    std::shared_ptr<ProfileWriter> writer_;

    // Counts refreshes, so that one interrupted by a nested refresh (a handler of the first splice)
    // does not put its older rows back.
    std::uint64_t refreshes_ = 0;
    // Debug check that nothing reads a container while handlers may run.
    int borrows_ = 0;

    app::ObjectTasks tasks_;
    // Lives as long as the manager; kept apart so that `tasks_` counts only work that ends.
    app::ObjectTasks save_outcomes_;
};

}  // namespace velmora
