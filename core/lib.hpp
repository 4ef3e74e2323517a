// File helpers shared by the core library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velmora::lib {

// Replaces `path` with `bytes` in one step: writes the sibling with the extension "tmp"
// (profiles.json -> profiles.tmp), syncs it and renames it over the target. Missing parent folders
// are made with mode 0700. The temporary file is opened without following links and always gets
// mode 0600. After a failure the temporary file stays and the target keeps its old content.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same with a temporary file of the caller's choosing, which must sit in the target's folder.
Result<void> write_atomic(const std::filesystem::path& path, const std::filesystem::path& temporary,
                          std::string_view bytes);

// The sibling that write_atomic writes before the rename.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Makes `dir` and its missing ancestors with mode 0700; folders that exist are left alone.
Result<void> make_private_dirs(const std::filesystem::path& dir);

// The whole content of a file, or none when it does not exist. Any other failure (no permission, a
// folder, an I/O error) is CoreError::Io naming `path`.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The absolute path of the first executable regular file called `name` (links followed) in the
// folders of PATH, in order. Only absolute entries are searched: an empty entry means the current
// folder and a relative one depends on it, so a program lying in whatever folder Velmora was started
// from would run. Callers start the path found, never the bare name; none when PATH is unset, when
// nothing fits or when `name` is empty or holds a "/".
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace velmora::lib
