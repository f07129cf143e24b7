#include "app/outgoing/parts_manifest.h"

#include <gtest/gtest.h>

#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/mime_walk.h"
#include "app/outgoing/transfer_encoding.h"
#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::app {
namespace {

PartEntry Entry(std::string name, std::string type, size_t size, char hex) {
  return PartEntry{std::move(name), std::move(type), size, std::string(64, hex)};
}

// The layout as it travels: these bytes are a format; a change here is a new version.
TEST(PartsManifestTest, GoldenBytes) {
  EXPECT_EQ(RenderManifest({Entry("invoice.pdf", "application/pdf", 12345, 'a'),
                            Entry("", "text/html", 7, 'b'),
                            Entry("r\xC3\xA9sum\xC3\xA9 50%|x=3D.pdf", "application/pdf", 0, 'c')},
                           "\r\n"),
            "Signed parts of this message (corvane-parts:v1):\r\n"
            "1. invoice.pdf | application/pdf | 12345 bytes | sha256:" +
                std::string(64, 'a') +
                "\r\n2. (no name) | text/html | 7 bytes | sha256:" + std::string(64, 'b') +
                "\r\n3. r%C3%A9sum%C3%A9 50%25%7Cx%3D3D.pdf | application/pdf | 0 bytes | sha256:" +
                std::string(64, 'c') + "\r\n");
  EXPECT_EQ(RenderManifest({}, "\n"), "Signed parts of this message (corvane-parts:v1): none\n");
  // The sealed entity: one marker line with the entity's hash (sha256sum of the entity), then
  // the entity.
  EXPECT_EQ(SealedEntity("From: a\r\nContent-Type: text/html;\r\n charset=utf-8\r\nX: y\r\n\r\n",
                         "<p>x</p>\r\n"),
            "corvane-entity:v1 "
            "sha256:9c5d37fc36eeb9be327a23f4127b64caca37110f725540c03b1b80c423c5c64d\n"
            "Content-Type: text/html;\r\n charset=utf-8\r\n\r\n<p>x</p>\r\n");
}

TEST(PartsManifestTest, ReadBackAndBadInput) {
  const std::vector<PartEntry> parts = {Entry("a b.pdf", "application/pdf", 3, '1'),
                                        Entry("", "image/png", 10, '2')};
  const std::string block = RenderManifest(parts, "\n");
  auto back = ParseManifest("Hello.\n\n" + block + "\n--\ncorvane-signature:v1:" +
                            std::string(64, 'f') + "\n");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Line(), parts[0].Line());
  EXPECT_EQ((*back)[1].Line(), parts[1].Line());
  EXPECT_TRUE(ParseManifest(RenderManifest({}, "\r\n"))->empty());

  // Only a well-formed last block counts; anything else is no manifest at all.
  const std::string good = "1. x | a/b | 1 bytes | sha256:" + std::string(64, 'a');
  for (const std::string& bad : {
           std::string("no block here"),
           "  Signed parts of this message (corvane-parts:v1):\n" + good,  // not a line start
           "Signed parts of this message (corvane-parts:v1):\n2. x | a/b | 1 bytes | sha256:" +
               std::string(64, 'a'),                                         // numbering
           "Signed parts of this message (corvane-parts:v1):\n1. x | a/b | 01 bytes | sha256:" +
               std::string(64, 'a'),                                         // size
           "Signed parts of this message (corvane-parts:v1):\n1. x | a/b | 1 bytes | sha256:" +
               std::string(64, 'A'),                                         // hex case
           "Signed parts of this message (corvane-parts:v1):\n1. x%2 | a/b | 1 bytes | sha256:" +
               std::string(64, 'a'),                                         // escape
           std::string("Signed parts of this message (corvane-parts:v1):\n"),  // empty
       })
    EXPECT_FALSE(ParseManifest(bad).has_value()) << bad;
  // A later block wins over one typed earlier in the text.
  auto last = ParseManifest("Signed parts of this message (corvane-parts:v1):\n" + good +
                            "\n\nSigned parts of this message (corvane-parts:v1): none\n");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->empty());
}

TEST(PartsManifestTest, CanonicalContentSurvivesLineEndsButNotEdits) {
  EXPECT_EQ(CanonicalPartContent("", "<p>a</p>  \r\n<p>b</p>\r\n\r\n"), "<p>a</p>\n<p>b</p>");
  EXPECT_EQ(CanonicalPartContent("7bit", "<p>a</p>\n<p>b</p>"), "<p>a</p>\n<p>b</p>");
  EXPECT_EQ(CanonicalPartContent("quoted-printable", "caf=C3=A9=\r\n au lait\r\n"),
            "caf\xC3\xA9 au lait");
  // base64: the decoded bytes exactly, line ends and trailing blanks of the data included.
  EXPECT_EQ(CanonicalPartContent("base64", "YSAK\r\nDQo=\r\n"), "a \n\r\n");
  EXPECT_NE(CanonicalPartContent("", "amount 1,250"), CanonicalPartContent("", "amount 9,250"));
}

// The canonical form as first written, one character at a time into a copy of the data.
std::string CanonicalByHand(std::string_view data) {
  std::string out;
  size_t line_start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      while (out.size() > line_start && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out.push_back('\n');
      line_start = out.size();
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      continue;
    }
    out.push_back(c);
  }
  while (out.size() > line_start && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Texts made of line ends, blanks and letters, of the sizes about a buffer's worth: the form
// read in place, and the entry hashed from it piece by piece, are the copy's.
TEST(PartsManifestTest, CanonicalContentReadInPlaceIsTheCopysForm) {
  const char alphabet[] = {'a', 'b', ' ', '\t', '\r', '\n', '\r', '\n', 'x'};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  std::vector<std::string> texts = {"", " ", "\n", "\r", "\r\n", "\n\r", " \r\n\t", "a \r\n\r\nb\t",
                                    "\r\n\r\na", std::string(40000, 'a'),
                                    std::string(20000, ' ') + "a" + std::string(20000, '\n')};
  for (size_t n : {1, 2, 3, 47, 48, 49, 57, 76, 77, 1000, 16383, 16384, 16385, 70000}) {
    for (int round = 0; round < 4; ++round) {
      std::string t;
      for (size_t i = 0; i < n; ++i)
        t.push_back(round == 3 && i % 80 != 79 ? 'a' : alphabet[next() % sizeof alphabet]);
      texts.push_back(t);
    }
  }
  for (const std::string& t : texts) {
    for (const char* encoding : {"", "7bit", "8bit", "quoted-printable"}) {
      const std::optional<std::string> decoded = UndoTransfer(encoding, t);
      const std::string want = CanonicalByHand(decoded ? *decoded : t);
      ASSERT_EQ(CanonicalPartContent(encoding, t), want) << t.size() << " " << encoding;
      const std::string message = "Content-Type: text/plain\r\n\r\n" + t;
      const LeafList leaves = ListLeaves(message, WholeMessageLimits());
      ASSERT_EQ(leaves.leaves.size(), 1u);
      LeafSpan leaf = leaves.leaves[0];
      leaf.encoding = encoding;
      const PartEntry e = EntryOf(leaf, message);
      const std::string canonical = CanonicalPartContent(encoding, leaf.Content(message));
      EXPECT_EQ(e.size, canonical.size());
      EXPECT_EQ(e.sha256, HexEncode(crypto::SHA256(AsBytes(canonical))));
    }
  }
}

}  // namespace
}  // namespace corvane::app
