#include "protect/hash.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace corvane::protect {
namespace {

// SHA-512 digests of "" and "abc" from FIPS 180-2 / NIST's example values, first 32 bytes.
constexpr char kEmptyTrunc[] = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce";
constexpr char kAbcTrunc[] = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a";

TEST(HashKey, IsTheFirstHalfOfSHA512) {
  EXPECT_EQ(HexEncode(HashKey({})), kEmptyTrunc);
  EXPECT_EQ(HexEncode(HashKey(AsBytes("abc"))), kAbcTrunc);
}

TEST(Sha512Trunc, HashesThePlainConcatenation) {
  const Bytes ab_c = SHA512Trunc({AsBytes("ab"), AsBytes("c")});
  EXPECT_EQ(HexEncode(ab_c), kAbcTrunc);
  EXPECT_EQ(ab_c, SHA512Trunc({AsBytes("a"), AsBytes("bc")}));
  EXPECT_EQ(HexEncode(SHA512Trunc({})), kEmptyTrunc);
}

TEST(KeyAddress, IsLowerHexOfTheHasherDigest) {
  crypto::SHA512Hasher hasher;
  EXPECT_EQ(hasher.Hash({}).size(), 64u);
  const Bytes key(32, 0xAB);
  // The first 32 bytes of SHA-512 of 32 bytes 0xAB, worked out apart from this code.
  const std::string want = "dde68b6d67350a4520838aa07a0ed02685dec9256091ca6597729989c905fe5e";
  EXPECT_EQ(KeyAddress(hasher, key), want);
  EXPECT_EQ(HexEncode(HashKey(key)), want);
}

}  // namespace
}  // namespace corvane::protect
