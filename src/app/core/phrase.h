// The recovery phrase (twelve BIP-39 English words from 128 random bits) and the key set that
// is derived from it. Nothing but the phrase is ever stored: every unlock derives the keys again.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace corvane::app {

inline constexpr size_t kPhraseEntropySize = 16;
inline constexpr size_t kPhraseWords = 12;
inline constexpr size_t kRecoveryListSize = 2048;

// Domain-separation tags of the two derivation hashes (no terminator).
inline constexpr std::string_view kSigningTag = "kelvora-node-key:";
inline constexpr std::string_view kEncryptionTag = "kelvora-mail-enc:";

// The key set of one phrase. Made only by DeriveKeys and shared read-only afterwards.
class Keys {
 public:
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys();  // wipes enc_scalar

  const crypto::Ed25519Key signing;  // from the signing seed
  const Bytes ed_pub;                // 32 bytes, Signing's public half
  const Bytes enc_scalar;            // 32 bytes, the X25519 scalar as derived (not clamped)
  const Bytes enc_pub;               // 32 bytes, X25519(enc_scalar, 9)
  const std::string address;         // 64 lower-case hex: SHA-512(ed_pub)[:32]

  // The RFC 8032 64-byte private key: seed followed by ed_pub. The caller wipes it.
  Bytes SigningPrivate() const;

 private:
  friend std::shared_ptr<const Keys> DeriveKeys(std::string_view phrase);
  Keys(crypto::Ed25519Key signing, Bytes enc_scalar, Bytes enc_pub, std::string address);
};

// The BIP-39 English list in its published order ("abandon" .. "zoo").
const std::array<std::string_view, kRecoveryListSize>& RecoveryWords();
// The index of a (lower-case) recovery word, or none.
std::optional<int> RecoveryWordIndex(std::string_view word);
// Whether a (lower-case) word is one of the 32 words of the early phrase generator.
bool IsEarlyWord(std::string_view word);

// Twelve words in normal form from exactly 16 bytes of entropy, else
// "a phrase takes 16 bytes of entropy".
Result<std::string> PhraseFromEntropy(ByteView entropy);

// A fresh phrase from the secure random source; empty when the source fails.
std::string NewPhrase();

struct CheckedPhrase {
  std::string phrase;  // normal form: twelve lower-case words joined by single spaces
  bool weak = false;   // made only of early-generator words (no checksum to test)
};

// Normalises typed text and checks it is a phrase: twelve words, all from the recovery list
// with a matching checksum, or all from the early list (weak).
Result<CheckedPhrase> CheckPhrase(std::string_view text);

// The key set of a phrase, using its bytes exactly as given (so pass the normal form).
// Never fails.
std::shared_ptr<const Keys> DeriveKeys(std::string_view phrase);

// SHA-512 over the plain concatenation of the parts.
Bytes Sum512(std::initializer_list<ByteView> parts);

}  // namespace corvane::app
