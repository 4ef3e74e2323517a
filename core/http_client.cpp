/*
 * Builds the program's user agent from its version and makes HTTP clients that send it under the
 * shared download deadline.
 */
#include "http_client.hpp"

#include <fmt/format.h>

#include "version.h"

namespace velmora::lib {

std::string product_user_agent() { return fmt::format("Velmora/{} (Linux)", VELMORA_VERSION); }

http::Client http_client(std::string_view user_agent) {
    return http::Client(http::ClientOptions{
        .user_agent = std::string(user_agent),
        .deadline = http_deadline,
    });
}

}  // namespace velmora::lib
