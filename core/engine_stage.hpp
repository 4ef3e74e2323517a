// Progress of an engine installation, reported step by step to the connection session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

namespace engine_stage {
struct Preparing {
    bool operator==(const Preparing&) const = default;
};
struct Downloading {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // the archive's length when the server sent it
    bool operator==(const Downloading&) const = default;
};
struct Verifying {
    bool operator==(const Verifying&) const = default;
};
struct Installing {
    bool operator==(const Installing&) const = default;
};
struct Installed {
    std::string tag;  // the release tag, for example "v26.7.28"
    bool operator==(const Installed&) const = default;
};
// The installed engine cannot be run; a release is installed again, as into an empty folder.
struct Reinstalling {
    bool operator==(const Reinstalling&) const = default;
};
}  // namespace engine_stage

struct EngineStage : std::variant<engine_stage::Preparing, engine_stage::Downloading, engine_stage::Verifying,
                                  engine_stage::Installing, engine_stage::Installed, engine_stage::Reinstalling> {
    using Preparing = engine_stage::Preparing;
    using Downloading = engine_stage::Downloading;
    using Verifying = engine_stage::Verifying;
    using Installing = engine_stage::Installing;
    using Installed = engine_stage::Installed;
    using Reinstalling = engine_stage::Reinstalling;
    using variant::variant;
    bool operator==(const EngineStage&) const = default;
};

// Called synchronously at each installation step; must not block.
using ReportStage = std::function<void(EngineStage)>;

}  // namespace velmora
