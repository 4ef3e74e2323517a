// The desktop's system proxy: GNOME (GSettings) and KDE (kioslaverc) pointed at Velmora's local
// port, with the user's own settings saved in state.json before anything changes, written back when
// the connection ends, and repaired at the next start after a crash.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace velmora::sysproxy {

// One GNOME proxy child's host and port, as GSettings stores them (the port is a signed int there).
struct Endpoint {
    std::string host;
    std::int32_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// GNOME's proxy settings as they were before Velmora changed them.
struct GnomeBackup {
    std::string mode;
    bool use_same_proxy = false;
    std::vector<std::string> ignore_hosts;
    Endpoint http;
    Endpoint https;
    Endpoint socks;
    bool http_enabled = false;
    // The keys that held no value of the user's own, only their default ("mode", "http.port",
    // ...): a restore resets them rather than writing the value, so that a default the system
    // changes later still reaches the user. Empty in files of older versions: every key is written.
    std::vector<std::string> at_default;
    bool operator==(const GnomeBackup&) const = default;
};

// The keys of kioslaverc's group "Proxy Settings" as they were; none means the key was absent.
struct KdeBackup {
    std::optional<std::string> proxy_type;    // ProxyType
    std::optional<std::string> http_proxy;    // httpProxy
    std::optional<std::string> https_proxy;   // httpsProxy
    std::optional<std::string> socks_proxy;   // socksProxy
    std::optional<std::string> no_proxy_for;  // NoProxyFor
    bool operator==(const KdeBackup&) const = default;
};

// Both parts may be present; a part is present when that desktop was changed (or is to be).
struct ProxyBackup {
    std::optional<GnomeBackup> gnome;
    std::optional<KdeBackup> kde;
    // The local port the desktops were pointed at by the last apply; none in files of older
    // versions. A restore uses it to tell Velmora's settings from ones the user made since.
    std::optional<std::uint16_t> port;
    bool operator==(const ProxyBackup&) const = default;
};

// The whole content of state.json.
struct State {
    std::optional<ProxyBackup> proxy_backup;
    bool operator==(const State&) const = default;

    // A missing file is a state without a backup (the file is not created). Any other read failure
    // is CoreError::Io naming `path`; bad content is CoreError::Json with its position.
    static Result<State> load(const std::filesystem::path& path);
    // Writes the pretty-printed document through lib::write_atomic.
    static Result<void> save(const State& state, const std::filesystem::path& path);

    // The reading and writing rules of the file, without the file.
    static Result<State> parse(std::string_view text);
    Result<std::string> to_json() const;
};

// How long each step that waits on something outside the program may take; one that runs out is a
// failure (CoreError::SystemProxy), never a success.
struct Limits {
    // For state.lock, held by an apply or restore of another process (or one abandoned at start-up).
    std::chrono::milliseconds lock_wait{10000};
    // For one run of kwriteconfig, for the KIO signal on the session bus, and for each GNOME step
    // (its settings service may take its time over the writes).
    std::chrono::milliseconds tool_run{5000};
};

// The turns that the applies and restores of one process take. state.lock makes them take turns
// across processes, but only where the file system has locks (an NFS home without a lock service
// has none); this does the same within the process whatever the file system. Each apply and
// restore holds it from its first read of state.json to its last write, and a step given up on (a
// GNOME write that does not answer) keeps it until the step has really ended. Handles share it by
// being built with the same one: the program's connection manager keeps one for the process and
// builds every handle with it.
class Turns {
public:
    Turns() = default;
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // True when the turn was free and is now the caller's.
    bool try_take() noexcept { return !taken_.test_and_set(std::memory_order_acquire); }
    void give_back() noexcept { taken_.clear(std::memory_order_release); }

private:
    std::atomic_flag taken_;
};

// The handle the rest of the program works through: two paths, the limits of its waits and the
// turns it takes with the other handles of the process.
class SystemProxy {
public:
    // Keeps the path of state.json and works out kioslaverc's (directly in the configuration base)
    // and dconf's user database ("dconf/user" there).
    // Touches no file. Without `turns` the handle has its own, and takes turns with other handles
    // only through state.lock.
    explicit SystemProxy(std::filesystem::path state_file, Limits limits = {}, std::shared_ptr<Turns> turns = nullptr);

    const std::filesystem::path& state_file() const { return state_file_; }
    const std::filesystem::path& kioslaverc() const { return kioslaverc_; }
    // dconf's user database, where GNOME's settings service keeps what GSettings writes.
    const std::filesystem::path& dconf_database() const { return dconf_database_; }
    const Limits& limits() const { return limits_; }
    const std::shared_ptr<Turns>& turns() const { return turns_; }

    // True exactly when state.json loads and holds a backup; every load error counts as false.
    bool has_pending_backup() const;

    // Saves the user's settings in state.json (an older backup still there takes precedence), then
    // points GNOME and KDE at 127.0.0.1 and `port`. When GNOME refuses a setting (a locked key) or
    // a KDE step fails, the desktop is written back from the backup before the error is returned;
    // should that fail as well, the backup stays in state.json for the next start. The operation
    // keeps its own copy of the handle.
    //
    // Applies and restores of one state.json run one at a time, also across processes: each holds
    // the handle's turn and a lock on "state.lock" beside it from its first read to its last write,
    // so that a restore still running ends before an apply reads the file. The turn, the lock and
    // every desktop tool are waited for within the handle's limits; without file locks the turn
    // alone keeps the steps of the process apart.
    //
    // Cancelled (Cancel, Quit), it ends where it waits: a tool still running is killed with what it
    // started, and the operation ends with boost::system::system_error (operation_aborted). A GNOME
    // write or a session-bus call that cannot be stopped is left to end on its own, keeping the
    // lock until it has. Whatever the apply changed is in the backup, which stays in state.json
    // for the caller's restore (has_pending_backup() then says so).
    //
    // state.lock must be a regular file; anything else there (a FIFO, a folder, a link) is a
    // CoreError::SystemProxy naming it, at once.
    boost::asio::awaitable<Result<void>> apply(std::uint16_t port) const;

private:
    std::filesystem::path state_file_;
    std::filesystem::path kioslaverc_;
    std::filesystem::path dconf_database_;
    Limits limits_;
    std::shared_ptr<Turns> turns_;
};

// What a restore did with each part of the backup.
struct RestoreOutcome {
    // Settings were written back to at least one desktop.
    bool restored = false;
    // A desktop no longer showed Velmora's settings (the user changed them since): it was left
    // alone and its part of the backup dropped.
    bool left_alone = false;
};

// Writes the backup in state.json back to the desktops and then saves state.json without it. A
// desktop whose settings are no longer Velmora's is left as it is. A part whose desktop cannot be
// found now, or whose settings GNOME refused to take back (a locked key), is kept in state.json
// and reported as CoreError::SystemProxy. Like apply, the operation keeps its own copy of the
// handle, waits within its limits and ends where it waits when cancelled.
//
// Given up on (a cancel, a step past its limit), a restore writes nothing more to state.json: the
// whole backup stays, and has_pending_backup() stays true, also when a step left running finishes
// later. A restore that gave every part back succeeds even where state.json cannot be saved (a
// read-only folder): the desktop is as the user had it, and the backup left behind is only logged.
// Restoring it again later finds the desktop unchanged, or changed by the user and left alone.
// The backup leaves state.json only after the desktop files given back (kioslaverc, dconf's user
// database) are synced to disk; when that sync fails or takes longer than the tool limit, the
// backup stays in the same way.
boost::asio::awaitable<Result<RestoreOutcome>> restore(SystemProxy proxy);

// The four "export ..." lines of shell proxy variables for `port`, each ending with a line feed.
std::string shell_exports(std::uint16_t port);

}  // namespace velmora::sysproxy

namespace velmora {
using sysproxy::SystemProxy;
}  // namespace velmora
