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
#include "core_manager_trial.hpp"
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

// Opens a folder that must be this user's own and makes it this user's alone (0700): another
// user who may write to it could swap a checked file for one of theirs before it is renamed.
Result<Folder> open_own_folder(const std::filesystem::path& path, int flags) {
    detail::File fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
    if (!fd) {
        const int error = errno;
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(refused(path, "is a link"));
        return std::unexpected(CoreError::io_errno(path, error));
    }
    struct stat st{};
    if (::fstat(fd.fd(), &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (auto own = require_own(st, path); !own) return std::unexpected(std::move(own.error()));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.fd(), 0700) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    return Folder{std::move(fd), path};
}

// The staging folder, which must be this user's own folder and not a link to one.
Result<Folder> open_staging(const std::filesystem::path& path) { return open_own_folder(path, O_NOFOLLOW); }

// One file as it was checked: whatever is renamed into place must be this very file.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Opens `name` in `folder` without following a link and without waiting (a FIFO would wait for a
// writer), and requires this user's own regular file of at most `limit` bytes. None when missing.
Result<std::optional<detail::File>> open_checked(const Folder& folder, std::string_view name, std::uint64_t limit,
                                                 Identity* identity = nullptr) {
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
    if (identity != nullptr) *identity = identity_of(st);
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
                        std::uint64_t limit, std::string* content, Identity* identity = nullptr) {
    const std::filesystem::path path = paths::join(folder.path, name);
    auto file = open_checked(folder, name, limit, identity);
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
    ReleaseDigests digests = detail::parse_record(text);
    for (const std::string_view name : release_files) {
        if (!digests.contains(name)) return std::unexpected(refused(path, fmt::format("has no digest of {}", name)));
    }
    return digests;
}

// Where a release is put in place from, and what happens to the release it replaces.
struct Source {
    std::string_view folder;  // staged_dir, or previous_dir on the way back
    bool tried;               // its engine must answer first: it has never run here
    bool keep_replaced;       // the release in place is kept for a way back (an update beside a connection)
};

// Whether placing from `folder` has begun: its marker is there.
bool placing_begun(const Folder& folder) {
    struct stat st{};
    return ::fstatat(folder.fd.fd(), std::string(placing_marker).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What comes before the first rename of a release into place: the release it replaces is kept for
// a way back, or a release kept earlier goes (it is not the one this release replaces); then the
// marker says, on the disk, that placing has begun.
Result<void> prepare_placing(const CoreManager& manager, const Source& source) {
    if (source.keep_replaced) {
        // An update that cannot keep the release it replaces is placed all the same, as before
        // there was a way back.
        if (auto kept = detail::keep_release_in_place(manager); !kept) {
            logger()->warn("the core release in place is not kept for a way back: {}", kept.error());
        }
    } else if (source.folder != previous_dir) {
        if (auto gone = detail::remove_folder_aside(manager, previous_dir); !gone) return gone;
    }
    const std::filesystem::path folder = manager.file(source.folder);
    return detail::replace_file(paths::join(folder, fmt::format("{}.tmp", placing_marker)), paths::join(folder, placing_marker), "");
}

// Puts the release in place under the update lock. `partly_placed` tells, also on failure, whether
// the engine folder may hold files of this release beside the one before it; `tag` the release
// that VERSION names, once it has been read; `unfinished` that its trial proved nothing either way.
Result<std::string> place_locked(const CoreManager& manager, const Source& source, bool& partly_placed,
                                 std::string& tag, bool& unfinished) {
    // Both folders first: once they are this user's alone, no other user can swap a file in them.
    auto engine = open_own_folder(manager.dir(), 0);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto staging = open_staging(manager.file(source.folder));
    if (!staging) return std::unexpected(std::move(staging.error()));
    auto record = read_record(*staging);
    if (!record) return std::unexpected(std::move(record.error()));

    // The routing-data refresh renames into the same folder under this lock.
    auto lock = detail::FolderLock::acquire(manager.dir());
    if (!lock) return std::unexpected(std::move(lock.error()));

    const SizeLimits& limits = manager.sources().limits;
    // A file no longer there may have been renamed into place only once placing has begun; before,
    // it is a folder whose removal was cut short, and its twin in the engine folder proves nothing.
    const bool begun = placing_begun(*staging);
    std::vector<std::pair<std::string_view, Identity>> staged;
    std::string version;
    std::optional<CoreError> refusal;
    // Every file is looked at, also after a refusal: whether some were placed already decides what
    // the engine folder holds.
    for (const std::string_view name : release_files) {
        const std::string& expected = record->find(name)->second;
        std::string* content = name == version_file ? &version : nullptr;
        Identity identity;
        auto in_staging = check_file(*staging, name, expected, limit_of(name, limits), content, &identity);
        if (!in_staging) {
            if (!refusal) refusal = std::move(in_staging.error());
            continue;
        }
        if (*in_staging) {
            staged.emplace_back(name, identity);
            continue;
        }
        // No longer staged: a placing cut short moved it, when the engine folder's one is the
        // release's.
        auto in_place = begun ? check_file(*engine, name, expected, limit_of(name, limits), content) : Result<bool>(false);
        if (in_place && *in_place) {
            partly_placed = true;
        } else if (!refusal) {
            refusal = refused(paths::join(staging->path, name), "is missing");
        }
    }
    if (refusal) return std::unexpected(std::move(*refusal));
    tag = text::trim(version);
    if (tag.empty() || !text::is_valid_utf8(version)) {
        tag.clear();
        return std::unexpected(refused(paths::join(staging->path, version_file), "names no release"));
    }

    // Tried where it lies, before anything of the engine in place is replaced: a release built for
    // another processor, one that is not a program at all, or one that cannot run what the engine
    // is to run must not take the place of one that runs. A placing that has begun was tried before
    // it began.
    if (source.tried && !begun && std::ranges::any_of(staged, [](const auto& file) { return file.first == engine_file; })) {
        auto trial = detail::try_staged_release(manager, staging->path);
        if (trial.verdict == detail::TrialVerdict::failed) {
            return std::unexpected(CoreError::EngineCannotRun{std::move(trial.why), tag});
        }
        if (trial.verdict == detail::TrialVerdict::unfinished) {
            unfinished = true;
            return std::unexpected(refused(paths::join(staging->path, engine_file), std::move(trial.why)));
        }
    }

    if (!begun) {
        if (auto ready = prepare_placing(manager, source); !ready) return std::unexpected(std::move(ready.error()));
    }
    for (const auto& [name, identity] : staged) {
        const std::string file(name);
        // The engine's files are on the disk under their names before VERSION names their release.
        if (name == version_file) {
            if (auto synced = lib::sync_folder(manager.dir()); !synced) return std::unexpected(std::move(synced.error()));
        }
        if (::renameat(staging->fd.fd(), file.c_str(), engine->fd.fd(), file.c_str()) != 0) {
            return std::unexpected(CoreError::io_errno(manager.file(name), errno));
        }
        partly_placed = true;
        // Whatever was swapped in after the check is not left where the engine is run from.
        struct stat st{};
        if (::fstatat(engine->fd.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(st) != identity) {
            ::unlinkat(engine->fd.fd(), file.c_str(), 0);
            return std::unexpected(refused(manager.file(name), "was replaced while it was put in place"));
        }
    }
    // VERSION names the new release on the disk before the record does: a record of the new files
    // beside the old VERSION would be taken for a damaged record, and the engine check would write
    // one that certifies the new files as the old release.
    if (auto synced = lib::sync_folder(manager.dir()); !synced) return std::unexpected(std::move(synced.error()));
    // The record comes with its release, last: a Connect checks the engine in place against it.
    const std::string record_name(staged_record);
    if (::renameat(staging->fd.fd(), record_name.c_str(), engine->fd.fd(), std::string(installed_record).c_str()) != 0 &&
        errno != ENOENT) {
        return std::unexpected(CoreError::io_errno(manager.file(installed_record), errno));
    }
    if (auto synced = lib::sync_folder(manager.dir()); !synced) return std::unexpected(std::move(synced.error()));
    return tag;
}

Result<std::optional<std::string>> put_in_place(const CoreManager& manager, bool keep_replaced);

}  // namespace

bool has_staged_release(const CoreManager& manager) {
    const std::filesystem::path staging = manager.file(staged_dir);
    struct stat st{};
    return ::lstat(paths::join(staging, version_file).c_str(), &st) == 0 ||
           ::lstat(paths::join(staging, staged_record).c_str(), &st) == 0;
}

Result<std::optional<std::string>> place_staged_release(const CoreManager& manager) {
    if (!has_staged_release(manager)) return std::nullopt;
    // The daily update, staged beside a connection whose engine had started: that engine is kept.
    auto placed = put_in_place(manager, /*keep_replaced=*/true);
    // Placed or refused, the release the day's check found is dealt with.
    if (placed && !*placed) return placed;
    touch_check_marker(manager);
    return placed;
}

Result<std::optional<std::string>> detail::put_staged_release_in_place(const CoreManager& manager) {
    return put_in_place(manager, /*keep_replaced=*/false);
}

Result<std::string> detail::place_previous_release(const CoreManager& manager, bool& partly_placed) {
    std::string tag;
    bool unfinished = false;  // no trial on the way back: the kept release ran here before
    return place_locked(manager, {.folder = previous_dir, .tried = false, .keep_replaced = false}, partly_placed, tag,
                        unfinished);
}

namespace {

Result<std::optional<std::string>> put_in_place(const CoreManager& manager, bool keep_replaced) {
    if (!has_staged_release(manager)) return std::nullopt;
    // An update that holds the lock is still writing: its VERSION is not the one of its files.
    auto update = detail::try_lock(manager.file(update_lock));
    if (!update) return std::unexpected(std::move(update.error()));
    if (!*update) return std::nullopt;

    bool partly_placed = false;
    std::string tag;
    bool unfinished = false;
    auto placed = place_locked(manager, {.folder = staged_dir, .tried = true, .keep_replaced = keep_replaced},
                               partly_placed, tag, unfinished);
    if (!placed && unfinished && detail::kept_for_another_trial(manager, tag, placed.error())) {
        return std::unexpected(std::move(placed.error()));
    }
    if (!placed) {
        const std::string why = detail::loggable(placed.error());
        std::string text = tag.empty() ? fmt::format("staged core release refused and removed: {}", why)
                           : unfinished ? fmt::format("staged core release {} removed until another day's check: {}", tag, why)
                                        : fmt::format("staged core release {} refused and removed: {}", tag, why);
        if (partly_placed) {
            // Files of two releases: without VERSION the folder counts as holding no engine, and the
            // next preparation installs one whole instead of starting a mixture.
            (void)detail::forget_installed_engine(manager);
            text += "; the engine is installed again";
        }
        // The same bytes would fail the same way: the daily check leaves this release alone.
        if (placed.error().get_if<CoreError::EngineCannotRun>() != nullptr && !tag.empty()) {
            (void)remember_refused_release(manager, tag);
        }
        logger()->warn("{}", text);
    }
    // Renamed aside first: a removal cut short must not leave a staging folder that looks like a
    // placing cut short.
    (void)detail::remove_folder_aside(manager, staged_dir);
    if (!placed) return std::unexpected(std::move(placed.error()));
    return std::optional<std::string>(std::move(*placed));
}

}  // namespace

}  // namespace velmora::core_manager
