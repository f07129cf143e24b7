// Anchors as the node service sends them (JSON). Hashes, keys and signatures are hex text;
// times are RFC 3339 texts and keep the offset they were written with, since the signed bytes
// encode it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "types/ids.h"
#include "types/time_encoding.h"

namespace corvane::anchor {

struct CollectionFingerprint {
  std::string CheckpointID;                  // "checkpoint_id", hex of 32 bytes
  std::vector<std::string> Fingerprints;     // "fingerprints", hex of 64 bytes each
  std::string CollectionHash;                // "collection_hash"
  TimePoint NetworkTime = types::kZeroTime;  // "network_time"
  std::string Signature;                     // "signature"
  std::string PubKey;                        // "pubkey"
};

struct ConsensusFingerprint {
  std::string CheckpointID;                   // "checkpoint_id"
  std::vector<std::string> CollectionHashes;  // "collection_hashes"
  std::string ConsensusHash;                  // "consensus_hash"
  TimePoint NetworkTime = types::kZeroTime;   // "network_time"
  std::string Signature;                      // "signature"
  std::string PubKey;                         // "pubkey"
};

struct MasterHash {
  uint64_t Height = 0;                       // "height"
  std::string Hash;                          // "hash"
  std::string PreviousHash;                  // "previous_hash"
  TimePoint PeriodStart = types::kZeroTime;  // "period_start"
  TimePoint PeriodEnd = types::kZeroTime;    // "period_end"
  std::vector<std::string> ConsensusHashes;  // "consensus_hashes"
  std::string Signature;                     // "signature"
  std::string SignerPubKey;                  // "signer_pubkey"
};

struct CommitVote {
  std::string Validator;  // "validator": 64 hex, first 32 bytes of SHA-512 of the key
  std::string PubKey;     // "pubkey": the validator's Ed25519 key
  std::string Signature;  // "signature"
};

struct PoHProof {
  uint64_t Epoch = 0;                // "epoch"
  std::string FingerprintHash;       // "fingerprint_hash": the Merkle leaf
  int64_t Index = 0;                 // "index"
  int64_t Total = 0;                 // "total"
  std::string Root;                  // "root"
  std::vector<std::string> Path;     // "path": siblings from the leaf level upwards
  CollectionFingerprint Collection;  // "collection"
};

struct PoHAnchor {
  uint64_t Epoch = 0;                            // "epoch"
  bool Canonical = false;                        // "canonical": carried, not consulted
  std::string Leader;                            // "leader", left out when empty
  std::vector<ConsensusFingerprint> Consensus;   // "consensus", left out when empty
  std::optional<anchor::MasterHash> MasterHash;  // "master_hash", left out when absent
  std::vector<CommitVote> Commit;                // "commit", left out when empty
};

struct Anchor {
  std::string Kind;                 // "kind", e.g. "protect-attestation"
  std::string RecordID;             // "record_id"
  std::string FingerprintTime;      // "fingerprint_time": hex, opaque, only hashed
  std::string CheckpointCert;       // "checkpoint_cert": hex, opaque, only hashed
  std::optional<PoHProof> Proof;    // "proof"
  std::optional<PoHAnchor> Anchor;  // "anchor"

  // SHA-512 of AnchorDataHash(Kind, RecordID), the fingerprint time and the certificate.
  Result<types::DataHash> fingerprintHash() const;
};

// Decoding: members that are missing or null take their zero values; unknown members are
// ignored; a member of the wrong type is an error naming its path.
Result<Anchor> AnchorFromJSON(const json::value& v);
Result<Anchor> ParseAnchor(std::string_view text);

// Encoding in the member order above, optional members left out when empty.
json::value ToJSON(const Anchor& a);

}  // namespace corvane::anchor
