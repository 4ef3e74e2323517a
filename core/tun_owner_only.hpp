// The engine that carries the tunnel capabilities is its owner's alone: nobody else may run it or
// reach it. The helper closes the file before it grants; an engine granted by an earlier version
// may still be open (0755) and is never shown to the helper again while its capabilities last.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace velmora::tun {

// Takes every right of group and others (and any set-id bit) from the engine file and its folder,
// which must belong to this user: a regular file with no other name (hard link) in a folder,
// neither of them a link. Nothing is changed unless both are so, nor what is closed already; the
// file keeps its capabilities. Io naming the path that is not as it should be or cannot be changed.
Result<void> keep_to_owner(const std::filesystem::path& engine);

}  // namespace velmora::tun
