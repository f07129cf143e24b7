#include "base/encoding.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// RFC 4648 section 10 test vectors.
TEST(Base64, RFC4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d.ok()) << enc;
    EXPECT_EQ(AsString(*d), plain);
  }
}

TEST(Base64, StrictDecodingRefuses) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v\n", "Z===", "Zm=v", "Zm9v====", "Zm 9v", "-_8="})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

TEST(Base64URL, RoundTripAndAlphabet) {
  Bytes data = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(Base64URLEncode(data), "-_-_AA");
  auto d = Base64URLDecode("-_-_AA");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, data);
  EXPECT_FALSE(Base64URLDecode("-_-_AA==").ok());
  EXPECT_FALSE(Base64URLDecode("+/+/").ok());
}

TEST(Hex, EncodeDecode) {
  Bytes data = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), data);
  EXPECT_EQ(HexDecode("abc").error().text(), "invalid hex: odd length");
  EXPECT_EQ(HexDecode("zz").error().text(), "invalid hex character at byte 0");
  EXPECT_EQ(HexDecode("00a-").error().text(), "invalid hex character at byte 2");
}

}  // namespace
}  // namespace corvane
