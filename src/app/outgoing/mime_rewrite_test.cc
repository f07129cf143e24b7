#include "app/outgoing/mime_rewrite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/vault.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

const std::string kID(64, 'd');
const std::string kFooter = "\r\n--\r\ncorvane-signature:v1:" + kID + "\r\n";

HeaderParams boundary(const std::string& b) {
  HeaderParams p;
  p.Add("boundary", b);
  return p;
}

TEST(HeaderLengthTest, Cases) {
  EXPECT_EQ(headerLength("A: b\r\n\r\nbody"), 8);
  EXPECT_EQ(headerLength("A: b\n\nbody"), 6);
  EXPECT_EQ(headerLength("A: b\r\n\r\n"), 8);
  EXPECT_EQ(headerLength("A: b\nno end"), -1);
  EXPECT_EQ(headerLength(""), -1);
  // A CR LF CR LF anywhere wins over an earlier LF LF.
  EXPECT_EQ(headerLength("A: b\n\nc\r\n\r\nd"), 11);
}

TEST(MediatypeOfTest, FirstParsingContentTypeLine) {
  EXPECT_EQ(mediatypeOf("Subject: x\r\nContent-Type: Text/HTML; charset=utf-8\r\n\r\n", "d"),
            "text/html");
  EXPECT_EQ(mediatypeOf("Subject: x\r\n\r\n", "text/plain"), "text/plain");
  EXPECT_EQ(mediatypeOf("content-type: nonsense\r\nCONTENT-TYPE: image/png\r\n\r\n", "d"),
            "image/png");
  // A folded value: the first line alone still names the type.
  EXPECT_EQ(mediatypeOf("Content-Type: multipart/mixed;\r\n boundary=x\r\n\r\n", "d"),
            "multipart/mixed");
}

TEST(RewriteContentTypeTest, FoldedFieldsGoWithTheirContinuations) {
  const std::string in =
      "From: a@example.org\r\n"
      "Content-Type: text/plain;\r\n"
      "\tcharset=\"iso-8859-1\";\r\n"
      "\tformat=flowed\r\n"
      "Content-Transfer-Encoding:\r\n"
      " quoted-printable\r\n"
      "Subject: a long\r\n"
      " subject\r\n"
      "\r\n";
  EXPECT_EQ(rewriteContentType(in, "text/plain; charset=utf-8"),
            "From: a@example.org\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Subject: a long\r\n"
            " subject\r\n"
            "\r\n");
}

TEST(RewriteContentTypeTest, InsertedBeforeTheEmptyLineWhenAbsent) {
  EXPECT_EQ(rewriteContentType("From: a@example.org\r\nSubject: s\r\n\r\n", "text/plain"),
            "From: a@example.org\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\n");
  // Every Content-Type line is replaced; a leading continuation line is dropped.
  EXPECT_EQ(rewriteContentType(" stray\r\nContent-Type: a/b\r\ncontent-type: c/d\r\n\r\n", "x/y"),
            "Content-Type: x/y\r\nContent-Type: x/y\r\n\r\n");
}

TEST(SealableTextTest, Cases) {
  const std::string alt_plain_html =
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n";
  const std::string alt_qp =
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\ncaf=C3=A9 au=\r\n lait\r\n--b--\r\n";
  const std::string alt_b64_latin1 =
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\nY2Fm6Q==\r\n--b--\r\n";
  const std::string alt_attachment =
      "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=a.txt\r\n\r\ny\r\n--b--\r\n";
  const std::string alt_image =
      "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: image/png\r\n\r\nPNG\r\n"
      "--b--\r\n";
  const std::string alt_html_only = "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n";
  struct Case {
    std::string type;
    std::string boundary;
    std::string body;
    std::string cte;
    bool sealable;
    std::string text_or_reason;
  } cases[] = {
      {"text/plain", "", "Hello\r\n", "", true, "Hello\r\n"},
      {"", "", "Hello", "", true, "Hello"},
      {"text/html", "", "<p>Hi</p>", "", true, "<p>Hi</p>"},
      // The reader sees the text, not its transfer encoding.
      {"text/plain", "", "caf=C3=A9\r\n", "quoted-printable", true, "caf\xC3\xA9\r\n"},
      {"image/png", "", "PNG", "", false,
       "the message body is image/png, which cannot be sealed as text"},
      {"multipart/mixed", "b", alt_plain_html, "", false,
       "the message is multipart/mixed, so sealing it would drop its other parts"},
      {"multipart/alternative", "b", alt_plain_html, "", true, "plain text"},
      {"multipart/alternative", "b", alt_qp, "", true, "caf\xC3\xA9 au lait"},
      {"multipart/alternative", "b", alt_b64_latin1, "", true, "caf\xC3\xA9"},
      {"multipart/alternative", "b", alt_attachment, "", false,
       "the message has an attachment, which sealing would drop"},
      {"multipart/alternative", "b", alt_image, "", false,
       "the message contains a image/png part, which sealing would drop"},
      {"multipart/alternative", "b", alt_html_only, "", false,
       "the message has no plain-text part to seal"},
      {"multipart/alternative", "other", alt_plain_html, "", false,
       "the message has no plain-text part to seal"},
  };
  for (const auto& c : cases) {
    Sealable s = sealableText(c.type, boundary(c.boundary), c.body, c.cte);
    EXPECT_EQ(s.sealable, c.sealable) << c.type << " " << c.body;
    EXPECT_EQ(s.sealable ? s.text : s.reason, c.text_or_reason) << c.type << " " << c.body;
  }
}

TEST(AppendFooterTest, SinglePart) {
  EXPECT_EQ(*appendFooterToText("text/plain", {}, "Hello\r\n\r\n", kID), "Hello" + kFooter);
  EXPECT_EQ(*appendFooterToText("text/plain", {}, "Hello", ""), "Hello");
}

TEST(AppendFooterTest, FirstSafePlainPart) {
  const std::string body =
      "preamble\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGk=\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Hi\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nlater\r\n"
      "--b--\r\n";
  const std::string want =
      "preamble\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGk=\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Hi" +
      kFooter +
      "--b\r\nContent-Type: text/plain\r\n\r\nlater\r\n"
      "--b--\r\n";
  auto out = appendFooterToText("multipart/mixed", boundary("b"), body, kID);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, want);
}

TEST(AppendFooterTest, Errors) {
  const std::string qp =
      "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=C3=A9\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n";
  struct Case {
    HeaderParams params;
    std::string body;
    std::string error;
  } cases[] = {
      {{}, qp, "multipart message without a boundary"},
      {boundary("zz"), qp, "multipart boundary not found in the body"},
      {boundary("b"), qp, "no plain-text part that can be signed safely"},
  };
  for (const auto& c : cases) {
    auto out = appendFooterToText("multipart/alternative", c.params, c.body, kID);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), c.error);
  }
}

TEST(AddressOnlyTest, Cases) {
  EXPECT_EQ(addressOnly("Bob <Bob@Example.ORG>"), "bob@example.org");
  EXPECT_EQ(addressOnly("  Bob@Example.ORG  "), "bob@example.org");
  EXPECT_EQ(addressOnly("\"a <x@y>\" < Real@Example.org >"), "real@example.org");
  EXPECT_EQ(addressOnly("<>"), "");
  EXPECT_EQ(addressOnly("broken <x@example.org"), "broken <x@example.org");
  EXPECT_EQ(addressOnly("\xC3\x89LODIE@example.org"), "\xC3\xA9lodie@example.org");
}

TEST(ListedRecipientsTest, BlindCopiesAreLeftOut) {
  auto parsed = ParseHeaderBlock(
      "To: \"Carol C.\" <carol@example.org>, bob@EXAMPLE.org\r\n"
      "Cc: Team: dave@example.org;\r\n"
      "\r\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(listedRecipients(parsed->first, {"<Bob@example.org>", "eve@example.org",
                                             "Dave <dave@example.org>", "carol@example.org"}),
            (std::vector<std::string>{"bob@example.org", "dave@example.org", "carol@example.org"}));
  auto none = ParseHeaderBlock("Subject: x\r\n\r\n");
  EXPECT_TRUE(listedRecipients(none->first, {"eve@example.org"}).empty());
}

class ProtectRawOfflineTest : public test::OfflineAppTest {};

TEST_F(ProtectRawOfflineTest, ErrorsBeforeAnythingIsPublished) {
  auto r = ProtectRaw(*app_, std::string_view("Subject: x\r\n\r\nHi"), {"bob@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kLocked);

  ASSERT_TRUE(app_->Setup("", "passphrase one", "ann@example.org", "").ok());
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"this is not a header\r\n\r\nbody", "could not parse the message: malformed header line"},
      {"Subject: no end of headers", "could not find the end of the headers"},
      {"Subject: x\r\nContent-Type: text/html\r\n\r\n<p>only html</p>",
       "this message has no plain-text part to sign"},
      {"Subject: x\r\n\r\n  \r\n", "this message has no plain-text part to sign"},
      // No-break space and ideographic space are white space too.
      {"Subject: x\r\n\r\n\xC2\xA0\xE3\x80\x80\r\n", "this message has no plain-text part to sign"},
  };
  for (const auto& c : cases) {
    r = ProtectRaw(*app_, std::string_view(c.message), {"bob@example.org"});
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Text after such white space is signed: the attempt gets as far as the node.
  r = ProtectRaw(*app_, std::string_view("Subject: x\r\n\r\n\xE3\x80\x80\xC3\xA9\r\n"),
                 {"bob@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), unreachable());
}

}  // namespace
}  // namespace corvane::app
