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
  bool found = false;
  std::string address;  // the binding's account address
  std::string display;
  Bytes enc_pub;
  // A valid, unexpired proof for this account, vouched for by a trusted gateway now.
  bool verified = false;
  // The network lists at least one earlier key for this address.
  bool key_changed = false;
  // Set only when the proof verifies, matches the binding and has not expired.
  std::shared_ptr<const protect::MailboxProof> proof;
  std::vector<std::shared_ptr<const protect::DeviceCert>> devices;
  std::vector<std::shared_ptr<const protect::DeviceRevocation>> device_revocations;
  // As the network returned it; the verdict engine checks it.
  std::optional<protect::VerifiedState> org_verified;

  // The account first, then its active devices in list order (repeats are left in).
  std::vector<mail::Reader> readers() const;
  // Whether `keys` belong to an active device of this identity.
  bool paired(const Keys* keys) const;
};

// What the reduction of an answer needs from the App.
struct IdentityChecks {
  const crypto::Hasher* hasher = nullptr;
  int64_t now = 0;  // nanoseconds since 1970
  // Called once before the proof's gateway is judged (refreshes the gateway cache).
  std::function<void()> refresh_gateways;
  // Whether a gateway key is authorised now.
  protect::TrustTest trusted;
};

// Reduces an identity answer for `email`: {"found", "org_verified", "identity": {"binding",
// "proof", "previous_keys", "devices", "device_revocations", "escrow"}}. An answer that is not an
// object, or whose "found" is not a boolean or "identity" not an object, is an error.
Result<RemoteIdentity> ReadIdentityAnswer(const json::value& answer, std::string_view email,
                                          const IdentityChecks& checks);

// The path of the look-up: "/api/protect/identity?email=" and the escaped address.
std::string IdentityPath(std::string_view email);

// The reader-key convention: every distinct reader (address lower-cased, "addr:" dropped) is
// filed twice, under the bare key and under "addr:" + the bare key.
std::vector<mail::Reader> SealReaders(const std::vector<mail::Reader>& readers);
// Opens an envelope with the keys' address, then with "addr:" + the address.
Result<Bytes> OpenSealed(std::string_view text, const Keys& keys);

}  // namespace corvane::app
