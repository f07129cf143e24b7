#include "keywrap/keywrap.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::keywrap {
namespace {

Bytes H(std::string_view hex) {
  Result<Bytes> b = HexDecode(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : Bytes();
}

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Pair {
  Bytes scalar, pub;
};

Pair NewPair() {
  Pair p{crypto::RandomOrDie(32), {}};
  p.pub = *crypto::X25519PublicFromScalar(p.scalar);
  return p;
}

TEST(GCM, PublishedVectors) {
  // McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)", test cases 3, 14 and 15.
  struct Case {
    const char *key, *iv, *pt, *ct, *tag;
  } cases[] = {
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
       "a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
       "84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
       "a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    Result<GCM> gcm = NewGCM(H(c.key));
    ASSERT_TRUE(gcm.ok());
    Bytes sealed = Cat({H(c.ct), H(c.tag)});
    Result<Bytes> ct = gcm->Seal(H(c.iv), H(c.pt));
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(HexEncode(*ct), HexEncode(sealed));
    Result<Bytes> pt = AESOpen(H(c.key), H(c.iv), sealed);
    ASSERT_TRUE(pt.ok()) << pt.error().text();
    EXPECT_EQ(HexEncode(*pt), c.pt);
  }
}

TEST(GCM, StreamingMatchesOneShot) {
  Bytes key = crypto::RandomOrDie(32), nonce = crypto::RandomOrDie(12);
  Bytes pt = crypto::RandomOrDie(1000);
  Result<GCM> gcm = NewGCM(key);
  ASSERT_TRUE(gcm.ok());
  Bytes whole = *gcm->Seal(nonce, pt);
  Bytes pieces(pt.size() + kTagSize);
  ASSERT_TRUE(gcm->BeginSeal(nonce).ok());
  const size_t cuts[] = {0, 1, 17, 500, 1000};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i)
    ASSERT_TRUE(
        gcm->Update(pt.data() + cuts[i], cuts[i + 1] - cuts[i], pieces.data() + cuts[i]).ok());
  ASSERT_TRUE(gcm->FinishSeal(pieces.data() + pt.size()).ok());
  EXPECT_EQ(pieces, whole);
  // The crypto library's AES-256-GCM agrees.
  EXPECT_EQ(*crypto::AESGCMOpen(key, nonce, whole), pt);
}

TEST(AES, SealOpenAndFaults) {
  for (size_t len : {16, 24, 32}) {
    Bytes key = crypto::RandomOrDie(len);
    Result<Sealed> s = AESSeal(key, AsBytes("hello"));
    ASSERT_TRUE(s.ok()) << len;
    EXPECT_EQ(s->nonce.size(), 12u);
    EXPECT_EQ(s->ciphertext.size(), 5u + 16u);
    EXPECT_EQ(ToString(*AESOpen(key, s->nonce, s->ciphertext)), "hello");
    Result<Sealed> again = AESSeal(key, AsBytes("hello"));
    EXPECT_NE(again->nonce, s->nonce);
  }
  Bytes key = crypto::RandomOrDie(32);
  Sealed s = *AESSeal(key, AsBytes("hello"));
  EXPECT_FALSE(AESSeal(Bytes(31), AsBytes("x")).ok());
  EXPECT_FALSE(AESOpen(Bytes(20), s.nonce, s.ciphertext).ok());
  Result<Bytes> short_nonce = AESOpen(key, Bytes(11), s.ciphertext);
  ASSERT_FALSE(short_nonce.ok());
  EXPECT_EQ(short_nonce.error().text(), "keywrap: a GCM nonce must be 12 bytes, not 11");

  Bytes bad_ct = s.ciphertext, bad_tag = s.ciphertext;
  bad_ct[0] ^= 1;
  bad_tag.back() ^= 1;
  for (const Bytes& ct : {bad_ct, bad_tag, Bytes(15), Bytes()}) {
    Result<Bytes> r = AESOpen(key, s.nonce, ct);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kAuthFailed);
  }
  Result<Bytes> wrong_key = AESOpen(crypto::RandomOrDie(32), s.nonce, s.ciphertext);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().text(), kAuthFailed);
}

TEST(Wrap, RoundTripAndLayout) {
  Pair reader = NewPair();
  Bytes secret = crypto::RandomOrDie(32);
  Result<Bytes> blob = SealBytes(AsBytes("test-tag:v1"), secret, reader.pub);
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  ASSERT_EQ(blob->size(), 92u);
  EXPECT_EQ(*Open(AsBytes("test-tag:v1"), *blob, reader.scalar, reader.pub), secret);

  // Recompute the blob's key from its parts: SHA-256(info || shared || ephemeral || reader).
  ByteView eph = ByteView(*blob).subspan(0, 32);
  Bytes shared = *crypto::X25519(reader.scalar, eph);
  Bytes key = crypto::SHA256(Cat({AsBytes("test-tag:v1"), shared, eph, reader.pub}));
  EXPECT_EQ(internal::DeriveWrapKey(AsBytes("test-tag:v1"), shared, eph, reader.pub), key);
  EXPECT_EQ(*crypto::AESGCMOpen(key, ByteView(*blob).subspan(32, 12), ByteView(*blob).subspan(44)),
            secret);

  // Every seal has its own ephemeral key and nonce.
  Bytes other = *SealBytes(AsBytes("test-tag:v1"), secret, reader.pub);
  EXPECT_NE(Bytes(other.begin(), other.begin() + 44), Bytes(blob->begin(), blob->begin() + 44));
}

TEST(Wrap, OpensABlobBuiltByHand) {
  Pair reader = NewPair();
  Bytes eph_scalar = crypto::RandomOrDie(32);
  Bytes eph = *crypto::X25519PublicFromScalar(eph_scalar);
  Bytes shared = *crypto::X25519(eph_scalar, reader.pub);
  Bytes key = crypto::SHA256(Cat({AsBytes("kelvmail-wrap:v1"), shared, eph, reader.pub}));
  Bytes nonce = crypto::RandomOrDie(12);
  Bytes blob = Cat({eph, nonce, *crypto::AESGCMSeal(key, nonce, AsBytes("inner secret"))});
  EXPECT_EQ(ToString(*Open(AsBytes("kelvmail-wrap:v1"), blob, reader.scalar, reader.pub)),
            "inner secret");
}

TEST(Wrap, Faults) {
  Pair reader = NewPair(), other = NewPair();
  Bytes blob = *SealBytes(AsBytes("a"), AsBytes("secret"), reader.pub);
  struct Case {
    const char* what;
    Result<Bytes> got;
    std::string want;
  } cases[] = {
      {"short reader key", SealBytes(AsBytes("a"), AsBytes("s"), Bytes(31, 9)),
       "keywrap: reader has a bad X25519 public key"},
      {"long reader key", SealBytes(AsBytes("a"), AsBytes("s"), Bytes(33, 9)),
       "keywrap: reader has a bad X25519 public key"},
      {"59 bytes", Open(AsBytes("a"), Bytes(59, 1), reader.scalar, reader.pub),
       "keywrap: wrap blob too short"},
      {"other info", Open(AsBytes("b"), blob, reader.scalar, reader.pub), kAuthFailed},
      {"other reader", Open(AsBytes("a"), blob, other.scalar, other.pub), kAuthFailed},
      {"own public key misnamed", Open(AsBytes("a"), blob, reader.scalar, other.pub), kAuthFailed},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got.error().text(), c.want) << c.what;
  }
  // A low-order reader key (all zeros) makes an all-zero shared secret, which X25519 refuses.
  EXPECT_FALSE(SealBytes(AsBytes("a"), AsBytes("s"), Bytes(32, 0)).ok());

  // 60 bytes is the smallest blob: it reaches decryption, and an empty secret fits exactly.
  Bytes empty = *SealBytes(AsBytes("a"), {}, reader.pub);
  ASSERT_EQ(empty.size(), 60u);
  Result<Bytes> opened = Open(AsBytes("a"), empty, reader.scalar, reader.pub);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
  Bytes sixty(60, 0);
  std::copy(other.pub.begin(), other.pub.end(), sixty.begin());
  Result<Bytes> junk = Open(AsBytes("a"), sixty, reader.scalar, reader.pub);
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().text(), kAuthFailed);
}

TEST(ContentKey, FreshEachTime) {
  Bytes a = *NewContentKey(), b = *NewContentKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::keywrap
