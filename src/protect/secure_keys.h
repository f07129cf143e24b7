// The keys and checks of a secure message, each under its own domain-separation tag
// (secure_message.h).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::protect {

// SHA-256 of the content tag, IV and CT (length-prefixed).
Bytes ContentHash(ByteView iv, ByteView ct);
std::string LinkCheck(ByteView data);
Bytes LinkAuthenticator(ByteView link_key);
Result<Bytes> PassKey(std::string_view passphrase, ByteView salt);
Bytes OpenKey(ByteView link_key, ByteView server_key, ByteView pass_key);
std::string KeyCommit(ByteView content_key);
// AES-GCM under `key` with a fresh nonce: nonce || ciphertext || tag.
Result<Bytes> WrapUnder(ByteView key, ByteView secret);
std::string AddressOf(ByteView pub);
std::string NormalizePassphrase(std::string_view text);
bool IsLowerHex64(std::string_view text);

}  // namespace corvane::protect
