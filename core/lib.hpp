// File helpers shared by the core library.
#pragma once

#include <filesystem>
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

}  // namespace velmora::lib
