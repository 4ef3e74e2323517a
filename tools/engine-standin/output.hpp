// What the stand-in engine prints, in the engine's own formats. Whole lines are written with one
// write(2) each under a lock, so lines from the proxy threads never interleave. Like the engine
// (a Go program), it dies of SIGPIPE when its standard output or error is closed.
#pragma once

#include <string>
#include <string_view>

namespace standin::output {

// "Xray 26.7.28 (Xray, Penetrates Everything.) ..." and the slogan line.
void banner();

// Writes `bytes` exactly as given to standard output (fd 1) or standard error (fd 2).
void raw(int fd, std::string_view bytes);

// "2026/08/19 12:34:56.123456" in local time, as the engine stamps its log lines.
std::string timestamp();

// "{timestamp} [Warning] {message}".
void warning(std::string_view message);

// "{timestamp} from {source} accepted {destination} [{route}]".
void accepted(std::string_view source, std::string_view destination, std::string_view route);

// "{timestamp} from {source} rejected {destination} {reason}".
void rejected(std::string_view source, std::string_view destination, std::string_view reason);

// "Failed to start: {chain}" on standard output, then exit with `code`.
[[noreturn]] void fail(std::string_view chain, int code);

}  // namespace standin::output
