#include "keywrap/keywrap.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <string>

#include "crypto/crypto.h"

namespace corvane::keywrap {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Error SSLError(const char* what) {
  ERR_clear_error();
  return Error(std::string("keywrap: ") + what + " failed");
}

}  // namespace

struct GCM::Impl {
  const EVP_CIPHER* cipher = nullptr;
  uint8_t key[32];
  size_t key_len = 0;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
  ~Impl() { SecureWipe(key, sizeof key); }
};

GCM::GCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GCM::GCM(GCM&&) noexcept = default;
GCM& GCM::operator=(GCM&&) noexcept = default;
GCM::~GCM() = default;

Result<GCM> NewGCM(ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return Error("keywrap: an AES key must be 16, 24 or 32 bytes, not " +
                   std::to_string(key.size()));
  }
  auto impl = std::make_unique<GCM::Impl>();
  impl->cipher = cipher;
  std::copy(key.begin(), key.end(), impl->key);
  impl->key_len = key.size();
  impl->ctx.reset(EVP_CIPHER_CTX_new());
  if (!impl->ctx) return SSLError("making an AES-GCM context");
  return GCM(std::move(impl));
}

Status GCM::BeginSeal(ByteView nonce) {
  if (nonce.size() != kNonceSize)
    return Error("keywrap: a GCM nonce must be 12 bytes, not " + std::to_string(nonce.size()));
  if (EVP_EncryptInit_ex(impl_->ctx.get(), impl_->cipher, nullptr, impl_->key, nonce.data()) != 1)
    return SSLError("AES-GCM set-up");
  return Ok();
}

Status GCM::BeginOpen(ByteView nonce) {
  if (nonce.size() != kNonceSize)
    return Error("keywrap: a GCM nonce must be 12 bytes, not " + std::to_string(nonce.size()));
  if (EVP_DecryptInit_ex(impl_->ctx.get(), impl_->cipher, nullptr, impl_->key, nonce.data()) != 1)
    return SSLError("AES-GCM set-up");
  return Ok();
}

Status GCM::Update(const uint8_t* in, size_t n, uint8_t* out) {
  // EVP takes int lengths: feed very large inputs in pieces.
  constexpr size_t kStep = size_t{1} << 30;
  while (n > 0) {
    size_t step = n < kStep ? n : kStep;
    int outl = 0;
    if (EVP_CipherUpdate(impl_->ctx.get(), out, &outl, in, static_cast<int>(step)) != 1 ||
        static_cast<size_t>(outl) != step)
      return SSLError("AES-GCM");
    in += step;
    out += step;
    n -= step;
  }
  return Ok();
}

Status GCM::FinishSeal(uint8_t tag[kTagSize]) {
  int outl = 0;
  uint8_t dummy[16];
  if (EVP_EncryptFinal_ex(impl_->ctx.get(), dummy, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return SSLError("AES-GCM");
  return Ok();
}

Status GCM::FinishOpen(const uint8_t tag[kTagSize]) {
  int outl = 0;
  uint8_t dummy[16];
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(tag)) != 1)
    return SSLError("AES-GCM");
  if (EVP_DecryptFinal_ex(impl_->ctx.get(), dummy, &outl) != 1) {
    ERR_clear_error();
    return Error(kAuthFailed);
  }
  return Ok();
}

Result<Bytes> GCM::Seal(ByteView nonce, ByteView plaintext) {
  if (Status s = BeginSeal(nonce); !s) return s.error();
  Bytes out(plaintext.size() + kTagSize);
  if (Status s = Update(plaintext.data(), plaintext.size(), out.data()); !s) return s.error();
  if (Status s = FinishSeal(out.data() + plaintext.size()); !s) return s.error();
  return out;
}

Result<Bytes> GCM::Open(ByteView nonce, ByteView ciphertext) {
  if (Status s = BeginOpen(nonce); !s) return s.error();
  if (ciphertext.size() < kTagSize) return Error(kAuthFailed);
  size_t n = ciphertext.size() - kTagSize;
  Bytes out(n);
  Status s = Update(ciphertext.data(), n, out.data());
  if (s) s = FinishOpen(ciphertext.data() + n);
  if (!s) {
    SecureWipe(out);
    return s.error();
  }
  return out;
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
