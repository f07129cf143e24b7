// Writing a secure reply as a gateway does: the development node and tests use this; the agent
// itself never creates a reply.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "protect/secure_message.h"
#include "protect/secure_reply.h"

namespace corvane::protect {

struct SecureReplyInput {
  std::string Thread;        // the answered message's ID
  Bytes ReplyPub;            // the message's ReplyPub: the sender's X25519 key
  std::string SenderAddress; // the message's Sender: the key address the notice is filed under
  std::string Author;        // canonical address of the reply's writer
  std::string Text;
  std::vector<SecureAttachment> Files;  // any makes a version 2 reply
  Bytes LinkWrapKey;         // 32 bytes: the key WrapLink is made under
  int64_t TsNano = 0;
};

struct BuiltSecureReply {
  SecureReply Reply;
  std::string Envelope;  // "kelenc:v1:..." with the sender's wrap, as the notice carries it
};

// Seals, signs with `gateway` and returns the record with the notice's envelope.
Result<BuiltSecureReply> BuildSecureReply(const SecureReplyInput& in,
                                          const crypto::Ed25519Key& gateway);
// Sets GatewayPub, ID and Signature of `r` for `gateway`.
void SignSecureReply(SecureReply& r, const crypto::Ed25519Key& gateway);
// The envelope holding a reply's text ciphertext and the sender's wrap filed under `address`.
std::string ReplyEnvelope(const SecureReply& r, const std::string& address);

}  // namespace corvane::protect
