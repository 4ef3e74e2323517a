// Country codes of the stored servers from the engine's geoip data.
#include <chrono>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

asio::awaitable<std::shared_ptr<const GeoIpDb>> geoip_database(std::filesystem::path path) {
    return cached_database(std::move(path));
}

asio::awaitable<std::optional<asio::ip::address>> resolve_for_country(std::string host, std::uint16_t port) {
    return first_address(std::move(host), port);
}

}  // namespace connection

// The manager's one country lookup. Servers asked for while it runs join it; literal addresses get
// their country at once, names are looked up several at a time, and the codes found are applied in
// batches as they come. Touched only on the main thread.
struct ConnectionManager::CountryLookup {
    std::deque<connection::CountryTarget> names;
    // Servers queued or being looked up, so that a second call does not queue them twice.
    std::unordered_set<std::string> asked;
    std::shared_ptr<const GeoIpDb> db;
    bool loading = false;
    std::size_t workers = 0;
    connection::CountryCodes found;
    bool batch_waiting = false;
};

namespace {

namespace asio = boost::asio;

// Names looked up at once, each waiting at most 5 s on a lookup thread of its own: enough that a
// few names that hang delay the others by seconds, few enough to leave the lookup threads to the
// latency tests a user waits for.
constexpr std::size_t countries_at_a_time = 16;
// Codes found are gathered this long before the lists are rebuilt with them.
constexpr std::chrono::milliseconds batch_wait{250};

bool is_literal(const std::string& address) {
    boost::system::error_code not_literal;
    asio::ip::make_address(address, not_literal);
    return !not_literal;
}

}  // namespace

void ConnectionManager::resolve_countries() {
    if (!countries_) countries_ = std::make_shared<CountryLookup>();
    auto& lookup = *countries_;
    bool added = false;
    for (const auto& entry : profiles_.servers) {
        if (entry.country || lookup.asked.contains(entry.id)) continue;
        lookup.asked.insert(entry.id);
        lookup.names.push_back({entry.id, entry.server.address, entry.server.port});
        added = true;
    }
    if (!added) return;
    if (lookup.db) {
        continue_countries();
        return;
    }
    if (lookup.loading) return;
    auto path = paths::core_dir() / "geoip.dat";
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        lookup.names.clear();
        lookup.asked.clear();
        return;
    }
    lookup.loading = true;
    tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::filesystem::path file,
                    std::shared_ptr<CountryLookup> state) -> app::MainTask<> {
        std::shared_ptr<const GeoIpDb> db;
        try {
            db = co_await app::on_runtime(connection::geoip_database(std::move(file)));
        } catch (const std::exception&) {
            // the task failed as a whole: nothing is looked up, and the next call tries again
        }
        state->loading = false;
        auto manager = owner.lock();
        if (!manager) co_return;
        if (!db) {
            state->names.clear();
            state->asked.clear();
            co_return;
        }
        state->db = std::move(db);
        ConnectionManager::of(manager.get()).continue_countries();
    }(app::WeakRef<VelmoraConnectionManager>(self_), std::move(path), countries_));
}

void ConnectionManager::forget_countries_not_stored() {
    if (!countries_ || countries_->names.empty()) return;
    auto& lookup = *countries_;
    std::unordered_map<std::string_view, std::string_view> address_of;
    address_of.reserve(profiles_.servers.size());
    for (const auto& entry : profiles_.servers) address_of.emplace(entry.id, entry.server.address);
    std::erase_if(lookup.names, [&](const connection::CountryTarget& target) {
        const auto found = address_of.find(target.id);
        if (found != address_of.end() && found->second == target.address) return false;
        lookup.asked.erase(target.id);
        return true;
    });
}

void ConnectionManager::continue_countries() {
    auto& lookup = *countries_;
    // Literal addresses need no lookup: their flags come at once, whatever names wait before them.
    connection::CountryCodes literal;
    std::erase_if(lookup.names, [&](const connection::CountryTarget& target) {
        if (!is_literal(target.address)) return false;
        literal.emplace_back(target.id, lookup.db->country_of(asio::ip::make_address(target.address)));
        lookup.asked.erase(target.id);
        return true;
    });
    if (!literal.empty()) apply_countries(literal);
    while (lookup.workers < countries_at_a_time && lookup.workers < lookup.names.size()) {
        ++lookup.workers;
        tasks_.spawn(country_worker(app::WeakRef<VelmoraConnectionManager>(self_), countries_));
    }
}

app::MainTask<> ConnectionManager::country_worker(app::WeakRef<VelmoraConnectionManager> owner,
                                                  std::shared_ptr<CountryLookup> lookup) {
    struct Leaving {
        CountryLookup& lookup;
        ~Leaving() { --lookup.workers; }
    } leaving{*lookup};
    while (!lookup->names.empty()) {
        auto target = std::move(lookup->names.front());
        lookup->names.pop_front();
        std::optional<asio::ip::address> address;
        try {
            address = co_await app::on_runtime(connection::resolve_for_country(target.address, target.port));
        } catch (const std::exception&) {
            // the lookup failed as a whole: no country
        }
        co_await app::throw_if_cancelled();
        lookup->asked.erase(target.id);
        if (!address) continue;
        if (auto code = lookup->db->country_of(*address)) {
            lookup->found.emplace_back(std::move(target.id), std::move(code));
            auto manager = owner.lock();
            if (!manager) co_return;
            ConnectionManager::of(manager.get()).apply_countries_soon();
        }
    }
}

void ConnectionManager::apply_countries_soon() {
    auto& lookup = *countries_;
    if (lookup.batch_waiting) return;
    lookup.batch_waiting = true;
    tasks_.spawn([](app::WeakRef<VelmoraConnectionManager> owner, std::shared_ptr<CountryLookup> state) -> app::MainTask<> {
        // A rebuild of the lists still under way would be thrown away by the next one.
        for (;;) {
            co_await app::sleep(batch_wait);
            auto manager = owner.lock();
            if (!manager) co_return;
            if (!ConnectionManager::of(manager.get()).rebuilding_lists()) break;
        }
        auto manager = owner.lock();
        if (!manager) co_return;
        state->batch_waiting = false;
        ConnectionManager::of(manager.get()).apply_countries(std::exchange(state->found, {}));
    }(app::WeakRef<VelmoraConnectionManager>(self_), countries_));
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
