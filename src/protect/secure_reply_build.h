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
  std::string thread;          // the answered message's ID
  Bytes reply_pub;             // the message's reply_pub: the sender's X25519 key
  std::string sender_address;  // the message's Sender: the key address the notice is filed under
  std::string author;          // canonical address of the reply's writer
  std::string text;
  std::vector<SecureAttachment> files;  // any makes a version 2 reply
  Bytes link_wrap_key;                  // 32 bytes: the key wrap_link is made under
  int64_t ts_nano = 0;
};

struct BuiltSecureReply {
  SecureReply reply;
  std::string envelope;  // "kelenc:v1:..." with the sender's wrap, as the notice carries it
};

// Seals, signs with `gateway` and returns the record with the notice's envelope.
Result<BuiltSecureReply> BuildSecureReply(const SecureReplyInput& in,
                                          const crypto::Ed25519Key& gateway);
// Sets gateway_pub, ID and Signature of `r` for `gateway`.
void SignSecureReply(SecureReply& r, const crypto::Ed25519Key& gateway);
// The envelope holding a reply's text ciphertext and the sender's wrap filed under `address`.
std::string ReplyEnvelope(const SecureReply& r, const std::string& address);

}  // namespace corvane::protect
