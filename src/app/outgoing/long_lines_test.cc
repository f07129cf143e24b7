/*
 * Checks the long-line detector against a plain reference, the encoder by decoding its output
 * again, and the message rewrite by comparing leaves before and after. The random and table cases
 * concentrate on the borders: lengths around 998, escapes at soft breaks, lone CRs and missing
 * final breaks. For whole messages the tests hold that the encoding may change while part hashes
 * and the displayed text must not.
 */
#include "app/outgoing/long_lines.h"

#include <gtest/gtest.h>

#include <random>

#include "app/outgoing/mime_walk.h"
#include "app/outgoing/parts_manifest.h"
#include "app/outgoing/text_part.h"
#include "app/outgoing/transfer_encoding.h"

namespace corvane::app {
namespace {

// Measures without the line break. The loop also visits the empty piece after a final LF, which
// cannot raise the maximum.
size_t LongestLine(std::string_view s) {
  size_t longest = 0, pos = 0;
  while (pos <= s.size()) {
    size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) lf = s.size();
    longest = std::max(longest, lf - pos - (lf > pos && s[lf - 1] == '\r' ? 1 : 0));
    pos = lf + 1;
  }
  return longest;
}

// Lines near the limit, in every position among short ones, with CR LF, LF, a CR of their own
// and no final break: HasLongLine says what reading line by line says.
TEST(HasLongLineTest, AgreesWithReadingLineByLine) {
  // The reference takes a CR off a line just when an LF follows, so a CR at the very end of the
  // data counts towards the length.
  auto line_by_line = [](std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
      size_t lf = s.find('\n', pos);
      if (lf == std::string_view::npos) lf = s.size();
      size_t len = lf - pos;
      if (len > 0 && lf < s.size() && s[lf - 1] == '\r') --len;
      if (len > kMaxTransportLine) return true;
      pos = lf + 1;
    }
    return false;
  };
  // A fixed seed gives the same inputs on each run, so the iteration number printed on failure is
  // enough to reproduce it.
  std::mt19937 rng(5);
  // With "\r\r\n" the first CR belongs to the line: 998 letters before it make a line of 999,
  // which is too long.
  const std::string ends[] = {"\r\n", "\n", "\r\r\n", ""};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (int lines = static_cast<int>(rng() % 40); lines > 0; --lines) {
      // One line in four gets a length from 996 to 1000, on both sides of the limit.
      const size_t len = rng() % 4 == 0 ? kMaxTransportLine - 2 + rng() % 5 : rng() % 120;
      // The empty ending is drawn just for the last line; earlier it would glue two lines into
      // one.
      s += std::string(len, 'x') + ends[rng() % (lines == 1 ? 4 : 3)];
    }
    ASSERT_EQ(HasLongLine(s), line_by_line(s)) << i;
  }
}

TEST(EncodeQuotedPrintableTest, RoundTripsWithShortLines) {
  const std::string long_line(1500, 'x');
  // In the third case each escape takes three columns, so 25 of them fill 75 and the soft break's
  // "=" is the 76th. The run of C3 bytes is not valid UTF-8, which must not matter to an encoder
  // of bytes.
  const struct {
    const char* what;
    std::string content;
    const char* eol;
  } cases[] = {
      {"long line, CR LF", "Hello\r\n" + long_line + "\r\nend\r\n", "\r\n"},
      {"long line, LF, no final break", long_line + "\n" + long_line, "\n"},
      {"escapes at the soft breaks", std::string(200, '=') + "\r\n", "\r\n"},
      {"UTF-8 and trailing blanks", std::string(600, '\xC3') + "\xA9 tail \t\r\n  \r\n", "\r\n"},
      {"a lone CR and dots", "a\rb\r\n.\r\n.." + long_line + "\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string q = EncodeQuotedPrintable(c.content, c.eol);
    EXPECT_LE(LongestLine(q), 76u);
    std::string back;
    ASSERT_TRUE(DecodeQuotedPrintable(q, kMaxQuotedPrintableBytes, back));
    EXPECT_EQ(back, c.content);
  }
  // The blank inside the line stays literal, the one before the break becomes "=20", and the break
  // itself is kept.
  EXPECT_EQ(EncodeQuotedPrintable("a=b end \r\n", "\r\n"), "a=3Db end=20\r\n");
}

// `text_cte` goes to the plain part; the HTML part declares no encoding, which counts as
// unencoded.
std::string Mixed(const std::string& text, const std::string& html, const char* text_cte) {
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: S\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: " +
         std::string(text_cte) + "\r\n\r\n" + text +
         "\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--b1--\r\n";
}

TEST(EncodeLongLinesTest, OnlyTextLeavesWithLongLines) {
  // 5 + 1495 characters make a line of 1500, well past the limit.
  const std::string long_line = "word " + std::string(1495, 'y');
  const std::string plain_long =
      "From: a@example.test\r\nSubject: S\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\nHi\r\n" + long_line + "\r\n";
  const std::string signed_inside =
      "From: a@example.test\r\nContent-Type: multipart/signed; boundary=\"s\"\r\n\r\n--s\r\n"
      "Content-Type: text/plain\r\n\r\n" + long_line + "\r\n--s--\r\n";
  const struct {
    const char* what;
    std::string message;
    int encoded;  // text leaves that must come out quoted-printable; -1: unchanged
  } cases[] = {
      {"a single text part", plain_long, 1},
      {"short lines", Mixed("short", "<p>short</p>", "7bit"), -1},
      {"HTML only has a long line", Mixed("short", "<p>" + long_line + "</p>", "7bit"), 1},
      {"both", Mixed(long_line, long_line, "8bit"), 2},
      {"already quoted-printable", Mixed(long_line + "=", "<p>x</p>", "quoted-printable"), -1},
      {"inside multipart/signed", signed_inside, -1},
      {"no header at all", "just text\r\n" + long_line, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = EncodeLongLines(c.message);
    if (c.encoded < 0) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value());
    // Measured over the whole message, so headers and untouched parts are covered too.
    EXPECT_LE(LongestLine(*out), 998u);
    // Every leaf reads as before: the text, and the manifest's hash of each part.
    const LeafList before = ListLeaves(c.message, WholeMessageLimits());
    const LeafList after = ListLeaves(*out, WholeMessageLimits());
    ASSERT_EQ(before.leaves.size(), after.leaves.size());
    int quoted = 0;
    for (size_t i = 0; i < before.leaves.size(); ++i) {
      // The hashes must agree although the raw bytes of a rewritten leaf differ.
      EXPECT_EQ(EntryOf(before.leaves[i], c.message).sha256,
                EntryOf(after.leaves[i], *out).sha256);
      // Leaves that were quoted-printable from the start are not counted, so the number is that of
      // the rewritten ones.
      if (after.leaves[i].encoding == "quoted-printable" &&
          before.leaves[i].encoding != "quoted-printable")
        ++quoted;
    }
    EXPECT_EQ(quoted, c.encoded);
    EXPECT_EQ(FindTextPart(*out).text, FindTextPart(c.message).text);
  }
  // The single part's own header takes the encoding (and MIME-Version, which it lacked).
  const auto one = EncodeLongLines(plain_long);
  ASSERT_TRUE(one.has_value());
  // The old "8bit" field is gone, and both new fields stand after the kept ones, before the empty
  // line.
  EXPECT_EQ(one->substr(0, one->find("\r\n\r\n") + 4),
            "From: a@example.test\r\nSubject: S\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

}  // namespace
}  // namespace corvane::app
