/*
 * Derives the keys, check values and text forms that secure messages use. Most hashes start with a
 * tag of their own, so equal input bytes give unrelated results for different uses. On the link
 * path, PassKey feeds OpenKey, and WrapUnder seals the content key with the result.
 */
#include "protect/secure_keys.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "protect/hash.h"
#include "protect/secure_message.h"

namespace corvane::protect {
namespace {

void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

Bytes ContentHash(ByteView iv, ByteView ct) {
  Bytes len_iv, len_ct;
  PutU32(len_iv, static_cast<uint32_t>(iv.size()));
  PutU32(len_ct, static_cast<uint32_t>(ct.size()));
  // The lengths mark where iv ends. Without them, moving a byte from the start of ct to the end of
  // iv would leave the hash unchanged.
  return SHA512Trunc({AsBytes(kSecureContentTag), len_iv, iv, len_ct, ct});
}

std::string LinkCheck(ByteView data) { return HexEncode(crypto::SHA256(data)); }

Bytes LinkAuthenticator(ByteView link_key) {
  return crypto::SHA256(Concat({AsBytes(kSecureLinkAuthTag), link_key}));
}

Result<Bytes> PassKey(std::string_view passphrase, ByteView salt) {
  // Skips the slow derivation but still returns 32 bytes, so OpenKey's input keeps one layout.
  if (passphrase.empty()) return Bytes(32, 0);
  Bytes full_salt = Concat({AsBytes(kSecurePassTag), salt});
  return crypto::PBKDF2SHA256(AsBytes(passphrase), full_salt, kPassKeyRounds, 32);
}

Bytes OpenKey(ByteView link_key, ByteView server_key, ByteView pass_key) {
  // The parts carry no lengths, so callers must pass fixed-size keys in this order.
  return crypto::SHA256(Concat({AsBytes(kSecureOpenTag), link_key, server_key, pass_key}));
}

std::string KeyCommit(ByteView content_key) {
  return HexEncode(crypto::SHA256(Concat({AsBytes(kSecureKeyCommitTag), content_key})));
}

Result<Bytes> WrapUnder(ByteView key, ByteView secret) {
  auto sealed = keywrap::AESSeal(key, secret);
  if (!sealed) return sealed.error();
  // The nonce goes in front, so whoever opens this must split it off first.
  return Concat({sealed->nonce, sealed->ciphertext});
}

std::string AddressOf(ByteView pub) { return HexEncode(HashKey(pub)); }

// NFC gives an accented letter one form, whether typed as one character or as letter plus accent,
// so both derive the same key.
std::string NormalizePassphrase(std::string_view text) { return NFC(TrimSpace(text)); }

// Capitals are refused, not folded.
bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace corvane::protect
