// Builds the anchoring structures of one epoch as the development network's nodes would: the
// records' fingerprints in Merkle trees, a collection signed by the checkpoint node, a consensus
// fingerprint over it, the epoch's master hash chained to the previous one, and a vote of every
// validator. The result is one anchor per record in the wire form that agents verify.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace corvane::devnode {

// Leaves per Merkle tree; each tree's root is one entry of the epoch's collection.
inline constexpr size_t kLeavesPerTree = 1024;

struct AnchorRecord {
  std::string kind;  // "protect-attestation", ...
  std::string id;
  int64_t received_ns = 0;  // becomes the record's fingerprint time
};

struct EpochInput {
  uint64_t height = 0;
  Bytes previous_hash = Bytes(64, 0);  // the previous epoch's master hash
  TimePoint period_start;
  TimePoint period_end;
  std::vector<AnchorRecord> records;
};

struct EpochSigners {
  const crypto::Ed25519Key* checkpoint = nullptr;     // signs the collection and the consensus
  const crypto::Ed25519Key* master = nullptr;         // signs the master hash
  std::vector<const crypto::Ed25519Key*> validators;  // each votes for the master hash
};

struct EpochOutput {
  Bytes master_hash;                 // 64 bytes
  std::vector<json::value> anchors;  // one per input record, in input order
};

Result<EpochOutput> BuildEpoch(const EpochInput& input, const EpochSigners& signers);

namespace internal {
// Root of the domain-separated tree over `leaves`, and the path of each leaf.
Bytes MerkleRoot(const std::vector<Bytes>& leaves, std::vector<std::vector<Bytes>>* paths);
}  // namespace internal

}  // namespace corvane::devnode
