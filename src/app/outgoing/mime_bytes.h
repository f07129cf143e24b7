// Byte helpers shared by the hand-written MIME readers.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/text.h"

namespace corvane::app::mime {

using ::corvane::HexValue;
using ::corvane::IsWSP;

// Spaces, tabs and CR trimmed from both ends.
inline std::string_view TrimWSP(std::string_view s) {
  while (!s.empty() && (IsWSP(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsWSP(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Encoding and charset names are compared trimmed and lower-cased.
inline std::string NameKey(std::string_view name) { return ToLowerSimple(TrimSpace(name)); }

}  // namespace corvane::app::mime
