// SIGTERM, SIGINT and SIGHUP end the program through the same orderly shut-down as Quit.
#include <glib-unix.h>
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "application.hpp"
#include "log.hpp"

namespace velmora::app {

namespace {

// Main thread only: GLib dispatches the sources there.
bool signal_received = false;

gboolean on_terminating_signal(gpointer number) {
    // Later signals are absorbed: the shut-down under way runs to its end.
    if (std::exchange(signal_received, true)) return G_SOURCE_CONTINUE;
    log::get("velmora::application")->info("signal {} received, shutting down cleanly", GPOINTER_TO_INT(number));
    // Dispatched only once g_application_run iterates the main context, so the application exists;
    // a quit asked for before its loop turns ends the run right after the start-up.
    if (GApplication* application = g_application_get_default()) g_application_quit(application);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void catch_terminating_signals() {
    // GLib installs its handler when the source is made, and only records the signal there: one
    // that arrives during the start-up (the leftover restore may take seconds) waits for the main
    // loop instead of ending the process with a backup pending. The sources stay for the life of
    // the process, so that GLib never gives a signal its default action back.
    const struct {
        int number;
        const char* name;
    } wanted[] = {{SIGTERM, "SIGTERM handler"}, {SIGINT, "SIGINT handler"}, {SIGHUP, "SIGHUP handler"}};
    sigset_t terminating;
    sigemptyset(&terminating);
    for (const auto& signal : wanted) sigaddset(&terminating, signal.number);
    for (const auto& [number, name] : wanted) {
        if (g_unix_signal_add(number, on_terminating_signal, GINT_TO_POINTER(number)) == 0) {
            std::fprintf(stderr, "%s: cannot be installed\n", name);
            break;
        }
    }
    // The program's entry has kept them blocked (signals_at_entry.cpp): one that came meanwhile is
    // delivered here, to GLib's handler, and waits for the main loop. This thread is the only one
    // that takes signals yet (GLib's worker blocks them all), and every thread made later copies
    // its mask, so that the processes they start, the engine and the desktop's tools, get
    // SIGTERM, SIGINT and SIGHUP as usual.
    pthread_sigmask(SIG_UNBLOCK, &terminating, nullptr);
}

}  // namespace velmora::app
