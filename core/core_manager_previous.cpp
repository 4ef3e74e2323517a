// The way back: the release an update replaces stays whole beside the engine folder until the new
// one has started and listened once. A new release that passed every trial can still fail at its
// first real start (a crash once it runs, a setting it no longer takes); the release that had
// started then goes back into place, and the new one is remembered as refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace velmora::core_manager {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("velmora_core::core_manager"); }

// Where the previous release's folder is filled before it is renamed into place: a kill while it is
// filled leaves nothing under the name that a way back relies on.
constexpr std::string_view previous_being_made = "previous.new";

bool exists_unfollowed(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The digest of this user's own regular file at `path`, links not followed.
Result<std::string> digest_of_own_file(const std::filesystem::path& path) {
    detail::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::unexpected(CoreError::io_errno(path, errno));
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(CoreError::io_message(path, "is not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(CoreError::io_message(path, "belongs to another user"));
    auto digest = detail::digest_of(file.fd());
    if (!digest) return std::unexpected(CoreError::io_errno(path, digest.error()));
    return std::move(*digest);
}

// The record of the previous release's folder; none when it cannot be read.
std::optional<std::string> previous_record(const CoreManager& manager) {
    auto read = lib::read_file(paths::join(manager.file(previous_dir), staged_record), detail::record_size_limit);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

Result<void> fill_previous_folder(const CoreManager& manager, const std::filesystem::path& made, const std::string& tag) {
    if (::mkdir(made.c_str(), 0700) != 0) return std::unexpected(CoreError::io_errno(made, errno));
    ReleaseDigests digests;
    for (const std::string_view name : {engine_file, geoip_file, geosite_file}) {
        // Linked, not copied: the very files that ran, at no cost in disk space.
        const std::filesystem::path kept = paths::join(made, name);
        if (::link(manager.file(name).c_str(), kept.c_str()) != 0) return std::unexpected(CoreError::io_errno(kept, errno));
        auto digest = digest_of_own_file(kept);
        if (!digest) return std::unexpected(std::move(digest.error()));
        digests.emplace(name, std::move(*digest));
    }
    if (auto written = detail::write_version(made, tag); !written) return written;
    // The refusals of the engine folder's record are the previous release's too once it comes back.
    const std::string record = detail::with_refusal(detail::record_text(digests, tag), refused_release(manager));
    if (auto written = detail::replace_file(paths::join(made, fmt::format("{}.tmp", staged_record)),
                                            paths::join(made, staged_record), record);
        !written) {
        return written;
    }
    return lib::sync_folder(made);
}

}  // namespace

Result<void> detail::remove_folder_aside(const CoreManager& manager, std::string_view name) {
    const std::filesystem::path folder = manager.file(name);
    const std::filesystem::path aside = manager.file(fmt::format("{}.gone", name));
    std::error_code error;
    // What an earlier removal left: the name must be free for this one.
    std::filesystem::remove_all(aside, error);
    if (error) return std::unexpected(CoreError::io(aside, error));
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(CoreError::io_errno(folder, errno));
    }
    if (auto synced = lib::sync_folder(manager.dir()); !synced) return synced;
    std::filesystem::remove_all(aside, error);
    if (error) return std::unexpected(CoreError::io(aside, error));
    return {};
}

Result<void> detail::keep_release_in_place(const CoreManager& manager) {
    const std::optional<std::string> tag = installed_version(manager);
    if (!tag || !is_installed(manager)) return {};
    if (exists_unfollowed(manager.file(previous_dir))) return {};
    const std::filesystem::path made = manager.file(previous_being_made);
    std::error_code error;
    std::filesystem::remove_all(made, error);
    if (error) return std::unexpected(CoreError::io(made, error));
    if (auto filled = fill_previous_folder(manager, made, *tag); !filled) {
        std::filesystem::remove_all(made, error);
        return filled;
    }
    if (::rename(made.c_str(), manager.file(previous_dir).c_str()) != 0) {
        return std::unexpected(CoreError::io_errno(manager.file(previous_dir), errno));
    }
    return lib::sync_folder(manager.dir());
}

std::optional<std::string> previous_release(const CoreManager& manager) {
    const std::filesystem::path folder = manager.file(previous_dir);
    if (!exists_unfollowed(paths::join(folder, staged_record))) return std::nullopt;
    return detail::read_version(paths::join(folder, version_file));
}

bool way_back_cut_short(const CoreManager& manager) {
    return exists_unfollowed(paths::join(manager.file(previous_dir), placing_marker));
}

Result<WayBack> go_back_to_previous_release(const CoreManager& manager) {
    const std::filesystem::path folder = manager.file(previous_dir);
    const std::optional<std::string> back = detail::read_version(paths::join(folder, version_file));
    const std::optional<std::string> record = previous_record(manager);
    // Cut short after its record, which moves last, was in place: the release is back already.
    if (!record && way_back_cut_short(manager)) {
        if (const auto in_place = installed_version(manager)) {
            (void)detail::remove_folder_aside(manager, previous_dir);
            return WayBack{*in_place, refused_release(manager).value_or("")};
        }
    }
    if (!record || (!back && !way_back_cut_short(manager))) {
        return std::unexpected(CoreError::io_message(folder, "holds no whole release"));
    }
    std::string refused;
    if (!way_back_cut_short(manager)) {
        refused = installed_version(manager).value_or("");
        if (refused == *back) refused.clear();
        if (!refused.empty()) {
            // Remembered before anything moves: in the record that comes back with the release, and
            // meanwhile in the record in place.
            if (auto written = detail::replace_file(paths::join(folder, fmt::format("{}.tmp", staged_record)),
                                                    paths::join(folder, staged_record), detail::with_refusal(*record, refused));
                !written) {
                return std::unexpected(std::move(written.error()));
            }
            (void)remember_refused_release(manager, refused);
        }
        if (auto begun = detail::replace_file(paths::join(folder, fmt::format("{}.tmp", placing_marker)),
                                              paths::join(folder, placing_marker), "");
            !begun) {
            return std::unexpected(std::move(begun.error()));
        }
    } else {
        refused = detail::refused_in(*record).value_or("");
    }

    bool partly_placed = false;
    auto placed = detail::place_previous_release(manager, partly_placed);
    if (!placed) {
        // A kept release that cannot be placed whole cannot come back. Files of two releases make
        // the folder count as holding no engine, as a staged release cut short does.
        if (partly_placed) (void)detail::forget_installed_engine(manager);
        logger()->warn("the previous core release cannot be put back in place and is removed: {}", placed.error());
        (void)detail::remove_folder_aside(manager, previous_dir);
        return std::unexpected(std::move(placed.error()));
    }
    if (auto gone = detail::remove_folder_aside(manager, previous_dir); !gone) {
        logger()->warn("the previous core release's folder is left: {}", gone.error());
    }
    return WayBack{std::move(*placed), std::move(refused)};
}

void release_served(const CoreManager& manager) {
    // A way back cut short is the next connection's to finish, before any engine starts.
    if (way_back_cut_short(manager)) return;
    std::error_code ignored;
    std::filesystem::remove_all(manager.file(previous_being_made), ignored);
    for (const std::string_view name : {previous_dir, staged_dir}) {
        std::filesystem::remove_all(manager.file(fmt::format("{}.gone", name)), ignored);
    }
    if (!exists_unfollowed(manager.file(previous_dir))) return;
    if (auto gone = detail::remove_folder_aside(manager, previous_dir); !gone) {
        logger()->warn("the previous core release's folder is left: {}", gone.error());
    }
}

}  // namespace velmora::core_manager
