// The start-up restore of a desktop proxy that an earlier run left applied.
#include <chrono>
#include <memory>
#include <optional>

#include "connection.hpp"
#include "connection_private.hpp"
#include "i18n.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "sysproxy.hpp"

namespace velmora::connection {

namespace asio = boost::asio;

namespace {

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

LeftoverProxy restore_leftover_proxy(std::chrono::milliseconds limit) {
    const SystemProxy proxy(paths::state_file());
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
        return LeftoverProxy{.problem = i18n::tr("The system proxy settings from a previous session could not be "
                                                 "restored in time. Velmora will try again at its next start.")};
    }
    const auto& result = **outcome;
    if (!result) {
        log->error("restore failed: {}", result.error());
        return LeftoverProxy{.problem = i18n::tr("The system proxy settings from a previous session could not be "
                                                 "restored. Velmora will try again at its next start.")};
    }
    return LeftoverProxy{.restored = result->restored};
}

}  // namespace velmora::connection
