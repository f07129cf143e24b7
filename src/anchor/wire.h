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
  std::string checkpoint_id;                  // "checkpoint_id", hex of 32 bytes
  std::vector<std::string> fingerprints;      // "fingerprints", hex of 64 bytes each
  std::string collection_hash;                // "collection_hash"
  TimePoint network_time = types::kZeroTime;  // "network_time"
  std::string signature;                      // "signature"
  std::string pub_key;                        // "pubkey"
};

struct ConsensusFingerprint {
  std::string checkpoint_id;                   // "checkpoint_id"
  std::vector<std::string> collection_hashes;  // "collection_hashes"
  std::string consensus_hash;                  // "consensus_hash"
  TimePoint network_time = types::kZeroTime;   // "network_time"
  std::string signature;                       // "signature"
  std::string pub_key;                         // "pubkey"
};

struct MasterHash {
  uint64_t height = 0;                        // "height"
  std::string hash;                           // "hash"
  std::string previous_hash;                  // "previous_hash"
  TimePoint period_start = types::kZeroTime;  // "period_start"
  TimePoint period_end = types::kZeroTime;    // "period_end"
  std::vector<std::string> consensus_hashes;  // "consensus_hashes"
  std::string signature;                      // "signature"
  std::string signer_pub_key;                 // "signer_pubkey"
};

struct CommitVote {
  std::string validator;  // "validator": 64 hex, first 32 bytes of SHA-512 of the key
  std::string pub_key;    // "pubkey": the validator's Ed25519 key
  std::string signature;  // "signature"
};

struct PoHProof {
  uint64_t epoch = 0;                // "epoch"
  std::string fingerprint_hash;      // "fingerprint_hash": the Merkle leaf
  int64_t index = 0;                 // "index"
  int64_t total = 0;                 // "total"
  std::string root;                  // "root"
  std::vector<std::string> path;     // "path": siblings from the leaf level upwards
  CollectionFingerprint collection;  // "collection"
};

struct PoHAnchor {
  uint64_t epoch = 0;                             // "epoch"
  bool canonical = false;                         // "canonical": carried, not consulted
  std::string leader;                             // "leader", left out when empty
  std::vector<ConsensusFingerprint> consensus;    // "consensus", left out when empty
  std::optional<anchor::MasterHash> master_hash;  // "master_hash", left out when absent
  std::vector<CommitVote> commit;                 // "commit", left out when empty
};

struct Anchor {
  std::string kind;                 // "kind", e.g. "protect-attestation"
  std::string record_id;            // "record_id"
  std::string fingerprint_time;     // "fingerprint_time": hex, opaque, only hashed
  std::string checkpoint_cert;      // "checkpoint_cert": hex, opaque, only hashed
  std::optional<PoHProof> proof;    // "proof"
  std::optional<PoHAnchor> anchor;  // "anchor"

  // SHA-512 of AnchorDataHash(Kind, record_id), the fingerprint time and the certificate.
  Result<types::DataHash> FingerprintHash() const;
};

// Decoding: members that are missing or null take their zero values; unknown members are
// ignored; a member of the wrong type is an error naming its path.
Result<Anchor> AnchorFromJSON(const json::value& v);
Result<Anchor> ParseAnchor(std::string_view text);

// Encoding in the member order above, optional members left out when empty.
json::value ToJSON(const Anchor& a);

}  // namespace corvane::anchor
