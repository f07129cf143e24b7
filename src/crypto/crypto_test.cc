#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace corvane::crypto {
namespace {

Bytes H(std::string_view hex) {
  Result<Bytes> b = HexDecode(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : Bytes();
}

Bytes Range(int from, int to) {  // from..to inclusive
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(Digest, KnownValues) {
  // FIPS 180-2 appendix examples ("abc") and the empty string.
  EXPECT_EQ(HexEncode(SHA256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(SHA256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(SHA512(AsBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  SHA512Hasher hasher;
  EXPECT_EQ(hasher.Hash({}).size(), 64u);
  EXPECT_EQ(hasher.Hash({}), SHA512({}));
  EXPECT_EQ(hasher.HashSize(), 64u);
  EXPECT_EQ(hasher.Name(), "SHA-512");
}

TEST(Digest, StreamMatchesOneShotAndResets) {
  SHA512Stream s;
  s.Update(AsBytes("a"));
  s.Update({});
  s.Update(AsBytes("bc"));
  EXPECT_EQ(s.Final(), SHA512(AsBytes("abc")));
  EXPECT_EQ(s.Final(), SHA512({}));  // reset after Final
  s.Update(AsBytes("abc"));
  EXPECT_EQ(s.Final(), SHA512(AsBytes("abc")));
  const ByteView pieces[] = {AsBytes("a"), {}, AsBytes("bc")};
  EXPECT_EQ(SHA256Pieces(pieces), SHA256(AsBytes("abc")));
  EXPECT_EQ(SHA256Pieces({}), SHA256({}));
}

TEST(HMAC, RFC4231) {
  // RFC 4231 section 4, test cases 1, 2 and 6 (HMAC-SHA-256).
  EXPECT_EQ(HexEncode(HMACSHA256(Bytes(20, 0x0b), AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HMACSHA256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(
      HexEncode(HMACSHA256(Bytes(131, 0xaa),
                           AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a block of zeros.
  EXPECT_EQ(HMACSHA256({}, AsBytes("x")), HMACSHA256(Bytes(64, 0), AsBytes("x")));
}

TEST(HKDF, RFC5869) {
  // RFC 5869 appendix A, test cases 1-3 (SHA-256).
  struct Case {
    Bytes ikm, salt, info;
    size_t len;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Result<Bytes> okm = HKDFSHA256(c.ikm, c.salt, c.info, c.len);
    ASSERT_TRUE(okm.ok()) << okm.error().text();
    EXPECT_EQ(HexEncode(*okm), c.okm);
  }
}

TEST(HKDF, EmptySecretAndLengthLimits) {
  // RFC 5869 by hand: PRK = HMAC(salt, ""), T(1) = HMAC(PRK, info | 0x01).
  Bytes salt = ToBytes("salt");
  Bytes prk = HMACSHA256(salt, {});
  Bytes t1_in = ToBytes("info");
  t1_in.push_back(1);
  Result<Bytes> okm = HKDFSHA256({}, salt, AsBytes("info"), 32);
  ASSERT_TRUE(okm.ok()) << okm.error().text();
  EXPECT_EQ(*okm, HMACSHA256(prk, t1_in));

  EXPECT_TRUE(HKDFSHA256(AsBytes("k"), {}, {}, 8160).ok());
  EXPECT_FALSE(HKDFSHA256(AsBytes("k"), {}, {}, 8161).ok());
  EXPECT_FALSE(HKDFSHA256(AsBytes("k"), {}, {}, 0).ok());
}

TEST(PBKDF2, RFC7914) {
  // RFC 7914 section 11, the two PBKDF2-HMAC-SHA256 vectors.
  Result<Bytes> a = PBKDF2SHA256(AsBytes("passwd"), AsBytes("salt"), 1, 64);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(HexEncode(*a),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  Result<Bytes> b = PBKDF2SHA256(AsBytes("Password"), AsBytes("NaCl"), 80000, 64);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(HexEncode(*b),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_FALSE(PBKDF2SHA256(AsBytes("p"), AsBytes("s"), 0, 32).ok());
}

TEST(Argon2id, RFC9106) {
  // RFC 9106 section 5.3 (Argon2id test vector: secret and associated data included).
  Result<Bytes> tag =
      Argon2id(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03), Bytes(12, 0x04), 3, 32, 4, 32);
  ASSERT_TRUE(tag.ok()) << tag.error().text();
  EXPECT_EQ(HexEncode(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, ReferenceVectorWithoutSecret) {
  // libargon2's own test suite (phc-winner-argon2 src/test.c, Argon2id v0x13):
  // t=2, m=256 KiB, p=1, password "password", salt "somesalt".
  Result<Bytes> tag = Argon2id(AsBytes("password"), AsBytes("somesalt"), 2, 256, 1, 32);
  ASSERT_TRUE(tag.ok()) << tag.error().text();
  EXPECT_EQ(HexEncode(*tag), "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe");
}

TEST(Argon2id, BadParametersAreErrors) {
  Result<Bytes> short_salt = Argon2id(AsBytes("pw"), AsBytes("short"), 1, 64, 1, 32);
  ASSERT_FALSE(short_salt.ok());
  EXPECT_EQ(short_salt.error().text(), "Argon2id: Salt is too short");
  EXPECT_FALSE(Argon2id(AsBytes("pw"), AsBytes("saltsalt"), 0, 64, 1, 32).ok());
  EXPECT_FALSE(Argon2id(AsBytes("pw"), AsBytes("saltsalt"), 1, 64, 0, 32).ok());
  // An empty password is allowed by Argon2.
  EXPECT_TRUE(Argon2id({}, AsBytes("saltsalt"), 1, 64, 2, 32).ok());
}

TEST(AESGCM, McGrewViegaVectors) {
  // "The Galois/Counter Mode of Operation (GCM)", McGrew and Viega (the NIST submission),
  // appendix B, test cases 13, 14 and 16 (256-bit key).
  struct Case {
    const char *key, *iv, *pt, *aad, *ct, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    Result<Bytes> sealed = AESGCMSeal(H(c.key), H(c.iv), H(c.pt), H(c.aad));
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(HexEncode(*sealed), std::string(c.ct) + c.tag);
    Result<Bytes> opened = AESGCMOpen(H(c.key), H(c.iv), *sealed, H(c.aad));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, H(c.pt));
  }
}

TEST(AESGCM, TamperingFailsAuthentication) {
  Bytes key(32, 7), nonce(12, 9);
  Result<Bytes> sealed = AESGCMSeal(key, nonce, AsBytes("attack at dawn"), AsBytes("hdr"));
  ASSERT_TRUE(sealed.ok());
  auto expect_auth_fail = [&](ByteView k, ByteView s, ByteView aad) {
    Result<Bytes> r = AESGCMOpen(k, nonce, s, aad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "message authentication failed");
  };
  Bytes bad_tag = *sealed;
  bad_tag.back() ^= 1;
  expect_auth_fail(key, bad_tag, AsBytes("hdr"));
  Bytes bad_ct = *sealed;
  bad_ct[0] ^= 0x80;
  expect_auth_fail(key, bad_ct, AsBytes("hdr"));
  expect_auth_fail(key, *sealed, AsBytes("hdx"));
  expect_auth_fail(key, *sealed, {});
  expect_auth_fail(Bytes(32, 8), *sealed, AsBytes("hdr"));
  expect_auth_fail(key, ByteView(*sealed).first(15), AsBytes("hdr"));  // shorter than a tag
  expect_auth_fail(key, ByteView(*sealed).first(sealed->size() - 1), AsBytes("hdr"));

  EXPECT_FALSE(AESGCMSeal(Bytes(31, 0), nonce, {}).ok());
  EXPECT_FALSE(AESGCMSeal(key, Bytes(16, 0), {}).ok());
  EXPECT_FALSE(AESGCMOpen(Bytes(33, 0), nonce, *sealed).ok());
}

TEST(Ed25519, RFC8032) {
  // RFC 8032 section 7.1, TEST 1, 2 and 3.
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
       "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f361"
       "3d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76"
       "0984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    Result<Ed25519Key> key = Ed25519Key::FromSeed(H(c.seed));
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(HexEncode(key->Public()), c.pub);
    EXPECT_EQ(HexEncode(key->Seed()), c.seed);
    Bytes msg = H(c.msg);
    EXPECT_EQ(HexEncode(key->Sign(msg)), c.sig);
    EXPECT_TRUE(Verify(msg, H(c.sig), H(c.pub)));
    EXPECT_TRUE(VerifyEd25519(msg, H(c.sig), H(c.pub)));
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(Verify(other, H(c.sig), H(c.pub)));
    Bytes bad_sig = H(c.sig);
    bad_sig[10] ^= 1;
    EXPECT_FALSE(Verify(msg, bad_sig, H(c.pub)));
  }
}

TEST(Ed25519, WrongSizesNeverVerify) {
  Result<Ed25519Key> key = Ed25519Key::Generate();
  ASSERT_TRUE(key.ok());
  Bytes msg = ToBytes("message");
  Bytes sig = key->Sign(msg);
  Bytes pub = key->Public();
  ASSERT_TRUE(Verify(msg, sig, pub));

  // A signature or key one byte short or long; the extra byte would be ignored by a
  // careless prefix check.
  Bytes pub31(pub.begin(), pub.end() - 1), pub33 = pub, sig63(sig.begin(), sig.end() - 1),
                                           sig65 = sig;
  pub33.push_back(0);
  sig65.push_back(0);
  EXPECT_FALSE(Verify(msg, sig, pub31));
  EXPECT_FALSE(Verify(msg, sig, pub33));
  EXPECT_FALSE(Verify(msg, sig63, pub));
  EXPECT_FALSE(Verify(msg, sig65, pub));
  EXPECT_FALSE(VerifyEd25519(msg, sig65, pub));
  EXPECT_FALSE(Verify(msg, {}, {}));

  EXPECT_FALSE(Ed25519Key::FromSeed(Bytes(31, 1)).ok());
  EXPECT_FALSE(Ed25519Key::FromSeed(Bytes(33, 1)).ok());
}

TEST(Ed25519, CopiesShareTheKeyAcrossThreads) {
  Result<Ed25519Key> made = Ed25519Key::Generate();
  ASSERT_TRUE(made.ok());
  Ed25519Key copy = *made;
  Ed25519Key moved = std::move(copy);
  EXPECT_EQ(moved.Public(), made->Public());
  EXPECT_EQ(moved.Sign(AsBytes("x")), made->Sign(AsBytes("x")));  // Ed25519 is deterministic
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Bytes m = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        ok[t] += Verify(m, moved.Sign(m), moved.Public());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 50);
  EXPECT_NE(Ed25519Key::Generate()->Public(), made->Public());
}

// More signers than are kept prepared, each met twice: every one still verifies its own
// signatures only, whether its key is kept, replaced or met for the first time.
TEST(Ed25519, ManySignersVerifyOnlyTheirOwnSignatures) {
  constexpr int kSigners = 80;
  std::vector<Ed25519Key> keys;
  for (int i = 0; i < kSigners; ++i) keys.push_back(*Ed25519Key::Generate());
  const Bytes msg = ToBytes("vote");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kSigners; ++i) {
      const Ed25519Key& k = keys[i];
      const Ed25519Key& next = keys[(i + 1) % kSigners];
      EXPECT_TRUE(Verify(msg, k.Sign(msg), k.Public())) << round << " " << i;
      EXPECT_FALSE(Verify(msg, next.Sign(msg), k.Public())) << round << " " << i;
      EXPECT_FALSE(Verify(ToBytes("vote!"), k.Sign(msg), k.Public())) << round << " " << i;
    }
  }
}

// A memo answers from what it saw only for the very same key, message and signature.
TEST(Ed25519, MemoRemembersExactTriplesOnly) {
  Ed25519Key a = *Ed25519Key::Generate(), b = *Ed25519Key::Generate();
  const Bytes msg = ToBytes("master hash"), other = ToBytes("master hasH");
  const Bytes sig = a.Sign(msg);
  Bytes flipped = sig;
  flipped[63] ^= 0x40;
  struct Case {
    const char* what;
    ByteView message, signature, key;
    bool want;
  } cases[] = {
      {"good", msg, sig, a.Public(), true},
      {"other message", other, sig, a.Public(), false},
      {"other signature", msg, flipped, a.Public(), false},
      {"other key", msg, sig, b.Public(), false},
      {"short key", msg, sig, ByteView(a.Public()).first(31), false},
      {"good again", msg, sig, a.Public(), true},
  };
  VerifyMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(memo.Verify(c.message, c.signature, c.key), c.want) << c.what << " " << round;
    }
  }
}

TEST(X25519, RFC7748) {
  // RFC 7748 section 5.2, the two single scalar multiplications.
  Result<Bytes> r1 = X25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                            H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(r1.ok()) << r1.error().text();
  EXPECT_EQ(HexEncode(*r1), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // This u-coordinate has its top bit set, which must be ignored.
  Result<Bytes> r2 = X25519(H("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                            H("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"));
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ(HexEncode(*r2), "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST(X25519, RFC7748DiffieHellman) {
  // RFC 7748 section 6.1.
  Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Result<Bytes> alice_pub = X25519PublicFromScalar(alice);
  Result<Bytes> bob_pub = X25519PublicFromScalar(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(HexEncode(*alice_pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(*bob_pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(*X25519(alice, *bob_pub)), shared);
  EXPECT_EQ(HexEncode(*X25519(bob, *alice_pub)), shared);
}

TEST(X25519, ClampsAndRefusesLowOrderPeers) {
  // An unclamped scalar gives the same public key as its clamped form.
  Bytes scalar(32, 0xff);
  Bytes clamped = scalar;
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  EXPECT_EQ(*X25519PublicFromScalar(scalar), *X25519PublicFromScalar(clamped));

  // u = 0 and u = 1 are points of small order: the shared secret would be all zero.
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  for (const Bytes& peer : {zero, one}) {
    Result<Bytes> r = X25519(scalar, peer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "X25519: the peer key is of low order");
  }
  EXPECT_FALSE(X25519(Bytes(31, 1), *X25519PublicFromScalar(scalar)).ok());
  EXPECT_FALSE(X25519(scalar, Bytes(33, 1)).ok());
  EXPECT_FALSE(X25519PublicFromScalar(Bytes(33, 1)).ok());
}

TEST(Random, FillsAndDiffers) {
  Bytes a = RandomOrDie(32), b = RandomOrDie(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  uint8_t buf[1] = {0};
  EXPECT_TRUE(RandomBytes(buf, 0).ok());
  EXPECT_TRUE(RandomBytes(buf, 1).ok());
}

}  // namespace
}  // namespace corvane::crypto
