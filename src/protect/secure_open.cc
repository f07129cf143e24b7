/*
 * Turns a secure message back into its payload by checking the content key against the message's
 * commitment, decrypting and parsing the JSON; the sender first unwraps that key from wrap_sender.
 */
#include "protect/secure_open.h"

#include "base/json.h"
#include "base/text.h"
#include "keywrap/keywrap.h"
#include "protect/secure_keys.h"

namespace corvane::protect {

// ---- opening ----

Result<SecurePayload> OpenPayload(const SecureMessage& m, ByteView content_key) {
  if (KeyCommit(content_key) != ToLowerSimple(m.key_commit))
    return Error("protect: the key does not match the one the sender committed to");
  auto plain = keywrap::AESOpen(content_key, m.iv, m.ct);
  if (!plain) return Error("protect: the message could not be decrypted");
  auto v = ParseJSON(AsString(*plain));
  // Wiped before the parse result is tested, so the error return also leaves no plaintext in this
  // buffer.
  SecureWipe(*plain);
  if (!v) return Error("protect: the decrypted message is not readable");
  auto p = SecurePayload::FromJSON(*v);
  if (!p) return Error("protect: the decrypted message is not readable");
  return p;
}

Result<SecurePayload> OpenSecureAsSender(const SecureMessage& m, ByteView scalar, ByteView pub) {
  auto key = keywrap::Open(AsBytes(kSecureSenderTag), m.wrap_sender, scalar, pub);
  if (!key) return Error("protect: this message was not sent with your key");
  auto p = OpenPayload(m, *key);
  // Reached whether or not the payload opened.
  SecureWipe(*key);
  return p;
}

}  // namespace corvane::protect
