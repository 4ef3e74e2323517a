#include "json.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON is used header-only: its definitions are compiled into this one file, and no other
// file of the program may include this header.
#include <boost/json/src.hpp>
#include <fmt/format.h>

namespace velmora::json {

namespace {

constexpr std::size_t max_depth = 128;

// Builds the tree from the parser's events. Offsets come from the strings and numbers, whose text
// the parser hands over as views into the input; a value without text of its own (true, null, a
// container) takes the offset of the token before it, its key when it is an object member.
class TreeBuilder {
public:
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    void saw_text(std::string_view token, bool quoted) {
        const char* begin = text_.data();
        if (token.data() >= begin && token.data() + token.size() <= begin + text_.size()) {
            // Just past the token, and past its closing quote for a string.
            offset_ = static_cast<std::size_t>(token.data() - begin) + token.size() + (quoted ? 1 : 0);
        }
    }

    bool key(std::string k) {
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

    bool fail(std::string message) {
        error_ = ReadError{std::move(message), offset_};
        return false;
    }

    bool put(Node node) {
        node.offset = offset_;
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
        node.offset = offset_;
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

    std::optional<ReadError> error_;
    std::optional<Node> root_;
    std::string part_;  // a string or key the parser hands over in pieces

private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::vector<Node> stack_;
    std::vector<std::string> keys_;
    // The keys of each open container once it holds many (parallel to stack_; empty for arrays).
    std::vector<std::unordered_set<std::string>> key_sets_;
    std::string pending_key_;
};

// The event interface of Boost.JSON's parser, which validates UTF-8 and the grammar about six
// times faster than nlohmann's lexer (a store of 24,000 servers is 15 MB of JSON).
struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    TreeBuilder& tree;

    static std::string_view std_view(string_view s) { return {s.data(), s.size()}; }
    // Stops the parser with an error of its own; the builder holds the real message.
    static bool stop(error_code& ec) {
        ec = boost::json::error::exception;
        return false;
    }
    bool check(bool ok, error_code& ec) { return ok || stop(ec); }
    // The last piece of a string or key joined to the pieces before it.
    std::string whole_text(string_view last) {
        tree.saw_text(std_view(last), true);
        tree.part_.append(last.data(), last.size());
        std::string text = std::move(tree.part_);
        tree.part_.clear();
        return text;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec) { return check(tree.open(Node{Node::Object{}}), ec); }
    bool on_object_end(std::size_t, error_code& ec) { return check(tree.close(), ec); }
    bool on_array_begin(error_code& ec) { return check(tree.open(Node{Node::Array{}}), ec); }
    bool on_array_end(std::size_t, error_code& ec) { return check(tree.close(), ec); }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        tree.part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code& ec) { return check(tree.key(whole_text(s)), ec); }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        tree.part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) { return check(tree.put(Node{whole_text(s)}), ec); }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, string_view s, error_code& ec) {
        tree.saw_text(std_view(s), false);
        // "-0" is still a negative number as written.
        if (v < 0 || (!s.empty() && s.front() == '-')) return check(tree.put(Node{v}), ec);
        return check(tree.put(Node{static_cast<std::uint64_t>(v)}), ec);
    }
    bool on_uint64(std::uint64_t v, string_view s, error_code& ec) {
        tree.saw_text(std_view(s), false);
        return check(tree.put(Node{v}), ec);
    }
    bool on_double(double v, string_view s, error_code& ec) {
        tree.saw_text(std_view(s), false);
        return check(tree.put(Node{v}), ec);
    }
    bool on_bool(bool v, error_code& ec) { return check(tree.put(Node{v}), ec); }
    bool on_null(error_code& ec) { return check(tree.put(Node{std::monostate{}}), ec); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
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
    TreeBuilder tree(text);
    boost::json::parse_options options;
    options.max_depth = max_depth + 1;  // the builder reports the limit in its own words
    boost::json::basic_parser<Handler> parser(options, Handler{tree});
    boost::system::error_code ec;
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (tree.error_) {
        return std::unexpected(error_at(text, tree.error_->offset, std::move(tree.error_->message)));
    }
    if (ec || !tree.root_) {
        // Boost's messages describe the fault without quoting the input.
        return std::unexpected(error_at(text, consumed, ec ? ec.message() : "incomplete JSON"));
    }
    // The parser stops after one value and the white space behind it.
    if (consumed < text.size()) return std::unexpected(error_at(text, consumed, "trailing characters"));
    return std::move(*tree.root_);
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
