// KDE's proxy settings: the group "Proxy Settings" of kioslaverc, read directly, written one key per
// run of kwriteconfig6 (else kwriteconfig5), and announced to running KDE programs over D-Bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sysproxy.hpp"

namespace velmora::sysproxy {

// A tool found on PATH: messages name it by `name`, the program started is `path`.
struct KdeTool {
    std::string name;
    std::filesystem::path path;
};

// kwriteconfig6, else kwriteconfig5, looked up afresh on every call.
std::optional<KdeTool> find_kwriteconfig();

// Decodes the escapes KConfig writes in values (\s \t \n \r \\ \xNN); anything else stays as it is.
std::string decode_kconfig_value(std::string_view value);

struct Kde {
    // The group's five keys as they stand in `kioslaverc`. A missing file gives a backup without
    // keys; any other read failure is CoreError::Io naming the file. Bytes that are not UTF-8 read
    // as U+FFFD.
    static Result<KdeBackup> read_backup(const std::filesystem::path& kioslaverc);
    // Parses the file's content by the same rules.
    static KdeBackup parse(std::string_view content);

    // ProxyType 1, the three proxies at 127.0.0.1 and `port`, NoProxyFor, then the KIO signal. The
    // first failure ends it. Each run and the signal may take `limit`.
    static boost::asio::awaitable<Result<void>> apply(std::uint16_t port, std::chrono::milliseconds limit);
    // The five values apply(port) writes.
    static KdeBackup applied(std::uint16_t port);
    // The backup's values (a none deletes its key; a missing ProxyType becomes "0"), then the KIO
    // signal. The first failure ends it. With `now`, the file's keys as they stand, a key that both
    // the backup and the file lack is left alone: KConfig rewrites the file for a delete, and the
    // rewrite drops the user's comments.
    static boost::asio::awaitable<Result<void>> restore(KdeBackup backup, std::chrono::milliseconds limit,
                                                        std::optional<KdeBackup> now = std::nullopt);
};

// One run of the tool: sets `key` in the group to `value`, or deletes it when there is none. A run
// that takes longer than `limit` is killed and fails; one whose wait is cancelled is killed and
// ends with operation_aborted. The tool runs in a process group of its own, which is killed with
// it: nothing a wrapper started goes on writing.
boost::asio::awaitable<Result<void>> kwriteconfig(std::string key, std::optional<std::string> value,
                                                  std::chrono::milliseconds limit);

// Tells KIO on the session bus to reread its proxy settings. No session bus is only a warning; a
// bus that does not answer within `limit` is a failure. A cancelled wait ends at once with
// operation_aborted; the connection still being made is given up.
boost::asio::awaitable<Result<void>> notify_kio(std::chrono::milliseconds limit);

}  // namespace velmora::sysproxy
