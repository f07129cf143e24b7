// Byte strings and views.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsString(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(AsString(b)); }

// Compares every byte whatever the contents; lengths are not secret.
inline bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// Overwrites memory the optimiser may not elide.
void SecureWipe(void* p, size_t n);
inline void SecureWipe(std::string& s) { SecureWipe(s.data(), s.size()); s.clear(); }
inline void SecureWipe(Bytes& b) { SecureWipe(b.data(), b.size()); b.clear(); }

}  // namespace corvane
