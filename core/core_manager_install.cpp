// Installing a release and deciding when to: the daily check, the update staged beside a running
// connection and the tunnel-version check.
#include <exception>
#include <system_error>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "core_manager_trial.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace asio = boost::asio;

asio::awaitable<Result<ReleaseDigests>> detail::unpack_on_blocking_pool(std::move_only_function<Result<ReleaseDigests>()> job) {
    try {
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (...) {
    }
    co_return std::unexpected(CoreError::Archive{"extract task panicked"});
}

namespace {

// A host or a network on the way that held the transfer open without sending.
bool stalled(const CoreError& error) {
    const auto* network = error.get_if<CoreError::Network>();
    return network != nullptr && network->reason == CoreError::NetworkReason::TimedOut;
}

// Whether the operation that read `state` (co_await asio::this_coro::cancellation_state) has been
// abandoned by its caller. Read so, not through a coroutine of its own: once the operation is
// cancelled, every further co_await of a coroutine throws, and the clean-up after it would not run.
bool abandoned(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Runs `operation` for a caller that may give it up. Where the caller's cancellation finds no wait
// under way (a chunk had just arrived), the next await throws instead of waiting: that operation
// was given up all the same.
template <typename T>
asio::awaitable<Result<T>> as_given_up_when_cancelled(asio::awaitable<Result<T>> operation) {
    try {
        co_return co_await std::move(operation);
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
    }
    co_return std::unexpected(detail::network("given up with its connection"));
}

// Streams the archive into the part file of `dir` while hashing it; returns the digest.
asio::awaitable<Result<std::string>> download_archive(const CoreManager& manager, const EngineRelease& release,
                                                      const std::filesystem::path& dir, const ReportStage& report_stage) {
    auto response = co_await manager.client().get(http::Request{release.archive_url, {}});
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto ok = detail::check_status(*response); !ok) co_return std::unexpected(std::move(ok.error()));

    const std::optional<std::uint64_t> total = response->content_length();
    const std::uint64_t limit = manager.sources().limits.archive;
    if (total && *total > limit) co_return std::unexpected(detail::too_large("engine archive", limit));
    std::uint64_t downloaded = 0;
    report_stage(EngineStage::Downloading{downloaded, total});

    const std::filesystem::path part = paths::join(dir, part_file);
    auto file = detail::create_file(part, 0666);
    if (!file) co_return std::unexpected(std::move(file.error()));
    sha256::Hasher hasher;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        if ((*chunk)->size() > limit - downloaded) co_return std::unexpected(detail::too_large("engine archive", limit));
        hasher.update(**chunk);
        if (auto written = detail::write_all(*file, **chunk, part); !written) {
            co_return std::unexpected(std::move(written.error()));
        }
        downloaded += (*chunk)->size();
        report_stage(EngineStage::Downloading{downloaded, total});
    }
    if (const int error = file->close(); error != 0) co_return std::unexpected(CoreError::io_errno(part, error));
    co_return hasher.finish_hex();
}

// Everything of an installation into `dir` from the digest file on; `install_into` removes the part
// file when this fails. Returns the digests of the files unpacked.
asio::awaitable<Result<ReleaseDigests>> download_and_unpack(const CoreManager& manager, const EngineRelease& release,
                                                  const std::filesystem::path& dir, const ReportStage& report_stage) {
    auto digest_file = co_await detail::fetch_body(manager.client(), release.digest_url, manager.sources().limits.digest,
                                                   "digest file", manager.sources().times.small_file);
    if (!digest_file) co_return std::unexpected(std::move(digest_file.error()));
    const auto expected = parse_dgst(text::lossy_utf8(*digest_file));
    if (!expected) co_return std::unexpected(CoreError::malformed_link(std::string(no_digest_line)));

    auto actual = co_await download_archive(manager, release, dir, report_stage);
    if (!actual) co_return std::unexpected(std::move(actual.error()));

    report_stage(EngineStage::Verifying{});
    if (*actual != *expected) {
        co_return std::unexpected(CoreError::Checksum{release.archive_url, *expected, std::move(*actual)});
    }

    report_stage(EngineStage::Installing{});
    co_return co_await detail::unpack_on_blocking_pool(
        [part = paths::join(dir, part_file), dir, limits = manager.sources().limits] {
            return extract_engine(part, dir, limits);
        });
}

// Where `install_into` puts a release.
enum class Into {
    engine_folder,  // in place at once
    staging,        // beside it, with the record that its placing checks
};

// Installs `release` into `dir`: the engine folder, or the staging folder of an update.
asio::awaitable<Result<void>> install_into(const CoreManager& manager, const EngineRelease& release,
                                           const std::filesystem::path& dir, Into into, const ReportStage& report_stage) {
    if (auto made = lib::make_private_dirs(dir); !made) co_return made;

    auto unpacked = co_await download_and_unpack(manager, release, dir, report_stage);
    // An unpacking that was already running when the caller gave up has finished; the new files
    // are in place, but the release is not recorded as installed. A download the caller stopped
    // keeps its part file, which the next installation truncates.
    if (abandoned(co_await asio::this_coro::cancellation_state)) {
        co_return std::unexpected(unpacked ? detail::network("installation abandoned") : std::move(unpacked.error()));
    }
    // The archive is of no use once it has been unpacked or refused; a partial one would only
    // take disk space until the next installation.
    std::error_code ignored;
    std::filesystem::remove(paths::join(dir, part_file), ignored);
    if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));

    // The record before VERSION: a staging folder with a VERSION always has the record that
    // proves its files, and an engine folder that names a release has the record of its files.
    // A release installed straight into the engine folder keeps what its record remembered: a
    // release refused here stays refused.
    auto recorded = into == Into::staging
                        ? detail::replace_file(paths::join(dir, fmt::format("{}.tmp", staged_record)),
                                               paths::join(dir, staged_record), detail::record_text(*unpacked, release.tag))
                        : detail::write_installed_record(manager, *unpacked, release.tag);
    if (!recorded) co_return recorded;
    if (auto version = detail::write_version(dir, release.tag); !version) co_return version;

    report_stage(EngineStage::Installed{release.tag});
    co_return Result<void>{};
}

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora_core::core_manager"); }

// Downloads `release` into the staging folder and puts it in place as an update is: the engine in
// place, and VERSION naming it, stay until the whole release has been tried and placed. Returns the
// tag placed. A release that cannot run here is refused (CoreError::EngineCannotRun) and
// remembered; the staging folder is gone afterwards either way.
asio::awaitable<Result<std::string>> install_through_staging(const CoreManager& manager, const EngineRelease& release,
                                                             const ReportStage& report_stage) {
    const std::filesystem::path staging = manager.file(staged_dir);
    std::error_code ignored;
    // Downloaded already, and only its trial ran out of time: it is tried again, not fetched again.
    if (!detail::awaits_another_trial(manager, release.tag)) {
        auto lock = detail::try_lock(manager.file(update_lock));
        if (!lock) co_return std::unexpected(std::move(lock.error()));
        if (!*lock) co_return std::unexpected(CoreError::io_message(manager.file(update_lock), "is held by another update of the engine"));
        // Whatever an earlier update left there is incomplete: a complete one was put in place first.
        std::filesystem::remove_all(staging, ignored);
        // "Installed" is said once the release is in place, not once it is staged.
        const ReportStage until_staged = [&report_stage](EngineStage stage) {
            if (!std::holds_alternative<EngineStage::Installed>(stage)) report_stage(std::move(stage));
        };
        auto staged = co_await install_into(manager, release, staging, Into::staging, until_staged);
        if (!staged) {
            std::filesystem::remove_all(staging, ignored);
            co_return std::unexpected(std::move(staged.error()));
        }
    }
    // Renames under the folder's lock and the release's trial, which may take its whole limit: off the workers.
    auto placed =
        co_await runtime::run_blocking_abandonable([manager] { return detail::put_staged_release_in_place(manager); });
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (!*placed) co_return std::unexpected(CoreError::io_message(staging, "was taken by another update of the engine"));
    report_stage(EngineStage::Installed{**placed});
    co_return std::move(**placed);
}

}  // namespace

asio::awaitable<Result<void>> install(const CoreManager& manager, const EngineRelease& release,
                                      const ReportStage& report_stage) {
    co_return co_await install_into(manager, release, manager.dir(), Into::engine_folder, report_stage);
}

asio::awaitable<Result<std::string>> ensure_installed(const CoreManager& manager, const ReportStage& report_stage) {
    // Engine files without VERSION are no release in effect, but they stay until a whole one is placed.
    const bool files_in_place = is_installed(manager);
    const std::optional<std::string> installed = files_in_place ? installed_version(manager) : std::nullopt;
    if (installed && !is_stale(manager.file(check_marker))) co_return *installed;

    report_stage(EngineStage::Preparing{});
    // With an engine in place the connection need not wait long for news of a newer one.
    const auto deadline = installed ? std::optional(manager.sources().times.check) : std::nullopt;
    auto release = co_await fetch_release(manager, true, deadline);
    if (!release) {
        if (!installed) co_return std::unexpected(std::move(release.error()));
        logger()->warn("core update check failed, keeping {}: {}", *installed, release.error().to_string());
        // A listing that cannot be reached fails at once and is tried again at the next connection;
        // one that stalled would hold every connection of the day, so it waits for tomorrow.
        if (stalled(release.error()) && !abandoned(co_await asio::this_coro::cancellation_state)) touch_check_marker(manager);
        co_return *installed;
    }
    if (installed == release->tag) {
        touch_check_marker(manager);
        co_return release->tag;
    }
    // A release that could not run here is not fetched again until a newer one appears, also when
    // nothing else is in effect.
    if (refused_release(manager) == release->tag) {
        if (!installed) {
            co_return std::unexpected(CoreError::EngineCannotRun{
                fmt::format("core {} was tried here and refused, and no other release is installed", release->tag)});
        }
        touch_check_marker(manager);
        co_return *installed;
    }
    // Files in place stay in place until the whole new release has been tried and placed.
    auto done = files_in_place ? co_await install_through_staging(manager, *release, report_stage)
                               : (co_await install(manager, *release, report_stage)).transform([&] { return release->tag; });
    if (!done) {
        // A caller that gave up is not told anything, and nothing counts as checked.
        if (!installed || abandoned(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(std::move(done.error()));
        // The engine in place still works; a release that cannot be fetched or trusted must not
        // keep the user from connecting, nor be downloaded again before every connection.
        logger()->warn("core update to {} failed, keeping {}: {}", release->tag, *installed, done.error().to_string());
        touch_check_marker(manager);
        co_return *installed;
    }
    touch_check_marker(manager);
    co_return release->tag;
}

asio::awaitable<Result<std::optional<std::string>>> stage_update(const CoreManager& manager) {
    const std::optional<std::string> installed = is_installed(manager) ? installed_version(manager) : std::nullopt;
    if (!installed || !is_stale(manager.file(check_marker))) co_return std::nullopt;
    // One update at a time: an earlier connection's may still be unpacking on the blocking pool.
    auto lock = detail::try_lock(manager.file(update_lock));
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    if (!*lock) co_return std::nullopt;
    // A release staged already waits for the next connection, which puts it in place or refuses
    // it and only then counts the day as checked.
    if (has_staged_release(manager)) co_return std::nullopt;

    auto release = co_await as_given_up_when_cancelled(fetch_release(manager, true, manager.sources().times.check));
    if (!release) {
        logger()->warn("core update check failed, keeping {}: {}", *installed, release.error().to_string());
        // As for a connection that waits: one that stalled waits for tomorrow, while one that
        // failed at once, or was given up with its connection, is tried at the next connection.
        if (stalled(release.error()) && !abandoned(co_await asio::this_coro::cancellation_state)) touch_check_marker(manager);
        co_return std::unexpected(std::move(release.error()));
    }
    if (*installed == release->tag || refused_release(manager) == release->tag) {
        touch_check_marker(manager);
        co_return std::nullopt;
    }

    const std::filesystem::path staging = manager.file(staged_dir);
    std::error_code ignored;
    // Whatever an earlier update left there is incomplete (a complete one is put in place before
    // any check) and starts over.
    std::filesystem::remove_all(staging, ignored);
    auto staged = co_await as_given_up_when_cancelled(install_into(manager, *release, staging, Into::staging, [](const EngineStage&) {}));
    if (!staged) {
        // Failed, stalled or given up with its connection: the release is fetched again tomorrow,
        // not at every connection of a day whose network cannot carry it.
        touch_check_marker(manager);
        std::filesystem::remove_all(staging, ignored);
        if (abandoned(co_await asio::this_coro::cancellation_state)) {
            logger()->warn("core update to {} abandoned with its connection, keeping {} until tomorrow's check",
                           release->tag, *installed);
        } else {
            logger()->warn("core update to {} failed, keeping {}: {}", release->tag, *installed,
                           staged.error().to_string());
        }
        co_return std::unexpected(std::move(staged.error()));
    }
    co_return release->tag;
}

asio::awaitable<Result<TunnelSupport>> ensure_tunnel_support(const CoreManager& manager,
                                                             const ReportStage& report_stage) {
    if (is_installed(manager)) {
        if (auto version = installed_version(manager); version && supports_tunnel(*version)) {
            co_return TunnelSupport{std::move(*version), false};
        }
    }
    report_stage(EngineStage::Preparing{});
    auto release = co_await fetch_release(manager, true);
    if (!release) co_return std::unexpected(std::move(release.error()));
    if (!supports_tunnel(release->tag)) {
        co_return std::unexpected(CoreError::TunnelMode{
            "newest core " + release->tag + " does not support tunnel routing yet"});
    }
    // Tried here once and refused: the same bytes would fail the same way at every tunnel Connect.
    if (refused_release(manager) == release->tag) {
        co_return std::unexpected(CoreError::EngineCannotRun{detail::tunnel_needs_newer(release->tag), release->tag});
    }
    // A newer engine is tried and placed whole, as every update: a kill or a failure part-way
    // leaves the engine in place, never a mixture under the old VERSION.
    const bool in_place = is_installed(manager) && installed_version(manager);
    auto done = in_place ? co_await install_through_staging(manager, *release, report_stage)
                         : (co_await install(manager, *release, report_stage)).transform([&] { return release->tag; });
    if (!done) {
        if (const auto* cannot_run = done.error().get_if<CoreError::EngineCannotRun>(); cannot_run != nullptr) {
            co_return std::unexpected(CoreError::EngineCannotRun{
                fmt::format("{}: {}", detail::tunnel_needs_newer(release->tag), cannot_run->why), release->tag});
        }
        co_return std::unexpected(std::move(done.error()));
    }
    co_return TunnelSupport{std::move(*done), true};
}

asio::awaitable<Result<std::optional<std::string>>> reinstall(const CoreManager& manager,
                                                              const ReportStage& report_stage) {
    report_stage(EngineStage::Preparing{});
    // The engine in place may still serve: news of a release need not be waited for long.
    auto release = co_await fetch_release(manager, true, manager.sources().times.check);
    if (!release) co_return std::unexpected(std::move(release.error()));
    // Tried once and refused: the same bytes would fail the same way.
    if (refused_release(manager) == release->tag) co_return std::nullopt;
    auto placed = co_await install_through_staging(manager, *release, report_stage);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return std::optional<std::string>(std::move(*placed));
}

}  // namespace velmora::core_manager
