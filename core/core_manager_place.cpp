// Putting a staged release in place: checked against the record made when it was staged, whole or
// not at all, and finished at the next connection when a kill or a power cut cut it short.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora_core::core_manager"); }

// The files of a release in the order they are put in place: VERSION last, so that nothing counts
// the new release as installed before its files are there.
constexpr std::array<std::string_view, 4> release_files = {engine_file, geoip_file, geosite_file, version_file};

// The record and a VERSION are a few short lines.
constexpr std::uint64_t small_file_limit = 4096;

std::uint64_t limit_of(std::string_view name, const SizeLimits& limits) {
    if (name == engine_file) return limits.archive;
    if (name == geoip_file || name == geosite_file) return limits.geo_data;
    return small_file_limit;
}

CoreError refused(const std::filesystem::path& path, std::string message) {
    return CoreError::io_message(path, std::move(message));
}

// A folder held open, so that every file is opened in it and no link on the way is followed.
struct Folder {
    detail::File fd;
    std::filesystem::path path;
};

// Io naming `path` unless `st` is a file of this user's.
Result<void> require_own(const struct stat& st, const std::filesystem::path& path) {
    if (st.st_uid != ::geteuid()) return std::unexpected(refused(path, "belongs to another user"));
    return {};
}

// The staging folder, which must be this user's own folder and not a link to one.
Result<Folder> open_staging(const std::filesystem::path& path) {
    detail::File fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(refused(path, "is a link"));
        return std::unexpected(CoreError::io_errno(path, error));
    }
    struct stat st{};
    if (::fstat(fd.fd(), &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (auto own = require_own(st, path); !own) return std::unexpected(std::move(own.error()));
    return Folder{std::move(fd), path};
}

// Opens `name` in `folder` without following a link and without waiting (a FIFO would wait for a
// writer), and requires this user's own regular file of at most `limit` bytes. None when missing.
Result<std::optional<detail::File>> open_checked(const Folder& folder, std::string_view name, std::uint64_t limit) {
    const std::filesystem::path path = paths::join(folder.path, name);
    detail::File file(::openat(folder.fd.fd(), std::string(name).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return std::unexpected(refused(path, "is a link"));
        return std::unexpected(CoreError::io_errno(path, errno));
    }
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, "is not a regular file"));
    if (auto own = require_own(st, path); !own) return std::unexpected(std::move(own.error()));
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return std::unexpected(refused(path, fmt::format("is larger than {} bytes", limit)));
    }
    return std::optional<detail::File>(std::move(file));
}

// Reads `file` to its end, at most `limit` bytes, into `hasher` and, when given, `content`.
Result<void> read_into(const detail::File& file, const std::filesystem::path& path, std::uint64_t limit,
                       sha256::Hasher& hasher, std::string* content) {
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(path, errno));
        }
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        // A file that grows while it is read is not the one that was checked.
        if (total > limit) return std::unexpected(refused(path, fmt::format("is larger than {} bytes", limit)));
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        hasher.update(piece);
        if (content != nullptr) content->append(piece);
    }
}

// Whether `name` lies in `folder` as the file the record describes: none when it is missing. Any
// other file there is refused, naming it.
Result<bool> check_file(const Folder& folder, std::string_view name, const std::string& expected,
                        std::uint64_t limit, std::string* content) {
    const std::filesystem::path path = paths::join(folder.path, name);
    auto file = open_checked(folder, name, limit);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return false;
    sha256::Hasher hasher;
    if (content != nullptr) content->clear();
    if (auto read = read_into(**file, path, limit, hasher, content); !read) return std::unexpected(std::move(read.error()));
    std::string actual = hasher.finish_hex();
    if (actual != expected) return std::unexpected(CoreError::Checksum{path.string(), expected, std::move(actual)});
    return true;
}

// The staging folder's record: a digest for each file of the release.
Result<ReleaseDigests> read_record(const Folder& staging) {
    const std::filesystem::path path = paths::join(staging.path, staged_record);
    auto file = open_checked(staging, staged_record, small_file_limit);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return std::unexpected(refused(path, "is missing: the staged files cannot be checked"));
    sha256::Hasher unused;
    std::string text;
    if (auto read = read_into(**file, path, small_file_limit, unused, &text); !read) {
        return std::unexpected(std::move(read.error()));
    }
    ReleaseDigests digests;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t gap = line.find("  ");
        if (gap == std::string_view::npos || !sha256::is_hex_digest(line.substr(0, gap))) continue;
        digests.emplace(std::string(line.substr(gap + 2)), text::ascii_lower(line.substr(0, gap)));
    }
    for (const std::string_view name : release_files) {
        if (!digests.contains(name)) return std::unexpected(refused(path, fmt::format("has no digest of {}", name)));
    }
    return digests;
}

// Puts the release in place under the update lock. `partly_placed` tells, also on failure, whether
// the engine folder may hold files of this release beside the one before it.
Result<std::string> place_locked(const CoreManager& manager, bool& partly_placed) {
    auto staging = open_staging(manager.file(staged_dir));
    if (!staging) return std::unexpected(std::move(staging.error()));
    auto record = read_record(*staging);
    if (!record) return std::unexpected(std::move(record.error()));

    // The routing-data refresh renames into the same folder under this lock.
    auto lock = detail::FolderLock::acquire(manager.dir());
    if (!lock) return std::unexpected(std::move(lock.error()));
    const Folder engine{detail::File(::open(manager.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), manager.dir()};
    if (!engine.fd) return std::unexpected(CoreError::io_errno(manager.dir(), errno));

    const SizeLimits& limits = manager.sources().limits;
    std::vector<std::string_view> staged;
    std::string version;
    std::optional<CoreError> refusal;
    // Every file is looked at, also after a refusal: whether some were placed already decides what
    // the engine folder holds.
    for (const std::string_view name : release_files) {
        const std::string& expected = record->find(name)->second;
        std::string* content = name == version_file ? &version : nullptr;
        auto in_staging = check_file(*staging, name, expected, limit_of(name, limits), content);
        if (!in_staging) {
            if (!refusal) refusal = std::move(in_staging.error());
            continue;
        }
        if (*in_staging) {
            staged.push_back(name);
            continue;
        }
        // No longer staged: a placing cut short moved it, when the engine folder's one is the
        // release's.
        auto in_place = check_file(engine, name, expected, limit_of(name, limits), content);
        if (in_place && *in_place) {
            partly_placed = true;
        } else if (!refusal) {
            refusal = refused(paths::join(staging->path, name), "is missing");
        }
    }
    if (refusal) return std::unexpected(std::move(*refusal));
    const std::string_view tag = text::trim(version);
    if (tag.empty() || !text::is_valid_utf8(version)) {
        return std::unexpected(refused(paths::join(staging->path, version_file), "names no release"));
    }

    for (const std::string_view name : staged) {
        const std::string file(name);
        // The engine's files are on the disk under their names before VERSION names their release.
        if (name == version_file) {
            if (auto synced = lib::sync_folder(manager.dir()); !synced) return std::unexpected(std::move(synced.error()));
        }
        if (::renameat(staging->fd.fd(), file.c_str(), engine.fd.fd(), file.c_str()) != 0) {
            return std::unexpected(CoreError::io_errno(manager.file(name), errno));
        }
        partly_placed = true;
    }
    if (auto synced = lib::sync_folder(manager.dir()); !synced) return std::unexpected(std::move(synced.error()));
    return std::string(tag);
}

}  // namespace

bool has_staged_release(const CoreManager& manager) {
    const std::filesystem::path staging = manager.file(staged_dir);
    struct stat st{};
    return ::lstat(paths::join(staging, version_file).c_str(), &st) == 0 ||
           ::lstat(paths::join(staging, staged_record).c_str(), &st) == 0;
}

Result<std::optional<std::string>> place_staged_release(const CoreManager& manager) {
    if (!has_staged_release(manager)) return std::nullopt;
    // An update that holds the lock is still writing: its VERSION is not the one of its files.
    auto update = detail::try_lock(manager.file(update_lock));
    if (!update) return std::unexpected(std::move(update.error()));
    if (!*update) return std::nullopt;

    bool partly_placed = false;
    auto placed = place_locked(manager, partly_placed);
    if (!placed) {
        std::string text = fmt::format("staged core release refused and removed: {}", placed.error());
        if (partly_placed) {
            // Files of two releases: without VERSION the folder counts as holding no engine, and the
            // next preparation installs one whole instead of starting a mixture.
            (void)forget_installed_engine(manager);
            text += "; the engine is installed again";
        }
        logger()->warn("{}", text);
    }
    std::error_code ignored;
    std::filesystem::remove_all(manager.file(staged_dir), ignored);
    // Placed or refused, the release the day's check found is dealt with.
    touch_check_marker(manager);
    if (!placed) return std::unexpected(std::move(placed.error()));
    return std::optional<std::string>(std::move(*placed));
}

}  // namespace velmora::core_manager
