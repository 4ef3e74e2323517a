// The text inside a failed result's CoreError variant, for tests that compare it.
#pragma once

#include <string>

#include "error.hpp"

namespace velmora::testing {

// "" for a success; the variant's `what` when the error is of kind `Variant`; otherwise a text
// that names the error actually found, so that a wrong kind fails the comparison visibly.
template <typename Variant, typename T>
std::string error_what(const Result<T>& result) {
    if (result) return "";
    const auto* found = result.error().template get_if<Variant>();
    return found ? found->what : "unexpected error: " + result.error().to_string();
}

}  // namespace velmora::testing
