// Starting child processes.
//
// Boost.Process's default launcher forks, and when the exec fails it ends the copy with exit(): the
// copy then runs this program's exit handlers (the runtime's shutdown, sanitizer reports) in a
// process that has none of its threads, and can block for ever writing to a pipe whose reading end
// it inherited itself. The vfork launcher copies nothing and ends a failed child with _exit, and it
// reports the exec error to the caller all the same.
#pragma once

#include <filesystem>
#include <utility>

#include <boost/process/v2/posix/vfork_launcher.hpp>
#include <boost/process/v2/process.hpp>

namespace velmora::child_process {

// Starts `program` with `args`; throws boost::system::system_error when it cannot be started.
template <typename Executor, typename Args, typename... Inits>
boost::process::v2::basic_process<Executor> launch(Executor executor, const std::filesystem::path& program,
                                                    Args&& args, Inits&&... inits) {
    boost::process::v2::posix::vfork_launcher launcher;
    return launcher(std::move(executor), program.native(), std::forward<Args>(args), std::forward<Inits>(inits)...);
}

}  // namespace velmora::child_process
