#include "sysproxy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "asio_frame_warning.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "sysproxy_gnome.hpp"
#include "sysproxy_job.hpp"
#include "sysproxy_kde.hpp"

namespace velmora::sysproxy {

namespace asio = boost::asio;

namespace {

constexpr const char* no_desktop = "no supported desktop found (GNOME GSettings or KDE kioslaverc)";

CoreError backup_kept(bool gnome, bool kde) {
    const char* which = gnome && kde ? "GNOME and KDE" : gnome ? "GNOME" : "KDE";
    return CoreError::SystemProxy{fmt::format("cannot restore the {} proxy settings now; the backup is kept", which)};
}

}  // namespace

SystemProxy::SystemProxy(std::filesystem::path state_file, Limits limits, std::shared_ptr<Turns> turns)
    : state_file_(std::move(state_file)),
      // KDE keeps kioslaverc directly in the configuration base, not in Velmora's own folder.
      kioslaverc_(paths::join(paths::base_dir("XDG_CONFIG_HOME", ".config"), "kioslaverc")),
      dconf_database_(paths::base_dir("XDG_CONFIG_HOME", ".config") / "dconf" / "user"),
      limits_(limits),
      turns_(turns ? std::move(turns) : std::make_shared<Turns>()) {}

bool SystemProxy::has_pending_backup() const {
    const auto state = State::load(state_file_);
    return state && state->proxy_backup.has_value();
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora_core::sysproxy"); }

// The lock that makes applies and restores of one state.json take turns: the handle's turn within
// the process, and a flock on "state.lock" beside it across processes, which ends with the process
// that held it. The file is opened for writing: on NFS, flock is carried out as a POSIX lock, which
// refuses an exclusive lock on a read-only descriptor. Shared: a blocking step given up on keeps
// it until the step has really ended.
class StateLock {
public:
    explicit StateLock(std::shared_ptr<Turns> turns) : turns_(std::move(turns)) {}
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);
        turns_->give_back();
    }
    void keep_file(int fd) { fd_ = fd; }

private:
    std::shared_ptr<Turns> turns_;
    int fd_ = -1;
};
using SharedLock = std::shared_ptr<const StateLock>;

constexpr auto lock_retry = std::chrono::milliseconds(20);

std::filesystem::path lock_file_of(const std::filesystem::path& state_file) {
    return state_file.has_parent_path() ? state_file.parent_path() / "state.lock" : "state.lock";
}

CoreError not_a_lock_file(const std::filesystem::path& file) {
    return CoreError::SystemProxy{fmt::format(
        "{} is not a regular file; remove it so that the system proxy settings can be changed", file.string())};
}

// Opens state.lock without waiting: opening a FIFO for writing waits for a reader, for ever, and
// only a regular file (never a link followed) is a lock file.
Result<int> open_lock_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat seen {};
        if (::lstat(file.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return std::unexpected(not_a_lock_file(file));
        if (error == EACCES || error == EROFS) {
            // A folder that cannot be written to: no apply or restore can save state.json there,
            // and the caller's error should name what it meets next. The folder itself still locks.
            const int folder =
                ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0) return folder;
        }
        return std::unexpected(CoreError::io_errno(file, error));
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return std::unexpected(not_a_lock_file(file));
    }
    return fd;
}

// Waits for the turn and then the lock without holding a thread (the holder may need the blocking
// pool to finish), within the handle's lock_wait; a cancelled wait ends with operation_aborted.
asio::awaitable<Result<SharedLock>> lock_state(const SystemProxy& proxy) {
    const std::filesystem::path file = lock_file_of(proxy.state_file());
    const auto limit = proxy.limits().lock_wait;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!proxy.turns()->try_take()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(CoreError::SystemProxy{fmt::format(
                "an earlier change of the system proxy settings was still under way after {} ms", limit.count())});
        }
        wait.expires_after(lock_retry);
        co_await wait.async_wait(asio::use_awaitable);
    }
    // Made at once, so that every way out of here gives the turn back.
    auto lock = std::make_shared<StateLock>(proxy.turns());
    const auto fd = open_lock_file(file);
    if (!fd) co_return std::unexpected(fd.error());
    lock->keep_file(*fd);
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == ENOLCK) {
            // A file system without a lock service: taking turns cannot be had there, and refusing
            // would leave the system proxy unusable for good.
            logger()->warn("cannot lock {}: no locks on this file system; going on without", file.string());
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(CoreError::io_errno(file, errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(CoreError::SystemProxy{fmt::format(
                "another process kept the system proxy settings locked ({}) for longer than {} ms", file.string(),
                limit.count())});
        }
        wait.expires_after(lock_retry);
        co_await wait.async_wait(asio::use_awaitable);
    }
    co_return SharedLock(std::move(lock));
}

// ---- whether a desktop still shows what Velmora applied ----

// A value counts as Velmora's when it is what apply wrote; without the port (a backup of an older
// version), any port on 127.0.0.1 does.
bool endpoint_ours(const Endpoint& now, std::optional<std::uint16_t> port) {
    return now.host == "127.0.0.1" && (!port || now.port == *port);
}

bool kde_value_ours(const std::optional<std::string>& now, const std::optional<std::string>& applied,
                    std::optional<std::uint16_t> port) {
    if (!now || !applied) return false;
    if (port) return *now == *applied;
    const std::string prefix = applied->substr(0, applied->rfind(' ') + 1);
    return now->starts_with(prefix) && now->size() > prefix.size();
}

// Every key holds either the user's value from the backup or Velmora's: a crash part-way through
// an apply leaves such a mix. Any other value was set since, by the user or another program, and
// writing the backup over it would throw their choice away.
bool gnome_untouched(const GnomeBackup& now, const GnomeBackup& before, std::optional<std::uint16_t> port) {
    const GnomeBackup ours = Gnome::applied(port.value_or(0));
    const auto either = [](const auto& value, const auto& theirs, const auto& mine) {
        return value == theirs || value == mine;
    };
    const auto endpoint = [&](const Endpoint& value, const Endpoint& theirs) {
        return value == theirs || endpoint_ours(value, port);
    };
    return either(now.mode, before.mode, ours.mode) && either(now.use_same_proxy, before.use_same_proxy, true) &&
           either(now.ignore_hosts, before.ignore_hosts, ours.ignore_hosts) && endpoint(now.http, before.http) &&
           endpoint(now.https, before.https) && endpoint(now.socks, before.socks) &&
           either(now.http_enabled, before.http_enabled, true);
}

bool kde_untouched(const KdeBackup& now, const KdeBackup& before, std::optional<std::uint16_t> port) {
    const KdeBackup ours = Kde::applied(port.value_or(0));
    const auto field = [&](const std::optional<std::string>& value, const std::optional<std::string>& theirs,
                           const std::optional<std::string>& mine) {
        return value == theirs || kde_value_ours(value, mine, port);
    };
    // A ProxyType missing from the backup is written back as "0".
    const bool type = now.proxy_type == before.proxy_type || now.proxy_type == ours.proxy_type ||
                      (!before.proxy_type && now.proxy_type == "0");
    return type && field(now.http_proxy, before.http_proxy, ours.http_proxy) &&
           field(now.https_proxy, before.https_proxy, ours.https_proxy) &&
           field(now.socks_proxy, before.socks_proxy, ours.socks_proxy) &&
           (now.no_proxy_for == before.no_proxy_for || now.no_proxy_for == ours.no_proxy_for);
}

// The desktop already holds what a restore would write: nothing is left to give back. A key the
// backup lacks is as a restore leaves it when the file lacks it too; ProxyType, which a restore
// never deletes, also when it is "0".
bool kde_as_backup(const KdeBackup& now, const KdeBackup& backup) {
    const bool type = now.proxy_type == backup.proxy_type || (!backup.proxy_type && now.proxy_type == "0");
    return type && now.http_proxy == backup.http_proxy && now.https_proxy == backup.https_proxy &&
           now.socks_proxy == backup.socks_proxy && now.no_proxy_for == backup.no_proxy_for;
}

// The same for GNOME: every value as the backup has it, and every key the backup saw at its
// default still there.
bool gnome_as_backup(const GnomeBackup& now, const GnomeBackup& backup) {
    const auto at_default = [&](const std::string& key) { return std::ranges::contains(now.at_default, key); };
    return now.mode == backup.mode && now.use_same_proxy == backup.use_same_proxy &&
           now.ignore_hosts == backup.ignore_hosts && now.http == backup.http && now.https == backup.https &&
           now.socks == backup.socks && now.http_enabled == backup.http_enabled &&
           std::ranges::all_of(backup.at_default, at_default);
}

void log_left_alone(const char* desktop) {
    logger()->info("the {} proxy settings were changed since Velmora set them; leaving them as they are", desktop);
}

std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

CoreError gnome_silent(std::chrono::milliseconds limit) {
    return CoreError::SystemProxy{
        fmt::format("GNOME's proxy settings did not answer within {} ms; the backup is kept", limit.count())};
}

// What the GNOME step of a restore found and did.
struct GnomeRestore {
    bool found = false;       // GNOME's proxy settings are there
    bool left_alone = false;  // they were changed since the apply
    bool written = false;     // they differed from the backup and were written back
    std::vector<std::string> refused;
};

// The GNOME step of a restore, on the blocking pool: the settings service may take its time over
// the writes. None when it was given up at the limit.
asio::awaitable<std::optional<GnomeRestore>> restore_gnome(GnomeBackup part, std::optional<std::uint16_t> port,
                                                           std::chrono::milliseconds limit, SharedLock lock) {
    co_return co_await run_abandonable(
        [part = std::move(part), port] {
            GnomeRestore step;
            const auto gnome = Gnome::detect();
            if (!gnome) return step;
            step.found = true;
            const GnomeBackup now = gnome->read_backup();
            // Nothing to give back: a write would only meet a locked key or a slow service.
            if (gnome_as_backup(now, part)) return step;
            if (!gnome_untouched(now, part, port)) {
                step.left_alone = true;
            } else {
                step.refused = gnome->restore(part);
                step.written = true;
            }
            return step;
        },
        limit, std::move(lock));
}

// Makes the files the desktops' own tools wrote survive a power cut, on the blocking pool: a sync
// may take its time on a busy disk. kwriteconfig and dconf's settings service each write a new copy
// and rename it into place without syncing the folder, so a power cut may undo that rename while
// a state.json saved after it is kept. None when it was given up at the limit.
asio::awaitable<std::optional<Result<void>>> sync_desktop_files(std::vector<std::filesystem::path> files,
                                                                std::chrono::milliseconds limit, SharedLock lock) {
    co_return co_await run_abandonable(
        [files = std::move(files)]() -> Result<void> {
            for (const auto& file : files) {
                if (auto synced = lib::sync_entry(file); !synced) return synced;
            }
            return {};
        },
        limit, std::move(lock));
}

// Why a sync of desktop files did not end well, for the log.
std::string sync_failure(const std::optional<Result<void>>& synced, std::chrono::milliseconds limit) {
    return synced ? synced->error().to_string() : fmt::format("no answer within {} ms", limit.count());
}

// The restore itself; the caller holds `lock`. Given up on (a cancel), it ends where it waits and
// writes nothing more to state.json, which keeps the whole backup.
VELMORA_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<RestoreOutcome>> restore_locked(const SystemProxy& proxy, SharedLock lock) {
    auto state = State::load(proxy.state_file());
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (!state->proxy_backup) co_return RestoreOutcome{};
    ProxyBackup backup = std::move(*state->proxy_backup);
    RestoreOutcome outcome;
    const auto limit = proxy.limits().tool_run;

    // A part whose desktop cannot be found now, or whose settings GNOME refused to take back,
    // stays in state.json: dropping it would lose the user's settings while the desktop may still
    // name the dead port.
    ProxyBackup kept;
    std::vector<std::string> refused;
    bool missing = false;
    if (backup.gnome) {
        const auto gnome = co_await restore_gnome(*backup.gnome, backup.port, limit, lock);
        // The writes may still go on; state.json stays as it was, still holding the whole backup.
        if (!gnome) co_return std::unexpected(gnome_silent(limit));
        if (!gnome->found) {
            kept.gnome = std::move(backup.gnome);
            missing = true;
        } else if (gnome->left_alone) {
            log_left_alone("GNOME");
            outcome.left_alone = true;
        } else if (!gnome->refused.empty()) {
            refused = gnome->refused;
            kept.gnome = std::move(backup.gnome);
        } else if (gnome->written) {
            outcome.restored = true;
        }
    }
    if (backup.kde) {
        // An unreadable kioslaverc cannot tell; the backup is written back as before.
        auto now = Kde::read_backup(proxy.kioslaverc());
        if (now && kde_as_backup(*now, *backup.kde)) {
            // The file is as the user had it (an apply that failed at its first key, a tool that
            // cannot write the file): a restore that insisted on writing would fail for ever and
            // keep saying that the desktop points at Velmora, which it never did.
        } else if (find_kwriteconfig()) {
            if (now && !kde_untouched(*now, *backup.kde, backup.port)) {
                log_left_alone("KDE");
                outcome.left_alone = true;
            } else {
                // On failure state.json stays as it was, still holding the whole backup.
                auto restored = co_await Kde::restore(*backup.kde, limit, now ? std::optional(*now) : std::nullopt);
                if (!restored) co_return std::unexpected(std::move(restored.error()));
                outcome.restored = true;
            }
        } else {
            kept.kde = std::move(backup.kde);
            missing = true;
        }
    }

    // A part leaves the backup only once what the desktop holds instead is on disk: otherwise a
    // power cut could bring back Velmora's settings, pointing at a port that is closed, with
    // nothing left to give the user's back. The file is synced also when nothing was written now:
    // an earlier restore may have written it and ended before its sync.
    std::vector<std::filesystem::path> written;
    if (backup.gnome && !kept.gnome) written.push_back(proxy.dconf_database());
    if (backup.kde && !kept.kde) written.push_back(proxy.kioslaverc());
    bool on_disk = true;
    if (!written.empty()) {
        const auto synced = co_await sync_desktop_files(std::move(written), limit, lock);
        on_disk = synced && *synced;
        // The desktop has the user's settings back, as below when state.json cannot be saved;
        // the backup left behind is given back harmlessly by the next restore.
        if (!on_disk) {
            logger()->warn("the proxy settings were given back but may not be on disk yet, so the backup stays in {}: {}",
                           proxy.state_file().string(), sync_failure(synced, limit));
        }
    }

    const bool keep = kept.gnome || kept.kde;
    if (keep) kept.port = backup.port;
    state->proxy_backup = keep ? std::optional<ProxyBackup>(kept) : std::nullopt;
    // Without the sync, state.json keeps the whole backup.
    if (on_disk) {
        if (auto saved = State::save(*state, proxy.state_file()); !saved) {
            // The desktop has what the backup held; saying otherwise would send the user looking
            // for a fault that is not there. The backup left behind is harmless: a later restore
            // finds the desktop as the backup has it, or changed by the user, and then leaves it
            // alone; an apply reads a desktop that no longer shows Velmora's settings afresh.
            logger()->warn("the proxy settings were given back, but the backup stays in {}: {}",
                           proxy.state_file().string(), saved.error());
        }
    }
    if (!refused.empty()) {
        co_return std::unexpected(CoreError::SystemProxy{fmt::format(
            "GNOME refused to take back its proxy settings ({}); the backup is kept", joined(refused))});
    }
    if (missing) co_return std::unexpected(backup_kept(kept.gnome.has_value(), kept.kde.has_value()));
    co_return outcome;
}
VELMORA_ASIO_FRAME_WARNING_ON

// GNOME's settings as they stand, or none without them; the handle goes on to the apply.
struct GnomeReading {
    std::shared_ptr<const Gnome> gnome;
    GnomeBackup now;
};

// Takes its own copy of the handle: a caller may start the operation and drop the handle before the
// operation first runs.
asio::awaitable<Result<void>> apply_with(SystemProxy proxy, std::uint16_t port) {
    const auto& file = proxy.state_file();
    const auto limit = proxy.limits().tool_run;
    if (file.has_parent_path()) {
        if (auto made = lib::make_private_dirs(file.parent_path()); !made) co_return made;
    }
    auto lock = co_await lock_state(proxy);
    if (!lock) co_return std::unexpected(std::move(lock.error()));

    auto state = State::load(file);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // A backup left by an apply whose restore never ran holds the user's settings; the desktop may
    // already carry Velmora's own, which must never replace them. A part whose desktop shows
    // neither (the user changed it after a restore that could not remove the backup) is stale:
    // giving it back at the next disconnect would undo the user's change, so it is read afresh.
    ProxyBackup backup = state->proxy_backup.value_or(ProxyBackup{});

    const auto reading = co_await run_abandonable(
        []() -> std::optional<GnomeReading> {
            auto gnome = Gnome::detect();
            if (!gnome) return std::nullopt;
            auto shared = std::make_shared<const Gnome>(std::move(*gnome));
            return GnomeReading{shared, shared->read_backup()};
        },
        limit, *lock);
    if (!reading) co_return std::unexpected(gnome_silent(limit));
    const std::shared_ptr<const Gnome> gnome = *reading ? (*reading)->gnome : nullptr;
    if (*reading) {
        const GnomeBackup& now = (*reading)->now;
        if (backup.gnome && !gnome_untouched(now, *backup.gnome, backup.port)) {
            logger()->info("the saved GNOME proxy settings are older than the desktop's; backing up the desktop's");
            backup.gnome.reset();
        }
        if (!backup.gnome) backup.gnome = now;
    }
    const auto tool = find_kwriteconfig();
    if (tool) {
        auto kde = Kde::read_backup(proxy.kioslaverc());
        // With a backup already there, an unreadable file cannot tell; that backup stays.
        if (!kde && !backup.kde) co_return std::unexpected(std::move(kde.error()));
        if (kde && backup.kde && !kde_untouched(*kde, *backup.kde, backup.port)) {
            logger()->info("the saved KDE proxy settings are older than the desktop's; backing up the desktop's");
            backup.kde.reset();
        }
        if (kde && !backup.kde) backup.kde = std::move(*kde);
    }
    if (!gnome && !tool) co_return std::unexpected(CoreError::SystemProxy{no_desktop});

    // The backup is on disk before the first setting changes.
    backup.port = port;
    state->proxy_backup = std::move(backup);
    if (auto saved = State::save(*state, file); !saved) co_return saved;

    Result<void> applied;
    if (gnome) {
        const auto refused = co_await run_abandonable([gnome, port] { return gnome->apply(port); }, limit, *lock);
        if (!refused) {
            // The writes may still go on, holding the lock until they end: an undo now would race
            // them. The backup stays for the caller's restore, which waits for the lock.
            logger()->warn("GNOME's proxy settings did not answer; the backup stays for the restore");
            co_return std::unexpected(gnome_silent(limit));
        }
        // A locked key leaves the desktop on the user's settings (or half-way): reporting the
        // proxy as active would be a lie.
        if (!refused->empty()) {
            applied = std::unexpected(CoreError::SystemProxy{
                fmt::format("GNOME refused the proxy settings ({})", joined(*refused))});
        }
    }
    if (applied && tool) applied = co_await Kde::apply(port, limit);
    if (applied) {
        // A connection reported as going through the system proxy should still be so after a power
        // cut; if it is not, the backup in state.json is there for the next start all the same.
        std::vector<std::filesystem::path> written;
        if (gnome) written.push_back(proxy.dconf_database());
        if (tool) written.push_back(proxy.kioslaverc());
        const auto synced = co_await sync_desktop_files(std::move(written), limit, *lock);
        if (!synced || !*synced) {
            logger()->warn("the proxy settings are applied but may not be on disk yet: {}", sync_failure(synced, limit));
        }
    }
    if (!applied) {
        // The caller restores only after a successful apply: without this, the settings already
        // written would keep pointing at a port that closes at disconnect.
        auto undone = co_await restore_locked(proxy, *lock);
        if (!undone) {
            logger()->warn("cannot undo the system proxy after a failed apply; the backup stays for the next start: {}",
                           undone.error());
        }
    }
    co_return applied;
}

}  // namespace

asio::awaitable<Result<void>> SystemProxy::apply(std::uint16_t port) const { return apply_with(*this, port); }

asio::awaitable<Result<RestoreOutcome>> restore(SystemProxy proxy) {
    // Without the folder there is no backup, and nothing to wait for.
    const auto& file = proxy.state_file();
    if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path())) co_return RestoreOutcome{};
    auto lock = co_await lock_state(proxy);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    co_return co_await restore_locked(proxy, *lock);
}

std::string shell_exports(std::uint16_t port) {
    return fmt::format("export http_proxy=http://127.0.0.1:{0}\n"
                       "export https_proxy=http://127.0.0.1:{0}\n"
                       "export all_proxy=socks5://127.0.0.1:{0}\n"
                       "export no_proxy=localhost,127.0.0.0/8,::1\n",
                       port);
}

}  // namespace velmora::sysproxy
