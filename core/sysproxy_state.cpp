// state.json: the desktop proxy backup, read strictly and written pretty-printed.
#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "json.hpp"
#include "json_writer.hpp"
#include "lib.hpp"
#include "sysproxy.hpp"

namespace velmora::sysproxy {

namespace {

using json::Node;
using json::ReadError;

// The members of a record given either as an object (by name; other keys skipped) or as an array
// (by position, exactly one element per field). A missing member is a null pointer.
template <std::size_t N>
std::array<const Node*, N> record_fields(const Node& node, std::string_view record,
                                         const std::array<std::string_view, N>& names) {
    // Both forms fill the same array of pointers, so the record readers never see which form was
    // given; a slot nobody fills stays a null pointer.
    std::array<const Node*, N> fields{};
    if (const auto* array = std::get_if<Node::Array>(&node.value)) {
        // The array form must match the field count exactly. For example, a ProxyBackup given as a
        // three-element array fails with "invalid length 3, expected struct ProxyBackup with 2
        // elements".
        if (array->size() != N) {
            throw ReadError{fmt::format("invalid length {}, expected {} with {} element{}", array->size(), record, N,
                                        N == 1 ? "" : "s"),
                            node.offset};
        }
        // Each pointer refers into `node`, so the array is valid only while that node lives.
        for (std::size_t i = 0; i < N; ++i) fields[i] = &(*array)[i];
        return fields;
    }
    const json::ObjectReader object(node, record);
    // Names are looked up in the order of `names`, so slot i always belongs to field i whichever
    // form was read.
    for (std::size_t i = 0; i < N; ++i) fields[i] = object.find(names[i]);
    return fields;
}

const Node& required(const Node* field, const Node& record, std::string_view name) {
    // The field is absent, so the error points at the offset of the enclosing record.
    if (!field) throw ReadError{fmt::format("missing field `{}`", name), record.offset};
    return *field;
}

// A missing member and null both mean none.
template <typename F>
auto optional_field(const Node* field, F&& reader) -> std::optional<std::invoke_result_t<F, const Node&>> {
    // The reader runs only on a present, non-null member, so it never has to handle null itself.
    if (!field || field->is_null()) return std::nullopt;
    return reader(*field);
}

// Numbers reach this function as either uint64 or int64. The uint64 case is checked against the
// i32 maximum and the int64 case against the i32 minimum. For example, 2147483648 as uint64 fails
// with "expected i32". Nodes that are not numbers go to json::fail_type.
std::int32_t read_i32(const Node& node) {
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    if (const auto* u = std::get_if<std::uint64_t>(&node.value)) {
        if (*u <= static_cast<std::uint64_t>(high)) return static_cast<std::int32_t>(*u);
    } else if (const auto* n = std::get_if<std::int64_t>(&node.value)) {
        if (*n >= low) return static_cast<std::int32_t>(*n);
    } else {
        json::fail_type(node, "i32");
    }
    throw ReadError{fmt::format("invalid value: {}, expected i32", json::describe(node)), node.offset};
}

std::string read_text(const Node& node) { return json::read_string(node); }

Endpoint read_endpoint(const Node& node) {
    const auto* pair = std::get_if<Node::Array>(&node.value);
    if (!pair) json::fail_type(node, "a tuple of size 2");
    if (pair->size() != 2) {
        throw ReadError{fmt::format("invalid length {}, expected a tuple of size 2", pair->size()), node.offset};
    }
    return Endpoint{json::read_string((*pair)[0]), read_i32((*pair)[1])};
}

GnomeBackup read_gnome(const Node& node) {
    static constexpr std::array<std::string_view, 7> names = {
        "mode", "use_same_proxy", "ignore_hosts", "http", "https", "socks", "http_enabled"};
    const auto f = record_fields(node, "struct GnomeBackup", names);
    // Every field is required; the first missing one in this order is the one named.
    for (std::size_t i = 0; i < names.size(); ++i) required(f[i], node, names[i]);
    GnomeBackup g;
    g.mode = json::read_string(*f[0]);
    g.use_same_proxy = json::read_bool(*f[1]);
    g.ignore_hosts = json::read_array(*f[2], read_text);
    g.http = read_endpoint(*f[3]);
    g.https = read_endpoint(*f[4]);
    g.socks = read_endpoint(*f[5]);
    g.http_enabled = json::read_bool(*f[6]);
    // The keys at their default came later than the array form, which keeps its seven elements.
    if (!std::holds_alternative<Node::Array>(node.value)) {
        const json::ObjectReader object(node, "struct GnomeBackup");
        g.at_default = optional_field(object.find("at_default"), [](const Node& list) {
                           return json::read_array(list, read_text);
                       }).value_or(std::vector<std::string>{});
    }
    return g;
}

// Every KDE key is optional: a missing or null member becomes none. The array form still needs all
// five elements, but each may be null.
KdeBackup read_kde(const Node& node) {
    static constexpr std::array<std::string_view, 5> names = {
        "proxy_type", "http_proxy", "https_proxy", "socks_proxy", "no_proxy_for"};
    const auto f = record_fields(node, "struct KdeBackup", names);
    return KdeBackup{
        optional_field(f[0], read_text), optional_field(f[1], read_text), optional_field(f[2], read_text),
        optional_field(f[3], read_text), optional_field(f[4], read_text),
    };
}

std::uint16_t read_port(const Node& node) { return json::read_unsigned<std::uint16_t>(node); }

ProxyBackup read_backup(const Node& node) {
    static constexpr std::array<std::string_view, 2> names = {"gnome", "kde"};
    const auto f = record_fields(node, "struct ProxyBackup", names);
    // Either desktop's backup may be absent or null, so a state can hold GNOME only, KDE only,
    // both or neither.
    ProxyBackup backup{optional_field(f[0], read_gnome), optional_field(f[1], read_kde)};
    // The port came later than the array form, which keeps its two elements.
    if (!std::holds_alternative<Node::Array>(node.value)) {
        const json::ObjectReader object(node, "struct ProxyBackup");
        // An absent or null port leaves `port` empty, which is the only possibility in the array
        // form.
        backup.port = optional_field(object.find("port"), read_port);
    }
    return backup;
}

State read_state(const Node& node) {
    static constexpr std::array<std::string_view, 1> names = {"proxy_backup"};
    // The array form of State is a one-element array holding the backup.
    const auto f = record_fields(node, "struct State", names);
    return State{optional_field(f[0], read_backup)};
}

// The endpoint is written in the tuple form that read_endpoint expects, with the port widened to
// int64 for the writer.
void write_endpoint(json::Writer& out, const Endpoint& e) {
    out.begin_array();
    out.value(e.host);
    out.value(std::int64_t{e.port});
    out.end_array();
}

// Only the object form is written, and at_default is always included, so a round trip through
// read_gnome keeps it.
void write_gnome(json::Writer& out, const GnomeBackup& g) {
    out.begin_object();
    out.key("mode").value(g.mode);
    out.key("use_same_proxy").value(g.use_same_proxy);
    out.key("ignore_hosts").begin_array();
    for (const std::string& host : g.ignore_hosts) out.value(host);
    out.end_array();
    write_endpoint(out.key("http"), g.http);
    write_endpoint(out.key("https"), g.https);
    write_endpoint(out.key("socks"), g.socks);
    out.key("http_enabled").value(g.http_enabled);
    out.key("at_default").begin_array();
    for (const std::string& key : g.at_default) out.value(key);
    out.end_array();
    out.end_object();
}

void write_kde(json::Writer& out, const KdeBackup& k) {
    out.begin_object();
    // Each optional is handed to the writer as it stands, so a missing key comes back through
    // optional_field as none.
    out.key("proxy_type").value(k.proxy_type);
    out.key("http_proxy").value(k.http_proxy);
    out.key("https_proxy").value(k.https_proxy);
    out.key("socks_proxy").value(k.socks_proxy);
    out.key("no_proxy_for").value(k.no_proxy_for);
    out.end_object();
}

}  // namespace

Result<State> State::parse(std::string_view text) {
    // read_state throws ReadError; json::read is expected to turn that into the error result,
    // which is then wrapped as CoreError::json.
    auto state = json::read(text, read_state);
    if (!state) return std::unexpected(CoreError::json(std::move(state.error())));
    return std::move(*state);
}

// The output always uses the object form and spells out each key, with null for absent values.
// This lets parse reach port and at_default, which only the object form carries.
Result<std::string> State::to_json() const {
    json::Writer out;
    out.begin_object();
    out.key("proxy_backup");
    if (!proxy_backup) {
        out.null();
    } else {
        out.begin_object();
        out.key("gnome");
        if (proxy_backup->gnome) write_gnome(out, *proxy_backup->gnome);
        else out.null();
        out.key("kde");
        if (proxy_backup->kde) write_kde(out, *proxy_backup->kde);
        else out.null();
        out.key("port");
        if (proxy_backup->port) out.value(std::uint64_t{*proxy_backup->port});
        else out.null();
        out.end_object();
    }
    out.end_object();
    // finish consumes the writer; a failure there becomes CoreError::json, just as read errors do
    // in parse.
    auto text = std::move(out).finish();
    if (!text) return std::unexpected(CoreError::json(std::move(text.error())));
    return std::move(*text);
}

Result<State> State::load(const std::filesystem::path& path) {
    auto bytes = lib::read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // An empty optional from read_file means the file is absent, and that reads as a state with no
    // backup rather than as an error.
    if (!*bytes) return State{};
    return parse(**bytes);
}

Result<void> State::save(const State& state, const std::filesystem::path& path) {
    // The JSON is built in full before anything touches the disk, so a serialisation failure
    // leaves the existing file untouched.
    auto text = state.to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    return lib::write_atomic(path, *text);
}

}  // namespace velmora::sysproxy
