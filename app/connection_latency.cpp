// Latency tests of every server, and the fastest-server search that precedes a connect.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "connection.hpp"
#include "connection_private.hpp"
#include "connection_tasks.hpp"
#include "i18n.hpp"
#include "latency.hpp"

namespace velmora {

namespace connection {

namespace {
constexpr auto probe_time_limit = std::chrono::seconds(4);
// A probe is one TCP connect and a name lookup on a thread of its own: dozens at once cost little,
// and a few servers that never answer then hold up a list of a thousand for seconds, not minutes.
constexpr std::size_t probes_at_a_time = 48;
}  // namespace

LatencyTally::LatencyTally(std::vector<std::string> ids) : ids_(std::move(ids)) {}

void LatencyTally::record(std::size_t index, const Result<std::uint32_t>& result) {
    if (!result || index >= ids_.size()) return;
    const std::lock_guard lock(mutex_);
    if (best_ && (*result > best_ms_ || (*result == best_ms_ && *best_ < index))) return;
    best_ = index;
    best_ms_ = *result;
}

std::optional<std::string> LatencyTally::fastest() const {
    const std::lock_guard lock(mutex_);
    if (!best_) return std::nullopt;
    return ids_[*best_];
}

namespace {

latency::ResultSink told_to(std::shared_ptr<LatencyTally> tally) {
    if (!tally) return {};
    return [tally = std::move(tally)](std::size_t index, const Result<std::uint32_t>& result) { tally->record(index, result); };
}

}  // namespace

boost::asio::awaitable<std::vector<Result<std::uint32_t>>> latency_task(std::vector<Server> servers,
                                                                        std::shared_ptr<LatencyTally> tally) {
    co_return co_await latency::test_all(servers, probe_time_limit, probes_at_a_time, latency::Timeout::max(),
                                         told_to(std::move(tally)));
}

boost::asio::awaitable<std::vector<Result<std::uint32_t>>> search_task(std::vector<Server> servers,
                                                                       std::shared_ptr<LatencyTally> tally) {
    co_return co_await latency::test_all(servers, probe_time_limit, probes_at_a_time, search_time_limit,
                                         told_to(std::move(tally)));
}

}  // namespace connection

namespace {

bool not_tested_in_time(const CoreError& error) {
    const auto* latency = error.get_if<CoreError::Latency>();
    return latency && latency->what.ends_with(latency::not_tested_in_time);
}

using LatencyResults = std::optional<std::vector<Result<std::uint32_t>>>;

app::MainTask<> run_latency_test(app::WeakRef<VelmoraConnectionManager> owner, std::vector<std::string> ids,
                                 std::vector<Server> servers, std::shared_ptr<connection::LatencyTally> tally,
                                 LatencyProbe probe, bool fastest,
                                 void (*apply)(ConnectionManager&, const std::vector<std::string>&,
                                               const LatencyResults&, bool)) {
    LatencyResults results;
    try {
        // Made apart from the co_await: GCC 14 loses the servers when the choice sits inside it.
        if (!probe) probe = fastest ? connection::search_task : connection::latency_task;
        auto task = probe(std::move(servers), std::move(tally));
        results = co_await app::on_runtime(std::move(task));
    } catch (const std::exception& error) {
        connection_detail::logger()->debug("latency task failed: {}", error.what());
    }
    // The manager's dispose cancels this coroutine: then nothing is applied.
    co_await app::throw_if_cancelled();
    auto manager = owner.lock();
    if (!manager) co_return;
    apply(ConnectionManager::of(manager.get()), ids, results, fastest);
}

}  // namespace

ConnectionManager::ServerList ConnectionManager::copy_servers() const {
    ServerList list;
    list.ids.reserve(profiles_.servers.size());
    list.servers.reserve(profiles_.servers.size());
    for (const auto& entry : profiles_.servers) {
        list.ids.push_back(entry.id);
        list.servers.push_back(entry.server);
    }
    return list;
}

void ConnectionManager::test_all() {
    if (testing()) return;
    if (profiles_.servers.empty()) return;
    start_latency_test(false);
}

void ConnectionManager::start_latency_test(bool fastest) {
    auto list = copy_servers();
    if (fastest) {
        latencies_before_search_.clear();
        latencies_before_search_.reserve(list.ids.size());
        for (const auto& id : list.ids) latencies_before_search_.emplace_back(id, latency(id));
    }
    set_bool("testing", true);
    for (const auto& id : list.ids) set_latency(id, latency_testing);
    // A search that joins this test later takes the best it has measured when its own limit comes.
    auto tally = fastest ? nullptr : std::make_shared<connection::LatencyTally>(list.ids);
    test_tally_ = tally;
    const std::uint64_t task = tasks_.spawn(run_latency_test(
        app::WeakRef<VelmoraConnectionManager>(self_), std::move(list.ids), std::move(list.servers), std::move(tally),
        options_.latency_probe, fastest,
        [](ConnectionManager& manager, const std::vector<std::string>& ids, const LatencyResults& results,
           bool is_search) { manager.apply_latency_results(ids, results, is_search); }));
    if (fastest) search_task_ = task;
}

void ConnectionManager::apply_latency_results(const std::vector<std::string>& ids,
                                              const std::optional<std::vector<Result<std::uint32_t>>>& results,
                                              bool fastest) {
    std::optional<std::string> best;
    std::uint32_t best_ms = 0;
    if (results && results->size() == ids.size()) {
        // The search's limit came before these were measured: they keep what they showed before.
        const bool before_known = fastest && latencies_before_search_.size() == ids.size();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto& result = (*results)[i];
            if (!result && before_known && not_tested_in_time(result.error())) {
                set_latency(ids[i], latencies_before_search_[i].second.value_or(latency_untested));
                continue;
            }
            if (!result) {
                connection_detail::logger()->debug("latency of {}: {}", ids[i], result.error());
                set_latency(ids[i], latency_failed);
                continue;
            }
            const auto ms = std::min<std::uint32_t>(*result, std::numeric_limits<std::int32_t>::max());
            set_latency(ids[i], static_cast<std::int32_t>(ms));
            if (!best || *result < best_ms) {
                best = ids[i];
                best_ms = *result;
            }
        }
    } else {
        // The task failed as a whole: no row may keep showing "testing".
        for (const auto& id : ids) set_latency(id, latency_failed);
    }
    set_bool("testing", false);
    test_tally_.reset();
    if (fastest) {
        search_task_.reset();
        latencies_before_search_.clear();
        finish_fastest_search(std::move(best));
    } else if (const auto limit = std::exchange(search_limit_task_, std::nullopt)) {
        tasks_.cancel(*limit);
        finish_fastest_search(std::move(best));
    }
}

void ConnectionManager::join_running_test() {
    search_limit_task_ = tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner) -> app::MainTask<> {
        co_await app::sleep(connection::search_time_limit);
        auto manager = owner.lock();
        if (!manager) co_return;
        ConnectionManager::of(manager.get()).end_search_at_limit();
    }(app::WeakRef<VelmoraConnectionManager>(self_)));
}

void ConnectionManager::end_search_at_limit() {
    if (!std::exchange(search_limit_task_, std::nullopt)) return;
    finish_fastest_search(test_tally_ ? test_tally_->fastest() : std::nullopt);
}

void ConnectionManager::cancel_search() {
    // At once: the user must not wait for probes of servers that do not answer.
    if (const auto task = std::exchange(search_task_, std::nullopt)) {
        tasks_.cancel(*task);
        for (const auto& [id, value] : std::exchange(latencies_before_search_, {})) {
            set_latency(id, value.value_or(latency_untested));
        }
        set_bool("testing", false);
    }
    // A test of all servers that the search waited for is the user's own and goes on.
    if (const auto limit = std::exchange(search_limit_task_, std::nullopt)) tasks_.cancel(*limit);
    phase_ = Phase::idle;
    set_bool("busy", false);
    set_status_text(idle_status());
}

void ConnectionManager::finish_fastest_search(std::optional<std::string> winner) {
    phase_ = Phase::idle;
    set_bool("busy", false);
    const bool still_stored = winner && std::ranges::any_of(profiles_.servers, [&](const ServerEntry& entry) {
        return entry.id == *winner;
    });
    if (still_stored) {
        profiles_.selected = std::move(*winner);
        save_profiles();
        refresh();
        start_session();
        return;
    }
    if (winner) {
        start_session();  // the winner was removed meanwhile: the selection stands
        return;
    }
    // The user learns that the search found nothing, while the selected server is tried anyway.
    start_session(i18n::tr("No server answered; trying the selected one…"));
}

}  // namespace velmora
