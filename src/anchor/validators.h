// The built-in validator set, from the build's trust configuration (CORVANE_VALIDATORS).
#pragma once

#include <string>
#include <vector>

namespace corvane::anchor {

// The four validator identifiers, 64 lower-case hex characters each.
const std::vector<std::string>& BuiltinValidators();

}  // namespace corvane::anchor
