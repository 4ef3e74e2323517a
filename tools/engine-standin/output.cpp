/*
 * Implements the printing helpers. Each line is built in full and handed to raw, which holds one
 * process-wide mutex while write_all pushes every byte out, so lines from concurrent proxy threads
 * never interleave. fail prints its chain and ends the process with _exit.
 */
#include "output.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace standin::output {

namespace {

std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

// Loops because write may take only part of the buffer. An interrupted call is retried, and any
// other error drops the rest.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe has raised SIGPIPE already; anything else is dropped
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void line(std::string text) {
    text.push_back('\n');
    raw(1, text);
}

}  // namespace

void banner() {
    line("Xray 26.7.28 (Xray, Penetrates Everything.) 0000000 (go1.25.7 linux/amd64)");
    line("A unified platform for anti-censorship.");
}

void raw(int fd, std::string_view bytes) {
    const std::lock_guard lock(write_lock());
    write_all(fd, bytes);
}

std::string timestamp() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[64];
    // strftime fills the 19 characters of date and time, then snprintf appends the microseconds
    // behind them, e.g. 5 µs becomes ".000005".
    const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%06ld", static_cast<long>(now.tv_usec));
    return text;
}

void warning(std::string_view message) { line(timestamp() + " [Warning] " + std::string(message)); }

void accepted(std::string_view source, std::string_view destination, std::string_view route) {
    line(timestamp() + " from " + std::string(source) + " accepted " + std::string(destination) + " [" +
         std::string(route) + "]");
}

void rejected(std::string_view source, std::string_view destination, std::string_view reason) {
    line(timestamp() + " from " + std::string(source) + " rejected " + std::string(destination) + " " +
         std::string(reason));
}

// _exit skips atexit handlers and static destructors, so the detached proxy threads keep running
// until the process is gone.
void fail(std::string_view chain, int code) {
    line("Failed to start: " + std::string(chain));
    ::_exit(code);
}

}  // namespace standin::output
