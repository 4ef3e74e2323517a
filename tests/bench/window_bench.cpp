// The main window with 24,000 servers and the import dialog with a 24,000-link text, under the
// virtual display: first frame, scrolling frame times, memory, refresh, the import analysis and
// the main loop's longest stall. Prints one line per figure with its goal.
#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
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

long rss_kib() {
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

// Frame timings of one window: the time from the clock's layout phase to the end of its paint.
struct FrameWatch {
    Clock::time_point layout_start{};
    std::vector<double> frames;
    std::size_t painted = 0;
    Clock::time_point first_paint{};

    void attach(GtkWidget* widget) {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
        g_signal_connect(clock, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                             static_cast<FrameWatch*>(self)->layout_start = Clock::now();
                         }),
                         this);
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                             auto* watch = static_cast<FrameWatch*>(self);
                             if (watch->painted++ == 0) watch->first_paint = Clock::now();
                             watch->frames.push_back(
                                 std::chrono::duration<double, std::milli>(Clock::now() - watch->layout_start).count());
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
    guint source = 0;
    void start() {
        last = Clock::now();
        longest = 0;
        source = g_timeout_add(5, +[](gpointer self) -> gboolean {
            auto* watch = static_cast<StallWatch*>(self);
            watch->longest = std::max(watch->longest, ms_since(watch->last));
            watch->last = Clock::now();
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
    Clock::time_point opened;

    Scene(const testing::TempDir& home, const Profiles& profiles) {
        std::filesystem::create_directories(home / "config/velmora");
        (void)profiles.save(home / "config/velmora/profiles.json");
        manager = ConnectionManager::create();
        opened = Clock::now();
        window = app::window_new(nullptr, manager);
        gtk_widget_realize(GTK_WIDGET(window));
        frames.attach(GTK_WIDGET(window));
        gtk_window_present(GTK_WINDOW(window));
        frames.wait_frame();
    }
    ~Scene() {
        gtk_window_destroy(GTK_WINDOW(window));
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
    {
        Scene small(home, store_of(10));
        pump_until([] { return false; }, std::chrono::seconds(0));
        rss_small = rss_kib();
    }
    {
        const Profiles store = store_of(many);
        Scene big(home, store);
        report("24,000 servers: first frame after Window::new", std::chrono::duration<double, std::milli>(
                                                                    big.frames.first_paint - big.opened).count(), "ms", 300);
        report("24,000 servers: RSS above the window with 10", double(rss_kib() - rss_small) / 1024.0, "MB", 60);

        GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(big.child("servers_list")));
        big.frames.frames.clear();
        int steps = 0;
        while (gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) <
               gtk_adjustment_get_upper(adjustment) - 1) {
            gtk_adjustment_set_value(adjustment, gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment));
            big.frames.wait_frame();
            ++steps;
        }
        auto frames = big.frames.frames;
        std::sort(frames.begin(), frames.end());
        std::printf("scrolled top to bottom in %d page steps, %zu frames\n", steps, frames.size());
        if (!frames.empty()) {
            report("scrolling: median frame (layout + paint)", frames[frames.size() / 2], "ms", 16);
            report("scrolling: slowest frame (layout + paint)", frames.back(), "ms", 16);
        }

        const auto refreshed = Clock::now();
        ConnectionManager::of(big.manager).refresh();
        big.frames.wait_frame();
        report("refresh of all 24,000 items: next frame", ms_since(refreshed), "ms", 100);
    }

    std::string text;
    for (int i = 0; i < many; ++i) text += link(i) + "\n";
    std::printf("import text: %.1f MB\n", double(text.size()) / 1e6);
    {
        Scene empty(home, Profiles{});
        for (int round = 0; round < 2; ++round) {
            VelmoraImportDialog* dialog = app::import_dialog_new();
            adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(empty.window));
            StallWatch stalls;
            stalls.start();
            const auto set = Clock::now();
            app::import_dialog_set_text(dialog, text);
            pump_until([&] { return !app::import_dialog_is_working(dialog); });
            const double hint = ms_since(set);
            const double stall = stalls.stop();
            if (round == 0) {
                report("24,000-link text: hint after set_text", hint, "ms", 500);
                report("24,000-link text: longest main-loop stall meanwhile", stall, "ms", 50);
            }
            const std::size_t toasts = app::window_toasts(empty.window).size();
            const auto import = Clock::now();
            g_signal_emit_by_name(gtk_widget_get_template_child(GTK_WIDGET(dialog), VELMORA_TYPE_IMPORT_DIALOG, "import_button"),
                                  "clicked");
            pump_until([&] { return app::window_toasts(empty.window).size() > toasts; });
            empty.frames.wait_frame();
            report(round == 0 ? "Import into an empty store: lists updated" : "Import of the same 24,000 again: lists updated",
                   ms_since(import), "ms", 500);
        }
    }
    return 0;
}
