#include "types/records.h"

namespace corvane::types {
namespace {

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void appendU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A time that does not encode adds nothing; the signature check then fails.
void appendTimeOrNothing(Bytes& out, const TimePoint& t) { (void)AppendTime(out, t); }

}  // namespace

Bytes CollectionFingerprint::SignableBytes() const {
  Bytes out;
  out.reserve(kNodeIDSize + (Fingerprints.size() + 1) * kDataHashSize + 16);
  append(out, CheckpointID.View());
  for (const DataHash& h : Fingerprints) append(out, h.View());
  append(out, CollectionHash.View());
  appendTimeOrNothing(out, NetworkTime);
  return out;
}

Bytes ConsensusFingerprint::SignableBytes() const {
  Bytes out;
  out.reserve(kNodeIDSize + (CollectionHashes.size() + 1) * kDataHashSize + 16);
  append(out, CheckpointID.View());
  for (const DataHash& h : CollectionHashes) append(out, h.View());
  append(out, ConsensusHash.View());
  appendTimeOrNothing(out, NetworkTime);
  return out;
}

Bytes MasterHash::SignableBytes() const {
  Bytes out;
  out.reserve(2 * kDataHashSize + 2 * 16 + 8);
  append(out, Hash.View());
  append(out, PreviousHash.View());
  appendTimeOrNothing(out, TimeperiodStart);
  appendTimeOrNothing(out, TimeperiodEnd);
  appendU64(out, Height);
  return out;
}

}  // namespace corvane::types
