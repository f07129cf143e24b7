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

// AES-GCM with the standard 12-byte nonce and 16-byte tag, usable in one call or as a stream so
// that large bodies can be processed in cache-sized pieces. One operation at a time per object.
class GCM {
 public:
  GCM(GCM&&) noexcept;
  GCM& operator=(GCM&&) noexcept;
  ~GCM();

  Result<Bytes> Seal(ByteView nonce, ByteView plaintext);   // ciphertext || tag
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext);  // ciphertext || tag

  // Streaming: Begin, any number of Update calls (out has room for n bytes; in and out may be
  // the same buffer), then FinishSeal (writes the tag) or FinishOpen (checks it). Plaintext from
  // an unfinished or failed open must not be used.
  Status BeginSeal(ByteView nonce);
  Status BeginOpen(ByteView nonce);
  Status Update(const uint8_t* in, size_t n, uint8_t* out);
  Status FinishSeal(uint8_t tag[kTagSize]);
  Status FinishOpen(const uint8_t tag[kTagSize]);

 private:
  friend Result<GCM> NewGCM(ByteView key);
  struct Impl;
  explicit GCM(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An AES-GCM cipher for a 16-, 24- or 32-byte key.
Result<GCM> NewGCM(ByteView key);

namespace internal {
// SHA-256 over info || shared || ephemeral_pub || reader_pub, no lengths or separators.
Bytes DeriveWrapKey(ByteView info, ByteView shared, ByteView ephemeral_pub, ByteView reader_pub);
}  // namespace internal

}  // namespace corvane::keywrap
