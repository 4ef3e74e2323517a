// The connection manager with a large store: rebuilding its lists, a latency sweep over every
// row, adding and updating a 24,000-server subscription from a loopback HTTPS server and looking
// up the countries of 24,000 servers. A 5 ms heartbeat at GTK's redraw priority measures how late the
// main loop runs meanwhile.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../../app/connection.hpp"
#include "../../core/latency.hpp"
#include "frame_trace.hpp"
#include "private_home.hpp"
#include "../main_loop.hpp"
#include "../manager/listeners.hpp"
#include "../support/engine_folder.hpp"
#include "../support/geoip_writer.hpp"
#include "../support/test_server.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int server_count = 24000;
constexpr int subscription_count = 100;

struct Heartbeat {
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(5);
    Clock::duration worst{};
    Clock::time_point worst_at{};    // when the latest of the beats came
    Clock::time_point worst_from{};  // and the beat before it
    guint source = 0;

    Heartbeat() {
        source = g_timeout_add_full(G_PRIORITY_HIGH_IDLE + 20, 5, +[](gpointer data) -> gboolean {
            auto& h = *static_cast<Heartbeat*>(data);
            const auto now = Clock::now();
            if (now - h.due > h.worst) {
                h.worst = now - h.due;
                h.worst_at = now;
                h.worst_from = h.due - std::chrono::milliseconds(5);
            }
            h.due = now + std::chrono::milliseconds(5);
            return G_SOURCE_CONTINUE;
        }, this, nullptr);
    }
    ~Heartbeat() { g_source_remove(source); }
    double worst_ms() const { return std::chrono::duration<double, std::milli>(worst).count(); }
};

// Iterates the main context until `done` holds; a wait that outlasts `limit` fails the benchmark.
// The loop wakes at least every 10 ms (run_main_until), so a wait ends even when nothing that
// `done` reads dispatches a source.
bool pump_until(benchmark::State& state, const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (velmora::testing::run_main_until(done, limit)) return true;
    state.SkipWithError("a wait of the main loop timed out");
    return false;
}

// Runs what the main context has ready, without waiting for more.
void run_ready() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A private home for the manager's files.
using bench::private_home;

Server server(int i) {
    return Server{.name = "Server " + std::to_string(i), .protocol = Protocol::Vless,
                  .address = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256),
                  .port = 443, .auth = Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}};
}

void write_store() {
    Profiles profiles;
    for (int s = 0; s < subscription_count; ++s) {
        profiles.subscriptions.push_back(Subscription{.id = "sub-" + std::to_string(s), .url = "https://p.example/",
                                                      .name = "Provider " + std::to_string(s),
                                                      .user_info = UserInfo{.upload = 1, .download = 2, .total = 1000}});
    }
    for (int i = 0; i < server_count; ++i) {
        profiles.servers.push_back(ServerEntry{.id = "id-" + std::to_string(i),
                                               .group = "sub-" + std::to_string(i % subscription_count),
                                               .country = "DE", .server = server(i)});
    }
    profiles.selected = "id-0";
    (void)profiles.save(private_home() / "XDG_CONFIG_HOME/velmora/profiles.json");
}

void BM_RefreshWith24000Servers(benchmark::State& state) {
    private_home();
    write_store();
    auto* object = ConnectionManager::create();
    auto& manager = ConnectionManager::of(object);
    for (auto _ : state) {
        manager.refresh();
        // The replaced rows are freed in idle batches, as in the program, not inside the next refresh.
        state.PauseTiming();
        run_ready();
        state.ResumeTiming();
    }
    state.counters["rows"] = g_list_model_get_n_items(manager.servers());
    g_object_unref(object);
}
BENCHMARK(BM_RefreshWith24000Servers)->Unit(benchmark::kMillisecond);

void BM_TestingSweepOver24000Rows(benchmark::State& state) {
    private_home();
    write_store();
    auto* object = ConnectionManager::create();
    auto& manager = ConnectionManager::of(object);
    std::vector<std::string> ids;
    for (int i = 0; i < server_count; ++i) ids.push_back("id-" + std::to_string(i));
    for (auto _ : state) {
        // Fresh rows each time: the first change after a rebuild indexes the rows.
        state.PauseTiming();
        manager.refresh();
        state.ResumeTiming();
        for (const auto& id : ids) manager.set_latency(id, latency_testing);
    }
    g_object_unref(object);
}
BENCHMARK(BM_TestingSweepOver24000Rows)->Unit(benchmark::kMillisecond);

std::string links(int count, int from = 0) {
    std::string body;
    for (int i = from; i < from + count; ++i) {
        body += "vless://0b7c4f7e-6d2a-4c1b-9f3e-" + std::to_string(100000000000 + i) + "@192.0.2." +
                std::to_string(i % 250 + 1) + ":" + std::to_string(1000 + i % 60000) + "?security=tls&type=tcp#N" +
                std::to_string(i) + "\n";
    }
    return body;
}

void write_geoip() {
    using namespace testing::geoip_file;
    const auto dir = private_home() / "XDG_DATA_HOME/velmora/core";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "geoip.dat", std::ios::binary)
        << list({entry("DE", {cidr(ip("192.0.2.0"), 24)}), entry("US", {cidr(ip("198.51.100.0"), 24)})});
}

void BM_AddA24000ServerSubscriptionWithCountries(benchmark::State& state) {
    const auto home = private_home();
    write_geoip();
    const auto pki = testing::TestPki::make(home);
    const std::string body = links(server_count);
    std::atomic<std::int64_t> answered_at{0};
    auto site = testing::TestServer::tls(
        [&](const testing::ReceivedRequest&) {
            answered_at = Clock::now().time_since_epoch().count();
            return testing::Reply{.body = body};
        },
        pki.server_cert_pem, pki.server_key_pem);
    double worst = 0, worst_after_ms = 0, rows_after_ms = 0, countries_after_ms = 0;
    for (auto _ : state) {
        std::filesystem::remove(home / "XDG_CONFIG_HOME/velmora/profiles.json");
        auto* object = ConnectionManager::create(ManagerOptions{.ca_bundle = pki.ca_file});
        auto& manager = ConnectionManager::of(object);
        bench::FrameTrace trace;
        Heartbeat heartbeat;
        manager.add_subscription(site->url("/sub"), nullptr);
        pump_until(state, [&] { return g_list_model_get_n_items(manager.servers()) == server_count; });
        const auto rows_at = Clock::now();
        // Countries applied to the store and shown in the rebuilt rows.
        pump_until(state, [&] { return manager.tasks().running() == 0 && !manager.rebuilding_lists(); });
        const auto countries_at = Clock::now();
        const Clock::time_point answered{Clock::duration(answered_at.load())};
        rows_after_ms = std::chrono::duration<double, std::milli>(rows_at - answered).count();
        countries_after_ms = std::chrono::duration<double, std::milli>(countries_at - answered).count();
        if (heartbeat.worst_ms() > worst) {
            worst = heartbeat.worst_ms();
            worst_after_ms = std::chrono::duration<double, std::milli>(heartbeat.worst_at - answered).count();
        }
        trace.print("what the main thread ran in this addition's longest stall", heartbeat.worst_from, heartbeat.worst_at);
        manager.finish_saving();
        g_object_unref(object);
    }
    // Where the stall ended, against the two times above, tells which step held the loop.
    state.counters["heartbeat_worst_after_response_ms"] = worst_after_ms;
    state.counters["rows_after_response_ms"] = rows_after_ms;
    state.counters["countries_after_response_ms"] = countries_after_ms;
    state.counters["heartbeat_worst_ms"] = worst;
}
BENCHMARK(BM_AddA24000ServerSubscriptionWithCountries)->Unit(benchmark::kMillisecond)->Iterations(3);

// Updates of a 24,000-server subscription, half of whose servers change each time: the download
// is read and made ready on the runtime; the main loop merges it into the store and rebuilds the
// lists, each of its turns meant to stay within 50 ms.
void BM_UpdateA24000ServerSubscription(benchmark::State& state) {
    const auto home = private_home();
    const auto pki = testing::TestPki::make(home);
    const std::string bodies[2] = {links(server_count), links(server_count / 2) + links(server_count / 2, server_count)};
    std::atomic<int> turn{0};
    auto site = testing::TestServer::tls(
        [&](const testing::ReceivedRequest&) { return testing::Reply{.body = bodies[turn.load() % 2]}; },
        pki.server_cert_pem, pki.server_key_pem);
    std::filesystem::remove(home / "XDG_CONFIG_HOME/velmora/profiles.json");
    auto* object = ConnectionManager::create(ManagerOptions{.ca_bundle = pki.ca_file});
    auto& manager = ConnectionManager::of(object);
    manager.add_subscription(site->url("/sub"), nullptr);
    pump_until(state, [&] {
        return g_list_model_get_n_items(manager.servers()) == server_count && manager.tasks().running() == 0 &&
               !manager.rebuilding_lists();
    });
    const std::string id = manager.stored().subscriptions.empty() ? "" : manager.stored().subscriptions[0].id;
    double worst = 0;
    for (auto _ : state) {
        ++turn;
        Heartbeat heartbeat;
        manager.update_subscription(id, nullptr);
        pump_until(state, [&] { return manager.tasks().running() == 0 && !manager.rebuilding_lists(); });
        worst = std::max(worst, heartbeat.worst_ms());
        // The replaced rows are freed in idle batches before the next update.
        state.PauseTiming();
        run_ready();
        state.ResumeTiming();
    }
    if (manager.stored().servers.size() != server_count) state.SkipWithError("the update lost servers");
    state.counters["heartbeat_worst_ms"] = worst;
    manager.finish_saving();
    g_object_unref(object);
}
BENCHMARK(BM_UpdateA24000ServerSubscription)->Unit(benchmark::kMillisecond)->Iterations(4);

// The resident memory of the process in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The most resident memory seen while this lives, sampled every 2 ms on a thread of its own, so
// that a peak inside a long turn of the main loop is seen too.
class PeakResident {
public:
    PeakResident() : sampler_([this] {
        while (!stop_) {
            const double now = resident_mib();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~PeakResident() {
        stop_ = true;
        sampler_.join();
    }
    double peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread sampler_;
};

// A hundred subscriptions of 2,500 servers each, all due at start-up and updated at once from a
// loopback HTTPS host, each with a list of servers new to the store: the longest stall of the
// main loop while they download and merge (target under 50 ms), how long until all are merged and
// shown, and the peak resident memory against the memory the store itself takes.
void BM_HundredDueUpdatesOf2500Servers(benchmark::State& state) {
    constexpr int subscriptions = 100;
    constexpr int per_subscription = 2500;
    const auto home = private_home();
    const auto pki = testing::TestPki::make(home);
    std::atomic<int> round{0};
    auto site = testing::TestServer::tls(
        [&](const testing::ReceivedRequest& request) {
            const int sub = std::stoi(request.target.substr(request.target.rfind('/') + 1));
            const int base = sub * per_subscription * 2;
            const int shift = (round.load() % 2 + 1) * (per_subscription / 2);
            return testing::Reply{.body = links(per_subscription / 2, base) + links(per_subscription / 2, base + shift)};
        },
        pki.server_cert_pem, pki.server_key_pem);
    double worst = 0, merged_ms = 0, peak_over_store = 0, store_mib = 0, peak_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        {
            Profiles profiles;
            for (int s = 0; s < subscriptions; ++s) {
                const std::string id = "sub-" + std::to_string(s);
                profiles.subscriptions.push_back(
                    Subscription{.id = id, .url = site->url("/sub/" + std::to_string(s)), .name = id});
                for (int i = 0; i < per_subscription; ++i) {
                    profiles.servers.push_back(ServerEntry{.id = id + "-" + std::to_string(i), .group = id,
                                                           .server = server(s * per_subscription + i)});
                }
            }
            (void)profiles.save(home / "XDG_CONFIG_HOME/velmora/profiles.json");
        }
        ::malloc_trim(0);
        const double before_store = resident_mib();
        auto* object = ConnectionManager::create(ManagerOptions{.ca_bundle = pki.ca_file});
        auto& manager = ConnectionManager::of(object);
        run_ready();
        const double with_store = resident_mib();
        state.ResumeTiming();

        const auto started = Clock::now();
        PeakResident peak;
        bench::FrameTrace trace;
        Heartbeat heartbeat;
        manager.update_due_subscriptions();
        pump_until(state, [&] {
            return std::ranges::all_of(manager.stored().subscriptions, [](const Subscription& s) { return s.last_update > 0; }) &&
                   manager.tasks().running() == 0 && !manager.rebuilding_lists();
        }, std::chrono::seconds(300));
        merged_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        worst = std::max(worst, heartbeat.worst_ms());
        trace.print("what the main thread ran in the longest stall of the due updates", heartbeat.worst_from,
                    heartbeat.worst_at);
        store_mib = with_store - before_store;
        peak_mib = peak.peak() - before_store;
        peak_over_store = std::max(peak_over_store, peak_mib / store_mib);

        state.PauseTiming();
        if (g_list_model_get_n_items(manager.servers()) != subscriptions * per_subscription) {
            state.SkipWithError("not every update was merged");
        }
        manager.finish_saving();
        g_object_unref(object);
        ::malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["heartbeat_worst_ms"] = worst;
    state.counters["all_merged_ms"] = merged_ms;
    state.counters["store_mib"] = store_mib;
    state.counters["peak_over_start_mib"] = peak_mib;
    state.counters["peak_over_store"] = peak_over_store;
}
BENCHMARK(BM_HundredDueUpdatesOf2500Servers)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CountriesOf24000Literals(benchmark::State& state) {
    private_home();
    write_geoip();
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Profiles profiles;
        for (int i = 0; i < server_count; ++i) {
            Server s = server(i);
            s.address = (i % 2 ? "192.0.2." : "198.51.100.") + std::to_string(i % 250 + 1);
            profiles.servers.push_back(ServerEntry{.id = "id-" + std::to_string(i), .server = s});
        }
        (void)profiles.save(private_home() / "XDG_CONFIG_HOME/velmora/profiles.json");
        // Made without the data file, so that only the lookup is measured.
        std::filesystem::rename(private_home() / "XDG_DATA_HOME/velmora/core/geoip.dat", private_home() / "geoip.dat");
        auto* object = ConnectionManager::create();
        auto& manager = ConnectionManager::of(object);
        std::filesystem::rename(private_home() / "geoip.dat", private_home() / "XDG_DATA_HOME/velmora/core/geoip.dat");
        run_ready();
        state.ResumeTiming();
        Heartbeat heartbeat;
        manager.resolve_countries();
        pump_until(state, [&] { return manager.tasks().running() == 0 && !manager.rebuilding_lists(); });
        worst = std::max(worst, heartbeat.worst_ms());
        state.PauseTiming();
        manager.finish_saving();
        g_object_unref(object);
        state.ResumeTiming();
    }
    state.counters["heartbeat_worst_ms"] = worst;
}
BENCHMARK(BM_CountriesOf24000Literals)->Unit(benchmark::kMillisecond)->Iterations(3);

// The socket inodes this process holds.
std::set<unsigned long> own_sockets() {
    std::set<unsigned long> inodes;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[")) inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

// This process's sockets in SYN_SENT towards `ports`, by inode, from the kernel's socket table.
// The table is shared by every process of the machine (other programs may connect to a port number
// that one of the closed ports gave back) and is read in pieces while it changes, so that a socket
// may be listed twice: only distinct inodes of this process count.
std::set<unsigned long> syn_sent_to(const std::set<std::uint16_t>& ports) {
    const auto own = own_sockets();
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::set<unsigned long> found;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (st != "02" || !own.contains(inode)) continue;
        const auto port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
        if (ports.contains(port)) found.insert(inode);
    }
    return found;
}

void BM_FastestOf1000ThenConnect(benchmark::State& state) {
    using testing::Listener;
    const auto home = private_home();
    const auto core = home / "XDG_DATA_HOME/velmora/core";
    testing::make_engine_folder(core, {.version = "v26.7.28\n"});
    for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(core / marker);
    std::vector<std::unique_ptr<Listener>> listeners;
    std::set<std::uint16_t> ports;
    Profiles profiles;
    for (int i = 0; i < 1000; ++i) {
        const auto kind = i >= 500 && i < 516 ? Listener::Kind::BlackHole
                          : i % 10 == 0       ? Listener::Kind::Closed
                                              : Listener::Kind::Accepting;
        listeners.push_back(std::make_unique<Listener>(kind));
        ports.insert(listeners.back()->port());
        Server s = server(i);
        s.address = "127.0.0.1";
        s.port = listeners.back()->port();
        profiles.servers.push_back(ServerEntry{.id = "id-" + std::to_string(i), .server = s});
    }
    profiles.selected = "id-0";
    profiles.auto_select = true;
    profiles.apply_mode = ApplyMode::LocalOnly;
    profiles.local_port = *latency::free_port();
    ManagerOptions options;
    options.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
    double worst = 0, seconds = 0;
    int most_in_flight = 0;
    for (auto _ : state) {
        (void)profiles.save(home / "XDG_CONFIG_HOME/velmora/profiles.json");
        auto* object = ConnectionManager::create(options);
        auto& manager = ConnectionManager::of(object);
        std::atomic<bool> sampling{true};
        std::atomic<int> in_flight{0};
        // The black holes' own filler connections sit in SYN_SENT from the start.
        const auto fillers = syn_sent_to(ports);
        std::thread sampler([&] {
            while (sampling) {
                int probes = 0;
                for (const auto inode : syn_sent_to(ports)) probes += fillers.contains(inode) ? 0 : 1;
                in_flight = std::max(in_flight.load(), probes);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        Heartbeat heartbeat;
        const auto start = Clock::now();
        manager.connect();
        pump_until(state, [&] { return manager.connected() || (!manager.busy() && !manager.testing()); });
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        worst = std::max(worst, heartbeat.worst_ms());
        sampling = false;
        sampler.join();
        most_in_flight = std::max(most_in_flight, in_flight.load());
        state.counters["connected"] = manager.connected() ? 1 : 0;
        manager.disconnect();
        pump_until(state, [&] { return !manager.busy() && !manager.connected(); });
        manager.finish_saving();
        g_object_unref(object);
    }
    state.counters["connect_s"] = seconds;
    state.counters["most_probes_in_flight"] = most_in_flight;
    state.counters["heartbeat_worst_ms"] = worst;
}
BENCHMARK(BM_FastestOf1000ThenConnect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
