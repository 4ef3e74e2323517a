// Starting child processes.
//
// Boost.Process's default launcher forks, and when the exec fails it ends the copy with exit(): the
// copy then runs this program's exit handlers (the runtime's shutdown, sanitizer reports) in a
// process that has none of its threads, and can block for ever writing to a pipe whose reading end
// it inherited itself. The vfork launcher copies nothing and ends a failed child with _exit, and it
// reports the exec error to the caller all the same.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/posix/vfork_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/system/system_error.hpp>

namespace velmora::child_process {

// How long a child given up on that could not be ended is waited for, to be reaped when it ends.
inline constexpr std::chrono::minutes abandoned_reap_limit{15};

// Starts `program` with `args`; throws boost::system::system_error when it cannot be started.
template <typename Executor, typename Args, typename... Inits>
boost::process::v2::basic_process<Executor> launch(Executor executor, const std::filesystem::path& program,
                                                    Args&& args, Inits&&... inits) {
    boost::process::v2::posix::vfork_launcher launcher;
    return launcher(std::move(executor), program.native(), std::forward<Args>(args), std::forward<Inits>(inits)...);
}

// A child's own descriptor (pidfd). Taken before anything has waited for the child, while its pid
// cannot pass to another process, it names that child for good: a signal sent through it reaches
// the child or nobody, and a wait through it reaps that child and no other. Boost.Process signals
// and reaps by pid, also after its own wait has reaped the child and the pid may have been given to
// another process.
class Pidfd {
public:
    Pidfd() = default;
    explicit Pidfd(int fd) : fd_(fd) {}
    Pidfd(Pidfd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Pidfd& operator=(Pidfd&&) = delete;
    Pidfd(const Pidfd&) = delete;
    ~Pidfd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

    // Sends `number` to the process; false when it has ended, may not be signalled by this user,
    // or there is no descriptor.
    bool signal(int number) const { return fd_ >= 0 && ::pidfd_send_signal(fd_, number, nullptr, 0) == 0; }

    // Reaps the process once it has ended, waiting for that when `block`. True when it is reaped
    // now or was before.
    bool reap(bool block) const {
        if (fd_ < 0) return false;
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | (block ? 0 : WNOHANG)) != 0) {
            if (errno == EINTR) continue;
            return errno == ECHILD;
        }
        return block || info.si_pid != 0;
    }

private:
    int fd_ = -1;
};

// The pidfd of `child`, which nothing may have waited for yet; an empty one when it cannot be
// opened (nothing is signalled through it then).
template <typename Executor>
Pidfd pidfd_of(const boost::process::v2::basic_process<Executor>& child) {
    return Pidfd(child.id() > 0 ? ::pidfd_open(child.id(), 0) : -1);
}

// The task of reap_when_ended.
inline boost::asio::awaitable<void> reap_within(boost::asio::posix::stream_descriptor process,
                                                std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await asio::experimental::make_parallel_group(
        process.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred), timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Past the limit the process is left as it is; at the runtime's end the task is dropped.
    const Pidfd own(process.release());
    own.reap(false);
}

// Reaps the process behind `pidfd` whenever it ends within `limit`, on a task of its own on
// `executor`: for a child given up on that would not end when told (pkexec runs as root once it
// has started the helper), which would stay a zombie otherwise. No SIGCHLD handler and no wait by
// pid: what it reaps is that child.
template <typename Executor>
void reap_when_ended(Executor executor, Pidfd pidfd, std::chrono::milliseconds limit) {
    if (pidfd.get() < 0) return;
    boost::asio::posix::stream_descriptor process(executor, pidfd.release());
    boost::asio::co_spawn(executor, reap_within(std::move(process), limit), boost::asio::detached);
}

// Waits at most `limit` for `child` to end and gives its exit code; none when the limit ran out. A
// child still running then, or when the wait is cancelled (Cancel, Quit), is killed and reaped, so
// that no tool goes on changing things after its caller gave up on it. A cancelled wait ends with
// boost::system::system_error (operation_aborted), as any cancelled wait of a coroutine does.
// `child`, which nothing may have waited for before, is detached afterwards: it has been reaped,
// and Boost's handle would send its pid SIGKILL when dropped.
template <typename Executor>
boost::asio::awaitable<std::optional<int>> wait_within(boost::process::v2::basic_process<Executor>& child,
                                                        std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    Pidfd pidfd = pidfd_of(child);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [order, wait_error, code, timer_error] =
        co_await asio::experimental::make_parallel_group(child.async_wait(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    child.detach();
    // A wait that ended without an error has reaped the child, whichever came first: nothing may be
    // sent to it any more.
    if (!wait_error) {
        if (cancelled && order[0] == 1) throw boost::system::system_error(asio::error::operation_aborted);
        co_return code;
    }
    // A SIGKILL that could not be sent ends nothing: waiting for the child would block.
    if (pidfd.signal(SIGKILL)) {
        pidfd.reap(true);
    } else if (!pidfd.reap(false)) {
        reap_when_ended(co_await asio::this_coro::executor, std::move(pidfd), abandoned_reap_limit);
    }
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (order[0] == 0) throw boost::system::system_error(wait_error);
    co_return std::nullopt;
}

}  // namespace velmora::child_process
