// OpenSSL 3 and libargon2 behind small functions. Nothing here throws; failures are Error values
// whose text comes from the OpenSSL error queue, which is cleared at this boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::crypto {

inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kAESKeySize = 32;
inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// Digests.
Bytes SHA256(ByteView data);
// SHA-256 of the pieces one after the other, as if joined.
Bytes SHA256Pieces(std::span<const ByteView> pieces);
Bytes SHA512(ByteView data);

// Incremental SHA-512 (for hashing large or many-part inputs without copying).
class SHA512Stream {
 public:
  SHA512Stream();
  ~SHA512Stream();
  SHA512Stream(const SHA512Stream&) = delete;
  SHA512Stream& operator=(const SHA512Stream&) = delete;
  void Update(ByteView data);
  Bytes Final();  // 64 bytes; the stream is then reset

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 over input given in pieces.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(ByteView data);
  Bytes Final();  // 32 bytes; the stream is then reset

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Bytes HMACSHA256(ByteView key, ByteView message);
// RFC 5869 extract-then-expand.
Result<Bytes> HKDFSHA256(ByteView secret, ByteView salt, ByteView info, size_t length);
Result<Bytes> PBKDF2SHA256(ByteView password, ByteView salt, uint32_t iterations, size_t length);
// Argon2id version 0x13, with `lanes` lanes computed on as many threads.
Result<Bytes> Argon2id(ByteView password, ByteView salt, uint32_t time_cost, uint32_t memory_kib,
                       uint32_t lanes, size_t length);
// The same with Argon2's optional secret key and associated data (RFC 9106 section 3.1).
Result<Bytes> Argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated,
                       uint32_t time_cost, uint32_t memory_kib, uint32_t lanes, size_t length);

// AES-256-GCM with a 12-byte nonce; the output is ciphertext followed by the 16-byte tag.
Result<Bytes> AESGCMSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// Fails with "message authentication failed" when the tag does not match.
Result<Bytes> AESGCMOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

// AES-GCM for a 16-, 24- or 32-byte key with the standard 12-byte nonce and 16-byte tag, in one
// call or as a stream so that large bodies can be processed in cache-sized pieces. One operation
// at a time per object.
class AESGCM {
 public:
  static Result<AESGCM> New(ByteView key);
  AESGCM(AESGCM&&) noexcept;
  AESGCM& operator=(AESGCM&&) noexcept;
  ~AESGCM();

  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad = {});  // ciphertext || tag
  // Fails with "message authentication failed" when the tag does not match.
  Result<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad = {});

  // Streaming: Begin, any number of Update calls (out has room for n bytes; in and out may be
  // the same buffer), then FinishSeal (writes the tag) or FinishOpen (checks it). Plaintext from
  // an unfinished or failed open must not be used.
  Status BeginSeal(ByteView nonce, ByteView aad = {});
  Status BeginOpen(ByteView nonce, ByteView aad = {});
  Status Update(const uint8_t* in, size_t n, uint8_t* out);
  Status FinishSeal(uint8_t tag[kGCMTagSize]);
  Status FinishOpen(const uint8_t tag[kGCMTagSize]);

 private:
  struct Impl;
  explicit AESGCM(std::unique_ptr<Impl> impl);
  Status begin(bool seal, ByteView nonce, ByteView aad);
  std::unique_ptr<Impl> impl_;
};

// Ed25519 (RFC 8032, pure). The private key is kept inside OpenSSL.
class Ed25519Key {
 public:
  static Result<Ed25519Key> FromSeed(ByteView seed);  // 32-byte seed
  static Result<Ed25519Key> Generate();
  Ed25519Key(const Ed25519Key&);
  Ed25519Key& operator=(const Ed25519Key&);
  Ed25519Key(Ed25519Key&&) noexcept;
  Ed25519Key& operator=(Ed25519Key&&) noexcept;
  ~Ed25519Key();

  const Bytes& Public() const { return pub_; }  // 32 bytes
  Bytes Seed() const;                           // 32 bytes; the caller wipes it
  Bytes Sign(ByteView message) const;           // 64 bytes

 private:
  Ed25519Key() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  Bytes pub_;
};

// False for a key that is not 32 bytes or a signature that is not 64 bytes. Keys that verified
// recently stay prepared (decoded and bound to a verifying context), so records signed by the
// same few keys do not pay for that on every check.
bool Verify(ByteView message, ByteView signature, ByteView public_key);
bool VerifyEd25519(ByteView message, ByteView signature, ByteView public_key);

// The outcomes of the verifications made through it, by key, message and signature, so that one
// piece of work that checks the same signature twice (an anchor's votes, then their count) pays
// once. Made for one such piece of work on one thread, then dropped; it remembers a bounded
// number of small messages and verifies anything beyond them as Verify does.
class VerifyMemo {
 public:
  bool Verify(ByteView message, ByteView signature, ByteView public_key);

 private:
  struct Entry {
    Bytes key, signature, message;
    bool ok;
  };
  std::vector<Entry> entries_;
};

// X25519 (RFC 7748). Scalars are clamped by the function as the RFC says.
Result<Bytes> X25519PublicFromScalar(ByteView scalar);
// Fails on a low-order peer key (all-zero shared secret).
Result<Bytes> X25519(ByteView scalar, ByteView peer_public);

// The system's secure random source.
Status RandomBytes(uint8_t* out, size_t n);
// Ends the process with "corvane: <what>: <reason>" when the source fails.
Bytes RandomOrDie(size_t n, const char* what = "no randomness");

// A hash taken over input given in pieces.
class HashStream {
 public:
  virtual ~HashStream() = default;
  virtual void Update(ByteView data) = 0;
  virtual Bytes Final() = 0;  // once
};

// The hash object handed to every record check.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual Bytes Hash(ByteView data) const = 0;
  virtual size_t HashSize() const = 0;
  virtual std::string Name() const = 0;
  // The same hash over pieces: Final equals Hash of the pieces joined. This default keeps the
  // pieces and hashes them at the end; a hash function that can go piece by piece says so.
  virtual std::unique_ptr<HashStream> Stream() const;
};

class SHA512Hasher final : public Hasher {
 public:
  Bytes Hash(ByteView data) const override { return SHA512(data); }
  size_t HashSize() const override { return 64; }
  std::string Name() const override { return "SHA-512"; }
  std::unique_ptr<HashStream> Stream() const override;
};

}  // namespace corvane::crypto
