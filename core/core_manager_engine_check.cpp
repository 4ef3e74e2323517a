// Whether the installed engine can be run at all: a folder whose VERSION names a release but whose
// engine cannot start would otherwise fail every connection until the user removed it by hand.
#include <unistd.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "child_process.hpp"
#include "core_manager.hpp"
#include "core_manager_detail.hpp"
#include "lib.hpp"

namespace velmora::core_manager {

namespace asio = boost::asio;

namespace {

// Exec errors that the engine file itself causes: missing, not executable, not a program for this
// machine. A lack of memory or processes says nothing about the file.
bool fault_of_the_file(int error) {
    switch (error) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ELOOP:
    case ENOTDIR:
    case ELIBBAD:
        return true;
    default:
        return false;
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> engine_fault(const CoreManager& manager, std::chrono::milliseconds limit) {
    const std::filesystem::path engine = manager.file(engine_file);
    std::optional<int> exit_code;
    try {
        auto child = child_process::launch(co_await asio::this_coro::executor, engine,
                                           std::vector<std::string>{"version"},
                                           boost::process::v2::process_stdio{nullptr, nullptr, nullptr});
        exit_code = co_await child_process::wait_within(child, limit);
    } catch (const boost::system::system_error& error) {
        // A cancelled wait is the caller's: Cancel or Quit.
        if (error.code() == asio::error::operation_aborted) throw;
        if (error.code().category() == boost::system::system_category() && fault_of_the_file(error.code().value())) {
            co_return fmt::format("{}: {}", engine.string(), error.code().message());
        }
        co_return std::nullopt;
    }
    // One that answers slowly is left to the start, which has its own limit.
    if (!exit_code || *exit_code == 0) co_return std::nullopt;
    co_return fmt::format("{} version ended with {}", engine.string(), *exit_code);
}

Result<void> forget_installed_engine(const CoreManager& manager) {
    const std::filesystem::path version = manager.file(version_file);
    if (::unlink(version.c_str()) != 0 && errno != ENOENT) return std::unexpected(CoreError::io_errno(version, errno));
    return lib::sync_folder(manager.dir());
}

}  // namespace velmora::core_manager
