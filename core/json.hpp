// A strict JSON reader and typed reads on top of it.
//
// nlohmann::json's own DOM silently keeps the last of two equal keys and reports no positions for
// values, so documents are parsed with Boost.JSON's event parser (which also checks UTF-8) into a
// small tree of our own that keeps every member in order, refuses duplicate keys and remembers
// where each value stood. Typed reads (required keys, defaults, tagged variants) then report errors
// with line and column. nlohmann::json stays the writer of documents built in memory.
//
// Messages name keys and expected types, never string values from the input: a secret typed into
// the wrong field must not reach the log.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace velmora::json {

enum class Type : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

struct Member;

struct Node {
    using Array = std::vector<Node>;
    using Object = std::vector<Member>;
    // Negative holds integers below zero; Unsigned every integer from 0 up; Float every number
    // with a fraction or an exponent, and integers too large for 64 bits.
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
        value;
    // Byte offset in the source just past the value's first token, for error positions.
    std::size_t offset = 0;

    Type type() const { return static_cast<Type>(value.index()); }
    bool is_null() const { return type() == Type::Null; }
};

struct Member {
    std::string key;
    Node value;
};

// A failure inside a typed read; turned into a JsonError with line and column by `read`.
struct ReadError {
    std::string message;
    std::size_t offset;
};

// Parses one JSON text strictly: only white space may follow the value, keys must be unique in
// each object, strings must be valid UTF-8, nesting deeper than 128 levels is refused.
std::expected<Node, JsonError> parse(std::string_view text);

// Parses `text` and runs `reader` on the root node. A ReadError thrown by the typed reads below is
// returned as a JsonError at its position in `text`.
template <typename F>
auto read(std::string_view text, F&& reader) -> std::expected<std::invoke_result_t<F, const Node&>, JsonError>;

JsonError error_at(std::string_view text, std::size_t offset, std::string message);

// "string", "integer `5`", "map" and the like: how a found value is named in messages.
std::string describe(const Node& node);
[[noreturn]] void fail_type(const Node& node, std::string_view expected);

// Typed reads; each throws ReadError on a value of the wrong type or out of range.
const std::string& read_string(const Node& node);
bool read_bool(const Node& node);
std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name);
template <std::unsigned_integral T>
T read_unsigned(const Node& node);
// null gives none; anything else goes through `element`.
template <typename F>
auto read_nullable(const Node& node, F&& element) -> std::optional<std::invoke_result_t<F, const Node&>>;
template <typename F>
auto read_array(const Node& node, F&& element) -> std::vector<std::invoke_result_t<F, const Node&>>;

// Reads an exact choice text; the error lists the accepted texts.
std::size_t read_choice(const Node& node, std::span<const std::string_view> texts);

// The members of one JSON object; keys the caller does not ask for are ignored.
class ObjectReader {
public:
    // `record` names the expected record in the message when `node` is not an object,
    // for example "struct Profiles".
    ObjectReader(const Node& node, std::string_view record);

    const Node* find(std::string_view key) const;
    const Node& required(std::string_view key) const;  // "missing field `key`"

    template <typename F>
    auto get(std::string_view key, F&& reader) const -> std::optional<std::invoke_result_t<F, const Node&>> {
        if (const Node* n = find(key)) return reader(*n);
        return std::nullopt;
    }

    // Reads the tag key ("kind") wherever it stands in the object: an exact tag text or the
    // variant's position counting from 0. Returns the position.
    std::size_t tag(std::string_view key, std::span<const std::string_view> tags) const;

    const Node& node() const { return node_; }

private:
    const Node& node_;
    const Node::Object& members_;
};

// Serialises a document that nlohmann built (two-space indent, no final newline). Text that is not
// valid UTF-8 cannot be written and gives a JsonError.
std::expected<std::string, JsonError> dump_pretty(const nlohmann::ordered_json& document);
std::expected<std::string, JsonError> dump_pretty(const nlohmann::json& document);

// ---- template definitions ----

template <typename F>
auto read(std::string_view text, F&& reader) -> std::expected<std::invoke_result_t<F, const Node&>, JsonError> {
    auto root = parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    try {
        return std::invoke(std::forward<F>(reader), *root);
    } catch (const ReadError& e) {
        return std::unexpected(error_at(text, e.offset, e.message));
    }
}

template <std::unsigned_integral T>
T read_unsigned(const Node& node) {
    constexpr std::string_view names[] = {"u8", "u16", "u32", "u64"};
    constexpr std::size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return static_cast<T>(read_unsigned(node, std::numeric_limits<T>::max(), names[index]));
}

template <typename F>
auto read_nullable(const Node& node, F&& element) -> std::optional<std::invoke_result_t<F, const Node&>> {
    if (node.is_null()) return std::nullopt;
    return element(node);
}

template <typename F>
auto read_array(const Node& node, F&& element) -> std::vector<std::invoke_result_t<F, const Node&>> {
    const auto* array = std::get_if<Node::Array>(&node.value);
    if (!array) fail_type(node, "a sequence");
    std::vector<std::invoke_result_t<F, const Node&>> out;
    out.reserve(array->size());
    for (const Node& item : *array) out.push_back(element(item));
    return out;
}

}  // namespace velmora::json
