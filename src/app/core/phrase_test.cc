#include "app/core/phrase.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace corvane::app {
namespace {

constexpr const char* kZeroPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(WordLists, PublishedOrder) {
  const auto& words = RecoveryWords();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_EQ(RecoveryWordIndex("abandon"), 0);
  EXPECT_EQ(RecoveryWordIndex("zoo"), 2047);
  EXPECT_EQ(RecoveryWordIndex("Zoo"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(RecoveryWordIndex("xenon"), std::nullopt);
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(RecoveryWordIndex(words[i]), int(i));
  EXPECT_TRUE(IsEarlyWord("flint"));
  EXPECT_TRUE(IsEarlyWord("anchor"));
  EXPECT_FALSE(IsEarlyWord("abandon"));
}

TEST(PhraseFromEntropy, BIP39Vectors) {
  // Trezor's published BIP-39 test vectors (python-mnemonic vectors.json), 128-bit entropy.
  struct Case {
    const char *entropy, *phrase;
  } cases[] = {
      {"00000000000000000000000000000000", kZeroPhrase},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
      {"c0ba5a8e914111210f2bd131f3d5e08d",
       "scheme spot photo card baby mountain device kick cradle pact join borrow"},
  };
  for (const Case& c : cases) {
    Result<std::string> phrase = PhraseFromEntropy(*HexDecode(c.entropy));
    ASSERT_TRUE(phrase.ok());
    EXPECT_EQ(*phrase, c.phrase);
    Result<CheckedPhrase> checked = CheckPhrase(c.phrase);
    ASSERT_TRUE(checked.ok()) << c.phrase << ": " << checked.error().text();
    EXPECT_EQ(checked->phrase, c.phrase);
    EXPECT_FALSE(checked->weak);
  }
}

TEST(PhraseFromEntropy, OnlySixteenBytes) {
  for (size_t n : {0, 15, 17, 32}) {
    Result<std::string> r = PhraseFromEntropy(Bytes(n, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "a phrase takes 16 bytes of entropy");
  }
}

TEST(NewPhrase, FreshValidPhrases) {
  std::string a = NewPhrase(), b = NewPhrase();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  Result<CheckedPhrase> checked = CheckPhrase(a);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->phrase, a);
  EXPECT_FALSE(checked->weak);
}

TEST(CheckPhrase, NormalisesCaseAndWhiteSpace) {
  const char* typed[] = {
      "ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON "
      "ABOUT\n",
      "  abandon  abandon\tabandon abandon\r\nabandon abandon abandon abandon abandon abandon "
      "abandon   About  ",
      // No-break space and ideographic space are white space too.
      "abandon\u00a0abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon\u3000about",
  };
  for (const char* t : typed) {
    Result<CheckedPhrase> r = CheckPhrase(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().text();
    EXPECT_EQ(r->phrase, kZeroPhrase);
    EXPECT_FALSE(r->weak);
  }
}

TEST(CheckPhrase, Refusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "a recovery phrase is twelve words"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "a recovery phrase is twelve words"},
      {std::string(kZeroPhrase) + " abandon", "a recovery phrase is twelve words"},
      // The zero phrase with its last word replaced by the first word of the list.
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       "these twelve words do not belong together; one is probably mistyped"},
      // Two words swapped keeps every word valid but breaks the checksum.
      {"legal winner thank year wave sausage worth useful legal winner yellow thank",
       "these twelve words do not belong together; one is probably mistyped"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abuot",
       "not every word is a recovery word; check the spelling"},
      // Early words mixed with recovery words are not an early phrase; "xenon" is no BIP-39 word.
      {"xenon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "not every word is a recovery word; check the spelling"},
  };
  for (const Case& c : cases) {
    Result<CheckedPhrase> r = CheckPhrase(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(CheckPhrase, EarlyPhrasesAreWeak) {
  // Any order, repeats, and words that are also on the recovery list ("anchor", "echo").
  Result<CheckedPhrase> r =
      CheckPhrase("Echo anchor flint xenon zephyr echo echo LUMEN basalt anchor drift amber");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->weak);
  EXPECT_EQ(r->phrase, "echo anchor flint xenon zephyr echo echo lumen basalt anchor drift amber");
  // Twelve early words that are all recovery words too: still weak, no checksum is tested.
  r = CheckPhrase("anchor brave harbor ivory marble pilot ripple drift echo anchor brave harbor");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->weak);
}

TEST(DeriveKeys, GoldenValues) {
  // Expected values computed outside this code: the two tagged SHA-512 hashes with Python's
  // hashlib, the curve points both with the openssl command line (DER key in, public key out)
  // and with the RFC 8032 / RFC 7748 reference arithmetic in Python.
  struct Case {
    const char *phrase, *seed, *ed_pub, *enc_scalar, *enc_pub, *address;
  } cases[] = {
      {kZeroPhrase, "ab5ea15f8f1af5b622d80e26013cef6f8d16654bf527d684c73c176e75ae8145",
       "51b40c378c8e7e5f5b178d491d26e897f43048d3b5c44f407f81c0593ff0dedb",
       "86bc77fdb44c5f0a77fc0160a0a59f8903413ffe96a1c055d730ad06bb87476f",
       "aea0bc8b62759fed257a421a3467f5df206f4a656ed4862d2632c9036e792620",
       "6805a53cb68f7caf23ece346d1ee91b5cca53fdacadeb127243d9c8757258ee3"},
      {"legal winner thank year wave sausage worth useful legal winner thank yellow",
       "83c450aea504bb21e530b66fe04924b06cd6e6ec8410d94bb064a0a00098814c",
       "1afc1ed3ce0c8373f2cc828f65d01162be6e90b4b10988aba4b3e19bc0afdb51",
       "37f82064efadbf660ac6c6f3c006af0a83ebd30e4c26a6a0c199589bc432a582",
       "442cdea6e00abfd77f2555b729a77caae404b5bd0d5d491669691b6f16d1130a",
       "b71ed628917697d1403975a3cd88c0ffc790198be2ba2b1d9488dc4627a4256a"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const Keys> k = DeriveKeys(c.phrase);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(HexEncode(k->signing.Seed()), c.seed);
    EXPECT_EQ(HexEncode(k->signing.Public()), c.ed_pub);
    EXPECT_EQ(HexEncode(k->ed_pub), c.ed_pub);
    EXPECT_EQ(HexEncode(k->SigningPrivate()), std::string(c.seed) + c.ed_pub);
    EXPECT_EQ(HexEncode(k->enc_scalar), c.enc_scalar);
    EXPECT_EQ(HexEncode(k->enc_pub), c.enc_pub);
    EXPECT_EQ(k->address, c.address);
    Bytes sig = k->signing.Sign(AsBytes("m"));
    EXPECT_TRUE(crypto::Verify(AsBytes("m"), sig, k->ed_pub));
  }
}

TEST(DeriveKeys, UsesTheBytesAsGiven) {
  std::shared_ptr<const Keys> a = DeriveKeys(kZeroPhrase);
  std::shared_ptr<const Keys> again = DeriveKeys(kZeroPhrase);
  EXPECT_EQ(a->address, again->address);
  EXPECT_EQ(a->enc_scalar, again->enc_scalar);
  EXPECT_EQ(a->enc_pub, again->enc_pub);
  std::string upper = "ABANDON" + std::string(kZeroPhrase).substr(7);
  std::string spaced = std::string(kZeroPhrase) + " ";
  for (const std::string& variant : {upper, spaced}) {
    std::shared_ptr<const Keys> v = DeriveKeys(variant);
    EXPECT_NE(v->address, a->address);
    EXPECT_NE(v->enc_pub, a->enc_pub);
  }
}

TEST(Sum512, PlainConcatenation) {
  EXPECT_EQ(Sum512({AsBytes("ab"), AsBytes("c")}), crypto::SHA512(AsBytes("abc")));
  EXPECT_EQ(Sum512({}), crypto::SHA512({}));
}

}  // namespace
}  // namespace corvane::app
