// The start-up restore of a desktop proxy that an earlier run left applied.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/chrono.h>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "sysproxy.hpp"

namespace velmora::connection {

namespace asio = boost::asio;

namespace {

// Between the tries of the later restore: a lock held by another process or a desktop tool that
// was slow is usually free again soon; one that keeps failing is not tried every few seconds.
constexpr std::chrono::milliseconds first_pause{2000};
constexpr std::chrono::milliseconds longest_pause{60000};

// state.json that cannot be read would make every later apply fail without a word: it is moved
// aside (as the profile store is), so that the next connection can keep a backup again.
std::string unreadable_state(const std::filesystem::path& path, const CoreError& error) {
    const auto log = connection_detail::logger();
    log->error("cannot read the system proxy backup: {}", error);
    if (auto kept = lib::set_aside(path)) {
        log->warn("the unreadable system proxy backup was kept as {}", kept->string());
        return i18n::fill(i18n::tr("The saved system proxy settings could not be read. The file was kept as %s."), "%s",
                          kept->string());
    }
    return i18n::fill(i18n::tr("The saved system proxy settings could not be read, so the system proxy cannot be "
                               "used. Check the file %s."),
                      "%s", path.string());
}

}  // namespace

LeftoverProxy restore_leftover_proxy(std::shared_ptr<sysproxy::Turns> turns, std::chrono::milliseconds limit) {
    const SystemProxy proxy(paths::state_file(), {}, std::move(turns));
    auto state = sysproxy::State::load(proxy.state_file());
    if (!state) return LeftoverProxy{.problem = unreadable_state(proxy.state_file(), state.error())};
    if (!state->proxy_backup) return {};
    const auto log = connection_detail::logger();
    log->warn("previous session left the system proxy applied; restoring");
    // Start-up waits for it only so long. A restore given up is cancelled where it waits, a tool
    // it runs killed: left running, it could end after a new connection's apply and undo it. The
    // backup stays; that connection's apply keeps it and its disconnect, or the next start, gives
    // it back.
    auto outcome = std::make_shared<std::optional<Result<sysproxy::RestoreOutcome>>>();
    const bool ended = app::block_on_or_cancel(
        [](SystemProxy handle,
           std::shared_ptr<std::optional<Result<sysproxy::RestoreOutcome>>> out) -> asio::awaitable<void> {
            *out = co_await sysproxy::restore(handle);
        }(proxy, outcome),
        limit);
    if (!ended) {
        log->error("restore failed: timed out");
        return LeftoverProxy{.pending = true,
                             .problem = i18n::tr("The system proxy settings from a previous session could not be "
                                                 "restored in time, so the system proxy still points to Velmora. "
                                                 "Velmora tries again in a moment, when you connect or disconnect, "
                                                 "and at its next start.")};
    }
    const auto& result = **outcome;
    if (!result) {
        log->error("restore failed: {}", result.error());
        return LeftoverProxy{.pending = true,
                             .problem = i18n::tr("The system proxy settings from a previous session could not be "
                                                 "restored, so the system proxy still points to Velmora. Velmora "
                                                 "tries again in a moment, when you connect or disconnect, and at "
                                                 "its next start.")};
    }
    return LeftoverProxy{.restored = result->restored};
}

namespace {

// Tries the restore until it succeeds; the manager cancels it when a session starts. Between the
// tries it waits on the main context, so that a cancellation there ends it before another try.
app::MainTask<> retry_leftover_restore(app::WeakRef<VelmoraConnectionManager> owner, SystemProxy proxy) {
    const auto log = connection_detail::logger();
    std::chrono::milliseconds pause = first_pause;
    for (;;) {
        co_await app::sleep(pause);
        const auto result = co_await app::on_runtime(sysproxy::restore(proxy));
        const auto manager = owner.lock();
        if (!manager) co_return;
        if (result) {
            ConnectionManager::of(manager.get()).leftover_restored();
            co_return;
        }
        pause = std::min(pause * 2, longest_pause);
        log->warn("restore failed again: {}; next try in {}", result.error(),
                  std::chrono::duration_cast<std::chrono::seconds>(pause));
    }
}

}  // namespace

}  // namespace velmora::connection

namespace velmora {

void ConnectionManager::restore_leftover_later() {
    proxy_pending_ = true;
    if (phase_ == Phase::idle) set_status_text(idle_status());
    if (leftover_task_) return;
    leftover_task_ = tasks_.spawn(connection::retry_leftover_restore(
        app::WeakRef<VelmoraConnectionManager>(self_), SystemProxy(paths::state_file(), options_.session.proxy_limits, options_.session.proxy_turns)));
}

void ConnectionManager::leftover_restored() {
    leftover_task_.reset();
    connection_detail::logger()->info("the system proxy settings of a previous session were restored");
    proxy_pending_ = false;
    if (phase_ == Phase::idle) set_status_text(idle_status());
}

}  // namespace velmora
