// The HTTP client for subscription downloads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http.hpp"

namespace velmora::lib {

// The overall limit of one subscription download, from the request to the end of the body.
inline constexpr std::chrono::seconds http_deadline{30};

// "Velmora/<version> (Linux)", the user agent of every request the program makes.
std::string product_user_agent();

// A client that sends `user_agent` with every request and gives each exchange `http_deadline`;
// it follows redirects, verifies servers against the system's certificate roots and speaks
// HTTP/1.1 and HTTP/2. A fresh one is built for each use. A user agent that is not a valid header
// value is a programming fault: the process stops with a diagnostic.
http::Client http_client(std::string_view user_agent);

}  // namespace velmora::lib
