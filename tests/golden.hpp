// Golden files: a JSON value compared byte for byte with a file under $VELMORA_TEST_DATA.
// With VELMORA_UPDATE_GOLDEN=1 the file is rewritten instead; every rewritten file must be read and
// checked by hand before it is committed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "temp_dir.hpp"

namespace velmora::testing {

// Compares `text` byte for byte with the golden file `relative` (or rewrites it, as above).
inline void expect_golden_text(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = test_data(relative);
    const char* update = std::getenv("VELMORA_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path << " (run with VELMORA_UPDATE_GOLDEN=1 to write it)";
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, expected) << "differs from " << path;
}

inline void expect_golden(const std::string& relative, const nlohmann::json& value) {
    const auto text = velmora::json::dump_pretty(value);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    expect_golden_text(relative, *text);
}

}  // namespace velmora::testing
