// The identity records the node keeps for an e-mail address: its published binding, the keys it
// replaced, its mailbox proof, its devices and revocations, and an organisation's recovery escrow.
// The published binding is looked up here, and only here.
//
//   POST /api/protect/publish         Binding -> {"ok"}; 409 when a newer one is published
//   GET  /api/protect/identity?email= {"found", "org_verified", "identity"}
//   POST /api/protect/escrow          RecoveryEscrow -> {"ok"}
//   POST /api/protect/device          DeviceCert -> {"ok"}
//   POST /api/protect/device/revoke   DeviceRevocation -> {"ok"}
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "devnode/http_server.h"
#include "devnode/orgs.h"
#include "devnode/store.h"
#include "protect/identity.h"

namespace corvane::devnode {

// Store kinds; every one is filed under its e-mail address.
inline constexpr char kBindingKind[] = "binding";
inline constexpr char kPreviousKeyKind[] = "previous_key";
inline constexpr char kProofKind[] = "proof";
inline constexpr char kDeviceKind[] = "device";
inline constexpr char kDeviceRevocationKind[] = "device_revocation";
inline constexpr char kEscrowKind[] = "escrow";

// A binding's account address as compared everywhere: trimmed, lower case.
std::string AccountAddress(const protect::Binding& b);

class Bindings {
 public:
  // `store` and `orgs` outlive this.
  Bindings(Store& store, const Orgs& orgs) : store_(store), orgs_(orgs) {}

  // The binding published for `email` (normalised); none when there is none or it does not
  // decode. Fails only when the store does.
  Result<std::optional<protect::Binding>> Published(const std::string& email) const;
  // The published binding's account address, or none (also when the store fails).
  std::optional<std::string> PublishedAddress(const std::string& email) const;

  Response Publish(const json::value& body);
  Response Identity(const Request& r) const;
  Response Escrow(const json::value& body);
  Response Device(const json::value& body, bool revoke);

 private:
  Store& store_;
  const Orgs& orgs_;
  const crypto::SHA512Hasher hasher_;
};

}  // namespace corvane::devnode
