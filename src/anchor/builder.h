// The signing side of anchors, for the development node, tests and benchmarks: it makes the
// records that the verification checks, with the same layouts.
#pragma once

#include <string>
#include <vector>

#include "anchor/wire.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace corvane::anchor {

// Lower-case hex of the first 32 bytes of SHA-512 of a public key: a checkpoint or validator id.
std::string KeyID(ByteView public_key);

// Each fills the signer fields (id, key) and signs the record as it stands. SignMaster first
// sets Hash to the hash of the record's consensus hashes, period and previous hash. A record
// whose hex fields do not decode is left unsigned.
void SignCollection(CollectionFingerprint& c, const crypto::Ed25519Key& key);
void SignConsensus(ConsensusFingerprint& c, const crypto::Ed25519Key& key);
void SignMaster(MasterHash& m, const crypto::Ed25519Key& key);
// A validator's vote for the master hash.
CommitVote Vote(const MasterHash& m, const crypto::Ed25519Key& validator);

struct AnchorSpec {
  std::string kind;
  std::string record_id;
  std::string fingerprint_time;  // hex
  std::string checkpoint_cert;   // hex
  uint64_t epoch = 1;
  // Other fingerprints of the collection's tree; the record's leaf goes at `index`.
  std::vector<types::DataHash> other_leaves;
  size_t index = 0;
  TimePoint network_time;
  TimePoint period_start;
  TimePoint period_end;
};

struct AnchorSigners {
  const crypto::Ed25519Key* checkpoint;               // signs the collection
  const crypto::Ed25519Key* consensus;                // signs the consensus fingerprint
  const crypto::Ed25519Key* master;                   // signs the master hash
  std::vector<const crypto::Ed25519Key*> validators;  // vote, in this order
};

// A complete anchor for one record: one collection, one consensus fingerprint, the master hash
// of epoch spec.epoch and the validators' votes.
Result<Anchor> BuildAnchor(const AnchorSpec& spec, const AnchorSigners& signers);

}  // namespace corvane::anchor
