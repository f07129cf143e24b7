// Typed (decoded) forms of the network's anchoring records and their signable bytes: plain
// concatenations with no tags, length prefixes or separators.
//   CollectionFingerprint: checkpoint_id (32) | each Fingerprint (64) | collection_hash (64)
//                          | network_time (time encoding)
//   ConsensusFingerprint:  checkpoint_id (32) | each collection_hash (64) | consensus_hash (64)
//                          | network_time
//   MasterHash:            Hash (64) | previous_hash (64) | timeperiod_start | timeperiod_end
//                          | Height (8, BE)
// The master hash's consensus_hashes are bound through Hash, not signed directly. A time that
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
  NodeID checkpoint_id;
  std::vector<DataHash> fingerprints;
  DataHash collection_hash;
  TimePoint network_time = kZeroTime;
  Bytes signature;

  Bytes SignableBytes() const;
};

struct ConsensusFingerprint {
  NodeID checkpoint_id;
  std::vector<DataHash> collection_hashes;
  DataHash consensus_hash;
  TimePoint network_time = kZeroTime;
  Bytes signature;

  Bytes SignableBytes() const;
};

struct MasterHash {
  DataHash hash;
  DataHash previous_hash;
  TimePoint timeperiod_start = kZeroTime;
  TimePoint timeperiod_end = kZeroTime;
  uint64_t height = 0;
  std::vector<DataHash> consensus_hashes;
  Bytes signature;
  Bytes signer_pub_key;

  Bytes SignableBytes() const;
};

}  // namespace corvane::types
