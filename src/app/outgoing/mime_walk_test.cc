/*
 * Runs small handwritten messages through ListLeaves and checks both the leaves that come back and
 * the WalkEnd that goes with them. Leaves hold offsets rather than text, so each check passes the
 * message again to Content or Header to get the bytes. The cases go from a well-formed nested
 * message, through layouts and limits that stop the walk early, to a container that must be
 * decoded before it can be split, where the result is also held against ReadableText.
 */
#include "app/outgoing/mime_walk.h"

#include <gtest/gtest.h>

#include "app/outgoing/text_part.h"
#include "support/mail_text.h"

namespace corvane::app {
namespace {

using test::CRLF;

// One line per leaf, so a single string comparison checks order, depth, type, name and content
// together. `message` must hold the same bytes that were listed, or the spans cut out the wrong
// text.
std::string Describe(const LeafList& list, std::string_view message) {
  std::string out;
  for (const LeafSpan& l : list.leaves) {
    out += std::to_string(l.depth) + " " + l.type;
    if (!l.filename.empty()) out += " \"" + l.filename + "\"";
    if (!l.disposition.empty()) out += " " + l.disposition;
    out += " [" + std::string(l.Content(message)) + "]\n";
  }
  return out;
}

TEST(MimeWalkTest, EveryLeafInOrderAsSpansOfTheMessage) {
  const std::string message = CRLF(
      "Subject: x\nContent-Type: multipart/mixed; boundary=m\n\n"
      "preamble\n--m\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--a\nContent-Type: text/plain\n\nPlain.\n--a\nContent-Type: text/html\n\n<p>HTML</p>\n--a--\n"
      "--m\nContent-Type: application/pdf; name=\"ignored.pdf\"\n"
      "Content-Disposition: attachment; filename*=utf-8''invo%C3%AFce.pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERg==\n"
      "--m\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/mixed; "
      "boundary=i\n\n--i\n\nnot opened\n--i--\n"
      "--m--\nepilogue\n");
  const LeafList list = ListLeaves(message, {});
  EXPECT_TRUE(list.end.complete) << list.end.problem;
  // The line break before a delimiter belongs to the delimiter, hence "Plain." with no CR LF after
  // it. Preamble and epilogue give no leaf, and the decoded filename* wins over the type's name.
  // The literal is split after \xAF because the "ce" that follows would be read as more hex
  // digits.
  EXPECT_EQ(Describe(list, message),
            "2 text/plain [Plain.]\n"
            "2 text/html [<p>HTML</p>]\n"
            "1 application/pdf \"invo\xC3\xAF"
            "ce.pdf\" attachment [JVBERg==]\n"
            "1 message/rfc822 [Subject: inner\r\nContent-Type: multipart/mixed; boundary=i\r\n"
            "\r\n--i\r\n\r\nnot opened\r\n--i--]\n");
  ASSERT_EQ(list.leaves.size(), 4u);
  // The header span is the part's own header block.
  EXPECT_EQ(list.leaves[2].Header(message).substr(0, 38), "Content-Type: application/pdf; name=\"i");
  EXPECT_TRUE(list.leaves[2].Header(message).ends_with("base64\r\n\r\n"));
  EXPECT_EQ(list.leaves[0].containers,
            (std::vector<std::string>{"multipart/mixed", "multipart/alternative"}));

  // A single part is one leaf: the body, with the message's header.
  const std::string single = "Content-Type: text/html\n\n<b>x</b>\n";
  const LeafList one = ListLeaves(single, {});
  ASSERT_EQ(one.leaves.size(), 1u);
  EXPECT_EQ(one.leaves[0].depth, 0);
  EXPECT_EQ(one.leaves[0].type, "text/html");
  EXPECT_EQ(one.leaves[0].Header(single), "Content-Type: text/html\n\n");
}

// Hostile shapes end the walk with a reason; what came before is kept.
TEST(MimeWalkTest, BoundedAgainstHostileShapes) {
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\n\n";
  std::string tail;
  for (int i = 1; i <= 8; ++i) {
    deep += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i) + "\n\n";
    // Prepended, so the closing delimiters come out innermost first, from b7 down to b0.
    tail = "--b" + std::to_string(i - 1) + "--\n" + tail;
  }
  deep += "--b8\n\ntoo deep\n--b8--\n" + tail;
  LeafList list = ListLeaves(deep, {});
  EXPECT_FALSE(list.end.complete);
  EXPECT_EQ(list.end.problem, "the message nests its parts more than 5 deep");
  // Containers b0 to b4 sit at depths 0 to 4 and are opened; b5 at depth 5 is refused. No level
  // holds anything but the next container, so no leaf was met before that.
  EXPECT_TRUE(list.leaves.empty());

  std::string many = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 20; ++i) many += "--b\n\npart\n";
  many += "--b--\n";
  WalkLimits few;
  few.max_leaves = 5;
  list = ListLeaves(many, few);
  EXPECT_FALSE(list.end.complete);
  EXPECT_EQ(list.end.problem, "the message has more than 5 parts");
  // The sixth part ends the walk, and the five already listed stay.
  EXPECT_EQ(list.leaves.size(), 5u);

  // A part that never ends, a boundary that never comes: the container ends there.
  list = ListLeaves("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nopen\n", {});
  EXPECT_FALSE(list.end.complete);
  EXPECT_EQ(list.end.problem, "multipart: a part does not end");
  list = ListLeaves("Content-Type: multipart/mixed; boundary=zz\n\nno delimiter\n", {});
  EXPECT_FALSE(list.end.complete);

  WalkLimits small;
  // The limit counts the body alone: the header is longer than 10 bytes, yet ten body bytes are
  // still kept.
  small.max_bytes = 10;
  list = ListLeaves("Content-Type: text/plain\n\n0123456789abc", small);
  EXPECT_TRUE(list.end.cut);
  EXPECT_FALSE(list.end.complete);
  EXPECT_EQ(list.leaves.at(0).Content("Content-Type: text/plain\n\n0123456789abc"), "0123456789");
}

// A quoted-printable multipart is walked in its decoded form; its leaves say so and keep copies.
TEST(MimeWalkTest, EncodedContainerLeavesAreCopies) {
  const std::string message =
      "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; "
      "boundary=i\nContent-Transfer-Encoding: quoted-printable\n\n--i\n\ncaf=C3=A9\n--i--\n--o--\n";
  const LeafList list = ListLeaves(message, {});
  ASSERT_EQ(list.leaves.size(), 1u);
  EXPECT_FALSE(list.leaves[0].in_message);
  // The encoding stands on the container, not on the leaf, so the leaf's content is already
  // decoded.
  EXPECT_EQ(list.leaves[0].Content(message), "caf\xC3\xA9");
  EXPECT_TRUE(list.end.complete);
  // The reader takes the very same part.
  EXPECT_EQ(ReadableText(message), "caf\xC3\xA9");
}

}  // namespace
}  // namespace corvane::app
