// Whether an engine can be run here: a release is tried before it is placed, and the engine in place
// is checked against the record of its release before a Connect runs it. A damaged file is
// installed again; a whole one that cannot run on this machine never is, for the same bytes would
// fail the same way after every download.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "bounded_run.hpp"
#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "sha256.hpp"
#include "text.hpp"

namespace velmora::core_manager {

namespace {

// What is kept of the engine's output: its first line is all that is quoted.
constexpr std::size_t output_limit = 4096;

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The first line of `output` that holds anything, trimmed and cut to a sentence's length. It is
// quoted in the log, a toast and a notification: its control characters go.
std::string first_words(std::string_view output) {
    const std::string text = text::readable_lines(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = text::trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty()) return std::string(line.substr(0, 300));
    }
    return {};
}

}  // namespace

std::optional<std::string> version_fault(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    const auto ran = bounded_run::run(program, {"version"}, std::nullopt, limit, output_limit);
    switch (ran.end) {
        case bounded_run::End::not_started:
            if (bounded_run::fault_of_the_file(ran.spawn_error)) return error_text(ran.spawn_error);
            return std::nullopt;
        case bounded_run::End::lost:
        case bounded_run::End::timed_out: return std::nullopt;
        case bounded_run::End::exited: break;
    }
    std::string ended;
    if (WIFEXITED(ran.status)) {
        if (WEXITSTATUS(ran.status) == 0) return std::nullopt;
        ended = fmt::format("exit code {}", WEXITSTATUS(ran.status));
    } else if (WIFSIGNALED(ran.status)) {
        ended = fmt::format("signal {}", WTERMSIG(ran.status));
    } else {
        return std::nullopt;
    }
    const std::string words = first_words(ran.output);
    return words.empty() ? ended : fmt::format("{}: {}", ended, words);
}

std::expected<std::string, int> detail::digest_of(int fd) {
    sha256::Hasher hasher;
    std::array<char, 64 * 1024> buffer;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return hasher.finish_hex();
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
}

namespace {

// The digest of the regular file `name` in the engine folder, links not followed; none otherwise.
std::optional<std::string> digest_of_file(const CoreManager& manager, std::string_view name) {
    detail::File file(::open(manager.file(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file || !detail::require_regular(file, manager.file(name))) return std::nullopt;
    auto digest = detail::digest_of(file.fd());
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// A record for the files in place, written once they have shown that they run.
void record_files_in_place(const CoreManager& manager, std::string_view tag) {
    ReleaseDigests digests;
    for (const std::string_view name : {engine_file, geoip_file, geosite_file}) {
        auto digest = digest_of_file(manager, name);
        if (!digest) return;
        digests.emplace(name, std::move(*digest));
    }
    (void)detail::write_installed_record(manager, digests, tag);
}

}  // namespace

EngineCheck check_installed_engine(const CoreManager& manager, std::chrono::milliseconds limit) {
    const auto damaged = [](std::string why, bool usable = false) {
        return EngineCheck{.state = EngineState::damaged, .why = std::move(why), .usable = usable};
    };
    const std::filesystem::path engine = manager.file(engine_file);
    detail::File file(::open(engine.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return damaged(errno == ELOOP ? "it is a link" : error_text(errno));
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) return damaged(error_text(errno));
    if (!S_ISREG(st.st_mode)) return damaged("it is not a regular file");
    // Another user's file is never run, whatever it holds: its owner may change it at any time.
    if (st.st_uid != ::geteuid()) return damaged("it belongs to another user");

    const std::optional<std::string> tag = installed_version(manager);
    auto record = detail::installed_digests(manager);
    // A record of another release than VERSION names (an installation by an earlier version over
    // one that wrote it) says nothing about these files.
    if (record && (!tag || record->at(std::string(version_file)) != sha256::hex_digest(detail::version_text(*tag)))) {
        record.reset();
    }
    bool differs = false;
    if (record) {
        const auto digest = detail::digest_of(file.fd());
        if (!digest) return damaged("it cannot be read");
        differs = *digest != record->at(std::string(engine_file));
    }
    const unsigned mode = st.st_mode & 07777;
    // Whatever others may have written is not run.
    if ((mode & 022) != 0 && (differs || !record)) return damaged("others may write to it");
    // Whole, as the record shows: only its mode is wrong.
    if (record && !differs && ((mode & 022) != 0 || (mode & 0100) == 0)) {
        if (::fchmod(file.fd(), (mode | 0700) & ~022u) != 0) return damaged(error_text(errno));
    }
    file.close();

    auto fault = version_fault(engine, limit);
    // Installed again, it may run; with the host out of reach, one that answers serves as it is.
    if (differs) return damaged("it differs from the record of its release", /*usable=*/!fault);
    if (fault) {
        if (record) return EngineCheck{.state = EngineState::cannot_run, .why = std::move(*fault), .usable = false};
        return damaged(std::move(*fault));
    }
    if (!record && tag) record_files_in_place(manager, *tag);
    return {};
}

Result<void> detail::forget_installed_engine(const CoreManager& manager) {
    const std::filesystem::path version = manager.file(version_file);
    if (::unlink(version.c_str()) != 0 && errno != ENOENT) return std::unexpected(CoreError::io_errno(version, errno));
    return lib::sync_folder(manager.dir());
}

}  // namespace velmora::core_manager
