// Country codes of the stored servers from the engine's geoip data.
#include <chrono>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "channel.hpp"
#include "connection.hpp"
#include "connection_private.hpp"
#include "connection_tasks.hpp"
#include "geoip.hpp"
#include "name_lookup.hpp"
#include "paths.hpp"

namespace velmora {

namespace connection {

namespace {

namespace asio = boost::asio;

constexpr auto resolve_time_limit = std::chrono::seconds(5);

// The loaded database, shared by every lookup of the process. The one-slot channel is its lock:
// holding the slot means owning `db`, so that two lookups that start together load the file once.
struct GeoIpCache {
    struct Token {};
    runtime::Sender<Token> lock;
    runtime::Receiver<Token> unlock;
    std::shared_ptr<const GeoIpDb> db;

    GeoIpCache() : GeoIpCache(runtime::bounded_channel<Token>(1)) {}

private:
    explicit GeoIpCache(std::pair<runtime::Sender<Token>, runtime::Receiver<Token>> ends)
        : lock(std::move(ends.first)), unlock(std::move(ends.second)) {}
};

GeoIpCache& geoip_cache_init() {
    static GeoIpCache cache;
    return cache;
}

// Gives the slot back however the holder leaves.
struct CacheHold {
    GeoIpCache& cache;
    ~CacheHold() { cache.unlock.try_receive(); }
};

asio::awaitable<std::shared_ptr<const GeoIpDb>> cached_database(std::filesystem::path path) {
    auto& cache = geoip_cache_init();
    co_await cache.lock.async_send(GeoIpCache::Token{}, asio::use_awaitable);
    const CacheHold hold{cache};
    if (cache.db) co_return cache.db;
    std::optional<Result<GeoIpDb>> loaded;
    try {
        loaded.emplace(co_await runtime::run_blocking([path] { return GeoIpDb::load(path); }));
    } catch (const std::exception&) {
        co_return nullptr;  // the blocking job itself failed: nothing to say in the log
    }
    if (!*loaded) {
        connection_detail::logger()->warn("geoip: {}", loaded->error());
        co_return nullptr;
    }
    cache.db = std::make_shared<const GeoIpDb>(std::move(**loaded));
    co_return cache.db;
}

// The first address of `host`, within the time limit; none when it does not resolve. The lookup
// runs on the runtime's name-lookup threads: the limit ends the wait even when getaddrinfo never
// returns, and no engine start or exit waits for it.
asio::awaitable<std::optional<asio::ip::address>> first_address(std::string host, std::uint16_t port) {
    const auto found = co_await name_lookup::resolve(std::move(host), port, resolve_time_limit);
    if (!found || found->empty()) co_return std::nullopt;
    co_return found->front().address();
}

}  // namespace

asio::awaitable<CountryCodes> lookup_countries_task(std::filesystem::path geoip_path, std::vector<CountryTarget> targets) {
    const auto db = co_await cached_database(std::move(geoip_path));
    CountryCodes codes;
    if (!db) co_return codes;
    codes.reserve(targets.size());
    for (auto& target : targets) {
        boost::system::error_code not_literal;
        std::optional<asio::ip::address> address = asio::ip::make_address(target.address, not_literal);
        if (not_literal) address = co_await first_address(target.address, target.port);
        codes.emplace_back(std::move(target.id), address ? db->country_of(*address) : std::nullopt);
    }
    co_return codes;
}

}  // namespace connection

void ConnectionManager::resolve_countries() {
    std::vector<connection::CountryTarget> targets;
    for (const auto& entry : profiles_.servers) {
        if (!entry.country) targets.push_back({entry.id, entry.server.address, entry.server.port});
    }
    if (targets.empty()) return;
    auto path = paths::core_dir() / "geoip.dat";
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return;
    tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::filesystem::path file,
                    std::vector<connection::CountryTarget> wanted) -> app::MainTask<> {
        connection::CountryCodes codes;
        try {
            codes = co_await app::on_runtime(connection::lookup_countries_task(std::move(file), std::move(wanted)));
        } catch (const std::exception&) {
            co_return;  // the task failed as a whole
        }
        auto manager = owner.lock();
        if (!manager) co_return;
        ConnectionManager::of(manager.get()).apply_countries(codes);
    }(app::WeakRef<VelmoraConnectionManager>(self_), std::move(path), std::move(targets)));
}

void ConnectionManager::apply_countries(const std::vector<std::pair<std::string, std::optional<std::string>>>& codes) {
    // The codes come in the store order of the servers that were looked up, so one walk in step
    // with the store finds nearly all of them without a table of 24,000 ids; a table serves the
    // rest (servers removed or moved during the lookup).
    bool changed = false;
    std::size_t next = 0;
    for (auto& entry : profiles_.servers) {
        if (next == codes.size()) break;
        if (codes[next].first != entry.id) continue;
        if (const auto& code = codes[next].second) {
            entry.country = *code;
            changed = true;
        }
        ++next;
    }
    if (next < codes.size()) {
        std::unordered_map<std::string_view, const std::string*> code_of;
        for (auto it = codes.begin() + static_cast<std::ptrdiff_t>(next); it != codes.end(); ++it) {
            if (it->second) code_of.emplace(it->first, &*it->second);
        }
        for (auto& entry : profiles_.servers) {
            if (code_of.empty()) break;
            const auto found = code_of.find(entry.id);
            if (found == code_of.end()) continue;
            entry.country = *found->second;
            changed = true;
        }
    }
    if (!changed) return;
    save_profiles();
    refresh_in_steps();
}

}  // namespace velmora
