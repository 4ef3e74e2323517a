// The record of a release's files: the SHA-256 digest of each, written beside a staged release and
// moved into the engine folder with it, so that a Connect can tell a damaged engine from one that
// is whole but cannot run on this machine. The engine folder's record also remembers a release
// that was tried and refused, so that the daily check does not download it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace {

// The line of a record that names a refused release: "refused v26.8.1".
constexpr std::string_view refused_key = "refused ";

// The record's lines, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// The installed record's text; empty when there is none or it cannot be read (then it counts as
// missing, and a new one is written from files that run).
std::string installed_record_text(const CoreManager& manager) {
    // Read up to its limit only: a larger one is damaged, whatever it holds.
    auto read = lib::read_file(manager.file(installed_record), detail::record_size_limit);
    if (!read || !*read) return {};
    return std::move(**read);
}

}  // namespace

namespace detail {

std::string record_text(const ReleaseDigests& digests, std::string_view tag) {
    std::string text;
    for (const std::string_view name : {engine_file, geoip_file, geosite_file}) {
        text += fmt::format("{}  {}\n", digests.find(name)->second, name);
    }
    text += fmt::format("{}  {}\n", sha256::hex_digest(version_text(tag)), version_file);
    return text;
}

ReleaseDigests parse_record(std::string_view text) {
    ReleaseDigests digests;
    for (const std::string_view line : lines_of(text)) {
        const std::size_t gap = line.find("  ");
        if (gap == std::string_view::npos || !sha256::is_hex_digest(line.substr(0, gap))) continue;
        digests.emplace(std::string(line.substr(gap + 2)), text::ascii_lower(line.substr(0, gap)));
    }
    return digests;
}

std::optional<std::string> refused_in(std::string_view text) {
    std::optional<std::string> refused;
    for (const std::string_view line : lines_of(text)) {
        if (line.starts_with(refused_key)) refused = std::string(text::trim(line.substr(refused_key.size())));
    }
    if (refused && refused->empty()) return std::nullopt;
    return refused;
}

std::optional<ReleaseDigests> installed_digests(const CoreManager& manager) {
    ReleaseDigests digests = parse_record(installed_record_text(manager));
    for (const std::string_view name : {engine_file, geoip_file, geosite_file, version_file}) {
        if (!digests.contains(name)) return std::nullopt;
    }
    return digests;
}

Result<void> write_installed_record(const CoreManager& manager, const ReleaseDigests& digests, std::string_view tag) {
    std::string text = record_text(digests, tag);
    // A refusal stays remembered until a newer release is placed, which brings its own record.
    if (const auto refused = refused_in(installed_record_text(manager))) text += fmt::format("{}{}\n", refused_key, *refused);
    return replace_file(manager.file(fmt::format("{}.tmp", installed_record)), manager.file(installed_record), text);
}

std::string with_refusal(std::string_view record, std::optional<std::string_view> tag) {
    std::string text;
    for (const std::string_view line : lines_of(record)) {
        if (!line.starts_with(refused_key)) text += fmt::format("{}\n", line);
    }
    if (tag) text += fmt::format("{}{}\n", refused_key, *tag);
    return text;
}

}  // namespace detail

std::optional<std::string> refused_release(const CoreManager& manager) {
    return detail::refused_in(installed_record_text(manager));
}

Result<void> remember_refused_release(const CoreManager& manager, std::string_view tag) {
    const std::string record = installed_record_text(manager);
    std::string text;
    for (const std::string_view line : lines_of(record)) {
        if (!line.starts_with(refused_key)) text += fmt::format("{}\n", line);
    }
    text += fmt::format("{}{}\n", refused_key, tag);
    return detail::replace_file(manager.file(fmt::format("{}.tmp", installed_record)), manager.file(installed_record),
                                text);
}

}  // namespace velmora::core_manager
