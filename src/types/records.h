// Typed (decoded) forms of the network's anchoring records and their signable bytes: plain
// concatenations with no tags, length prefixes or separators.
//   CollectionFingerprint: CheckpointID (32) | each Fingerprint (64) | CollectionHash (64)
//                          | NetworkTime (time encoding)
//   ConsensusFingerprint:  CheckpointID (32) | each CollectionHash (64) | ConsensusHash (64)
//                          | NetworkTime
//   MasterHash:            Hash (64) | PreviousHash (64) | TimeperiodStart | TimeperiodEnd
//                          | Height (8, BE)
// The master hash's ConsensusHashes are bound through Hash, not signed directly. A time that
// cannot be encoded contributes no bytes (so the signature does not verify).
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "types/ids.h"
#include "types/time_encoding.h"

namespace corvane::types {

struct CollectionFingerprint {
  NodeID CheckpointID;
  std::vector<DataHash> Fingerprints;
  DataHash CollectionHash;
  TimePoint NetworkTime = kZeroTime;
  Bytes Signature;

  Bytes SignableBytes() const;
};

struct ConsensusFingerprint {
  NodeID CheckpointID;
  std::vector<DataHash> CollectionHashes;
  DataHash ConsensusHash;
  TimePoint NetworkTime = kZeroTime;
  Bytes Signature;

  Bytes SignableBytes() const;
};

struct MasterHash {
  DataHash Hash;
  DataHash PreviousHash;
  TimePoint TimeperiodStart = kZeroTime;
  TimePoint TimeperiodEnd = kZeroTime;
  uint64_t Height = 0;
  std::vector<DataHash> ConsensusHashes;
  Bytes Signature;
  Bytes SignerPubKey;

  Bytes SignableBytes() const;
};

}  // namespace corvane::types
