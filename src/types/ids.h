// The network's fixed-width values: a 64-byte DataHash (a SHA-512 digest) and a 32-byte NodeID
// (the first 32 bytes of the SHA-512 digest of a node's checkpoint key). Text forms are hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::types {

inline constexpr size_t kDataHashSize = 64;
inline constexpr size_t kNodeIDSize = 32;

class DataHash {
 public:
  DataHash() = default;  // all zeros
  ByteView View() const { return ByteView(b_.data(), b_.size()); }
  std::string Hex() const;  // 128 lower-case characters
  bool operator==(const DataHash&) const = default;

 private:
  friend Result<DataHash> DataHashFromBytes(ByteView b);
  std::array<uint8_t, kDataHashSize> b_{};
};

class NodeID {
 public:
  NodeID() = default;  // all zeros
  ByteView View() const { return ByteView(b_.data(), b_.size()); }
  corvane::Bytes Bytes() const { return corvane::Bytes(b_.begin(), b_.end()); }  // a new copy
  std::string Hex() const;  // 64 lower-case characters
  bool operator==(const NodeID&) const = default;

 private:
  friend Result<NodeID> NodeIDFromBytes(ByteView b);
  std::array<uint8_t, kNodeIDSize> b_{};
};

// Exactly 64 bytes, else "invalid DataHash length: got N, want 64".
Result<DataHash> DataHashFromBytes(ByteView b);
// Hex of either case; "invalid hex for DataHash: <decoder's text>" when it does not decode.
Result<DataHash> DataHashFromHex(std::string_view s);
// Exactly 32 bytes, else "invalid NodeID length: got N, want 32".
Result<NodeID> NodeIDFromBytes(ByteView b);
Result<NodeID> NodeIDFromHex(std::string_view s);

}  // namespace corvane::types
