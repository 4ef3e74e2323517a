#include "core_manager_trial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bounded_run.hpp"
#include "config.hpp"
#include "config_outbound.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "supervisor.hpp"
#include "text.hpp"

namespace velmora::core_manager::detail {

namespace {

// What is kept of a trial's output: the banner, the warnings and the line that says why come
// first; a panic's goroutine dump after them is of no use here.
constexpr std::size_t trial_output_limit = 64 * 1024;

constexpr std::size_t words_length = 300;

// `line` as a person can read it, with terminal escape sequences gone whole rather than leaving
// their parameters behind (a coloured engine prints "[31m" otherwise).
std::string without_controls(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            // CSI: parameters and intermediates up to a final byte from '@' to '~'.
            i += 2;
            while (i < line.size() && (static_cast<unsigned char>(line[i]) < 0x40 || static_cast<unsigned char>(line[i]) > 0x7e)) ++i;
            continue;
        }
        out += line[i];
    }
    return text::readable(out);
}

// `text` cut to at most `length` bytes, never inside a UTF-8 sequence.
std::string cut(std::string text, std::size_t length) {
    if (text.size() <= length) return text;
    std::size_t end = length;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A document file in `folder` that only this user can read: it may hold the server's keys.
Result<std::filesystem::path> write_document(const std::filesystem::path& folder, std::string_view name,
                                             std::string_view document) {
    const std::filesystem::path path = paths::join(folder, name);
    auto file = create_file(path, 0600);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = write_all(*file, document, path); !written) return std::unexpected(std::move(written.error()));
    if (const int error = file->close(); error != 0) return std::unexpected(CoreError::io_errno(path, error));
    return path;
}

// The engine in place, when it is this user's own regular file: only such a one is ever run.
bool engine_in_place_is_own(const CoreManager& manager) {
    struct stat st{};
    return ::lstat(manager.file(engine_file).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::chrono::milliseconds trial_limit(const CoreManager& manager, const std::filesystem::path& staging) {
    return manager.sources().times.trial * (1u << std::min(unfinished_trials(staging), unfinished_trials_limit - 1));
}

}  // namespace

std::string engine_words(std::string_view output) {
    const std::string text = text::lossy_utf8(output);
    std::string_view rest = text;
    std::string last;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string line(text::trim(without_controls(rest.substr(0, end))));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty()) continue;
        // The engine says why in one line; a Go runtime failure starts with its kind.
        if (line.starts_with("Failed to start") || line.starts_with("panic:") || line.starts_with("fatal error:")) {
            return cut(line, words_length);
        }
        last = line;
    }
    return cut(std::move(last), words_length);
}

Trial test_configuration(const std::filesystem::path& program, const std::filesystem::path& assets,
                         const std::filesystem::path& document, std::chrono::milliseconds limit) {
    // The environment a Connect gives the engine: the routing data looked up in `assets`.
    const auto command = supervisor::engine_command({.executable = program, .assets_dir = assets, .record = {}});
    const auto ran = bounded_run::run(program, {"run", "-test", "-c", document.string()}, command.environment, limit,
                                      trial_output_limit);
    const auto unfinished = [](std::string why) { return Trial{TrialVerdict::unfinished, std::move(why)}; };
    switch (ran.end) {
        case bounded_run::End::not_started:
            if (bounded_run::fault_of_the_file(ran.spawn_error)) return {TrialVerdict::failed, error_text(ran.spawn_error)};
            return unfinished(fmt::format("it could not be started: {}", error_text(ran.spawn_error)));
        case bounded_run::End::lost: return unfinished("it could not be waited for");
        case bounded_run::End::timed_out:
            return unfinished(fmt::format("its configuration test did not end within {} s",
                                          std::chrono::ceil<std::chrono::seconds>(limit).count()));
        case bounded_run::End::exited: break;
    }
    std::string ended;
    if (WIFEXITED(ran.status)) {
        if (WEXITSTATUS(ran.status) == 0) return {};
        ended = fmt::format("exit code {}", WEXITSTATUS(ran.status));
    } else if (WIFSIGNALED(ran.status)) {
        ended = fmt::format("signal {}", WTERMSIG(ran.status));
    } else {
        return unfinished("it ended in an unknown way");
    }
    const std::string words = engine_words(ran.output);
    return {TrialVerdict::failed, words.empty() ? ended : fmt::format("{}: {}", ended, words)};
}

std::string every_outbound_document() {
    // Made-up values of the right shapes; nothing connects during a configuration test.
    const std::string address = "192.0.2.1";
    const std::string uuid = "00000000-0000-4000-8000-000000000001";
    const auto server = [&](Protocol protocol, Auth auth, Transport transport, Security security) {
        return Server{"trial", protocol, address, 443, std::move(auth), std::move(transport), std::move(security)};
    };
    const Security::Tls tls{.sni = "example.com", .alpn = {"h2", "http/1.1"}, .fingerprint = "chrome"};
    const Server first = server(Protocol::Vless, Auth::Vless{uuid, "xtls-rprx-vision"}, Transport::Tcp{},
                                Security::Reality{.sni = "example.com",
                                                  .fingerprint = "chrome",
                                                  .public_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                                                  .short_id = "6ba85179e30d4fc2",
                                                  .spider_x = "/"});
    const std::vector<Server> others = {
        server(Protocol::Vless, Auth::Vless{uuid, std::nullopt}, Transport::Xhttp{"/x", "example.com", "auto"}, tls),
        server(Protocol::Vless, Auth::Vless{uuid, std::nullopt}, Transport::Tcp{"http", "/a,/b", "example.com"}, Security::None{}),
        server(Protocol::Vmess, Auth::Vmess{uuid, 0, "auto"}, Transport::Ws{"/ws", "example.com"}, tls),
        server(Protocol::Trojan, Auth::Trojan{"trial-password"}, Transport::Grpc{"trial", "multi"}, tls),
        server(Protocol::Shadowsocks, Auth::Shadowsocks{"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
               Transport::HttpUpgrade{"/up", "example.com"}, Security::None{}),
        server(Protocol::Shadowsocks, Auth::Shadowsocks{"chacha20-ietf-poly1305", "trial-password"}, Transport::Kcp{"trial-seed", "wechat-video"},
               Security::None{}),
        server(Protocol::Wireguard,
               Auth::Wireguard{.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
                               .public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
                               .preshared_key = std::nullopt,
                               .address = {"172.16.0.2/32"},
                               .reserved = {1, 2, 3},
                               .mtu = 1280},
               Transport::Tcp{}, Security::None{}),
        server(Protocol::Socks, Auth::UserPass{"trial", "trial-password"}, Transport::Tcp{}, Security::None{}),
        server(Protocol::Http, Auth::UserPass{"trial", "trial-password"}, Transport::Tcp{}, tls),
    };
    auto document = config::build({.server = first, .api_port = 10085, .route_preset = RoutePreset::Smart});
    // Every server above is built from values that fit: a failure here is this program's own.
    if (!document) return {};
    int number = 0;
    for (const auto& other : others) {
        auto outbound = config::proxy_outbound(other);
        if (!outbound) continue;
        (*outbound)["tag"] = fmt::format("trial-{}", ++number);
        (*document)["outbounds"].push_back(std::move(*outbound));
    }
    return document->dump();
}

unsigned unfinished_trials(const std::filesystem::path& staging) {
    // A count is a few digits: a larger note is damaged, and is not read further.
    const auto read = lib::read_file(paths::join(staging, unfinished_trials_note), 16);
    if (!read || !*read) return 0;
    const std::string_view text = text::trim(**read);
    unsigned count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc{} || end != text.data() + text.size()) return 0;
    return count;
}

void count_unfinished_trial(const std::filesystem::path& staging) {
    (void)replace_file(paths::join(staging, fmt::format("{}.tmp", unfinished_trials_note)),
                       paths::join(staging, unfinished_trials_note), fmt::format("{}\n", unfinished_trials(staging) + 1));
}

Trial try_staged_release(const CoreManager& manager, const std::filesystem::path& staging) {
    const std::chrono::milliseconds limit = trial_limit(manager, staging);
    const std::filesystem::path program = paths::join(staging, engine_file);
    const bool own_document = !manager.trial_document().empty();
    auto document = write_document(staging, "trial.json", own_document ? manager.trial_document() : every_outbound_document());
    if (!document) return {TrialVerdict::unfinished, document.error().to_string()};
    Trial trial = test_configuration(program, staging, *document, limit);
    // Only a failure of the release itself counts: when the engine that runs today cannot run the
    // caller's document either, the document is what fails (a server the engine family no longer
    // accepts), and the release is judged on what Velmora writes instead.
    if (trial.verdict == TrialVerdict::failed && own_document && engine_in_place_is_own(manager) &&
        test_configuration(manager.file(engine_file), manager.dir(), *document, limit).verdict == TrialVerdict::failed) {
        if (auto fixed = write_document(staging, "trial.json", every_outbound_document()); fixed) {
            trial = test_configuration(program, staging, *fixed, limit);
        }
    }
    std::error_code ignored;
    std::filesystem::remove(*document, ignored);
    return trial;
}

bool kept_for_another_trial(const CoreManager& manager, std::string_view tag, const CoreError& why) {
    const std::filesystem::path staging = manager.file(staged_dir);
    count_unfinished_trial(staging);
    if (unfinished_trials(staging) >= unfinished_trials_limit) return false;
    log::get("velmora_core::core_manager")
        ->warn("staged core release {} kept for another trial with a longer limit: {}", tag, why.to_string());
    return true;
}

bool awaits_another_trial(const CoreManager& manager, std::string_view tag) {
    const std::filesystem::path staging = manager.file(staged_dir);
    return unfinished_trials(staging) > 0 && has_staged_release(manager) &&
           read_version(paths::join(staging, version_file)) == tag;
}

std::string tunnel_needs_newer(std::string_view tag) {
    return fmt::format("tunnel mode needs core 26.7.11 or newer, and the newest, {}, cannot run on this machine", tag);
}

std::string loggable(const CoreError& error) {
    if (const auto* cannot_run = error.get_if<CoreError::EngineCannotRun>(); cannot_run != nullptr && !cannot_run->release.empty()) {
        return "it failed its trial";
    }
    return error.to_string();
}

}  // namespace velmora::core_manager::detail
