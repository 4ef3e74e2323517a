// The process's log sink: one line per event on standard output, filtered per event target by
// directives such as "velmora=info,velmora_core::sysproxy=debug" from the environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace velmora::app::logging {

// The environment variable that holds the filter directives.
inline constexpr const char* filter_variable = "VELMORA_LOG";

struct Directive {
    std::string target;
    spdlog::level::level_enum level;
};

// A list of target=level directives. An event passes when the longest directive whose target is a
// prefix of the event's target allows its level; an event no directive names is dropped.
class Filter {
public:
    explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

    bool passes(std::string_view target, spdlog::level::level_enum level) const;
    // The most detailed level any directive lets through (what the loggers must produce).
    spdlog::level::level_enum finest() const;

private:
    std::vector<Directive> directives_;
};

// Parses comma-separated target=level directives; empty when any one of them does not parse.
// Levels: error, warn, info, debug, trace, off (any case).
std::optional<Filter> parse_filter(std::string_view text);

// The filter from the environment's text (absent, not UTF-8 or not parsing: `fallback`).
Filter filter_from_environment(const char* value, std::string_view fallback);

// Colours are off only for a non-empty, valid UTF-8 NO_COLOR.
bool colours_from_environment(const char* no_color);

// The formatted line for one event, newline included.
std::string format_line(const spdlog::details::log_msg& message, bool colours);

// A sink that formats with `format_line` and applies `filter` to each event's logger name.
std::shared_ptr<spdlog::sinks::sink> make_sink(Filter filter, bool colours, std::FILE* out = stdout);

// Makes the default logger (target "velmora") write through a new sink; loggers made afterwards
// by core/log.hpp copy its sinks. False when a sink of ours was installed already.
bool install(Filter filter, bool colours);

}  // namespace velmora::app::logging
