// The one sentence a user reads for each core failure, and the toast after an import. The
// technical display text of an error goes only to the log.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

namespace velmora::connection {

// The translated sentence for `error`.
std::string user_message(const CoreError& error);

// The display text of `error` for the program's log, without the engine's access lines: the
// output an engine failure carries ends with the destinations the user visited, which do not
// belong in a log that outlives the session. The engine's own lines stay.
std::string log_text(const CoreError& error);

// "Servers already added" for 0, else "%n server(s) added.".
std::string import_result_message(std::uint64_t count);

}  // namespace velmora::connection
