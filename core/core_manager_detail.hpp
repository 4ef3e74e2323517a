// Pieces shared by the sources of the engine installer; not part of its interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core_manager.hpp"
#include "error.hpp"
#include "http.hpp"

namespace velmora::core_manager::detail {

CoreError network(std::string message);

// Fails with CoreError::Network for a status from 400 up.
Result<void> check_status(const http::Response& response);

// GETs `url` and reads the whole body, at most `limit` bytes of it, all within `deadline` when one
// is given. Transport failures, time-outs, statuses from 400 up and a larger body (declared or
// received) are CoreError::Network; `what` names the download in the last.
boost::asio::awaitable<Result<std::string>> fetch_body(const http::Client& client, std::string url,
                                                       std::uint64_t limit, std::string_view what,
                                                       std::optional<std::chrono::milliseconds> deadline);

// The error for a download of `what` over `limit` bytes.
CoreError too_large(std::string_view what, std::uint64_t limit);

// Runs the unpacking `job` on the blocking pool and gives the digests of the files it wrote. An
// exception there must not escape the session's task unreported: it becomes CoreError::Archive
// "extract task panicked".
boost::asio::awaitable<Result<ReleaseDigests>> unpack_on_blocking_pool(std::move_only_function<Result<ReleaseDigests>()> job);

// A file removed when it goes out of scope unless `keep` was called once it was put in place: a
// part or temporary file whose writing failed or was abandoned must not stay beside the engine.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    ~RemovedUnlessKept() {
        std::error_code ignored;
        if (!kept_) std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// An open file that is closed when it goes out of scope.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; the error of close(2) as an errno value, 0 when it went well.
    int close();
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Creates or truncates `path` for writing with `mode` before the umask (links not followed). Never
// waits: anything but a regular file there (a FIFO, a device) is Io naming `path` at once.
Result<File> create_file(const std::filesystem::path& path, unsigned mode);

// Io naming `path` unless `file` is a regular file.
Result<void> require_regular(const File& file, const std::filesystem::path& path);

// The digest of what `fd` reads from its start, or the errno of a read that failed.
std::expected<std::string, int> digest_of(int fd);

// Flushes the file's data to the disk (repeated when interrupted): a file renamed into place before
// its data are on the disk may be found empty after a power cut, under a name that says it is whole.
Result<void> sync(const File& file, const std::filesystem::path& path);

// Writes all of `bytes` (short writes continued, interrupted ones repeated); errors name `path`.
Result<void> write_all(const File& file, std::string_view bytes, const std::filesystem::path& path);

// Writes `path` as an empty file whose modification time is now.
Result<void> touch(const std::filesystem::path& path);

// Takes an exclusive flock on `path` (created 0600 when missing) without waiting: the lock while
// the file stays open, none when another holder has it.
Result<std::optional<File>> try_lock(const std::filesystem::path& path);

// The largest VERSION read: a release tag and a line end, with room to spare.
inline constexpr std::uint64_t version_size_limit = 4096;

// The trimmed content of a VERSION file; none when it is unreadable, not a regular file (never
// waited on), not UTF-8 or blank.
std::optional<std::string> read_version(const std::filesystem::path& path);

// The content of a VERSION file that names `tag`.
std::string version_text(std::string_view tag);

// Records `tag` as the installed release: VERSION.tmp, then a rename over VERSION.
Result<void> write_version(const std::filesystem::path& dir, std::string_view tag);

// Writes `bytes` to `temporary`, syncs it, renames it over `target` and syncs the folder, so that
// the new content is on the disk before its name is: Io naming the temporary file for the write,
// the target for the rename.
Result<void> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                          std::string_view bytes);

// The largest record read: four lines of a digest and a name, and a refusal.
inline constexpr std::uint64_t record_size_limit = 4096;

// The text of a release's record: the digest and name of each file, VERSION's included, as a
// ".sha256sum" file lists them.
std::string record_text(const ReleaseDigests& digests, std::string_view tag);

// The digests a record lists, by file name; lines of another form are skipped.
ReleaseDigests parse_record(std::string_view text);

// The release a record remembers as refused.
std::optional<std::string> refused_in(std::string_view text);

// The installed record's digests; none when it is missing, unreadable or lacks a file's.
std::optional<ReleaseDigests> installed_digests(const CoreManager& manager);

// Writes the installed record for the files of `digests` and `tag`, keeping a remembered refusal.
Result<void> write_installed_record(const CoreManager& manager, const ReleaseDigests& digests, std::string_view tag);

// Makes the folder count as holding no engine: VERSION is removed (and the removal synced), so
// that the next `ensure_installed` installs a release whole. Only for a folder that holds files of
// two releases, which no engine may run.
Result<void> forget_installed_engine(const CoreManager& manager);

// Removes the folder `name` of the engine folder so that no kill or power cut can leave part of it
// under its own name: it is renamed aside ("<name>.gone"), the rename synced, and only then removed.
// A folder that is not there is no failure.
Result<void> remove_folder_aside(const CoreManager& manager, std::string_view name);

// Keeps the release in place (xray, geoip.dat and geosite.dat linked, VERSION and a record of what
// was linked written) in the previous release's folder, made whole beside it and renamed into
// place, then synced. Nothing is kept when the folder names no release or a previous release waits
// already (the release in place never started: the one before it is the one that did). The engine
// folder must have been made this user's alone. Blocking.
Result<void> keep_release_in_place(const CoreManager& manager);

// `place_staged_release` without counting the day as checked and without keeping the release it
// replaces: for an installation that is no daily check (tunnel mode's newer engine, an engine
// installed again), whose engine in place is not known to have started. A previous release kept
// earlier goes before the first rename: it is not the one this release replaces.
Result<std::optional<std::string>> put_staged_release_in_place(const CoreManager& manager);

// Puts the release kept in the previous release's folder in place, checked against its record as
// any release is but not tried (it ran here). `partly_placed` as for a staged release.
Result<std::string> place_previous_release(const CoreManager& manager, bool& partly_placed);

// The text of a record with `tag` as its one refusal (none: without any).
std::string with_refusal(std::string_view record, std::optional<std::string_view> tag);

// An exclusive flock on the engine folder, held while files are written and renamed in it, so
// that the unpacking and the routing-data refresh never mix their geoip.dat.tmp and geosite.dat.tmp.
class FolderLock {
public:
    // Waits for the lock; blocking.
    static Result<FolderLock> acquire(const std::filesystem::path& dir);

private:
    explicit FolderLock(File file) : file_(std::move(file)) {}
    File file_;  // closing it releases the lock
};

}  // namespace velmora::core_manager::detail
