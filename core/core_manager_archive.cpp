// Unpacking the engine archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace asio = boost::asio;

namespace {

// The files taken from the archive, in this order; every other entry is ignored.
constexpr std::array<std::string_view, 3> archive_entries = {engine_file, geoip_file, geosite_file};

// Entries are copied through a buffer of this size: never one sized from what the archive claims.
constexpr std::size_t copy_buffer_size = 256 * 1024;

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

CoreError archive_error(std::string message) { return CoreError::Archive{std::move(message)}; }

std::filesystem::path temporary_of(const std::filesystem::path& dir, std::string_view name) {
    return paths::join(dir, fmt::format("{}.tmp", name));
}

// The most bytes an entry may unpack to.
std::uint64_t limit_of(std::string_view name, const SizeLimits& limits) {
    return name == engine_file ? limits.archive : limits.geo_data;
}

// The error for an entry that unpacks to more than `limit` bytes.
CoreError too_large_entry(std::string_view name, std::uint64_t limit) {
    if (limit != 0 && limit % (1 << 20) == 0) return archive_error(fmt::format("{} unpacks to more than {} MiB", name, limit >> 20));
    if (limit != 0 && limit % (1 << 10) == 0) return archive_error(fmt::format("{} unpacks to more than {} KiB", name, limit >> 10));
    return archive_error(fmt::format("{} unpacks to more than {} bytes", name, limit));
}

// The index of the entry called exactly `name` (raw bytes, case and folders significant).
Result<zip_uint64_t> locate_entry(zip_t* archive, std::string_view name) {
    const std::string wanted(name);
    const zip_int64_t index = zip_name_locate(archive, wanted.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::unexpected(archive_error(fmt::format("{}: {}", name, zip_strerror(archive))));
    return static_cast<zip_uint64_t>(index);
}

// The size the archive records for an entry, when it records one.
std::optional<std::uint64_t> declared_size(const zip_stat_t& stat) {
    if ((stat.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
    return stat.size;
}

struct OpenEntry {
    Entry entry;
    std::optional<std::uint64_t> declared;  // the size the archive records for it
};

// Opens the entry called exactly `name`.
Result<OpenEntry> open_entry(zip_t* archive, std::string_view name) {
    auto index = locate_entry(archive, name);
    if (!index) return std::unexpected(std::move(index.error()));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, *index, 0, &stat) != 0) {
        return std::unexpected(archive_error(fmt::format("{}: {}", name, zip_strerror(archive))));
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
        return std::unexpected(archive_error(fmt::format("{}: encrypted entries are not supported", name)));
    }
    Entry entry(zip_fopen_index(archive, *index, 0));
    if (!entry) return std::unexpected(archive_error(fmt::format("{}: {}", name, zip_strerror(archive))));
    return OpenEntry{std::move(entry), declared_size(stat)};
}

// Copies one entry into its temporary file, at most `limit` bytes and no more than it declares,
// sets its mode, syncs it and renames it into place; returns the digest of what was written. The
// temporary file is gone again on every error.
Result<std::string> unpack_entry(zip_t* archive, std::string_view name, const std::filesystem::path& dir,
                          std::uint64_t limit, std::vector<char>& buffer) {
    auto opened = open_entry(archive, name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Entry& entry = opened->entry;
    const std::filesystem::path temporary = temporary_of(dir, name);
    const std::filesystem::path target = paths::join(dir, name);
    // An entry that inflates past what it declares stops there: what it declares was checked.
    const std::uint64_t declared = opened->declared.value_or(limit);
    const std::uint64_t cap = std::min(declared, limit);

    auto file = detail::create_file(temporary, 0666);
    if (!file) return std::unexpected(std::move(file.error()));
    detail::RemovedUnlessKept unpacked(temporary);  // from here on, gone again on every error
    sha256::Hasher hasher;
    std::uint64_t written_so_far = 0;
    for (;;) {
        // One byte past the cap is asked for, so that an entry of exactly the cap is told apart
        // from a larger one.
        const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), cap - written_so_far + 1);
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), wanted);
        if (n < 0) return std::unexpected(CoreError::io_message(temporary, zip_file_strerror(entry.get())));
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > cap - written_so_far) {
            return std::unexpected(declared < limit
                                       ? archive_error(fmt::format("{} unpacks to more than the {} bytes it declares", name, declared))
                                       : too_large_entry(name, limit));
        }
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        if (auto written = detail::write_all(*file, piece, temporary); !written) {
            return std::unexpected(std::move(written.error()));
        }
        hasher.update(piece);
        written_so_far += static_cast<std::uint64_t>(n);
    }
    // Closing the entry is where a short or damaged stream may show up last.
    if (const int error = zip_fclose(entry.release()); error != 0) {
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, error);
        std::string message = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        return std::unexpected(CoreError::io_message(temporary, std::move(message)));
    }
    // The engine may later carry network capabilities: only its owner may run it.
    if (name == engine_file && ::fchmod(file->fd(), 0700) != 0) {
        return std::unexpected(CoreError::io_errno(temporary, errno));
    }
    // On the disk before its name is: after a power cut the name must not stand for an empty file.
    if (auto synced = detail::sync(*file, temporary); !synced) return std::unexpected(std::move(synced.error()));
    if (const int error = file->close(); error != 0) return std::unexpected(CoreError::io_errno(temporary, error));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(CoreError::io_errno(target, errno));
    unpacked.keep();
    return hasher.finish_hex();
}

}  // namespace

Result<ReleaseDigests> extract_engine(const std::filesystem::path& archive_path, const std::filesystem::path& dir,
                            const SizeLimits& limits) {
    detail::File source(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return std::unexpected(CoreError::io_errno(archive_path, errno));

    int error = 0;
    Archive archive(zip_fdopen(source.fd(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, error);
        std::string message = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        return std::unexpected(archive_error(std::move(message)));
    }
    (void)source.release();  // the archive owns the descriptor now

    // An entry that says it is too large is refused before any file is replaced; one that is
    // missing or damaged is found at its turn.
    for (const std::string_view name : archive_entries) {
        const auto index = locate_entry(archive.get(), name);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (!index || zip_stat_index(archive.get(), *index, 0, &stat) != 0) continue;
        const auto size = declared_size(stat);
        if (size && *size > limit_of(name, limits)) return std::unexpected(too_large_entry(name, limit_of(name, limits)));
    }

    auto lock = detail::FolderLock::acquire(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    std::vector<char> buffer(copy_buffer_size);
    ReleaseDigests digests;
    for (const std::string_view name : archive_entries) {
        auto unpacked = unpack_entry(archive.get(), name, dir, limit_of(name, limits), buffer);
        if (!unpacked) return std::unexpected(std::move(unpacked.error()));
        digests.emplace(name, std::move(*unpacked));
    }
    // The new names are on the disk before VERSION says that they are the release's.
    if (auto synced = lib::sync_folder(dir); !synced) return std::unexpected(std::move(synced.error()));
    return digests;
}

}  // namespace velmora::core_manager
