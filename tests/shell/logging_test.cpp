// The log filter from the environment, the colour choice and the line format.
#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#include "logging.hpp"

namespace {

namespace logging = velmora::app::logging;
using spdlog::level::level_enum;

struct FilterCase {
    const char* variable;  // null: unset
    const char* target;
    level_enum level;
    bool passes;
};

class LogFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesPerTarget) {
    const FilterCase& c = GetParam();
    const auto filter = logging::filter_from_environment(c.variable, "velmora=info");
    EXPECT_EQ(filter.passes(c.target, c.level), c.passes)
        << (c.variable ? c.variable : "<unset>") << " / " << c.target << " / " << int(c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    testing::Values(
        // unset: INFO and above of every target that begins with "velmora"
        FilterCase{nullptr, "velmora", level_enum::info, true},
        FilterCase{nullptr, "velmora::tray", level_enum::warn, true},
        FilterCase{nullptr, "velmora_core::sysproxy", level_enum::err, true},
        FilterCase{nullptr, "velmora::window", level_enum::debug, false},
        FilterCase{nullptr, "glib", level_enum::err, false},
        // debug for every velmora target
        FilterCase{"velmora=debug", "velmora::window", level_enum::debug, true},
        FilterCase{"velmora=debug", "velmora_core::http", level_enum::debug, true},
        FilterCase{"velmora=debug", "velmora::window", level_enum::trace, false},
        // the longest matching target decides
        FilterCase{"velmora=warn,velmora::tray=trace", "velmora::tray", level_enum::trace, true},
        FilterCase{"velmora=warn,velmora::tray=trace", "velmora::application", level_enum::info, false},
        FilterCase{"velmora=info,velmora_core=off", "velmora_core::http", level_enum::err, false},
        FilterCase{" velmora = DEBUG ", "velmora::x", level_enum::debug, true},
        // one bad directive: the whole variable is ignored
        FilterCase{"velmora=debug,velmora=loud", "velmora::window", level_enum::debug, false},
        FilterCase{"velmora=debug,velmora=loud", "velmora::window", level_enum::info, true},
        FilterCase{"velmora", "velmora::window", level_enum::info, true},
        FilterCase{"", "velmora::window", level_enum::info, true},
        FilterCase{"=debug", "velmora::window", level_enum::debug, false},
        FilterCase{"velmora=debug,", "velmora::window", level_enum::debug, false},
        FilterCase{"\xff\xfe=debug", "velmora::window", level_enum::debug, false}));

TEST(LogColours, OnlyANonEmptyValidNoColorTurnsThemOff) {
    EXPECT_TRUE(logging::colours_from_environment(nullptr));
    EXPECT_TRUE(logging::colours_from_environment(""));
    EXPECT_FALSE(logging::colours_from_environment("1"));
    EXPECT_TRUE(logging::colours_from_environment("\xff"));
}

TEST(LogLine, TimestampLevelTargetAndMessage) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 12 / 12} + hours(18) + minutes(5) + seconds(7) + microseconds(42);
    const struct {
        level_enum level;
        const char* expected;
    } cases[] = {
        {level_enum::err, "2026-12-12T18:05:07.000042Z ERROR velmora::tray: hello\n"},
        {level_enum::warn, "2026-12-12T18:05:07.000042Z  WARN velmora::tray: hello\n"},
        {level_enum::info, "2026-12-12T18:05:07.000042Z  INFO velmora::tray: hello\n"},
        {level_enum::debug, "2026-12-12T18:05:07.000042Z DEBUG velmora::tray: hello\n"},
        {level_enum::trace, "2026-12-12T18:05:07.000042Z TRACE velmora::tray: hello\n"},
    };
    for (const auto& c : cases) {
        spdlog::details::log_msg message(time_point_cast<spdlog::log_clock::duration>(when), {}, "velmora::tray",
                                         c.level, "hello");
        EXPECT_EQ(logging::format_line(message, false), c.expected);
        const std::string coloured = logging::format_line(message, true);
        EXPECT_NE(coloured.find("\x1b["), std::string::npos);
        EXPECT_NE(coloured.find("velmora::tray:"), std::string::npos);
        EXPECT_TRUE(coloured.ends_with(" hello\n"));
    }
}

TEST(LogSink, WritesWholeLinesOfThePassingEventsOnly) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    auto sink = logging::make_sink(*logging::parse_filter("velmora=info"), false, out);
    spdlog::logger app("velmora::application", sink);
    spdlog::logger other("hyper", sink);
    app.set_level(level_enum::trace);
    other.set_level(level_enum::trace);
    app.info("kept");
    app.debug("dropped");
    other.error("dropped too");
    std::rewind(out);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    const std::string written(buffer, n);
    EXPECT_TRUE(written.ends_with(" INFO velmora::application: kept\n")) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
