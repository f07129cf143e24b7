// Re-checking an anchor: the record's fingerprint is a leaf under a signed collection, the
// collection is listed by a signed consensus fingerprint, the consensus by the epoch's signed
// master hash, and enough of the built-in validators voted for that master hash. Every check
// reports the first failure, in the order the checks are made.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "anchor/wire.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "types/ids.h"
#include "types/records.h"

namespace corvane::anchor {

inline constexpr std::string_view kAnchorTag = "kelvora-anchor:v1";
inline constexpr std::string_view kMasterAttestTag = "kelvora:mh-attest:v1";

// The validator set: validator identifiers, 64 hex characters each.
using Validators = std::span<const std::string>;

// floor(2n/3) + 1 of n validators.
int VotesNeeded(size_t validators);

// SHA-512 of "kelvora-anchor:v1", 0x00, kind, 0x00, the lower-cased id.
types::DataHash AnchorDataHash(std::string_view kind, std::string_view id);

// The whole chain for a record of `kind` and `id`; returns the anchor's master hash. With a
// `memo`, the votes verified here are remembered for a VerifyCommit of the same anchor after it.
Result<MasterHash> VerifyAnchor(const Anchor* anchor, std::string_view kind, std::string_view id,
                                Validators validators, crypto::VerifyMemo* memo = nullptr);
Result<MasterHash> VerifySettled(const PoHProof* proof, const PoHAnchor* anchor,
                                 Validators validators, crypto::VerifyMemo* memo = nullptr);
// Everything but the validators' votes.
Result<MasterHash> VerifyInclusion(const PoHProof* proof, const PoHAnchor* anchor);
Status VerifyCollectionProof(const PoHProof* proof);

// The number of distinct listed validators whose first vote verifies; an error when that is
// below `needed` (the count is still given). Votes go through `memo` when one is given.
struct CommitCount {
  int count = 0;
  Status status;
  bool ok() const { return status.ok(); }
};
CommitCount VerifyCommit(const PoHAnchor* anchor, Validators validators, int needed,
                         crypto::VerifyMemo* memo = nullptr);

// The period's end plus its length: when the anchored record is settled. Keeps period_end's
// offset.
TimePoint SettledBy(const MasterHash& master);

// The bytes a validator signs: the tag, the height (8 bytes BE) and the 64 master-hash bytes.
Bytes CommitMessage(uint64_t height, const types::DataHash& master_hash);

// The builder's side (the development node and tests): the SHA-512 master hash over the
// consensus hashes, period and previous hash of `m`.
Result<types::DataHash> ComputeMasterHash(const types::MasterHash& m);

namespace internal {

// Checks that `key_hex` names `checkpoint_id` and signed `signable`; `what` names the record.
Status VerifySigner(const crypto::Hasher& hasher, std::string_view key_hex,
                    std::string_view checkpoint_id, ByteView signable, std::string_view sig_hex,
                    std::string_view what);
// The master hash must be the hash of its consensus hashes, period times and previous hash.
Status RecomputeMasterHash(const crypto::Hasher& hasher, const types::MasterHash& m);
// Each consensus hash, both period times in the binary time encoding, the previous hash.
Result<Bytes> MasterHashInput(const types::MasterHash& m);

Result<types::CollectionFingerprint> ParseCollectionFingerprint(const CollectionFingerprint& c);
Result<types::ConsensusFingerprint> ParseConsensusFingerprint(const ConsensusFingerprint& c);
Result<types::MasterHash> ParseMasterHash(const MasterHash& m);
Result<std::vector<types::DataHash>> DataHashes(const std::vector<std::string>& hexes);

}  // namespace internal

}  // namespace corvane::anchor
