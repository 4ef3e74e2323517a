// Where the main thread's time went in one stretch of a benchmark (its slowest frame, its longest
// stall): the main thread is sampled every half millisecond of the clock, each sample a time and a
// call stack, and the samples of the stretch are summed up by function. The figures say which
// frame was slow; this says what ran in it (a list item bind, a text layout, a font or a
// stylesheet loaded, a splice), without a profiler in the build root.
//
// Functions are named where the dynamic symbol tables name them: the toolkit's and GLib's public
// functions, Pango, fontconfig and cairo, and the benchmark's own code (from its symbol table). A function that no table names counts for the named one that called it.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmora::bench {

class FrameTrace {
public:
    using Clock = std::chrono::steady_clock;

private:
    // Some sixteen seconds of samples; older ones are written over.
    static constexpr std::size_t capacity = 1 << 15;
    static constexpr int max_depth = 40;
    static constexpr double sample_ms = 0.5;
    struct Sample {
        Clock::time_point at;
        int depth;
        void* stack[max_depth];
    };

public:
    // Starts sampling the calling thread; one trace at a time per process.
    FrameTrace() {
        // Zeroed, so that its pages are resident from the start: the benchmarks' memory figures
        // taken while the trace runs do not grow with it.
        samples_ = std::make_unique<Sample[]>(capacity);
        void* warm[4];
        backtrace(warm, 4);  // loads the unwinder now, not inside the first signal
        current() = this;
        struct sigaction action {};
        action.sa_sigaction = &FrameTrace::on_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPROF, &action, &previous_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGPROF;
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
        armed_ = true;
        itimerspec period{};
        period.it_interval.tv_nsec = 500'000;
        period.it_value.tv_nsec = 500'000;
        timer_settime(timer_, 0, &period, nullptr);
    }
    ~FrameTrace() {
        if (armed_) timer_delete(timer_);
        sigaction(SIGPROF, &previous_, nullptr);
        current() = nullptr;
    }
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Forgets the samples taken so far.
    void clear() { count_.store(0, std::memory_order_relaxed); }

    // The samples between `from` and `to`, kept apart from the ring so that a stretch found early in
    // a long run can be printed at its end.
    class Stretch {
    public:
        // Prints the functions the samples were in, the most frequent first, each with its share of
        // the samples (a function and those it called) and the share in which it was the innermost
        // named one. `title` heads the listing.
        void print(const char* title, std::size_t lines = 24) const {
            std::map<std::string, int> inclusive, innermost;
            for (const Sample& sample : samples_) {
                std::set<std::string> seen;
                bool first_named = true;
                // Frame 0 is the signal handler.
                for (int f = 1; f < sample.depth; ++f) {
                    const std::string& name = name_of(sample.stack[f]);
                    if (name.empty()) continue;
                    if (seen.insert(name).second) ++inclusive[name];
                    if (first_named) ++innermost[name];
                    first_named = false;
                }
            }
            const int count = static_cast<int>(samples_.size());
            std::printf("  %s: %d samples of %.1f ms over %.1f ms\n", title, count, sample_ms, ms_);
            std::vector<std::pair<int, std::string>> ranked;
            for (const auto& [name, n] : inclusive) ranked.emplace_back(n, name);
            std::ranges::sort(ranked, [](const auto& a, const auto& b) { return a.first > b.first; });
            for (std::size_t i = 0; i < std::min(lines, ranked.size()); ++i) {
                const auto found = innermost.find(ranked[i].second);
                std::printf("    %5.1f%% %5.1f%%  %s\n", 100.0 * ranked[i].first / count,
                            found == innermost.end() ? 0.0 : 100.0 * found->second / count, ranked[i].second.c_str());
            }
            std::fflush(stdout);
        }

    private:
        friend class FrameTrace;
        std::vector<Sample> samples_;
        double ms_ = 0;
    };

    Stretch take(Clock::time_point from, Clock::time_point to) const {
        Stretch stretch;
        stretch.ms_ = std::chrono::duration<double, std::milli>(to - from).count();
        const std::size_t taken = std::min(count_.load(std::memory_order_acquire), capacity);
        for (std::size_t i = 0; i < taken; ++i) {
            if (samples_[i].at >= from && samples_[i].at <= to) stretch.samples_.push_back(samples_[i]);
        }
        return stretch;
    }

    void print(const char* title, Clock::time_point from, Clock::time_point to, std::size_t lines = 24) const {
        take(from, to).print(title, lines);
    }

private:
    static FrameTrace*& current() {
        static FrameTrace* trace = nullptr;
        return trace;
    }

    static void on_signal(int, siginfo_t*, void*) {
        FrameTrace* self = current();
        if (!self) return;
        const std::size_t taken = self->count_.load(std::memory_order_relaxed);
        Sample& sample = self->samples_[taken % capacity];
        sample.at = Clock::now();
        sample.depth = backtrace(sample.stack, max_depth);
        self->count_.store(taken + 1, std::memory_order_release);
    }

    // The symbols of the program itself, local ones included (functions in unnamed namespaces,
    // lambdas), by their offset in the file, read once with nm.
    static const std::map<std::size_t, std::string>& own_symbols() {
        static const std::map<std::size_t, std::string> symbols = [] {
            std::map<std::size_t, std::string> found;
            // The program's own path: inside popen, /proc/self is the shell's.
            const std::string command =
                "nm --defined-only -C /proc/" + std::to_string(getpid()) + "/exe 2>/dev/null";
            FILE* out = popen(command.c_str(), "r");
            if (!out) return found;
            char line[4096];
            while (std::fgets(line, sizeof line, out)) {
                char* end = nullptr;
                const std::size_t offset = std::strtoull(line, &end, 16);
                if (end == line || std::strlen(end) < 4 || (end[1] != 't' && end[1] != 'T')) continue;
                std::string name(end + 3);
                if (!name.empty() && name.back() == '\n') name.pop_back();
                found.emplace(offset, std::move(name));
            }
            pclose(out);
            return found;
        }();
        return symbols;
    }

    // The function holding `address` (a return address: the call is just before it); empty when no
    // symbol table names it.
    static const std::string& name_of(void* address) {
        static std::map<void*, std::string> known;
        const auto found = known.find(address);
        if (found != known.end()) return found->second;
        return known.emplace(address, look_up(address)).first->second;
    }
    static std::string look_up(void* address) {
        char* call = static_cast<char*>(address) - 1;
        Dl_info info{};
        if (dladdr(call, &info) == 0) return {};
        std::string name;
        if (info.dli_sname) {
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                              &std::free);
            name = status == 0 && plain ? plain.get() : info.dli_sname;
        } else if (Dl_info self{}; dladdr(reinterpret_cast<void*>(&FrameTrace::on_signal), &self) != 0 &&
                                   self.dli_fbase == info.dli_fbase) {
            const auto& symbols = own_symbols();
            auto found = symbols.upper_bound(static_cast<std::size_t>(call - static_cast<char*>(info.dli_fbase)));
            if (found != symbols.begin()) name = std::prev(found)->second;
        }
        // Templates and parameter lists make C++ names long; the listing needs the function.
        if (name.size() > 110) name = name.substr(0, 107) + "...";
        return name;
    }

    std::unique_ptr<Sample[]> samples_;
    std::atomic<std::size_t> count_{0};
    struct sigaction previous_ {};
    timer_t timer_{};
    bool armed_ = false;
};

}  // namespace velmora::bench
