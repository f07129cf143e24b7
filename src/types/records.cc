#include "types/records.h"

namespace corvane::types {
namespace {

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void AppendU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A time that does not encode adds nothing; the signature check then fails.
void AppendTimeOrNothing(Bytes& out, const TimePoint& t) { (void)AppendTime(out, t); }

}  // namespace

Bytes CollectionFingerprint::SignableBytes() const {
  Bytes out;
  out.reserve(kNodeIDSize + (fingerprints.size() + 1) * kDataHashSize + 16);
  Append(out, checkpoint_id.View());
  for (const DataHash& h : fingerprints) Append(out, h.View());
  Append(out, collection_hash.View());
  AppendTimeOrNothing(out, network_time);
  return out;
}

Bytes ConsensusFingerprint::SignableBytes() const {
  Bytes out;
  out.reserve(kNodeIDSize + (collection_hashes.size() + 1) * kDataHashSize + 16);
  Append(out, checkpoint_id.View());
  for (const DataHash& h : collection_hashes) Append(out, h.View());
  Append(out, consensus_hash.View());
  AppendTimeOrNothing(out, network_time);
  return out;
}

Bytes MasterHash::SignableBytes() const {
  Bytes out;
  out.reserve(2 * kDataHashSize + 2 * 16 + 8);
  Append(out, hash.View());
  Append(out, previous_hash.View());
  AppendTimeOrNothing(out, timeperiod_start);
  AppendTimeOrNothing(out, timeperiod_end);
  AppendU64(out, height);
  return out;
}

}  // namespace corvane::types
