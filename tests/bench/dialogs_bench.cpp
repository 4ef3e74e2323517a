// The log and connections dialogs while a busy engine reports: frame times from the frame clock,
// main-loop stalls and memory once the views hold their 5,000 lines. Each benchmark runs its load
// for ten seconds once, on the dialog once it has opened, and reports the figures as counters
// (milliseconds and kilobytes); the frames of the opening itself are reported apart.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>

#include "../dialogs/dialog_harness.hpp"
#include "../main_loop.hpp"
#include "connections_dialog.hpp"
#include "frame_trace.hpp"
#include "log_dialog.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::DialogWindow;
using velmora::testing::ManagerHandle;
using velmora::testing::PrivateHome;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The main thread's processor time in milliseconds.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Watches one widget's frame clock (the work of each frame, from its "before-paint" to its
// "after-paint", with the share of the worst frame spent in the update phase (the views' tick
// callbacks), the layout and the paint) and the main loop (the longest gap between turns of a
// 2 ms timer beyond its period).
class Watch {
public:
    explicit Watch(GtkWidget* widget) : clock_(gtk_widget_get_frame_clock(widget)) {
        g_object_ref(clock_);
        const char* phases[] = {"before-paint", "update", "layout", "paint", "after-paint"};
        for (int i = 0; i < int(std::size(phases)); ++i) {
            marks_[i] = {this, i};
            handlers_[i] = g_signal_connect(clock_, phases[i], G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                                auto* mark = static_cast<Mark*>(data);
                                                mark->self->reached(mark->phase);
                                            }),
                                            &marks_[i]);
        }
        // Each time the window is sized again: after a widget's size request changed anywhere in it,
        // up to four times a frame; on X11 each costs round trips to the server for the monitor's
        // work area.
        surface_ = GDK_SURFACE(g_object_ref(gtk_native_get_surface(gtk_widget_get_native(widget))));
        sized_handler_ = g_signal_connect(surface_, "compute-size", G_CALLBACK(+[](GdkToplevel*, GdkToplevelSize*, gpointer data) {
                                              ++static_cast<Watch*>(data)->sized_;
                                          }),
                                          this);
        last_tick_ = Clock::now();
        timer_ = g_timeout_add(2, +[](gpointer data) -> gboolean {
            auto* self = static_cast<Watch*>(data);
            const auto now = Clock::now();
            if (now - self->last_tick_ - 2ms > self->max_stall_) {
                self->max_stall_ = now - self->last_tick_ - 2ms;
                self->stall_ = {self->last_tick_, now};
            }
            self->last_tick_ = now;
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~Watch() {
        g_source_remove(timer_);
        for (const gulong id : handlers_) g_signal_handler_disconnect(clock_, id);
        g_object_unref(clock_);
        g_signal_handler_disconnect(surface_, sized_handler_);
        g_object_unref(surface_);
    }
    void reset() {
        max_frame_ = {};
        max_stall_ = {};
        worst_ = {};
        stall_ = {};
        frames_ = 0;
        sized_ = 0;
        last_tick_ = Clock::now();
    }
    double max_frame_ms() const { return ms(max_frame_); }
    double max_stall_ms() const { return ms(max_stall_); }
    long frames() const { return frames_; }
    long window_sized() const { return sized_; }
    // The worst frame's time in its update, layout and paint phases.
    double worst_update_ms() const { return ms(worst_[2] - worst_[1]); }
    double worst_layout_ms() const { return ms(worst_[3] - worst_[2]); }
    double worst_paint_ms() const { return ms(worst_[4] - worst_[3]); }
    // What ran in the worst frame and in the longest stall.
    void print_trace(const velmora::bench::FrameTrace& trace, const char* what) const {
        const std::string frame = std::string(what) + ": the worst frame";
        const std::string stall = std::string(what) + ": the longest stall";
        if (frames_ > 0) trace.print(frame.c_str(), worst_[0], worst_[4]);
        if (stall_.second != Clock::time_point{}) trace.print(stall.c_str(), stall_.first, stall_.second);
    }

private:
    struct Mark {
        Watch* self = nullptr;
        int phase = 0;
    };
    void reached(int phase) {
        times_[phase] = Clock::now();
        // A frame is counted at its end, and only when watching began before it did.
        if (phase != 4 || times_[0] == Clock::time_point{}) return;
        // A phase the frame skipped takes no time: it counts from the phase before.
        for (int i = 1; i < 4; ++i) {
            if (times_[i] < times_[0]) times_[i] = times_[i - 1];
        }
        if (times_[4] - times_[0] > max_frame_) {
            max_frame_ = times_[4] - times_[0];
            worst_ = times_;
        }
        ++frames_;
    }
    GdkFrameClock* clock_;
    std::array<Mark, 5> marks_{};
    std::array<gulong, 5> handlers_{};
    guint timer_ = 0;
    std::array<Clock::time_point, 5> times_{}, worst_{};
    std::pair<Clock::time_point, Clock::time_point> stall_{};
    Clock::time_point last_tick_{};
    Clock::duration max_frame_{}, max_stall_{};
    long frames_ = 0;
    GdkSurface* surface_ = nullptr;
    gulong sized_handler_ = 0;
    long sized_ = 0;
};

// Feeds `per_second` lines made by `line` through the manager for `span`, on the main loop, keeping
// to the rate however the loop turns; records the memory once the view is full and at the end.
struct LoadResult {
    long rss_full_kb = 0;
    long rss_end_kb = 0;
    double cpu_ms = 0;  // the main thread's processor time over the load
};
template <typename Line>
LoadResult feed(ManagerHandle& manager, int per_second, std::chrono::seconds span, Line line) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    long pushed = 0;
    LoadResult result;
    while (Clock::now() - start < span) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const long due = static_cast<long>(elapsed * per_second);
        for (; pushed < due; ++pushed) manager->push_log_line(line(pushed));
        if (result.rss_full_kb == 0 && elapsed > 2.0) result.rss_full_kb = rss_kb();
        g_main_context_iteration(nullptr, FALSE);
    }
    result.rss_end_kb = rss_kb();
    result.cpu_ms = thread_cpu_ms() - cpu_start;
    return result;
}

void report(benchmark::State& state, const Watch& watch, const LoadResult& load) {
    state.counters["max_frame_ms"] = watch.max_frame_ms();
    state.counters["max_stall_ms"] = watch.max_stall_ms();
    state.counters["frames"] = static_cast<double>(watch.frames());
    state.counters["window_sized"] = static_cast<double>(watch.window_sized());
    state.counters["worst_update_ms"] = watch.worst_update_ms();
    state.counters["worst_layout_ms"] = watch.worst_layout_ms();
    state.counters["worst_paint_ms"] = watch.worst_paint_ms();
    state.counters["rss_growth_after_full_kb"] = static_cast<double>(load.rss_end_kb - load.rss_full_kb);
    // Steadier than the worst frame on a busy machine: what the load costs the main thread a frame,
    // feeding the lines included.
    state.counters["cpu_per_frame_ms"] = watch.frames() > 0 ? load.cpu_ms / static_cast<double>(watch.frames()) : 0.0;
}

// Waits until the window under the dialog is on screen and drawn: the user opens a dialog over a
// window shown long before, and the window's own first frames are not the dialog's.
void settle(DialogWindow& window) {
    GdkFrameClock* clock = nullptr;
    bool painted = false;
    gulong id = 0;
    velmora::testing::run_main_until(
        [&] {
            if (!clock && (clock = gtk_widget_get_frame_clock(window.widget()))) {
                id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                                          *static_cast<bool*>(flag) = true;
                                      }),
                                      &painted);
            }
            return painted;
        },
        std::chrono::seconds(30));
    if (id != 0) g_signal_handler_disconnect(clock, id);
    velmora::testing::pump_for(200ms);
}

// The dialog's first second on screen, before any load: libadwaita's opening animation takes
// frames of its own (in the layout phase, whatever the dialog holds), reported apart from the frames
// of the open dialog under load.
void watch_opening(benchmark::State& state, Watch& watch, const velmora::bench::FrameTrace& trace) {
    watch.reset();
    velmora::testing::pump_for(1000ms);
    state.counters["opening_max_frame_ms"] = watch.max_frame_ms();
    state.counters["opening_worst_layout_ms"] = watch.worst_layout_ms();
    watch.print_trace(trace, "opening");
}

std::string access_line(long i) {
    static const char* routes[] = {"[mixed-in -> proxy]", "[mixed-in >> direct]", "[mixed-in -> block]", "[dns-in -> local]"};
    return "2026/08/19 12:34:56.123456 from tcp:127.0.0.1:" + std::to_string(40000 + i % 20000) + " accepted tcp:host" +
           std::to_string(i) + ".example.org:443 " + routes[i % 4];
}

void LogDialogAtTenThousandLinesPerSecond(benchmark::State& state) {
    PrivateHome home;
    DialogWindow window;
    ManagerHandle manager;
    velmora::bench::FrameTrace trace;
    settle(window);
    auto* dialog = velmora::app::log_dialog_new(manager.object());
    window.present(dialog);
    Watch watch(GTK_WIDGET(dialog));
    watch_opening(state, watch, trace);
    for (auto _ : state) {
        watch.reset();
        const auto start = Clock::now();
        const auto load = feed(manager, 10000, 10s, [](long i) {
            return "2026/08/19 12:34:56.123456 [Warning] app/dispatcher: line " + std::to_string(i) + " of a busy engine";
        });
        report(state, watch, load);
        watch.print_trace(trace, "under load");
        trace.print("under load: the whole load", start, Clock::now(), 40);
    }
    adw_dialog_force_close(ADW_DIALOG(dialog));
}
BENCHMARK(LogDialogAtTenThousandLinesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ConnectionsDialogFirstFrameOverThousandEvents(benchmark::State& state) {
    PrivateHome home;
    DialogWindow window;
    ManagerHandle manager;
    for (long i = 0; i < 1000; ++i) manager->push_log_line(access_line(i));
    settle(window);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto* dialog = velmora::app::connections_dialog_new(manager.object());
        adw_dialog_present(ADW_DIALOG(dialog), window.widget());
        bool painted = false;
        GdkFrameClock* clock = nullptr;
        gulong id = 0;
        const bool shown = velmora::testing::run_main_until(
            [&] {
                if (!clock && (clock = gtk_widget_get_frame_clock(GTK_WIDGET(dialog)))) {
                    id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                                              *static_cast<bool*>(flag) = true;
                                          }),
                                          &painted);
                }
                return painted;
            },
            std::chrono::seconds(30));
        if (!shown) state.SkipWithError("the dialog was never drawn");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["first_frame_ms"] = ms(Clock::now() - start);
        if (id != 0) g_signal_handler_disconnect(clock, id);
        adw_dialog_force_close(ADW_DIALOG(dialog));
        velmora::testing::pump_for(200ms);
    }
}
BENCHMARK(ConnectionsDialogFirstFrameOverThousandEvents)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void ConnectionsDialogAtTwoThousandEventsPerSecond(benchmark::State& state) {
    PrivateHome home;
    DialogWindow window;
    ManagerHandle manager;
    velmora::bench::FrameTrace trace;
    settle(window);
    auto* dialog = velmora::app::connections_dialog_new(manager.object());
    window.present(dialog);
    Watch watch(GTK_WIDGET(dialog));
    watch_opening(state, watch, trace);
    for (long i = 0; i < 5000; ++i) manager->push_log_line(access_line(i));
    velmora::app::connections_dialog_text(dialog);
    velmora::testing::pump_for(100ms);
    for (auto _ : state) {
        watch.reset();
        const auto start = Clock::now();
        const auto load = feed(manager, 2000, 10s, access_line);
        report(state, watch, load);
        watch.print_trace(trace, "under load");
        trace.print("under load: the whole load", start, Clock::now(), 40);
    }
    adw_dialog_force_close(ADW_DIALOG(dialog));
}
BENCHMARK(ConnectionsDialogAtTwoThousandEventsPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
