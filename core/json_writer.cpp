/*
 * Writer streams JSON text into one string. Each begin call pushes a member count for the new
 * container, and each end call pops it. before_value uses that count to place commas and
 * indentation. key sets a flag so that the next value stays on the key's line. finish returns the
 * text or the first UTF-8 error. Calls must nest: close expects an open container.
 */
#include "json_writer.hpp"

#include <charconv>

#include "text.hpp"

namespace velmora::json {

void Writer::newline_and_indent() {
    out_.push_back('\n');
    // The indent is two spaces per open level, so a member at depth two gets four spaces.
    out_.append(counts_.size() * 2, ' ');
}

void Writer::before_value() {
    // A value right after a key stays on the key's line with no comma, because key already handled
    // both.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // The top-level value has no enclosing container, so it gets neither a comma nor a newline.
    if (counts_.empty()) return;
    // The post-increment makes the first member see 0 and get no comma; every later one sees a
    // positive count and gets one.
    if (counts_.back()++ > 0) out_.push_back(',');
    newline_and_indent();
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    const bool had_members = counts_.back() > 0;
    counts_.pop_back();
    // An empty container closes on its own line as "{}" or "[]". Since the level was already
    // popped, a non-empty one puts its bracket at the parent's indent.
    if (had_members) newline_and_indent();
    out_.push_back(bracket);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    counts_.push_back(0);
}

void Writer::end_array() { close(']'); }

Writer& Writer::key(std::string_view name) {
    before_value();
    write_string(name);
    out_.append(": ");
    after_key_ = true;
    return *this;
}

void Writer::value(std::string_view s) {
    before_value();
    write_string(s);
}

void Writer::write_string(std::string_view s) {
    // Only the first invalid string is recorded. The string is still written so that the output
    // stays well-formed.
    if (!error_ && !text::is_valid_utf8(s)) {
        error_ = JsonError{"invalid UTF-8 in a string value", std::nullopt, std::nullopt};
    }
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x20 up, other than quote and backslash, are copied in runs. These include
        // the bytes of multibyte UTF-8.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\b': out_.append("\\b"); break;
            case '\t': out_.append("\\t"); break;
            case '\n': out_.append("\\n"); break;
            case '\f': out_.append("\\f"); break;
            case '\r': out_.append("\\r"); break;
            default:
                out_.append("\\u00");
                out_.push_back(hex[c >> 4]);
                out_.push_back(hex[c & 0x0F]);
        }
    }
    out_.append(s.substr(run));
    out_.push_back('"');
}

void Writer::value(std::uint64_t number) {
    before_value();
    char buffer[24];
    // 24 bytes hold the longest uint64 (20 digits) or a signed int64 (up to 20 characters).
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
}

void Writer::value(std::int64_t number) {
    before_value();
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
}

void Writer::value(bool flag) {
    before_value();
    out_.append(flag ? "true" : "false");
}

void Writer::null() {
    before_value();
    out_.append("null");
}

// Because finish is rvalue-qualified, it consumes the writer and can move out_ without copying.
std::expected<std::string, JsonError> Writer::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
}

}  // namespace velmora::json
