// The routing-data refresh: geoip.dat and geosite.dat from their own source, beside a connection.
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "asio_frame_warning.hpp"
#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace asio = boost::asio;

namespace {

// Streams `url` into `part` while hashing it, at most `limit` bytes; returns the digest.
asio::awaitable<Result<std::string>> download_to(const CoreManager& manager, std::string url,
                                                 const detail::RemovedUnlessKept& part,
                                                 std::string_view name) {
    const std::uint64_t limit = manager.sources().limits.geo_data;
    auto response = co_await manager.client().get(http::Request{std::move(url), {}});
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto ok = detail::check_status(*response); !ok) co_return std::unexpected(std::move(ok.error()));
    if (const auto length = response->content_length(); length && *length > limit) {
        co_return std::unexpected(detail::too_large(name, limit));
    }
    auto file = detail::create_file(part.path(), 0666);
    if (!file) co_return std::unexpected(std::move(file.error()));
    sha256::Hasher hasher;
    std::uint64_t received = 0;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        if ((*chunk)->size() > limit - received) co_return std::unexpected(detail::too_large(name, limit));
        hasher.update(**chunk);
        if (auto written = detail::write_all(*file, **chunk, part.path()); !written) {
            co_return std::unexpected(std::move(written.error()));
        }
        received += (*chunk)->size();
    }
    // On the disk before the rename publishes it: after a power cut the name must not stand for
    // an empty file.
    if (auto synced = detail::sync(*file, part.path()); !synced) co_return std::unexpected(std::move(synced.error()));
    if (const int error = file->close(); error != 0) co_return std::unexpected(CoreError::io_errno(part.path(), error));
    co_return hasher.finish_hex();
}

// One routing-data file: its sum, then the file itself through its part file into place.
asio::awaitable<Result<void>> refresh_file(const CoreManager& manager, std::string_view name) {
    const std::string& base = manager.sources().geo_data_base;
    auto sum_file = co_await detail::fetch_body(manager.client(), fmt::format("{}/{}.sha256sum", base, name),
                                                manager.sources().limits.digest, fmt::format("{}.sha256sum", name),
                                                manager.sources().times.small_file);
    if (!sum_file) co_return std::unexpected(std::move(sum_file.error()));
    const auto expected = parse_sha256sum(text::lossy_utf8(*sum_file));
    if (!expected) co_return std::unexpected(CoreError::Subscription{fmt::format("malformed {}.sha256sum", name)});

    // A name of its own, not "<name>.tmp": the engine's unpacking writes that one under the
    // folder's lock, which a download of minutes must not hold.
    detail::RemovedUnlessKept part(manager.file(fmt::format("{}.part", name)));
    auto actual = co_await download_to(manager, fmt::format("{}/{}", base, name), part, name);
    if (!actual) co_return std::unexpected(std::move(actual.error()));
    if (*actual != *expected) {
        co_return std::unexpected(CoreError::Checksum{std::string(name), *expected, std::move(*actual)});
    }
    // Waiting for the folder's lock blocks.
    auto replaced = co_await runtime::run_blocking([&]() -> Result<void> {
        auto lock = detail::FolderLock::acquire(manager.dir());
        if (!lock) return std::unexpected(std::move(lock.error()));
        const std::filesystem::path target = manager.file(name);
        if (::rename(part.path().c_str(), target.c_str()) != 0) {
            return std::unexpected(CoreError::io_errno(target, errno));
        }
        return lib::sync_folder(manager.dir());
    });
    if (replaced) part.keep();
    co_return replaced;
}

asio::awaitable<Result<void>> refresh_both(const CoreManager& manager) {
    for (const std::string_view name : {geoip_file, geosite_file}) {
        if (auto refreshed = co_await refresh_file(manager, name); !refreshed) co_return refreshed;
    }
    co_return detail::touch(manager.file(geo_marker));
}

}  // namespace

VELMORA_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<GeoRefresh>> update_geo_data(CoreManager manager) {
    using namespace asio::experimental::awaitable_operators;
    if (auto made = lib::make_private_dirs(manager.dir()); !made) co_return std::unexpected(std::move(made.error()));
    // Every connection of a day whose refresh has not finished starts one: an earlier one still
    // running (or still ending) in this or another process is left to it.
    auto lock = detail::try_lock(manager.file(geo_lock));
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    if (!*lock) co_return GeoRefresh::already_running;

    const std::chrono::milliseconds limit = manager.sources().times.geo_refresh;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // The timer ending first cancels the transfer where it waits; the part file goes with it.
    auto outcome = co_await (refresh_both(manager) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        // The timer ended early only when the caller gave the whole refresh up.
        if (std::get<0>(std::get<1>(outcome))) co_return std::unexpected(detail::network("routing-data refresh abandoned"));
        co_return std::unexpected(CoreError::Network{
            fmt::format("the routing-data refresh did not finish within {}", std::chrono::duration_cast<std::chrono::seconds>(limit)),
            CoreError::NetworkReason::TimedOut});
    }
    auto refreshed = std::get<0>(std::move(outcome));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    co_return GeoRefresh::refreshed;
}
VELMORA_ASIO_FRAME_WARNING_ON

}  // namespace velmora::core_manager
