#include "types/ids.h"

#include <algorithm>

#include "base/encoding.h"

namespace corvane::types {

std::string DataHash::Hex() const { return HexEncode(View()); }
std::string NodeID::Hex() const { return HexEncode(View()); }

Result<DataHash> DataHashFromBytes(ByteView b) {
  if (b.size() != kDataHashSize)
    return Error("invalid DataHash length: got " + std::to_string(b.size()) + ", want " +
                 std::to_string(kDataHashSize));
  DataHash h;
  std::copy(b.begin(), b.end(), h.b_.begin());
  return h;
}

Result<DataHash> DataHashFromHex(std::string_view s) {
  Result<Bytes> b = HexDecode(s);
  if (!b) return b.error().Wrap("invalid hex for DataHash: ");
  return DataHashFromBytes(*b);
}

Result<NodeID> NodeIDFromBytes(ByteView b) {
  if (b.size() != kNodeIDSize)
    return Error("invalid NodeID length: got " + std::to_string(b.size()) + ", want " +
                 std::to_string(kNodeIDSize));
  NodeID id;
  std::copy(b.begin(), b.end(), id.b_.begin());
  return id;
}

Result<NodeID> NodeIDFromHex(std::string_view s) {
  Result<Bytes> b = HexDecode(s);
  if (!b) return b.error().Wrap("invalid hex for NodeID: ");
  return NodeIDFromBytes(*b);
}

}  // namespace corvane::types
