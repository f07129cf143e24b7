// ASCII byte tests for the hand-written parsers: they look at bytes, never at the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// Space or horizontal tab (RFC 5234 WSP).
constexpr bool IsWSP(char c) { return c == ' ' || c == '\t'; }

constexpr bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsHexDigit(char c) {
  return IsASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit of either case, or -1.
constexpr int HexValue(char c) {
  if (IsASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `size` hex digits of either case.
constexpr bool IsHexOfSize(std::string_view s, size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` begins with `lower_prefix` (written in lower case), ignoring ASCII case.
constexpr bool StartsWithFold(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (LowerASCII(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace corvane
