// A streaming pretty-printer for the documents Velmora writes in insertion order (profiles.json,
// state.json). nlohmann's ordered_json needs about a quarter of a second to build and print a store
// of 24,000 servers; writing the text directly keeps a save of that size well under that.
//
// Layout: two-space indent, "key": value, "[]" and "{}" for empty containers, no final newline.
// Strings are written as UTF-8 with only '"', '\' and the control characters below 0x20 escaped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora::json {

class Writer {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // Starts a member of the current object; the next call writes its value.
    Writer& key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(std::uint64_t number);
    void value(std::int64_t number);
    void value(bool flag);
    void null();

    template <typename T>
    void value(const std::optional<T>& v) {
        if (v) value(*v);
        else null();
    }

    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    // The finished text, or the error of the first string that was not valid UTF-8.
    std::expected<std::string, JsonError> finish() &&;

private:
    void before_value();
    void close(char bracket);
    void write_string(std::string_view s);
    void newline_and_indent();

    std::string out_;
    std::vector<std::size_t> counts_;  // members written so far at each open level
    bool after_key_ = false;
    std::optional<JsonError> error_;
};

}  // namespace velmora::json
