#include "base/cursor.h"

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace corvane {
namespace {

// A read the data is too short for fails and leaves the cursor where it was.
TEST(Cursor, NeverReadsPastTheEnd) {
  Cursor c("ab1");
  std::string_view out;
  char ch = 0;
  int n = 0;
  EXPECT_FALSE(c.Skip(4));
  EXPECT_FALSE(c.ReadBytes(4, out));
  EXPECT_FALSE(c.ReadUntil('z', out));
  EXPECT_FALSE(c.ReadDigits(1, n));  // "a" is no digit
  EXPECT_FALSE(c.SkipChar('b'));
  EXPECT_EQ(c.rest(), "ab1");

  ASSERT_TRUE(c.ReadBytes(2, out));
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(c.ReadDigits(2, n));
  ASSERT_TRUE(c.ReadDigits(1, n));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.ReadChar(ch));
  uint8_t u = 0;
  EXPECT_FALSE(c.ReadU8(u));
  EXPECT_TRUE(c.Skip(0));
  EXPECT_EQ(c.ReadWhile(IsASCIIDigit), "");
}

TEST(Cursor, ReadsUntilAndWhile) {
  Cursor c("key=v=1;\xff");
  std::string_view key, value;
  ASSERT_TRUE(c.ReadUntil('=', key));
  EXPECT_EQ(key, "key");
  EXPECT_EQ(c.ReadWhile([](char ch) { return ch != ';'; }), "v=1");
  EXPECT_TRUE(c.SkipChar(';'));
  uint8_t u = 0;
  ASSERT_TRUE(c.ReadU8(u));
  EXPECT_EQ(u, 0xff);
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace corvane
