// The main window with 24,000 servers and the import dialog with a 24,000-link text, under the
// virtual display: first frame, scrolling frame times, memory, refresh, the import analysis and
// the main loop's longest stall. Prints one line per figure with its goal.
#include <adwaita.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "frame_trace.hpp"
#include "import_dialog.hpp"
#include "links.hpp"
#include "temp_dir.hpp"
#include "window.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The figure `percent` of the way up `sorted` (50: the median).
double percentile(const std::vector<double>& sorted, int percent) { return sorted[sorted.size() * percent / 100]; }

void report(const char* what, double value, const char* unit, double goal) {
    std::printf("%-58s %10.1f %-3s goal %s %.0f %s\n", what, value, unit, value <= goal ? "met:  <=" : "MISSED <=", goal,
                unit);
    std::fflush(stdout);
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs the main loop until nothing is pending: work a step left for idle turns is done before
// the next step is measured.
void drain() { pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(10)); }

// The resident size; `trimmed`: after freed heap memory went back to the system, so that what a
// step made and freed (the manager's loading) does not count for the next.
long rss_kib(bool trimmed = false) {
    if (trimmed) malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

std::string link(int i) {
    return "vless://9b2c1d4e-5f60-4a7b-8c9d-" + std::to_string(100000000000 + i) + "@10." + std::to_string((i >> 16) & 255) +
           "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
           ":443?encryption=none&security=reality&sni=www.example-" + std::to_string(i) +
           ".com&fp=chrome&pbk=Zx5a3vX9Yq2Wm8Lk4Jh7Gf6Ds1Ap0Oi9Uy8Tr7Ee6Ww&sid=6ba85179e30d4fc2&type=grpc&serviceName=svc#Server%20" +
           std::to_string(i) + "%20%26%20more";
}

Profiles store_of(int count) {
    Profiles profiles;
    const char* countries[] = {"de", "nl", "us", "jp", "fi", ""};
    for (int i = 0; i < count; ++i) {
        auto server = links::parse_link(link(i));
        ServerEntry entry = ServerEntry::create(std::move(*server));
        if (*countries[i % 6]) entry.country = countries[i % 6];
        profiles.servers.push_back(std::move(entry));
    }
    if (!profiles.servers.empty()) profiles.selected = profiles.servers[0].id;
    return profiles;
}

// The main thread's processor time in milliseconds: a frame that took long on the clock but not
// here waited for a processor (the machine was busy) rather than worked.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Frame timings of one window: the time from the start of the clock's frame ("before-paint", ahead
// of the toolkit's own layout handler) to the end of its paint, on the clock and in the main
// thread's processor time.
struct FrameWatch {
    Clock::time_point frame_start{};
    double frame_cpu = 0;
    std::vector<double> frames;
    std::vector<double> frames_cpu;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;  // of each frame in `frames`
    std::size_t painted = 0;
    Clock::time_point last_paint{};

    // Times the window was sized again: after a widget's size request changed anywhere in it, up to
    // four times a frame; on X11 each costs round trips to the server for the monitor's work area.
    long sized = 0;

    void attach(GtkWidget* widget) {
        g_signal_connect(gtk_native_get_surface(GTK_NATIVE(widget)), "compute-size",
                         G_CALLBACK(+[](GdkToplevel*, GdkToplevelSize*, gpointer self) { ++static_cast<FrameWatch*>(self)->sized; }),
                         this);
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
        g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                             static_cast<FrameWatch*>(self)->frame_start = Clock::now();
                             static_cast<FrameWatch*>(self)->frame_cpu = thread_cpu_ms();
                         }),
                         this);
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                             auto* watch = static_cast<FrameWatch*>(self);
                             watch->last_paint = Clock::now();
                             ++watch->painted;
                             watch->frames.push_back(
                                 std::chrono::duration<double, std::milli>(Clock::now() - watch->frame_start).count());
                             watch->frames_cpu.push_back(thread_cpu_ms() - watch->frame_cpu);
                             watch->spans.emplace_back(watch->frame_start, watch->last_paint);
                         }),
                         this);
    }
    void wait_frame() {
        const std::size_t seen = painted;
        pump_until([&] { return painted > seen; });
    }
};

// The longest gap between turns of a 5 ms timer on the main loop.
struct StallWatch {
    Clock::time_point last = Clock::now();
    double longest = 0;
    Clock::time_point longest_from, longest_to;  // where it was, for a trace
    guint source = 0;
    void start() {
        last = Clock::now();
        longest = 0;
        source = g_timeout_add(5, +[](gpointer self) -> gboolean {
            auto* watch = static_cast<StallWatch*>(self);
            const auto now = Clock::now();
            const double stall = std::chrono::duration<double, std::milli>(now - watch->last).count();
            if (stall > watch->longest) {
                watch->longest = stall;
                watch->longest_from = watch->last;
                watch->longest_to = now;
            }
            watch->last = now;
            return G_SOURCE_CONTINUE;
        }, this);
    }
    double stop() {
        g_source_remove(source);
        return longest;
    }
};

struct Scene {
    VelmoraConnectionManager* manager = nullptr;
    VelmoraWindow* window = nullptr;
    FrameWatch frames;
    double first_frame_ms = 0;  // of the first window

    Scene(const testing::TempDir& home, const Profiles& profiles) {
        std::filesystem::create_directories(home / "config/velmora");
        (void)profiles.save(home / "config/velmora/profiles.json");
        manager = ConnectionManager::create();
        first_frame_ms = open_window();
    }
    // A new window on the same manager; returns the time to its first frame in milliseconds.
    double open_window() {
        const auto opened = Clock::now();
        window = app::window_new(nullptr, manager);
        gtk_widget_realize(GTK_WIDGET(window));
        frames.attach(GTK_WIDGET(window));
        gtk_window_present(GTK_WINDOW(window));
        frames.wait_frame();
        return std::chrono::duration<double, std::milli>(frames.last_paint - opened).count();
    }
    double reopen_window() {
        gtk_window_destroy(GTK_WINDOW(std::exchange(window, nullptr)));
        drain();
        return open_window();
    }
    // The trimmed RSS with the window and, after it was closed, with the manager alone: what the
    // window itself holds is the difference.
    struct Split {
        long with_window = 0;
        long manager_only = 0;
    };
    Split close_window() {
        Split split;
        split.with_window = rss_kib(true);
        gtk_window_destroy(GTK_WINDOW(std::exchange(window, nullptr)));
        drain();
        split.manager_only = rss_kib(true);
        return split;
    }
    ~Scene() {
        if (window) gtk_window_destroy(GTK_WINDOW(window));
        ConnectionManager::of(manager).finish_saving();
        g_object_unref(manager);
    }
    GtkWidget* child(const char* name) {
        return GTK_WIDGET(gtk_widget_get_template_child(GTK_WIDGET(window), VELMORA_TYPE_WINDOW, name));
    }
};

}  // namespace

int main() {
    testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    gtk_init();
    adw_init();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    GError* error = nullptr;
    GResource* bundle = g_resource_load(std::getenv("VELMORA_TEST_BUNDLE"), &error);
    if (!bundle) {
        std::fprintf(stderr, "no bundle: %s\n", error->message);
        return 1;
    }
    g_resources_register(bundle);

    constexpr int many = 24000;
    long rss_small = 0;
    Scene::Split small_split;
    {
        Scene small(home, store_of(10));
        drain();
        rss_small = rss_kib();
        small_split = small.close_window();
    }
    {
        // The store is written and dropped before the window opens: only the manager keeps it.
        Scene big(home, store_of(many));
        // The first window, then four more on the same manager: one figure on a busy machine says
        // little.
        std::vector<double> first_frames{big.first_frame_ms};
        report("24,000 servers: first frame after Window::new", first_frames[0], "ms", 300);
        for (int round = 0; round < 4; ++round) first_frames.push_back(big.reopen_window());
        std::sort(first_frames.begin(), first_frames.end());
        report("24,000 servers: first frame, median of 5 windows", percentile(first_frames, 50), "ms", 300);
        report("24,000 servers: first frame, slowest of 5 windows", first_frames.back(), "ms", 300);
        report("24,000 servers: RSS above the window with 10", double(rss_kib() - rss_small) / 1024.0, "MB", 60);
        int rows = 0;
        for (GtkWidget* row = gtk_widget_get_first_child(big.child("servers_list")); row; row = gtk_widget_get_next_sibling(row)) {
            ++rows;
        }
        std::printf("  rows the list view keeps made: %d\n", rows);

        // The frame after the first still styles the rows the list view made while laying out the
        // first: part of opening the window, shown on its own. The frames after it let the rest of
        // the list in a few rows at a time, timed on their own before scrolling starts.
        {
            GListModel* shown = G_LIST_MODEL(gtk_list_view_get_model(GTK_LIST_VIEW(big.child("servers_list"))));
            const auto fill_trace = std::make_unique<bench::FrameTrace>();
            gtk_widget_queue_draw(GTK_WIDGET(big.window));
            big.frames.wait_frame();
            std::printf("  the frame after the first: %.1f ms (%.1f ms of processor time)\n", big.frames.frames.back(),
                        big.frames.frames_cpu.back());
            const std::size_t first = big.frames.frames.size();
            pump_until([&] { return g_list_model_get_n_items(shown) == guint(many); });
            big.frames.wait_frame();
            std::size_t slowest = first;
            for (std::size_t i = first; i < big.frames.frames.size(); ++i) {
                if (big.frames.frames[i] > big.frames.frames[slowest]) slowest = i;
            }
            std::printf("  the list filled in over %zu more frames\n", big.frames.frames.size() - first);
            report("24,000 servers: slowest frame while the list fills in", big.frames.frames[slowest], "ms", 16);
            std::printf("  the slowest was the %zu. of those (%.1f ms of processor time)\n", slowest - first + 1,
                        big.frames.frames_cpu[slowest]);
            fill_trace->print("what it ran", big.frames.spans[slowest].first, big.frames.spans[slowest].second);
        }

        GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(big.child("servers_list")));
        big.frames.frames.clear();
        big.frames.frames_cpu.clear();
        big.frames.spans.clear();
        big.frames.sized = 0;
        // The slowest frame's samples are kept when it ends: the trace holds only the last seconds.
        auto trace = std::make_unique<bench::FrameTrace>();
        bench::FrameTrace::Stretch slowest_trace;
        double slowest_so_far = 0;
        std::size_t checked = 0;
        int steps = 0;
        while (gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) <
               gtk_adjustment_get_upper(adjustment) - 1) {
            gtk_adjustment_set_value(adjustment, gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment));
            big.frames.wait_frame();
            ++steps;
            for (; checked < big.frames.frames.size(); ++checked) {
                const std::size_t i = checked;
                if (big.frames.frames[i] <= slowest_so_far) continue;
                slowest_so_far = big.frames.frames[i];
                slowest_trace = trace->take(big.frames.spans[i].first, big.frames.spans[i].second);
            }
        }
        trace.reset();
        auto frames = big.frames.frames;
        auto frames_cpu = big.frames.frames_cpu;
        const auto slowest = std::max_element(frames.begin(), frames.end());
        const long slowest_at = slowest == frames.end() ? -1 : long(slowest - frames.begin());
        const double slowest_cpu = slowest == frames.end() ? 0.0 : frames_cpu[std::size_t(slowest_at)];
        std::sort(frames_cpu.begin(), frames_cpu.end());
        std::sort(frames.begin(), frames.end());
        std::printf("scrolled top to bottom in %d page steps, %zu frames; the window was sized again %ld times\n", steps,
                    frames.size(), big.frames.sized);
        if (!frames.empty()) {
            report("scrolling: median frame (layout + paint)", percentile(frames, 50), "ms", 16);
            report("scrolling: 99th percentile frame (layout + paint)", percentile(frames, 99), "ms", 16);
            report("scrolling: slowest frame (layout + paint)", frames.back(), "ms", 16);
            std::printf("  the slowest was frame %ld (%.1f ms of processor time); the next slowest: %.1f, %.1f ms\n",
                        slowest_at, slowest_cpu, frames.size() > 1 ? frames[frames.size() - 2] : 0.0,
                        frames.size() > 2 ? frames[frames.size() - 3] : 0.0);
            report("scrolling: most processor time in one frame", frames_cpu.back(), "ms", 16);
            slowest_trace.print("what the slowest scrolling frame ran");
        }

        // Several refreshes: one figure on a busy machine says little. VELMORA_BENCH_REFRESHES raises
        // the count for a profiler.
        const char* rounds_env = std::getenv("VELMORA_BENCH_REFRESHES");
        const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 7);
        std::vector<double> next_frames, calls, cpu;
        for (int round = 0; round < rounds; ++round) {
            const double cpu_start = thread_cpu_ms();
            const auto refreshed = Clock::now();
            ConnectionManager::of(big.manager).refresh();
            calls.push_back(ms_since(refreshed));
            big.frames.wait_frame();
            next_frames.push_back(ms_since(refreshed));
            cpu.push_back(thread_cpu_ms() - cpu_start);
            // The replaced items are let go in idle turns: done before the next round, as between
            // refreshes in use.
            drain();
        }
        for (auto* figures : {&next_frames, &calls, &cpu}) std::sort(figures->begin(), figures->end());
        std::printf("refreshed all 24,000 items %d times\n", rounds);
        report("refresh of all 24,000 items: next frame, median", percentile(next_frames, 50), "ms", 100);
        report("refresh of all 24,000 items: next frame, slowest", next_frames.back(), "ms", 100);
        std::printf("  median processor time to that frame: %.1f ms; the manager's refresh call itself (the window's\n"
                    "  handlers included): median %.1f ms\n",
                    percentile(cpu, 50), percentile(calls, 50));

        // Freed heap memory given back first, so that what loading made and dropped is not counted.
        const Scene::Split split = big.close_window();
        std::printf("live memory above the 10-server case (malloc_trim): %.1f MB, of which the manager with its items\n"
                    "  %.1f MB and the window with its rows %.1f MB\n",
                    double(split.with_window - small_split.with_window) / 1024.0,
                    double(split.manager_only - small_split.manager_only) / 1024.0,
                    double((split.with_window - split.manager_only) - (small_split.with_window - small_split.manager_only)) /
                        1024.0);
    }

    std::string text;
    for (int i = 0; i < many; ++i) text += link(i) + "\n";
    std::printf("import text: %.1f MB\n", double(text.size()) / 1e6);
    {
        Scene empty(home, Profiles{});
        for (int round = 0; round < 2; ++round) {
            bench::FrameTrace trace;
            // The dialog takes the text over, as from a file that was read: the copy is made here.
            std::string given = text;
            StallWatch stalls;
            stalls.start();
            const auto set = Clock::now();
            app::window_open_import_dialog(empty.window, std::move(given));
            auto* dialog = VELMORA_IMPORT_DIALOG(
                adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(empty.window)));
            pump_until([&] { return !app::import_dialog_is_working(dialog); });
            const double hint = ms_since(set);
            const double stall = stalls.stop();
            if (round == 0) {
                report("24,000-link text: hint after the dialog opens with it", hint, "ms", 500);
                report("24,000-link text: longest main-loop stall meanwhile", stall, "ms", 50);
                trace.print("what the longest stall ran", stalls.longest_from, stalls.longest_to);
            }
            const std::size_t toasts = app::window_toasts(empty.window).size();
            const auto import = Clock::now();
            g_signal_emit_by_name(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, "import_button"),
                                  "clicked");
            if (round == 0) {
                // The rows are shown once the store holds the servers; the toast that counts them
                // waits until they are on disk as well.
                GListModel* shown = G_LIST_MODEL(gtk_list_view_get_model(GTK_LIST_VIEW(empty.child("servers_list"))));
                pump_until([&] { return g_list_model_get_n_items(shown) > 0; });
                empty.frames.wait_frame();
                report("Import into an empty store: lists updated", ms_since(import), "ms", 500);
                pump_until([&] { return app::window_toasts(empty.window).size() > toasts; });
                report("Import into an empty store: told, with the servers on disk", ms_since(import), "ms", 1000);
            } else {
                pump_until([&] { return app::window_toasts(empty.window).size() > toasts; });
                // Nothing is new, so the lists do not change and no frame need come; the toast waits
                // behind the first import's, so its showing is not timed either.
                report("Import of the same 24,000 again: told that none is new", ms_since(import), "ms", 500);
            }
            trace.print("what the main thread ran meanwhile", import, Clock::now());
        }
    }
    return 0;
}
