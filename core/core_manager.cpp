// The engine folder, its small queries, the text rules and the release listing.
#include "core_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "core_manager_detail.hpp"
#include "json.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace asio = boost::asio;

// ---- shared pieces ----

namespace detail {

CoreError network(std::string message) { return CoreError::Network{std::move(message)}; }

// Any status from 400 up becomes a network error naming the status; every lower status passes, so
// the caller goes on to read the body.
Result<void> check_status(const http::Response& response) {
    if (response.status() >= 400) {
        return std::unexpected(network(fmt::format("the server answered with HTTP status {}", response.status())));
    }
    return {};
}

// Names the limit in the largest unit that divides it exactly: 8 << 20 reads as "8 MiB", 64 << 10
// as "64 KiB", 1000 as "1000 bytes". The zero test keeps a limit of 0 from reading as "0 MiB",
// since 0 divides by every unit.
CoreError too_large(std::string_view what, std::uint64_t limit) {
    if (limit != 0 && limit % (1 << 20) == 0) return network(fmt::format("the {} is larger than {} MiB", what, limit >> 20));
    if (limit != 0 && limit % (1 << 10) == 0) return network(fmt::format("the {} is larger than {} KiB", what, limit >> 10));
    return network(fmt::format("the {} is larger than {} bytes", what, limit));
}

// Reads a whole response into memory, with two size checks. A declared Content-Length over `limit`
// is refused before any of the body is read. Every chunk is then counted as it arrives, because
// the length may be missing or untrue. `deadline` covers this one request.
asio::awaitable<Result<std::string>> fetch_body(const http::Client& client, std::string url, std::uint64_t limit,
                                                std::string_view what, std::optional<std::chrono::milliseconds> deadline) {
    auto response = co_await client.get(http::Request{std::move(url), {}, deadline});
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto ok = check_status(*response); !ok) co_return std::unexpected(std::move(ok.error()));
    const std::optional<std::uint64_t> length = response->content_length();
    if (length && *length > limit) co_return std::unexpected(too_large(what, limit));
    std::string body;
    // Reserving is bounded here, because a declared length above `limit` has already returned.
    if (length) body.reserve(*length);
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        // An empty optional chunk marks the end of the body.
        if (!*chunk) break;
        // Compares against the room left instead of adding sizes, so nothing can overflow;
        // `body.size()` never exceeds `limit`, so the subtraction cannot wrap. With a 64 KiB limit
        // and 60 KiB read, an 8 KiB chunk exceeds the 4 KiB left and is refused.
        if ((*chunk)->size() > limit - body.size()) co_return std::unexpected(too_large(what, limit));
        body += **chunk;
    }
    co_return body;
}

// Closes the descriptor this object holds before taking the other's, which is left at -1. The
// self-move check keeps an object from closing its own descriptor and then keeping the closed
// number.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() { close(); }

// Returns 0 or the errno of a failed close. `fd_` is set to -1 before the system call, so a second
// call, or the destructor after an explicit close, does nothing and returns 0.
int File::close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    // After EINTR the descriptor is gone on Linux; only a real failure counts.
    return result == 0 || errno == EINTR ? 0 : errno;
}

// Uses fstat on the open descriptor, so the file checked is the one actually opened, not whatever
// the path names by then.
Result<void> require_regular(const File& file, const std::filesystem::path& path) {
    struct stat opened{};
    if (::fstat(file.fd(), &opened) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(CoreError::io_message(path, "is not a regular file"));
    return {};
}

Result<File> create_file(const std::filesystem::path& path, unsigned mode) {
    // Without waiting: a FIFO at that name would hold the thread until some reader came, for ever.
    auto fd = lib::create_regular_file(path, mode);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return File(*fd);
}

Result<void> sync(const File& file, const std::filesystem::path& path) {
    // Retries only when a signal interrupts; any other failure is returned with the path for the
    // message.
    while (::fsync(file.fd()) != 0) {
        if (errno != EINTR) return std::unexpected(CoreError::io_errno(path, errno));
    }
    return {};
}

// `write` may take only part of the buffer, so the loop repeats until every byte is written. A
// return of 0 is treated as a failure, so the loop cannot spin for ever.
Result<void> write_all(const File& file, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CoreError::io_errno(path, errno));
        }
        if (n == 0) return std::unexpected(CoreError::io_message(path, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates the file or empties it. futimens with a null time list sets both its access and
// modification times to now, which `is_stale` then reads.
Result<void> touch(const std::filesystem::path& path) {
    auto file = create_file(path, 0666);
    if (!file) return std::unexpected(std::move(file.error()));
    // Truncating an empty file need not change its time on every file system; say it outright.
    if (::futimens(file->fd(), nullptr) != 0) return std::unexpected(CoreError::io_errno(path, errno));
    // The close result is checked, because close can report a write error that was delayed until
    // then.
    if (const int error = file->close(); error != 0) return std::unexpected(CoreError::io_errno(path, error));
    return {};
}

// The order is write, fsync, close, rename, then sync the folder. The target keeps its old content
// until the rename, and the final folder sync makes the rename itself last through a power cut.
Result<void> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                          std::string_view bytes) {
    auto file = create_file(temporary, 0666);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = write_all(*file, bytes, temporary); !written) return written;
    if (auto synced = sync(*file, temporary); !synced) return synced;
    if (const int error = file->close(); error != 0) return std::unexpected(CoreError::io_errno(temporary, error));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(CoreError::io_errno(target, errno));
    return lib::sync_folder(target.parent_path());
}

Result<void> write_version(const std::filesystem::path& dir, std::string_view tag) {
    // Truncating VERSION in place and then failing to write it (a full disk) would leave an engine
    // that no longer counts as installed, and a connection without network could not start.
    return replace_file(paths::join(dir, fmt::format("{}.tmp", version_file)), paths::join(dir, version_file),
                        version_text(tag));
}

// A tag and a newline; `read_version` trims the newline away again.
std::string version_text(std::string_view tag) { return fmt::format("{}\n", tag); }

// Returns none when another holder already has the lock. O_NOFOLLOW refuses a link at the lock's
// name, and O_NONBLOCK keeps the open from waiting on a FIFO. The lock lasts as long as the
// returned File stays open.
Result<std::optional<File>> try_lock(const std::filesystem::path& path) {
    File file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(CoreError::io_errno(path, errno));
    if (auto regular = require_regular(file, path); !regular) return std::unexpected(std::move(regular.error()));
    while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) return std::unexpected(CoreError::io_errno(path, errno));
    }
    return std::optional<File>(std::move(file));
}

std::optional<std::string> read_version(const std::filesystem::path& path) {
    // Without waiting: a FIFO at VERSION would hold the connection until some writer came. It
    // counts as unreadable, and the installation that follows renames a whole VERSION over it.
    // A larger one is damaged, and is not read whole to find that out.
    const auto read = lib::read_file(path, version_size_limit);
    // A failed read, or one that yields no content, counts as no version.
    if (!read || !*read) return std::nullopt;
    const std::string& bytes = **read;
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    const std::string_view version = text::trim(bytes);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

// Waits as long as needed for an exclusive flock on the folder itself. The lock is held for the
// life of the returned FolderLock.
Result<FolderLock> FolderLock::acquire(const std::filesystem::path& dir) {
    File folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(CoreError::io_errno(dir, errno));
    while (::flock(folder.fd(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(CoreError::io_errno(dir, errno));
    }
    return FolderLock(std::move(folder));
}

}  // namespace detail

// ---- the manager ----

CoreManager::CoreManager(std::filesystem::path dir, http::Client client, Sources sources)
    : dir_(std::move(dir)), client_(std::move(client)), sources_(std::move(sources)) {}

// Redirects are followed up to ten times, and each of them must stay on https.
CoreManager CoreManager::create(std::filesystem::path dir, std::string_view user_agent, Sources sources) {
    // No overall deadline: the archive is tens of megabytes and may come over a slow line. Only a
    // transfer that stalls fails; the small files get their own limit per request.
    http::Client client(http::ClientOptions{
        .user_agent = std::string(user_agent),
        .deadline = std::nullopt,
        .low_speed = sources.times.low_speed,
        .ca_bundle = sources.ca_bundle,
        .max_redirects = 10,
        .https_only = true,
    });
    return CoreManager(std::move(dir), std::move(client), std::move(sources));
}

std::filesystem::path CoreManager::file(std::string_view name) const { return paths::join(dir_, name); }

// ---- the folder ----

bool is_installed(const CoreManager& manager) {
    // stat follows links, so a link to a regular file counts. Any of the three missing, or not a
    // regular file, makes the folder count as not installed.
    for (const std::string_view name : {engine_file, geoip_file, geosite_file}) {
        struct stat st{};
        if (::stat(manager.file(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
    return true;
}

std::optional<std::string> installed_version(const CoreManager& manager) {
    return detail::read_version(manager.file(version_file));
}

void touch_check_marker(const CoreManager& manager) { (void)detail::touch(manager.file(check_marker)); }

// Works in 128-bit nanoseconds, so that seconds times 10^9 cannot overflow. The age is truncated
// to whole seconds before the comparison: 86399.9 s gives 86399 and is not stale, while 86400.0 s
// is.
bool is_stale(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return true;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    const auto to_ns = [](const timespec& t) {
        return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const __int128 age_ns = to_ns(now) - to_ns(st.st_mtim);
    // A modification time in the future counts as due, so a clock set back cannot postpone the
    // check for ever.
    if (age_ns < 0) return true;
    return age_ns / 1'000'000'000 >= marker_max_age.count();
}

// ---- text rules ----

std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view tag) {
    tag = text::trim(tag);
    while (tag.starts_with('v')) tag.remove_prefix(1);
    std::array<std::uint32_t, 3> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t dot = tag.find('.');
        if (dot == std::string_view::npos && i < fields.size() - 1) return std::nullopt;
        std::string_view piece = tag.substr(0, dot);
        tag = dot == std::string_view::npos ? std::string_view{} : tag.substr(dot + 1);
        // One '+' per field is dropped here, because from_chars takes no sign. The digit check
        // that follows refuses every other sign or letter.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        if (piece.empty() || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // A field above 4294967295 fails here as out of range.
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), fields[i]);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    }
    return fields;
}

// The arrays compare field by field in order: 26.7.11 and 26.8.0 pass, 26.7.10 fails. A tag that
// does not parse never supports a tunnel.
bool supports_tunnel(std::string_view tag) {
    constexpr std::array<std::uint32_t, 3> first_with_tunnel{26, 7, 11};
    const auto version = parse_version(tag);
    return version && *version >= first_with_tunnel;
}

namespace {

// `text` lower-cased when it is a SHA-256 digest in hexadecimal.
std::optional<std::string> hex_digest_of(std::string_view text) {
    if (!sha256::is_hex_digest(text)) return std::nullopt;
    return text::ascii_lower(text);
}

}  // namespace

// Walks the text line by line. The `<=` also visits a last line that has no newline, and the walk
// ends once `pos` passes the end. Names are compared ignoring case. A SHA256 line whose value is
// not a digest is skipped, and the first valid one wins.
std::optional<std::string> parse_dgst(std::string_view content) {
    std::size_t pos = 0;
    while (pos <= content.size()) {
        const std::size_t end = std::min(content.find('\n', pos), content.size());
        const std::string_view line = content.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name = text::ascii_lower(text::trim(line.substr(0, equals)));
        if (name != "sha2-256" && name != "sha256") continue;
        if (auto digest = hex_digest_of(text::trim(line.substr(equals + 1)))) return digest;
    }
    return std::nullopt;
}

// Takes the text up to the first character with the White_Space property, after trimming. For
// "ab12…  geoip.dat" that is the digest before the blanks.
std::optional<std::string> parse_sha256sum(std::string_view content) {
    content = text::trim(content);
    // The first word ends at the first character with the White_Space property; the text is UTF-8,
    // so it is walked character by character.
    std::size_t end = 0;
    while (end < content.size()) {
        const auto lead = static_cast<unsigned char>(content[end]);
        // Derives the character length from the lead byte: 0xF0 and up is 4 bytes, 0xE0 up is 3,
        // 0xC0 up is 2, anything else is 1. The length is clipped to what remains of the text, so
        // a cut-off character cannot read past the end.
        const std::size_t length = std::min<std::size_t>(lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1,
                                                         content.size() - end);
        if (text::contains_white_space(content.substr(end, length))) break;
        end += length;
    }
    return hex_digest_of(content.substr(0, end));
}

// ---- the release listing ----

namespace {

struct ApiAsset {
    std::string name;
    std::string browser_download_url;
};

struct ApiRelease {
    std::string tag_name;
    bool prerelease = false;
    std::vector<ApiAsset> assets;
};

// Only "name" and "browser_download_url" are required of an asset.
ApiAsset read_asset(const json::Node& node) {
    const json::ObjectReader object(node, "struct ApiAsset");
    return ApiAsset{json::read_string(object.required("name")),
                    json::read_string(object.required("browser_download_url"))};
}

ApiRelease read_release(const json::Node& node) {
    const json::ObjectReader object(node, "struct ApiRelease");
    return ApiRelease{json::read_string(object.required("tag_name")), json::read_bool(object.required("prerelease")),
                      json::read_array(object.required("assets"), read_asset)};
}

// Finds the first asset with exactly this name. The pointer points into `release` and is valid
// only while that release lives.
const ApiAsset* find_asset(const ApiRelease& release, std::string_view name) {
    const auto it = std::ranges::find(release.assets, name, &ApiAsset::name);
    return it == release.assets.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string_view> archive_for(std::string_view machine) {
    // Xray-linux-64.zip holds an x86-64 program; the other builds are not installed by this program.
    if (machine == "x86_64") return archive_asset;
    return std::nullopt;
}

namespace {

// If uname fails, "unknown" is returned, which `archive_for` then refuses.
std::string this_machine() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return names.machine;
}

}  // namespace

asio::awaitable<Result<EngineRelease>> fetch_release(const CoreManager& manager, bool allow_prerelease,
                                                     std::optional<std::chrono::milliseconds> deadline) {
    // An archive that can never run here is not downloaded, nor is the listing asked for one.
    const std::string machine = manager.sources().machine.value_or(this_machine());
    if (!archive_for(machine)) co_return std::unexpected(CoreError::NoReleaseAsset{machine});
    const std::string& listing = manager.sources().releases_url;
    // With pre-releases allowed, the listing asks for ten releases and reads an array. Otherwise
    // "/latest" returns one object, which is wrapped in a one-element vector below.
    std::string url = allow_prerelease ? fmt::format("{}?per_page=10", listing) : fmt::format("{}/latest", listing);
    auto body = co_await detail::fetch_body(manager.client(), std::move(url), manager.sources().limits.listing,
                                            "release listing", deadline.value_or(manager.sources().times.small_file));
    if (!body) co_return std::unexpected(std::move(body.error()));

    auto releases = json::read(*body, [&](const json::Node& root) {
        if (allow_prerelease) return json::read_array(root, read_release);
        return std::vector<ApiRelease>{read_release(root)};
    });
    if (!releases) {
        co_return std::unexpected(detail::network("the release listing is unreadable: " + releases.error().to_string()));
    }
    // Releases are taken in the order the listing gives them, and the first that carries the
    // archive is chosen. A "/latest" answer marked as a pre-release is skipped, which ends in
    // NoReleaseAsset naming the archive.
    for (const ApiRelease& release : *releases) {
        if (release.prerelease && !allow_prerelease) continue;
        const ApiAsset* archive = find_asset(release, archive_asset);
        if (archive == nullptr) continue;
        const ApiAsset* digest = find_asset(release, digest_asset);
        // A release with the archive but no digest file ends the search with an error. It does not
        // fall back to an older release, because its download could not be verified.
        if (digest == nullptr) co_return std::unexpected(CoreError::NoReleaseAsset{std::string(digest_asset)});
        co_return EngineRelease{release.tag_name, archive->browser_download_url, digest->browser_download_url};
    }
    co_return std::unexpected(CoreError::NoReleaseAsset{std::string(archive_asset)});
}

}  // namespace velmora::core_manager
