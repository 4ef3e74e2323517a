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
    // This runs before signal handling exists: a desktop tool that hangs must not leave a
    // windowless process behind that only kill -9 ends. The restore then goes on in the background
    // and keeps the state file to itself until it ends, so a connection cannot start in between.
    auto outcome = std::make_shared<std::optional<Result<sysproxy::RestoreOutcome>>>();
    const bool ended = app::block_on_for(
        [](SystemProxy handle,
           std::shared_ptr<std::optional<Result<sysproxy::RestoreOutcome>>> out) -> asio::awaitable<void> {
            *out = co_await sysproxy::restore(handle);
        }(proxy, outcome),
        limit);
    if (!ended) {
        log->error("restore failed: timed out");
        return LeftoverProxy{.problem = i18n::tr("The system proxy settings from a previous session are still being "
                                                 "restored. If they are not back soon, Velmora tries again at its "
                                                 "next start.")};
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
