#include "sysproxy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "sysproxy_gnome.hpp"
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

SystemProxy::SystemProxy(std::filesystem::path state_file, Limits limits)
    : state_file_(std::move(state_file)),
      // KDE keeps kioslaverc directly in the configuration base, not in Velmora's own folder.
      kioslaverc_(paths::join(paths::base_dir("XDG_CONFIG_HOME", ".config"), "kioslaverc")),
      limits_(limits) {}

bool SystemProxy::has_pending_backup() const {
    const auto state = State::load(state_file_);
    return state && state->proxy_backup.has_value();
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora_core::sysproxy"); }

// The lock that makes applies and restores of one state.json take turns: a flock on "state.lock"
// beside it, which ends with the process that held it. The file is opened for writing: on NFS,
// flock is carried out as a POSIX lock, which refuses an exclusive lock on a read-only descriptor.
class StateLock {
public:
    explicit StateLock(int fd) : fd_(fd) {}
    StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StateLock& operator=(StateLock&&) = delete;
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

constexpr auto lock_retry = std::chrono::milliseconds(20);

std::filesystem::path lock_file_of(const std::filesystem::path& state_file) {
    return state_file.has_parent_path() ? state_file.parent_path() / "state.lock" : "state.lock";
}

// Waits for the lock without holding a thread (the holder may need the blocking pool to finish),
// within `limit`; a cancelled wait ends with operation_aborted.
asio::awaitable<Result<StateLock>> lock_state(const std::filesystem::path& state_file, std::chrono::milliseconds limit) {
    const std::filesystem::path file = lock_file_of(state_file);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // A folder that cannot be written to: no apply or restore can save state.json there, and
        // the caller's error should name what it meets next. The folder itself still locks.
        fd = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) co_return std::unexpected(CoreError::io_errno(file, errno));
    StateLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
    co_return std::move(lock);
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

void log_left_alone(const char* desktop) {
    logger()->info("the {} proxy settings were changed since Velmora set them; leaving them as they are", desktop);
}

std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

// The restore itself; the caller holds the lock.
asio::awaitable<Result<RestoreOutcome>> restore_locked(const SystemProxy& proxy) {
    auto state = State::load(proxy.state_file());
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (!state->proxy_backup) co_return RestoreOutcome{};
    ProxyBackup backup = std::move(*state->proxy_backup);
    RestoreOutcome outcome;

    // A part whose desktop cannot be found now, or whose settings GNOME refused to take back,
    // stays in state.json: dropping it would lose the user's settings while the desktop may still
    // name the dead port.
    ProxyBackup kept;
    std::vector<std::string> refused;
    bool missing = false;
    if (backup.gnome) {
        if (auto gnome = Gnome::detect()) {
            if (!gnome_untouched(gnome->read_backup(), *backup.gnome, backup.port)) {
                log_left_alone("GNOME");
                outcome.left_alone = true;
            } else if (refused = gnome->restore(*backup.gnome); !refused.empty()) {
                kept.gnome = std::move(backup.gnome);
            } else {
                outcome.restored = true;
            }
        } else {
            kept.gnome = std::move(backup.gnome);
            missing = true;
        }
    }
    if (backup.kde) {
        if (find_kwriteconfig()) {
            // An unreadable kioslaverc cannot tell; the backup is written back as before.
            const auto now = Kde::read_backup(proxy.kioslaverc());
            if (now && !kde_untouched(*now, *backup.kde, backup.port)) {
                log_left_alone("KDE");
                outcome.left_alone = true;
            } else {
                // On failure state.json stays as it was, still holding the whole backup.
                auto restored = co_await Kde::restore(*backup.kde, proxy.limits().tool_run);
                if (!restored) co_return std::unexpected(std::move(restored.error()));
                outcome.restored = true;
            }
        } else {
            kept.kde = std::move(backup.kde);
            missing = true;
        }
    }

    const bool keep = kept.gnome || kept.kde;
    if (keep) kept.port = backup.port;
    state->proxy_backup = keep ? std::optional<ProxyBackup>(kept) : std::nullopt;
    if (auto saved = State::save(*state, proxy.state_file()); !saved) co_return std::unexpected(std::move(saved.error()));
    if (!refused.empty()) {
        co_return std::unexpected(CoreError::SystemProxy{fmt::format(
            "GNOME refused to take back its proxy settings ({}); the backup is kept", joined(refused))});
    }
    if (missing) co_return std::unexpected(backup_kept(kept.gnome.has_value(), kept.kde.has_value()));
    co_return outcome;
}

// Takes its own copy of the handle: a caller may start the operation and drop the handle before the
// operation first runs.
asio::awaitable<Result<void>> apply_with(SystemProxy proxy, std::uint16_t port) {
    const auto& file = proxy.state_file();
    if (file.has_parent_path()) {
        if (auto made = lib::make_private_dirs(file.parent_path()); !made) co_return made;
    }
    auto lock = co_await lock_state(file, proxy.limits().lock_wait);
    if (!lock) co_return std::unexpected(std::move(lock.error()));

    auto state = State::load(file);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // A backup left by an apply whose restore never ran holds the user's settings; the desktop may
    // already carry Velmora's own, which must never replace them.
    ProxyBackup backup = state->proxy_backup.value_or(ProxyBackup{});

    auto gnome = Gnome::detect();
    if (gnome && !backup.gnome) backup.gnome = gnome->read_backup();
    const auto tool = find_kwriteconfig();
    if (tool && !backup.kde) {
        auto kde = Kde::read_backup(proxy.kioslaverc());
        if (!kde) co_return std::unexpected(std::move(kde.error()));
        backup.kde = std::move(*kde);
    }
    if (!gnome && !tool) co_return std::unexpected(CoreError::SystemProxy{no_desktop});

    // The backup is on disk before the first setting changes.
    backup.port = port;
    state->proxy_backup = std::move(backup);
    if (auto saved = State::save(*state, file); !saved) co_return saved;

    Result<void> applied;
    if (gnome) {
        const auto refused = gnome->apply(port);
        gnome.reset();
        // A locked key leaves the desktop on the user's settings (or half-way): reporting the
        // proxy as active would be a lie.
        if (!refused.empty()) {
            applied = std::unexpected(CoreError::SystemProxy{
                fmt::format("GNOME refused the proxy settings ({})", joined(refused))});
        }
    }
    if (applied && tool) applied = co_await Kde::apply(port, proxy.limits().tool_run);
    if (!applied) {
        // The caller restores only after a successful apply: without this, the settings already
        // written would keep pointing at a port that closes at disconnect.
        auto undone = co_await restore_locked(proxy);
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
    auto lock = co_await lock_state(file, proxy.limits().lock_wait);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    co_return co_await restore_locked(proxy);
}

std::string shell_exports(std::uint16_t port) {
    return fmt::format("export http_proxy=http://127.0.0.1:{0}\n"
                       "export https_proxy=http://127.0.0.1:{0}\n"
                       "export all_proxy=socks5://127.0.0.1:{0}\n"
                       "export no_proxy=localhost,127.0.0.0/8,::1\n",
                       port);
}

}  // namespace velmora::sysproxy
