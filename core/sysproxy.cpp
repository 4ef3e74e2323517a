#include "sysproxy.hpp"

#include <utility>

#include <fmt/format.h>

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

SystemProxy::SystemProxy(std::filesystem::path state_file)
    : state_file_(std::move(state_file)),
      // KDE keeps kioslaverc directly in the configuration base, not in Velmora's own folder.
      kioslaverc_(paths::join(paths::base_dir("XDG_CONFIG_HOME", ".config"), "kioslaverc")) {}

bool SystemProxy::has_pending_backup() const {
    const auto state = State::load(state_file_);
    return state && state->proxy_backup.has_value();
}

namespace {

// Takes its own copy of the handle: a caller may start the operation and drop the handle before the
// operation first runs.
asio::awaitable<Result<void>> apply_with(SystemProxy proxy, std::uint16_t port) {
    auto state = State::load(proxy.state_file());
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
    state->proxy_backup = std::move(backup);
    if (auto saved = State::save(*state, proxy.state_file()); !saved) co_return saved;

    if (gnome) {
        gnome->apply(port);
        gnome.reset();
    }
    if (tool) {
        auto applied = co_await Kde::apply(port);
        if (!applied) {
            // The caller restores only after a successful apply: without this, GNOME and the KDE keys
            // already written would keep pointing at a port that closes at disconnect.
            auto undone = co_await restore(proxy);
            if (!undone) {
                log::get("velmora_core::sysproxy")
                    ->warn("cannot undo the system proxy after a failed apply; the backup stays for the next start: {}",
                           undone.error());
            }
            co_return applied;
        }
    }
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> SystemProxy::apply(std::uint16_t port) const { return apply_with(*this, port); }

asio::awaitable<Result<void>> restore(SystemProxy proxy) {
    auto state = State::load(proxy.state_file());
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (!state->proxy_backup) co_return Result<void>{};
    ProxyBackup backup = std::move(*state->proxy_backup);

    // A part whose desktop cannot be found now stays in state.json: dropping it would lose the
    // user's settings while the desktop may still name the dead port.
    ProxyBackup kept;
    if (backup.gnome) {
        if (auto gnome = Gnome::detect()) gnome->restore(*backup.gnome);
        else kept.gnome = std::move(backup.gnome);
    }
    if (backup.kde) {
        if (find_kwriteconfig()) {
            // On failure state.json stays as it was, still holding the whole backup.
            auto restored = co_await Kde::restore(*backup.kde);
            if (!restored) co_return restored;
        } else {
            kept.kde = std::move(backup.kde);
        }
    }

    const bool keep = kept.gnome || kept.kde;
    state->proxy_backup = keep ? std::optional<ProxyBackup>(kept) : std::nullopt;
    if (auto saved = State::save(*state, proxy.state_file()); !saved) co_return saved;
    if (keep) co_return std::unexpected(backup_kept(kept.gnome.has_value(), kept.kde.has_value()));
    co_return Result<void>{};
}

std::string shell_exports(std::uint16_t port) {
    return fmt::format("export http_proxy=http://127.0.0.1:{0}\n"
                       "export https_proxy=http://127.0.0.1:{0}\n"
                       "export all_proxy=socks5://127.0.0.1:{0}\n"
                       "export no_proxy=localhost,127.0.0.0/8,::1\n",
                       port);
}

}  // namespace velmora::sysproxy
