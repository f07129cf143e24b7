// Byte helpers shared by the hand-written MIME readers.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace corvane::app::mime {

inline bool IsWSP(char c) { return c == ' ' || c == '\t'; }

// Spaces, tabs and CR trimmed from both ends.
inline std::string_view TrimWSP(std::string_view s) {
  while (!s.empty() && (IsWSP(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsWSP(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Encoding and charset names are compared trimmed and lower-cased.
inline std::string NameKey(std::string_view name) { return ToLowerSimple(TrimSpace(name)); }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace corvane::app::mime
