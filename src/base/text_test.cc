#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"

namespace corvane {
namespace {

// Agrees with std::string_view::find at every start, on texts made of few letters so that
// near-matches abound, and across the sixteen-byte steps.
TEST(Text, FindBytesAsFind) {
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 3; };
  for (int round = 0; round < 300; ++round) {
    std::string text(static_cast<size_t>(next() * 37 + next() * 11 + round % 97), 'a');
    for (char& c : text) c = "ab\n-"[next()];
    std::string needle(1 + round % 7, 'a');
    for (char& c : needle) c = "ab\n-"[next()];
    for (size_t from = 0; from <= text.size() + 1; ++from)
      ASSERT_EQ(FindBytes(text, needle, from), std::string_view(text).find(needle, from))
          << text << " / " << needle << " from " << from;
  }
  const std::string big = std::string(100000, 'x') + "\n--=_b";
  EXPECT_EQ(FindBytes(big, "\n--=_b"), 100000u);
  EXPECT_EQ(FindBytes(big, ""), 0u);
  EXPECT_EQ(FindBytes(big, "\n--=_c"), std::string_view::npos);
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(TrimSpace("\u00a0\u3000 a b\t\r\n\u2003"), "a b");
  EXPECT_EQ(TrimSpace(" \u2028 "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

// The code points a forward walk over the whole text sees, spaces or not, decide the result; the
// trim from both ends must agree with it on any bytes, ill-formed ones too.
std::string TrimSpaceForward(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0, begin = -1, end = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    if (begin < 0) begin = start;
    end = i;
  }
  return begin < 0 ? std::string() : std::string(s.substr(begin, end - begin));
}

TEST(Text, TrimFromBothEndsAgreesWithAForwardWalk) {
  const std::vector<std::string> pieces = {
      " ",    "\t",   "\r\n", "a",    "\xc2\xa0", "\xe2\x80\xa8", "\xe3\x80\x80", "\xe2\x80",
      "\x80", "\xa0", "\xc2", "\xf0", "\xff",     "\xf0\x9f\x98", "\xed\xa0\x80", "\xc2\x85"};
  std::mt19937 rng(20261230);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(TrimSpace(s), TrimSpaceForward(s)) << testing::PrintToString(s);
  }
}

TEST(Text, SimpleLowerAndFold) {
  // Simple mappings never change length in code points: U+0130 lowers to U+0069 alone.
  EXPECT_EQ(ToLowerSimple("ÀB\u0130"), "àbi");
  // Simple folding maps U+1E9E (capital sharp s) to U+00DF, not "ss".
  EXPECT_EQ(FoldCase("\u1E9E"), "\u00df");
  EXPECT_TRUE(EqualFold("Straße", "STRASSE") == false);
  EXPECT_TRUE(EqualFold("ΣΑΣ", "σας"));
}

// ASCII is passed over in blocks: a sequence placed at any offset of an ASCII text, across every
// block boundary, is judged as on its own.
TEST(Text, ValidUTF8AtEveryOffsetOfASCII) {
  struct Case {
    std::string seq;
    bool valid;
  } cases[] = {
      {"\xc3\xa9", true},          {"\xe2\x82\xac", true},     {"\xf0\x9f\x98\x80", true},
      {"\xff", false},              {"\xc3", false},              {"\x80", false},
      {"\xed\xa0\x80", false},     // a surrogate
      {"\xc0\xaf", false},          // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const Case& c : cases) {
    int wrong = 0;
    for (size_t len = 0; len <= 80; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        s.insert(at, c.seq);
        if (ValidUTF8(s) != c.valid) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << HexEncode(AsBytes(c.seq));
  }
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

// The callers differ only in the two options; each row pins all three outputs.
TEST(Text, QuoteText) {
  struct Case {
    std::string in;
    std::string escaped;     // default: names \a \b \f \v, escapes what is not printable
    std::string x_controls;  // name_controls off: \a \b \f \v as \xNN
    std::string keep_utf8;   // keep_utf8: well-formed UTF-8 beyond ASCII as it is
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"a b", R"("a b")", R"("a b")", R"("a b")"},
      {"\"\\", R"("\"\\")", R"("\"\\")", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")", R"("\x07\x08\x0c\x0b")", R"("\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")",
       R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Not printable: NEL, no-break space, zero-width space, a tag character.
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b\xf3\xa0\x80\x81", R"("\u0085\u00a0\u200b\U000e0001")",
       R"("\u0085\u00a0\u200b\U000e0001")", "\"\xc2\x85\xc2\xa0\xe2\x80\x8b\xf3\xa0\x80\x81\""},
      // Ill-formed: a lone lead byte, a stray continuation, a surrogate, an overlong form.
      {"\xc3" "A\x80\xed\xa0\x80\xe0\x80\x80", R"("\xc3A\x80\xed\xa0\x80\xe0\x80\x80")",
       R"("\xc3A\x80\xed\xa0\x80\xe0\x80\x80")", R"("\xc3A\x80\xed\xa0\x80\xe0\x80\x80")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteText(c.in), c.escaped) << c.escaped;
    EXPECT_EQ(QuoteText(c.in, {.name_controls = false}), c.x_controls) << c.escaped;
    EXPECT_EQ(QuoteText(c.in, {.keep_utf8 = true}), c.keep_utf8) << c.escaped;
  }
}

}  // namespace
}  // namespace corvane
