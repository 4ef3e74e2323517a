// The main-context bridge under load: 100,000 events from a runtime worker through the event
// channel to a loop on the main context, while a 5 ms heartbeat at GTK's redraw priority measures
// how late the main loop lets it run.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "../../app/runtime.hpp"
#include "../main_loop.hpp"

using namespace velmora;
namespace asio = boost::asio;

namespace {

constexpr int events = 100000;

// due is when the next beat should run. worst is the largest lateness seen so far.
struct Heartbeat {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration worst{};
};

gboolean beat(gpointer data) {
    auto& h = *static_cast<Heartbeat*>(data);
    const auto now = std::chrono::steady_clock::now();
    h.worst = std::max(h.worst, now - h.due);
    // The next due time counts from now, not from the old due time, so one late beat does not make
    // later ones late too. For example, a beat due at 10 ms that runs at 13 ms records 3 ms and
    // sets the next due time to 18 ms.
    h.due = now + std::chrono::milliseconds(5);
    return G_SOURCE_CONTINUE;
}

void BM_BridgeDeliversEventsWhileTheLoopStaysResponsive(benchmark::State& state) {
    double worst_ms = 0;
    bool in_order = true;
    for (auto _ : state) {
        auto [sender, receiver] = runtime::unbounded_channel<int>();
        int received = 0;
        bool done = false;
        // The receiver runs on the main context. order stays true only while each value equals the
        // count received so far (0, 1, 2, …). The loop ends when async_receive yields no value.
        app::spawn([](runtime::Receiver<int> r, int& count, bool& order, bool& finished) -> app::MainTask<> {
            while (auto value = co_await r.async_receive(app::use_main)) {
                order = order && *value == count;
                ++count;
            }
            finished = true;
        }(std::move(receiver), received, in_order, done));
        Heartbeat heartbeat{std::chrono::steady_clock::now() + std::chrono::milliseconds(5)};
        // The heartbeat is stack state, so the source gets no destroy notify.
        const guint source = g_timeout_add_full(G_PRIORITY_HIGH_IDLE + 20, 5, beat, &heartbeat, nullptr);
        runtime::runtime().spawn(
            [](runtime::Sender<int> s) -> asio::awaitable<void> {
                for (int i = 0; i < events; ++i) s.send(i);
                co_return;
            }(std::move(sender)),
            asio::detached);
        // The main loop runs until the receiver finishes or 60 seconds pass.
        if (!velmora::testing::run_main_until([&] { return done; }, std::chrono::seconds(60))) {
            state.SkipWithError("the events did not all arrive");
        }
        // The source is removed before heartbeat goes out of scope at the end of the iteration.
        g_source_remove(source);
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(heartbeat.worst).count());
        // Fewer than 100,000 received values means some events were lost in this iteration.
        if (received != events) state.SkipWithError("events lost");
    }
    if (!in_order) state.SkipWithError("events out of order");
    state.counters["heartbeat_worst_late_ms"] = worst_ms;
    // Items are events per iteration, so the rate is per delivered event.
    state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_BridgeDeliversEventsWhileTheLoopStaysResponsive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
