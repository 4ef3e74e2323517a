// Pieces shared by the link reader units; not part of the public interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "server.hpp"

namespace velmora::links::detail {

Result<Server> parse_vless(std::string_view link);
Result<Server> parse_trojan(std::string_view link);
Result<Server> parse_socks(std::string_view link);
Result<Server> parse_wireguard(std::string_view link);

// A decimal number with an optional leading "+" and digits only, at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

inline CoreError malformed(std::string what) { return CoreError::malformed_link(std::move(what)); }

}  // namespace velmora::links::detail
