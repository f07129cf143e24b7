// Key-wrap primitives: random content keys, AES-GCM sealing and opening, and the wrapping of a
// byte string for one X25519 public key.
//
// Wrap blob (SealBytes):
//   [0, 32)   ephemeral X25519 public key
//   [32, 44)  GCM nonce
//   [44, ...) AES-256-GCM ciphertext of the secret, 16-byte tag appended
// The wrap key is SHA-256(info || shared || ephemeral public || reader public).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace corvane::keywrap {

inline constexpr size_t kContentKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kPublicSize = 32;
inline constexpr size_t kBlobOverhead = kPublicSize + kNonceSize + kTagSize;  // 60
inline constexpr size_t kMinBlobSize = kBlobOverhead;

// The text of every AES-GCM authentication failure (wrong key, altered ciphertext or tag).
inline constexpr char kAuthFailed[] = "message authentication failed";

// 32 random bytes, or the error of the random source.
Result<Bytes> NewContentKey();

struct Sealed {
  Bytes nonce;       // 12 bytes
  Bytes ciphertext;  // ciphertext followed by the 16-byte tag
};

// Encrypts under a fresh random nonce with no additional data. Keys of 16, 24 or 32 bytes.
Result<Sealed> AESSeal(ByteView key, ByteView plaintext);
// Decrypts and authenticates; the nonce must be 12 bytes.
Result<Bytes> AESOpen(ByteView key, ByteView nonce, ByteView ciphertext);

// Wraps `secret` for the holder of the X25519 key `reader_pub` (32 bytes).
Result<Bytes> SealBytes(ByteView info, ByteView secret, ByteView reader_pub);
// Opens a wrap blob with the reader's own private scalar and public key.
Result<Bytes> Open(ByteView info, ByteView blob, ByteView own_scalar, ByteView own_pub);

// AES-GCM in one call or as a stream (the crypto library's one implementation).
using GCM = crypto::AESGCM;

// An AES-GCM cipher for a 16-, 24- or 32-byte key.
Result<GCM> NewGCM(ByteView key);

namespace internal {
// SHA-256 over info || shared || ephemeral_pub || reader_pub, no lengths or separators.
Bytes DeriveWrapKey(ByteView info, ByteView shared, ByteView ephemeral_pub, ByteView reader_pub);
}  // namespace internal

}  // namespace corvane::keywrap
