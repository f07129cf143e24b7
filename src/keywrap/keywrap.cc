#include "keywrap/keywrap.h"

#include <climits>
#include <string>

#include "crypto/crypto.h"

namespace corvane::keywrap {
namespace {

Status CheckNonce(ByteView nonce) {
  if (nonce.size() != kNonceSize)
    return Error("keywrap: a GCM nonce must be 12 bytes, not " + std::to_string(nonce.size()));
  return Ok();
}

}  // namespace

Result<GCM> NewGCM(ByteView key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Error("keywrap: an AES key must be 16, 24 or 32 bytes, not " +
                 std::to_string(key.size()));
  }
  return crypto::AESGCM::New(key);
}

Result<Bytes> NewContentKey() {
  Bytes key(kContentKeySize);
  if (Status s = crypto::RandomBytes(key.data(), key.size()); !s) return s.error();
  return key;
}

Result<Sealed> AESSeal(ByteView key, ByteView plaintext) {
  Result<GCM> gcm = NewGCM(key);
  if (!gcm) return gcm.error();
  Sealed out;
  out.nonce.resize(kNonceSize);
  if (Status s = crypto::RandomBytes(out.nonce.data(), out.nonce.size()); !s) return s.error();
  Result<Bytes> ct = gcm->Seal(out.nonce, plaintext);
  if (!ct) return ct.error();
  out.ciphertext = std::move(*ct);
  return out;
}

Result<Bytes> AESOpen(ByteView key, ByteView nonce, ByteView ciphertext) {
  Result<GCM> gcm = NewGCM(key);
  if (!gcm) return gcm.error();
  if (Status s = CheckNonce(nonce); !s) return s.error();
  return gcm->Open(nonce, ciphertext);
}

namespace internal {

Bytes DeriveWrapKey(ByteView info, ByteView shared, ByteView ephemeral_pub, ByteView reader_pub) {
  Bytes input;
  input.reserve(info.size() + shared.size() + ephemeral_pub.size() + reader_pub.size());
  input.insert(input.end(), info.begin(), info.end());
  input.insert(input.end(), shared.begin(), shared.end());
  input.insert(input.end(), ephemeral_pub.begin(), ephemeral_pub.end());
  input.insert(input.end(), reader_pub.begin(), reader_pub.end());
  Bytes key = crypto::SHA256(input);
  SecureWipe(input);
  return key;
}

}  // namespace internal

Result<Bytes> SealBytes(ByteView info, ByteView secret, ByteView reader_pub) {
  if (reader_pub.size() != kPublicSize) return Error("keywrap: reader has a bad X25519 public key");
  Bytes scalar(crypto::kX25519Size);
  if (Status s = crypto::RandomBytes(scalar.data(), scalar.size()); !s) return s.error();
  Result<Bytes> eph = crypto::X25519PublicFromScalar(scalar);
  if (!eph) {
    SecureWipe(scalar);
    return eph.error();
  }
  Result<Bytes> shared = crypto::X25519(scalar, reader_pub);
  SecureWipe(scalar);
  if (!shared) return shared.error();
  Bytes key = internal::DeriveWrapKey(info, *shared, *eph, reader_pub);
  SecureWipe(*shared);
  Result<Sealed> sealed = AESSeal(key, secret);
  SecureWipe(key);
  if (!sealed) return sealed.error();
  Bytes blob;
  blob.reserve(eph->size() + sealed->nonce.size() + sealed->ciphertext.size());
  blob.insert(blob.end(), eph->begin(), eph->end());
  blob.insert(blob.end(), sealed->nonce.begin(), sealed->nonce.end());
  blob.insert(blob.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return blob;
}

Result<Bytes> Open(ByteView info, ByteView blob, ByteView own_scalar, ByteView own_pub) {
  if (blob.size() < kMinBlobSize) return Error("keywrap: wrap blob too short");
  ByteView eph = blob.subspan(0, kPublicSize);
  Result<Bytes> shared = crypto::X25519(own_scalar, eph);
  if (!shared) return shared.error();
  Bytes key = internal::DeriveWrapKey(info, *shared, eph, own_pub);
  SecureWipe(*shared);
  Result<Bytes> secret =
      AESOpen(key, blob.subspan(kPublicSize, kNonceSize), blob.subspan(kPublicSize + kNonceSize));
  SecureWipe(key);
  return secret;
}

}  // namespace corvane::keywrap
