// Identity look-up: the node service's answer for one e-mail address, every record checked here,
// reduced to a RemoteIdentity. A record that does not check is treated as absent; only an answer
// that is not an identity answer at all is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/phrase.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "mail/envelope.h"
#include "protect/identity.h"
#include "protect/org.h"

namespace corvane::app {

// The checked result of looking up a correspondent. With Found false every other field is empty.
struct RemoteIdentity {
  bool Found = false;
  std::string Address;  // the binding's account address
  std::string Display;
  Bytes EncPub;
  // A valid, unexpired proof for this account, vouched for by a trusted gateway now.
  bool Verified = false;
  // The network lists at least one earlier key for this address.
  bool KeyChanged = false;
  // Set only when the proof verifies, matches the binding and has not expired.
  std::shared_ptr<const protect::MailboxProof> Proof;
  std::vector<std::shared_ptr<const protect::DeviceCert>> Devices;
  std::vector<std::shared_ptr<const protect::DeviceRevocation>> DeviceRevocations;
  // As the network returned it; the verdict engine checks it.
  std::optional<protect::VerifiedState> OrgVerified;

  // The account first, then its active devices in list order (repeats are left in).
  std::vector<mail::Reader> readers() const;
  // Whether `keys` belong to an active device of this identity.
  bool paired(const Keys* keys) const;
};

// What the reduction of an answer needs from the App.
struct identityChecks {
  const crypto::Hasher* hasher = nullptr;
  int64_t now = 0;  // nanoseconds since 1970
  // Called once before the proof's gateway is judged (refreshes the gateway cache).
  std::function<void()> refreshGateways;
  // Whether a gateway key is authorised now.
  protect::TrustTest trusted;
};

// Reduces an identity answer for `email`: {"found", "org_verified", "identity": {"binding",
// "proof", "previous_keys", "devices", "device_revocations", "escrow"}}. An answer that is not an
// object, or whose "found" is not a boolean or "identity" not an object, is an error.
Result<RemoteIdentity> readIdentityAnswer(const json::value& answer, std::string_view email,
                                          const identityChecks& checks);

// The path of the look-up: "/api/protect/identity?email=" and the escaped address.
std::string identityPath(std::string_view email);

// The reader-key convention: every distinct reader (address lower-cased, "addr:" dropped) is
// filed twice, under the bare key and under "addr:" + the bare key.
std::vector<mail::Reader> sealReaders(const std::vector<mail::Reader>& readers);
// Opens an envelope with the keys' address, then with "addr:" + the address.
Result<Bytes> openSealed(std::string_view text, const Keys& keys);

}  // namespace corvane::app
