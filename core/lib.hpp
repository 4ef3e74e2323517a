// File helpers shared by the core library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velmora::lib {

// Replaces `path` with `bytes` in one step: writes a new file of its own in the same folder
// ("profiles.tmp-" and six random characters for profiles.json, mode 0600, never through a link),
// syncs it, renames it over the target and syncs the folder, so that a save that reported success
// survives a power cut. Missing parent folders are made with mode 0700 and synced into their own
// parents. After a failure the temporary file is gone and the target keeps its old content; two
// saves at once each put a whole file in place.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same with a temporary file of the caller's choosing, which must sit in the target's folder.
// It is truncated when present, and stays after a failure.
Result<void> write_atomic(const std::filesystem::path& path, const std::filesystem::path& temporary,
                          std::string_view bytes);

// The sibling whose name begins the temporary files of write_atomic.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Removes the temporary files that saves of `path` by write_atomic left behind when they were
// killed part-way: each is a whole or partial copy of the file, secrets included. Only names of
// exactly that form are touched, and only files no save holds right now (a save keeps its file
// locked until the rename). Returns how many were removed.
Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& path);

// Moves a file that cannot be read out of the way, to "<name>.broken-<unix seconds>" (with a
// counter when that exists), so that nothing saved later replaces what it held. Never replaces an
// earlier copy. Returns the new path, or none when the file could not be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path);

// Makes the entries of `dir` (a file renamed into it, a folder made in it) survive a power cut:
// until the folder itself is synced, a new entry may be lost although the call reported success.
Result<void> sync_folder(const std::filesystem::path& dir);

// Makes a file that another program has put in place (a desktop tool writes a new copy and renames
// it over the old) survive a power cut: the file's data, and its entry in the folder that holds it,
// the folder of the file a link names when `path` is a link. Without the folder's sync the rename
// may be undone by a power cut while later writes of our own are kept. A file that is not there
// has its folder synced all the same; a folder that is not there holds nothing to sync.
Result<void> sync_entry(const std::filesystem::path& path);

// Makes `dir` and its missing ancestors with mode 0700, each synced into its parent; folders that
// exist are left alone.
Result<void> make_private_dirs(const std::filesystem::path& dir);

// Makes `dir` as make_private_dirs does, then makes sure the folder itself is this user's alone:
// not a link (links above it, such as a linked home, are followed as anywhere else), owned by the
// effective user and writable by nobody else. A folder whose files name processes to be signalled
// must not be one another user can fill or read for us. Io naming `dir` ("is a link", "belongs to
// another user", "others may write to it") when it is not so; nothing is changed in it then.
Result<void> make_own_folder(const std::filesystem::path& dir);

// Opens `path` for writing, emptied, and made with `mode` when missing, without following a link
// and without waiting: a FIFO at that name would wait for a reader for ever. Anything but a regular
// file fails with CoreError::Io "is not a regular file". The descriptor is the caller's to close.
Result<int> create_regular_file(const std::filesystem::path& path, unsigned mode);

// The whole content of a file, or none when it does not exist. Any other failure (no permission, a
// folder, a FIFO or anything else that is not a regular file, an I/O error) is CoreError::Io naming
// `path`, at once.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The same for a file that must hold at most `limit` bytes: a larger one is CoreError::Io "is larger
// than N bytes", found without reading more than a buffer past the limit.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::uint64_t limit);

// The absolute path of the first executable regular file called `name` (links followed) in the
// folders of PATH, in order. Only absolute entries are searched: an empty entry means the current
// folder and a relative one depends on it, so a program lying in whatever folder Velmora was started
// from would run. Callers start the path found, never the bare name; none when PATH is unset, when
// nothing fits or when `name` is empty or holds a "/".
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace velmora::lib
