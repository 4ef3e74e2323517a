// Built into each executable that runs run_program, as its own object: only an executable's
// .preinit_array is run, and it runs before any library's constructor.
#include <signal.h>

#include <initializer_list>

namespace {

// Loading the libraries and running their constructors takes up to a second on a loaded machine,
// and a SIGTERM, SIGINT or SIGHUP then would end the program by its default action while the
// desktop's proxy may still point at it from an earlier run. From the first code of ours that
// runs, they stay pending instead, until catch_terminating_signals has GLib's handler in place and
// lets them through.
void block_terminating_signals(int, char**, char**) {
    sigset_t terminating;
    sigemptyset(&terminating);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&terminating, number);
    sigprocmask(SIG_BLOCK, &terminating, nullptr);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*block_at_entry)(int, char**, char**) = block_terminating_signals;

}  // namespace
