// Building a secure message for its recipients and gateways, and its sender's withdrawal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protect/secure_message.h"

namespace corvane::protect {

struct SecureBuildInput {
  Bytes signing;    // RFC 8032 private key: 32-byte seed then the 32-byte public key
  Bytes reply_pub;  // X25519, 32 bytes
  std::string from;
  std::optional<SecurePayload> payload;
  std::vector<std::string> recipients;
  std::vector<std::string> hidden;
  std::vector<ViewerKey> gateways;
  std::string passphrase;
  int64_t lifetime = 0;  // nanoseconds; 0 is 30 days
  int64_t now = 0;       // nanoseconds since 1970; 0 is the current time
};

struct BuiltSecureMessage {
  SecureMessage message;
  Bytes link_key;
};

// Canonical, unique addresses in order; at most kSecureMaxRecipients.
Result<std::vector<std::string>> NormalizeRecipients(const std::vector<std::string>& addresses,
                                                     bool may_be_empty);
Result<BuiltSecureMessage> BuildSecureMessage(const SecureBuildInput& in);
// The gate secret's JSON, padded to a fixed size so that its box does not tell the recipients.
std::string PadGateSecret(GateSecret s);

Result<SecureRevocation> NewSecureRevocation(ByteView signing, std::string_view id,
                                             int64_t ts_nano);

}  // namespace corvane::protect
