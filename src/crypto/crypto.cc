#include "crypto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "crypto/ssl_ptr.h"

namespace corvane::crypto {
namespace {

// Drains the OpenSSL error queue of this thread into one line of text.
std::string DrainErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) {
      out += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out += buf;
    }
  }
  ERR_clear_error();
  return out.empty() ? "unknown error" : out;
}

// An Error "<what>: <queued OpenSSL reasons>"; the queue is left empty.
Error SSLError(std::string_view what) { return Error(std::string(what) + ": " + DrainErrors()); }

// For operations the header promises cannot fail (digests of memory): a failure there is a
// broken library or exhausted memory, and carrying on with a wrong digest would be worse.
[[noreturn]] void Die(const char* what, const std::string& reason) {
  std::fprintf(stderr, "corvane: %s: %s\n", what, reason.c_str());
  std::fflush(stderr);
  std::abort();
}

// OpenSSL takes int lengths in places; nothing here is anywhere near that large, but a
// truncated length would be silent, so it is refused.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// A non-null pointer for empty inputs (some OpenSSL entry points reject null with length 0).
const uint8_t* PtrOf(ByteView v) {
  static const uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

Bytes Digest(const EVP_MD* md, ByteView data, const char* what) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int len = 0;
  if (EVP_Digest(PtrOf(data), data.size(), out.data(), &len, md, nullptr) != 1) {
    Die(what, DrainErrors());
  }
  out.resize(len);
  return out;
}

Result<Bytes> DeriveKDF(const char* name, OSSL_PARAM* params, size_t length,
                        std::string_view what) {
  KDFPtr kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return SSLError(what);
  KDFCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return SSLError(what);
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    SecureWipe(out);
    return SSLError(what);
  }
  return out;
}

}  // namespace

Bytes SHA256(ByteView data) { return Digest(EVP_sha256(), data, "SHA-256 failed"); }
Bytes SHA256Pieces(std::span<const ByteView> pieces) {
  MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    Die("SHA-256 failed", DrainErrors());
  for (ByteView p : pieces) {
    if (EVP_DigestUpdate(ctx.get(), PtrOf(p), p.size()) != 1) Die("SHA-256 failed", DrainErrors());
  }
  Bytes out(EVP_MD_get_size(EVP_sha256()));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) Die("SHA-256 failed", DrainErrors());
  out.resize(len);
  return out;
}
Bytes SHA512(ByteView data) { return Digest(EVP_sha512(), data, "SHA-512 failed"); }

struct SHA512Stream::Impl {
  MDCtxPtr ctx;
};

SHA512Stream::SHA512Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha512(), nullptr) != 1) {
    Die("SHA-512 failed", DrainErrors());
  }
}

SHA512Stream::~SHA512Stream() = default;

void SHA512Stream::Update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    Die("SHA-512 failed", DrainErrors());
  }
}

Bytes SHA512Stream::Final() {
  Bytes out(64);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha512(), nullptr) != 1) {
    Die("SHA-512 failed", DrainErrors());
  }
  out.resize(len);
  return out;
}

struct SHA256Stream::Impl {
  MDCtxPtr ctx;
};

SHA256Stream::SHA256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    Die("SHA-256 failed", DrainErrors());
  }
}

SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    Die("SHA-256 failed", DrainErrors());
  }
}

Bytes SHA256Stream::Final() {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    Die("SHA-256 failed", DrainErrors());
  }
  out.resize(len);
  return out;
}

namespace {

class JoinedStream final : public HashStream {
 public:
  explicit JoinedStream(const Hasher& h) : hasher_(h) {}
  void Update(ByteView data) override { joined_.insert(joined_.end(), data.begin(), data.end()); }
  Bytes Final() override { return hasher_.Hash(joined_); }

 private:
  const Hasher& hasher_;
  Bytes joined_;
};

class SHA512HashStream final : public HashStream {
 public:
  void Update(ByteView data) override { s_.Update(data); }
  Bytes Final() override { return s_.Final(); }

 private:
  SHA512Stream s_;
};

}  // namespace

std::unique_ptr<HashStream> Hasher::Stream() const { return std::make_unique<JoinedStream>(*this); }
std::unique_ptr<HashStream> SHA512Hasher::Stream() const {
  return std::make_unique<SHA512HashStream>();
}

Bytes HMACSHA256(ByteView key, ByteView message) {
  Bytes out(32);
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, PtrOf(key), key.size(), PtrOf(message),
                message.size(), out.data(), out.size(), &len) == nullptr) {
    Die("HMAC-SHA-256 failed", DrainErrors());
  }
  out.resize(len);
  return out;
}

Result<Bytes> HKDFSHA256(ByteView secret, ByteView salt, ByteView info, size_t length) {
  if (length == 0 || length > 255 * 32) {
    return Error("HKDF-SHA-256: output length must be 1 to 8160 bytes");
  }
  // Extract here, expand in OpenSSL: OpenSSL refuses an empty input key, which RFC 5869
  // allows. An absent salt is HashLen zeros, which HMAC treats exactly as an empty key.
  Bytes prk = HMACSHA256(salt, secret);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk.data(), prk.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Result<Bytes> okm = DeriveKDF("HKDF", params, length, "HKDF-SHA-256");
  SecureWipe(prk);
  return okm;
}

Result<Bytes> PBKDF2SHA256(ByteView password, ByteView salt, uint32_t iterations, size_t length) {
  if (iterations == 0) return Error("PBKDF2-HMAC-SHA-256: iterations must be at least 1");
  if (length == 0 || !FitsInt(length) || !FitsInt(password.size()) || !FitsInt(salt.size())) {
    return Error("PBKDF2-HMAC-SHA-256: bad length");
  }
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(PtrOf(password)),
                        static_cast<int>(password.size()), PtrOf(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    SecureWipe(out);
    return SSLError("PBKDF2-HMAC-SHA-256");
  }
  return out;
}

Result<Bytes> Argon2id(ByteView password, ByteView salt, uint32_t time_cost, uint32_t memory_kib,
                       uint32_t lanes, size_t length) {
  return Argon2id(password, salt, {}, {}, time_cost, memory_kib, lanes, length);
}

Result<Bytes> Argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated,
                       uint32_t time_cost, uint32_t memory_kib, uint32_t lanes, size_t length) {
  const auto u32 = [](size_t n) { return n <= UINT32_MAX; };
  if (!u32(password.size()) || !u32(salt.size()) || !u32(secret.size()) ||
      !u32(associated.size()) || !u32(length)) {
    return Error("Argon2id: input too long");
  }
  Bytes out(length);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(length);
  // libargon2 takes non-const pointers but only reads through them without ARGON2_FLAG_CLEAR_*.
  ctx.pwd = password.empty() ? nullptr : const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = salt.empty() ? nullptr : const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = associated.empty() ? nullptr : const_cast<uint8_t*>(associated.data());
  ctx.adlen = static_cast<uint32_t>(associated.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    SecureWipe(out);
    return Error(std::string("Argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

// ---- AES-GCM ----

struct AESGCM::Impl {
  const EVP_CIPHER* cipher = nullptr;
  uint8_t key[32];
  CipherCtxPtr ctx;
  ~Impl() { SecureWipe(key, sizeof key); }
};

AESGCM::AESGCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AESGCM::AESGCM(AESGCM&&) noexcept = default;
AESGCM& AESGCM::operator=(AESGCM&&) noexcept = default;
AESGCM::~AESGCM() = default;

Result<AESGCM> AESGCM::New(ByteView key) {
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
      return Error("AES-GCM: the key must be 16, 24 or 32 bytes, not " +
                   std::to_string(key.size()));
  }
  auto impl = std::make_unique<Impl>();
  impl->cipher = cipher;
  std::copy(key.begin(), key.end(), impl->key);
  impl->ctx.reset(EVP_CIPHER_CTX_new());
  if (!impl->ctx) return SSLError("AES-GCM");
  return AESGCM(std::move(impl));
}

Status AESGCM::begin(bool seal, ByteView nonce, ByteView aad) {
  if (nonce.size() != kGCMNonceSize) {
    return Error("AES-GCM: the nonce must be 12 bytes, not " + std::to_string(nonce.size()));
  }
  if (EVP_CipherInit_ex(impl_->ctx.get(), impl_->cipher, nullptr, impl_->key, nonce.data(),
                        seal ? 1 : 0) != 1) {
    return SSLError("AES-GCM");
  }
  // EVP takes int lengths: feed very large inputs in pieces.
  constexpr size_t kStep = size_t{1} << 30;
  for (size_t at = 0; at < aad.size(); at += kStep) {
    const size_t step = std::min(kStep, aad.size() - at);
    int len = 0;
    if (EVP_CipherUpdate(impl_->ctx.get(), nullptr, &len, aad.data() + at,
                         static_cast<int>(step)) != 1) {
      return SSLError("AES-GCM");
    }
  }
  return Ok();
}

Status AESGCM::BeginSeal(ByteView nonce, ByteView aad) { return begin(true, nonce, aad); }
Status AESGCM::BeginOpen(ByteView nonce, ByteView aad) { return begin(false, nonce, aad); }

Status AESGCM::Update(const uint8_t* in, size_t n, uint8_t* out) {
  constexpr size_t kStep = size_t{1} << 30;
  while (n > 0) {
    const size_t step = std::min(n, kStep);
    int outl = 0;
    if (EVP_CipherUpdate(impl_->ctx.get(), out, &outl, in, static_cast<int>(step)) != 1 ||
        static_cast<size_t>(outl) != step) {
      return SSLError("AES-GCM");
    }
    in += step;
    out += step;
    n -= step;
  }
  return Ok();
}

Status AESGCM::FinishSeal(uint8_t tag[kGCMTagSize]) {
  int outl = 0;
  uint8_t none[16];
  if (EVP_EncryptFinal_ex(impl_->ctx.get(), none, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, tag) != 1) {
    return SSLError("AES-GCM");
  }
  return Ok();
}

Status AESGCM::FinishOpen(const uint8_t tag[kGCMTagSize]) {
  int outl = 0;
  uint8_t none[16];
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize,
                          const_cast<uint8_t*>(tag)) != 1) {
    return SSLError("AES-GCM");
  }
  if (EVP_DecryptFinal_ex(impl_->ctx.get(), none, &outl) != 1) {
    ERR_clear_error();
    return Error("message authentication failed");
  }
  return Ok();
}

Result<Bytes> AESGCM::Seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  if (Status s = BeginSeal(nonce, aad); !s) return s.error();
  Bytes out(plaintext.size() + kGCMTagSize);
  if (Status s = Update(plaintext.data(), plaintext.size(), out.data()); !s) return s.error();
  if (Status s = FinishSeal(out.data() + plaintext.size()); !s) return s.error();
  return out;
}

Result<Bytes> AESGCM::Open(ByteView nonce, ByteView sealed, ByteView aad) {
  if (Status s = BeginOpen(nonce, aad); !s) return s.error();
  // Shorter than a tag cannot be authentic.
  if (sealed.size() < kGCMTagSize) return Error("message authentication failed");
  const size_t n = sealed.size() - kGCMTagSize;
  Bytes out(n);
  Status s = Update(sealed.data(), n, out.data());
  if (s) s = FinishOpen(sealed.data() + n);
  if (!s) {
    SecureWipe(out);
    return s.error();
  }
  return out;
}

Result<Bytes> AESGCMSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (key.size() != kAESKeySize) return Error("AES-256-GCM: the key must be 32 bytes");
  if (nonce.size() != kGCMNonceSize) return Error("AES-256-GCM: the nonce must be 12 bytes");
  if (!FitsInt(plaintext.size()) || !FitsInt(aad.size())) return Error("AES-256-GCM: too long");
  Result<AESGCM> gcm = AESGCM::New(key);
  if (!gcm) return gcm.error();
  return gcm->Seal(nonce, plaintext, aad);
}

Result<Bytes> AESGCMOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != kAESKeySize) return Error("AES-256-GCM: the key must be 32 bytes");
  if (nonce.size() != kGCMNonceSize) return Error("AES-256-GCM: the nonce must be 12 bytes");
  // Shorter than a tag cannot be authentic.
  if (sealed.size() < kGCMTagSize) return Error("message authentication failed");
  if (!FitsInt(sealed.size()) || !FitsInt(aad.size())) return Error("AES-256-GCM: too long");
  Result<AESGCM> gcm = AESGCM::New(key);
  if (!gcm) return gcm.error();
  return gcm->Open(nonce, sealed, aad);
}

// ---- Ed25519 ----

struct Ed25519Key::Impl {
  PKeyPtr pkey;
};

Result<Ed25519Key> Ed25519Key::FromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return Error("Ed25519: the seed must be 32 bytes");
  PKeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return SSLError("Ed25519 key");
  Bytes pub(kEd25519PublicSize);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kEd25519PublicSize) {
    return SSLError("Ed25519 key");
  }
  Ed25519Key key;
  key.impl_ = std::make_shared<Impl>();
  key.impl_->pkey = std::move(pkey);
  key.pub_ = std::move(pub);
  return key;
}

Result<Ed25519Key> Ed25519Key::Generate() {
  Bytes seed(kEd25519SeedSize);
  Status st = RandomBytes(seed.data(), seed.size());
  if (!st.ok()) return st.error();
  Result<Ed25519Key> key = FromSeed(seed);
  SecureWipe(seed);
  return key;
}

// The key inside is never changed after FromSeed, so copies share it.
Ed25519Key::Ed25519Key(const Ed25519Key&) = default;
Ed25519Key& Ed25519Key::operator=(const Ed25519Key&) = default;
Ed25519Key::Ed25519Key(Ed25519Key&&) noexcept = default;
Ed25519Key& Ed25519Key::operator=(Ed25519Key&&) noexcept = default;
Ed25519Key::~Ed25519Key() = default;

Bytes Ed25519Key::Seed() const {
  Bytes seed(kEd25519SeedSize);
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(impl_->pkey.get(), seed.data(), &len) != 1 ||
      len != kEd25519SeedSize) {
    Die("Ed25519 failed", DrainErrors());
  }
  return seed;
}

Bytes Ed25519Key::Sign(ByteView message) const {
  MDCtxPtr ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, PtrOf(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    Die("Ed25519 signing failed", DrainErrors());
  }
  return sig;
}

namespace {

// Public keys that verified recently, each with a verifying context set up for it and never used
// itself: a verification copies it, which costs a fraction of decoding the key and setting up a
// context. Only keys that verified a signature get in, so made-up keys cannot push out the few
// signers a check meets again and again (validators, checkpoints, senders).
class PreparedKeys {
 public:
  // A context ready to verify with `key`, or null when the key is not kept.
  MDCtxPtr Copy(ByteView key) {
    MutexLock lock(mu_);
    for (const Entry& e : entries_) {
      if (std::equal(key.begin(), key.end(), e.key.begin())) {
        MDCtxPtr ctx(EVP_MD_CTX_new());
        if (ctx && EVP_MD_CTX_copy_ex(ctx.get(), e.ctx.get()) == 1) return ctx;
        return nullptr;
      }
    }
    return nullptr;
  }

  void Keep(ByteView key, MDCtxPtr ctx) {
    MutexLock lock(mu_);
    for (const Entry& e : entries_) {
      if (std::equal(key.begin(), key.end(), e.key.begin())) return;
    }
    Entry e;
    std::copy(key.begin(), key.end(), e.key.begin());
    e.ctx = std::move(ctx);
    if (entries_.size() < kKeys) {
      entries_.push_back(std::move(e));
    } else {
      entries_[next_] = std::move(e);
      next_ = (next_ + 1) % kKeys;
    }
  }

 private:
  static constexpr size_t kKeys = 64;
  struct Entry {
    std::array<uint8_t, kEd25519PublicSize> key{};
    MDCtxPtr ctx;
  };
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the entry replaced next once full
};

// Never destroyed: verifications may still run on other threads while the process exits.
PreparedKeys& SharedPreparedKeys() {
  static PreparedKeys* keys = new PreparedKeys;
  return *keys;
}

}  // namespace

bool Verify(ByteView message, ByteView signature, ByteView public_key) {
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PreparedKeys& prepared = SharedPreparedKeys();
  MDCtxPtr ctx = prepared.Copy(public_key);
  MDCtxPtr keep;
  if (!ctx) {
    PKeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                             public_key.size()));
    ctx.reset(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    // Copied before use: a context that has verified once may not verify again.
    keep.reset(EVP_MD_CTX_new());
    if (keep && EVP_MD_CTX_copy_ex(keep.get(), ctx.get()) != 1) keep.reset();
  }
  const bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), PtrOf(message),
                                   message.size()) == 1;
  ERR_clear_error();
  if (ok && keep) prepared.Keep(public_key, std::move(keep));
  return ok;
}

bool VerifyMemo::Verify(ByteView message, ByteView signature, ByteView public_key) {
  // Enough for the signatures of one check; messages that large are not expected twice.
  constexpr size_t kEntries = 64;
  constexpr size_t kMessageBytes = 4096;
  auto same = [](const Bytes& a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  for (const Entry& e : entries_) {
    if (same(e.key, public_key) && same(e.signature, signature) && same(e.message, message)) {
      return e.ok;
    }
  }
  const bool ok = crypto::Verify(message, signature, public_key);
  if (entries_.size() < kEntries && message.size() <= kMessageBytes) {
    entries_.push_back({Bytes(public_key.begin(), public_key.end()),
                        Bytes(signature.begin(), signature.end()),
                        Bytes(message.begin(), message.end()), ok});
  }
  return ok;
}

bool VerifyEd25519(ByteView message, ByteView signature, ByteView public_key) {
  return Verify(message, signature, public_key);
}

// ---- X25519 ----

Result<Bytes> X25519PublicFromScalar(ByteView scalar) {
  if (scalar.size() != kX25519Size) return Error("X25519: the scalar must be 32 bytes");
  // OpenSSL clamps the raw private key when it uses it.
  PKeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!pkey) return SSLError("X25519");
  Bytes pub(kX25519Size);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kX25519Size) {
    return SSLError("X25519");
  }
  return pub;
}

Result<Bytes> X25519(ByteView scalar, ByteView peer_public) {
  if (scalar.size() != kX25519Size) return Error("X25519: the scalar must be 32 bytes");
  if (peer_public.size() != kX25519Size) return Error("X25519: the peer key must be 32 bytes");
  PKeyPtr priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  PKeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                           peer_public.size()));
  if (!priv || !peer) return SSLError("X25519");
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return SSLError("X25519");
  }
  Bytes shared(kX25519Size);
  size_t len = shared.size();
  int rc = EVP_PKEY_derive(ctx.get(), shared.data(), &len);
  ERR_clear_error();
  uint8_t acc = 0;
  for (uint8_t b : shared) acc |= b;
  // OpenSSL already refuses an all-zero result; checked here too so it never depends on that.
  if (rc != 1 || len != kX25519Size || acc == 0) {
    SecureWipe(shared);
    return Error("X25519: the peer key is of low order");
  }
  return shared;
}

// ---- randomness ----

namespace {

// False when OpenSSL could not fill `out`; its reason is left in the error queue.
bool FillRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_priv_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace

Status RandomBytes(uint8_t* out, size_t n) {
  if (!FillRandom(out, n)) return SSLError("no randomness available");
  return Ok();
}

Bytes RandomOrDie(size_t n, const char* what) {
  Bytes out(n);
  if (!FillRandom(out.data(), n)) Die(what, DrainErrors());
  return out;
}

}  // namespace corvane::crypto
