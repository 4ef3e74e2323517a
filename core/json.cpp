#include "json.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

namespace velmora::json {

namespace {

constexpr std::size_t max_depth = 128;

// Walks the input for nlohmann's lexer and publishes how far it has read, so that the SAX
// handler can tell where each value stands.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, const char** shared) : p_(p), shared_(shared) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        if (shared_) *shared_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_ = nullptr;
    const char** shared_ = nullptr;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(const char* begin, const char** read_position)
        : begin_(begin), position_(read_position) {}

    bool null() override { return put(Node{std::monostate{}}); }
    bool boolean(bool v) override { return put(Node{v}); }
    bool number_integer(number_integer_t v) override {
        // nlohmann hands non-negative integers to number_unsigned; what arrives here is below zero
        // (or "-0", which is still written as a negative number).
        return put(Node{static_cast<std::int64_t>(v)});
    }
    bool number_unsigned(number_unsigned_t v) override { return put(Node{static_cast<std::uint64_t>(v)}); }
    bool number_float(number_float_t v, const string_t&) override { return put(Node{static_cast<double>(v)}); }
    bool string(string_t& v) override { return put(Node{std::move(v)}); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Node{Node::Object{}}); }
    bool key(string_t& k) override {
        auto& members = std::get<Node::Object>(stack_.back().value);
        bool duplicate;
        if (members.size() < 32) {
            duplicate = std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == k; });
        } else {
            // Documents from the network (a vmess link in a subscription) may hold huge objects;
            // past a few members the keys are hashed so that reading stays linear.
            auto& seen = key_sets_.back();
            if (seen.empty()) {
                for (const Member& m : members) seen.insert(m.key);
            }
            duplicate = !seen.insert(k).second;
        }
        if (duplicate) return fail(fmt::format("duplicate field `{}`", k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node{Node::Array{}}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // nlohmann's message quotes the last token read, which may be part of a secret; keep only
        // the description between its position prefix and the "; last read" tail.
        std::string_view what = ex.what();
        if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        if (const auto tail = what.find("; last read"); tail != std::string_view::npos) what = what.substr(0, tail);
        error_ = ReadError{std::string(what), position > 0 ? position - 1 : 0};
        return false;
    }

    std::optional<ReadError> error_;
    std::optional<Node> root_;

private:
    std::size_t offset() const { return static_cast<std::size_t>(*position_ - begin_); }

    bool fail(std::string message) {
        error_ = ReadError{std::move(message), offset()};
        return false;
    }

    bool put(Node node) {
        node.offset = offset();
        if (stack_.empty()) {
            root_ = std::move(node);
            return true;
        }
        Node& parent = stack_.back();
        if (auto* array = std::get_if<Node::Array>(&parent.value)) {
            array->push_back(std::move(node));
        } else {
            std::get<Node::Object>(parent.value).push_back(Member{std::move(pending_key_), std::move(node)});
        }
        return true;
    }

    bool open(Node node) {
        if (stack_.size() >= max_depth) return fail("recursion limit exceeded");
        node.offset = offset();
        stack_.push_back(std::move(node));
        key_sets_.emplace_back();
        // The key under which this container goes into its parent object.
        keys_.push_back(std::move(pending_key_));
        return true;
    }

    bool close() {
        Node done = std::move(stack_.back());
        stack_.pop_back();
        key_sets_.pop_back();
        pending_key_ = std::move(keys_.back());
        keys_.pop_back();
        // The container's position stays where it opened.
        const std::size_t at = done.offset;
        if (stack_.empty()) {
            root_ = std::move(done);
            return true;
        }
        Node& parent = stack_.back();
        if (auto* array = std::get_if<Node::Array>(&parent.value)) {
            array->push_back(std::move(done));
            array->back().offset = at;
        } else {
            auto& members = std::get<Node::Object>(parent.value);
            members.push_back(Member{std::move(pending_key_), std::move(done)});
            members.back().value.offset = at;
        }
        return true;
    }

    const char* begin_;
    const char** position_;
    std::vector<Node> stack_;
    std::vector<std::string> keys_;
    // The keys of each open container once it holds many (parallel to stack_; empty for arrays).
    std::vector<std::unordered_set<std::string>> key_sets_;
    std::string pending_key_;
};

// Deeply nested input must not overflow the stack when a tree is destroyed; the depth limit of
// the parser already bounds the recursion to max_depth.

std::string_view type_name(Type type) {
    switch (type) {
        case Type::Null: return "null";
        case Type::Boolean: return "boolean";
        case Type::Unsigned: return "integer";
        case Type::Negative: return "integer";
        case Type::Float: return "floating point";
        case Type::String: return "string";
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return "value";
}

std::string join_texts(std::span<const std::string_view> texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", texts[i]);
    }
    return out;
}

}  // namespace

std::expected<Node, JsonError> parse(std::string_view text) {
    const char* read_position = text.data();
    TreeBuilder builder(text.data(), &read_position);
    TrackingIterator first(text.data(), &read_position);
    TrackingIterator last(text.data() + text.size(), nullptr);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !builder.root_) {
        ReadError error = builder.error_.value_or(ReadError{"invalid JSON", text.size()});
        return std::unexpected(error_at(text, error.offset, std::move(error.message)));
    }
    return std::move(*builder.root_);
}

JsonError error_at(std::string_view text, std::size_t offset, std::string message) {
    offset = std::min(offset, text.size());
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{std::move(message), line, static_cast<std::uint64_t>(offset - line_start + 1)};
}

std::string describe(const Node& node) {
    switch (node.type()) {
        case Type::Boolean: return fmt::format("boolean `{}`", std::get<bool>(node.value));
        case Type::Unsigned: return fmt::format("integer `{}`", std::get<std::uint64_t>(node.value));
        case Type::Negative: return fmt::format("integer `{}`", std::get<std::int64_t>(node.value));
        case Type::Float: return fmt::format("floating point `{}`", std::get<double>(node.value));
        default: return std::string(type_name(node.type()));
    }
}

void fail_type(const Node& node, std::string_view expected) {
    throw ReadError{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.offset};
}

const std::string& read_string(const Node& node) {
    const auto* s = std::get_if<std::string>(&node.value);
    if (!s) fail_type(node, "a string");
    return *s;
}

bool read_bool(const Node& node) {
    const auto* b = std::get_if<bool>(&node.value);
    if (!b) fail_type(node, "a boolean");
    return *b;
}

std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name) {
    if (const auto* u = std::get_if<std::uint64_t>(&node.value)) {
        if (*u > max) {
            throw ReadError{fmt::format("invalid value: integer `{}`, expected {}", *u, type_name), node.offset};
        }
        return *u;
    }
    if (node.type() == Type::Negative) {
        throw ReadError{fmt::format("invalid value: {}, expected {}", describe(node), type_name), node.offset};
    }
    fail_type(node, type_name);
}

std::size_t read_choice(const Node& node, std::span<const std::string_view> texts) {
    const std::string& text = read_string(node);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return i;
    }
    throw ReadError{fmt::format("unknown variant, expected one of {}", join_texts(texts)), node.offset};
}

ObjectReader::ObjectReader(const Node& node, std::string_view record)
    : node_(node), members_([&]() -> const Node::Object& {
          const auto* object = std::get_if<Node::Object>(&node.value);
          if (!object) fail_type(node, record);
          return *object;
      }()) {}

const Node* ObjectReader::find(std::string_view key) const {
    for (const Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

const Node& ObjectReader::required(std::string_view key) const {
    if (const Node* n = find(key)) return *n;
    throw ReadError{fmt::format("missing field `{}`", key), node_.offset};
}

std::size_t ObjectReader::tag(std::string_view key, std::span<const std::string_view> tags) const {
    const Node& value = required(key);
    if (const auto* index = std::get_if<std::uint64_t>(&value.value)) {
        if (*index >= tags.size()) {
            throw ReadError{fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                                        *index, tags.size()),
                            value.offset};
        }
        return static_cast<std::size_t>(*index);
    }
    if (value.type() != Type::String) fail_type(value, "variant identifier");
    return read_choice(value, tags);
}

namespace {

template <typename Document>
std::expected<std::string, JsonError> dump_document(const Document& document) {
    try {
        return document.dump(2);
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        if (const auto bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
        return std::unexpected(JsonError{std::string(what), std::nullopt, std::nullopt});
    }
}

}  // namespace

std::expected<std::string, JsonError> dump_pretty(const nlohmann::ordered_json& document) {
    return dump_document(document);
}

std::expected<std::string, JsonError> dump_pretty(const nlohmann::json& document) {
    return dump_document(document);
}

}  // namespace velmora::json
