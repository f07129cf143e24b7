// Attestations and the anchors the epochs give them.
//
//   POST /api/protect/attest              Attestation -> {"ok", "id"}; a 200 means it is on disk
//   GET  /api/protect/attestation?id=     {"found", "attestation", "anchor"}
//   GET  /api/protect/anchor?kind=&id=    {"found", "anchor"}
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "crypto/crypto.h"
#include "devnode/faults.h"
#include "devnode/group_commit.h"
#include "devnode/http_server.h"
#include "devnode/store.h"

namespace corvane::devnode {

// The store kind of attestations, and the kind their anchors carry.
inline constexpr char kAttestationKind[] = "attestation";
inline constexpr char kAttestationAnchorKind[] = "protect-attestation";

// The store kind of the anchors of records anchored as `anchored_kind`.
std::string AnchorStoreKind(std::string_view anchored_kind);

class Attestations {
 public:
  // `store` and `faults` outlive this.
  Attestations(Store& store, FaultSwitches& faults)
      : store_(store), faults_(faults), writes_(&store, kAttestationKind) {}

  Response Attest(const json::value& body);
  Response Attestation(const Request& r) const;
  Response Anchor(const Request& r) const;

  // How the posted attestations were grouped into commits.
  GroupCommit::Stats WriteCounts() { return writes_.Counts(); }

 private:
  Store& store_;
  FaultSwitches& faults_;
  const crypto::SHA512Hasher hasher_;
  GroupCommit writes_;
};

}  // namespace corvane::devnode
