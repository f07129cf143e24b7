#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(TrimSpace("\u00a0\u3000 a b\t\r\n\u2003"), "a b");
  EXPECT_EQ(TrimSpace(" \u2028 "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

TEST(Text, SimpleLowerAndFold) {
  // Simple mappings never change length in code points: U+0130 lowers to U+0069 alone.
  EXPECT_EQ(ToLowerSimple("ÀB\u0130"), "àbi");
  // Simple folding maps U+1E9E (capital sharp s) to U+00DF, not "ss".
  EXPECT_EQ(FoldCase("\u1E9E"), "\u00df");
  EXPECT_TRUE(EqualFold("Straße", "STRASSE") == false);
  EXPECT_TRUE(EqualFold("ΣΑΣ", "σας"));
}

TEST(Text, NFCAndUTF8) {
  EXPECT_EQ(NFC("e\u0301"), "\u00e9");
  EXPECT_TRUE(ValidUTF8("h\u00e9"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(RepairUTF8("a\xffz"), "a\uFFFDz");
  // One replacement per byte of a truncated sequence.
  EXPECT_EQ(ToLowerSimple("A\xe2\x82Z"), "a\uFFFD\uFFFDz");
  EXPECT_EQ(ToUTF32("\xe2\x82").size(), 2u);
}

}  // namespace
}  // namespace corvane
