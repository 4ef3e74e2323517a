/*
 * Installs a spdlog sink that writes one formatted line per event to a FILE, keeping only events
 * whose logger name passes a target=level Filter. Filters are parsed from comma-separated
 * directives; text from the environment falls back to a default text when it does not parse.
 * install points the default logger and every existing logger at the sink, at the filter's finest
 * level, so spdlog drops events that no directive could want before they reach the sink. Each line
 * carries a UTC timestamp to the microsecond, a five-character level, the target and the payload,
 * with ANSI colours unless they are turned off.
 */
#include "logging.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "text.hpp"

namespace velmora::app::logging {

namespace {

// Names match without regard to ASCII case, so "Debug" and "DEBUG" both give debug. "critical", or
// any other text, gives nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> names{{
        {"error", spdlog::level::err},
        {"warn", spdlog::level::warn},
        {"info", spdlog::level::info},
        {"debug", spdlog::level::debug},
        {"trace", spdlog::level::trace},
        {"off", spdlog::level::off},
    }};
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    for (const auto& [name, level] : names) {
        if (lower == name) return level;
    }
    return std::nullopt;
}

// A target must be a non-empty run of ASCII letters, digits, '_' and ':'. "velmora_core::sysproxy"
// passes; "a.b" and "" do not.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::ranges::all_of(target, [](unsigned char c) { return g_ascii_isalnum(c) || c == '_' || c == ':'; });
}

// Every name is five characters wide so that targets line up. critical shares "ERROR", and trace
// and any other level print "TRACE".
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return " WARN";
        case spdlog::level::info: return " INFO";
        case spdlog::level::debug: return "DEBUG";
        default: return "TRACE";
    }
}

// ANSI foreground colour escapes, grouped the same way as level_name.
std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "\x1b[31m";
        case spdlog::level::warn: return "\x1b[33m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}

// base_sink<std::mutex> takes its lock around sink_it_ and flush_, so several loggers and threads
// can share one sink.
class FilteredSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FilteredSink(Filter filter, bool colours, std::FILE* out)
        : filter_(std::move(filter)), colours_(colours), out_(out) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view target(message.logger_name.data(), message.logger_name.size());
        if (!filter_.passes(target, message.level)) return;
        const std::string line = format_line(message, colours_);
        // One write per event, so that lines from several threads never interleave.
        std::fwrite(line.data(), 1, line.size(), out_);
        // Flushing after each line makes it appear at once, even when standard output is a fully
        // buffered pipe.
        std::fflush(out_);
    }
    void flush_() override { std::fflush(out_); }

private:
    Filter filter_;
    bool colours_;
    std::FILE* out_;
};

// A process-wide guard that lets install take effect only once.
std::atomic<bool> installed{false};

}  // namespace

// The prefix test compares plain characters, not "::" segments. With velmora=info and
// velmora_core::sysproxy=debug, a debug event from velmora_core::sysproxy picks the longer
// directive and passes. A debug event from velmora_core::dns picks velmora=info and is dropped.
// With no match, best stays null and the event is dropped. On equal lengths the earlier directive
// is kept.
bool Filter::passes(std::string_view target, spdlog::level::level_enum level) const {
    const Directive* best = nullptr;
    for (const Directive& directive : directives_) {
        if (!target.starts_with(directive.target)) continue;
        if (!best || directive.target.size() > best->target.size()) best = &directive;
    }
    return best && best->level != spdlog::level::off && level >= best->level;
}

// spdlog levels rise from trace to off, so the minimum is the most detailed level. Directives at
// info and debug give debug, and an empty list gives off.
spdlog::level::level_enum Filter::finest() const {
    auto finest = spdlog::level::off;
    for (const Directive& directive : directives_) finest = std::min(finest, directive.level);
    return finest;
}

// Each item is trimmed and split at its first '='. An empty text, or a trailing comma, yields an
// item without '=' and rejects the whole filter. "velmora=info, x=DEBUG" gives two directives.
std::optional<Filter> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    for (std::string_view rest = text;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = text::trim(rest.substr(0, comma));
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view target = item.substr(0, equals);
        const auto level = parse_level(item.substr(equals + 1));
        if (!valid_target(target) || !level) return std::nullopt;
        directives.push_back({std::string(target), *level});
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return Filter(std::move(directives));
}

Filter filter_from_environment(const char* value, std::string_view fallback) {
    if (value && g_utf8_validate(value, -1, nullptr)) {
        if (auto parsed = parse_filter(value)) return std::move(*parsed);
    }
    // The fallback is dereferenced without a check, so it must itself parse.
    return std::move(*parse_filter(fallback));
}

bool colours_from_environment(const char* no_color) {
    // NO_COLOR that is unset, not UTF-8 or empty keeps colours on; any other value turns them off.
    if (!no_color || !g_utf8_validate(no_color, -1, nullptr)) return true;
    return no_color[0] == '\0';
}

std::string format_line(const spdlog::details::log_msg& message, bool colours) {
    using namespace std::chrono;
    const auto since_epoch = message.time.time_since_epoch();
    // The time is split into whole seconds for strftime and a remainder in microseconds. A
    // remainder of 42 µs prints as ".000042Z".
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const std::string_view target(message.logger_name.data(), message.logger_name.size());
    const std::string_view payload(message.payload.data(), message.payload.size());
    if (!colours) {
        return fmt::format("{}.{:06}Z {} {}: {}\n", stamp, micros, level_name(message.level), target, payload);
    }
    // The timestamp and the target are dimmed, the level is coloured, and each part is followed by
    // a reset.
    return fmt::format("\x1b[2m{}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, micros,
                       level_colour(message.level), level_name(message.level), target, payload);
}

std::shared_ptr<spdlog::sinks::sink> make_sink(Filter filter, bool colours, std::FILE* out) {
    return std::make_shared<FilteredSink>(std::move(filter), colours, out);
}

bool install(Filter filter, bool colours) {
    // exchange lets only the first call install anything; every later call, even one made
    // concurrently, returns false.
    if (installed.exchange(true)) return false;
    const auto finest = filter.finest();
    auto sink = make_sink(std::move(filter), colours);
    auto logger = std::make_shared<spdlog::logger>("velmora", sink);
    // The sink decides per target; the loggers only skip what no directive could want.
    logger->set_level(finest);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // Loggers made before this point (none in the program; some in tests) follow the new sink.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& other) {
        // apply_all also visits the new default logger, which already has the sink.
        if (other == logger) return;
        other->sinks() = {sink};
        other->set_level(finest);
    });
    return true;
}

}  // namespace velmora::app::logging
