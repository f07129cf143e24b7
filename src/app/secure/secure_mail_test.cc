#include "app/secure/secure_mail.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

TEST(SecureTagTest, Table) {
  struct Case {
    std::string subject, rest;
    bool tagged;
  } cases[] = {
      {"[Secure] Quarterly figures", "Quarterly figures", true},
      {"  [vertrouwelijk]Quarterly figures", "Quarterly figures", true},
      {"[BEVEILIGD]   x  ", "x", true},
      {"[confidential]", "", true},
      {"Re: [secure] figures", "Re: [secure] figures", false},
      {"Quarterly figures [secure]", "Quarterly figures [secure]", false},
      {"[secret] x", "[secret] x", false},
      {"[ secure] x", "[ secure] x", false},
  };
  for (const Case& c : cases) {
    auto [rest, tagged] = SecureTag(c.subject);
    EXPECT_EQ(tagged, c.tagged) << c.subject;
    EXPECT_EQ(rest, c.rest) << c.subject;
  }
}

TEST(SecureTagTest, RequestedAndSubjectFromRawMessages) {
  struct Case {
    std::string subject_lines;
    bool requested;
    std::string subject;
  } cases[] = {
      {"Subject: [Secure] Quarterly figures\r\n", true, "Quarterly figures"},
      // An encoded subject whose decoded text starts with the tag.
      {"Subject: =?utf-8?q?=5Bconfidential=5D_Cijfers_=E2=82=AC?=\r\n", true,
       "Cijfers \xE2\x82\xAC"},
      {"Subject: =?ISO-8859-1?B?W3NlY3VyZV0gR3L832U=?=\r\n", true, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"Subject: Figures [secure]\r\n", false, "Figures [secure]"},
      // Of two subjects, the one carrying the tag is used.
      {"Subject: first\r\nSubject: [secure] second\r\n", true, "second"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const std::string msg = "From: a@example.org\r\n" + c.subject_lines + "\r\nbody\r\n";
    EXPECT_EQ(SecureRequested(msg), c.requested) << c.subject_lines;
    EXPECT_EQ(SecureSubject(msg), c.subject) << c.subject_lines;
  }
}

std::string Mixed(const std::string& parts, const std::string& boundary = "b1") {
  return "From: a@example.org\r\nSubject: [secure] x\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"" +
         boundary + "\"\r\n\r\n" + parts + "--" + boundary + "--\r\n";
}

const std::string kAlternative =
    "--b1\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n"
    "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello</p>\r\n"
    "--alt--\r\n";

TEST(AttachmentsOfTest, TextRenderingsAreNotFiles) {
  // An alternative alone carries no file.
  const std::string alt_only =
      "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
      "--alt\r\nContent-Type: text/html\r\n\r\n<p>Hello</p>\r\n--alt--\r\n";
  auto none = AttachmentsOf(alt_only);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Mixed: the alternative and a PDF carries only the PDF, decoded.
  const std::string pdf = "%PDF-1.4 figures";
  auto files = AttachmentsOf(
      Mixed(kAlternative +
            "--b1\r\nContent-Type: application/pdf; name=\"q3.pdf\"\r\n"
            "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Base64Encode(AsBytes(pdf)) + "\r\n"));
  ASSERT_TRUE(files.ok()) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "q3.pdf");
  EXPECT_EQ((*files)[0].type, "application/pdf");
  EXPECT_EQ(ToString((*files)[0].data), pdf);

  // A nameless image that is the third leaf is named after its position and type; an HTML part
  // outside the text's alternative is a file; the RFC 2231 and RFC 2047 names are decoded.
  files = AttachmentsOf(
      Mixed(kAlternative +
            "--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "iVBORw==\r\n"
            "--b1\r\nContent-Type: text/html\r\n\r\n<p>separate</p>\r\n"
            "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
            "filename*=utf-8''caf%C3%A9.txt\r\n\r\nnotes\r\n"
            "--b1\r\nContent-Type: application/octet-stream; "
            "name=\"=?utf-8?q?r=C3=A9sum=C3=A9.bin?=\"\r\n\r\nxx\r\n"));
  ASSERT_TRUE(files.ok()) << files.error().text();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].name, "part-3" + ExtensionFor("image/png"));
  EXPECT_EQ((*files)[0].data, (Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ((*files)[1].name, "part-4.html");
  EXPECT_EQ((*files)[2].name, "caf\xC3\xA9.txt");
  EXPECT_EQ((*files)[3].name, "r\xC3\xA9sum\xC3\xA9.bin");

  EXPECT_TRUE(AttachmentsOf("Subject: x\r\n\r\nplain\r\n")->empty());
}

TEST(AttachmentsOfTest, Refusals) {
  // Nested five multiparts deep: a bomb of containers.
  std::string nested = "--b0\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0--\r\n";
  for (int i = 0; i < 5; ++i) {
    const std::string inner = "b" + std::to_string(i);
    const std::string outer = "b" + std::to_string(i + 1);
    nested = "--" + outer + "\r\nContent-Type: multipart/mixed; boundary=\"" + inner +
             "\"\r\n\r\n" + nested + "--" + outer + "--\r\n";
  }
  const std::string bomb = "Content-Type: multipart/mixed; boundary=\"b5\"\r\n\r\n" + nested;
  EXPECT_EQ(AttachmentsOf(bomb).error().text(), kSecureTooComplex);

  EXPECT_EQ(
      AttachmentsOf("Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\n--x--\r\n").error().text(),
      kSecureTooComplex);
  EXPECT_EQ(AttachmentsOf(
                Mixed("--b1\r\nContent-Type: text/plain\r\n\r\nno end\r\n", "b1").substr(0, 120))
                .error()
                .text(),
            kSecurePartUnreadable);

  std::string many;
  for (int i = 0; i < 21; ++i)
    many += "--b1\r\nContent-Type: application/pdf; name=\"f" + std::to_string(i) +
            ".pdf\"\r\n\r\nx\r\n";
  EXPECT_EQ(AttachmentsOf(Mixed(many)).error().text(), "a secure link can carry at most 20 files");

  const std::string big(6000000, 'x');
  EXPECT_EQ(AttachmentsOf(Mixed("--b1\r\nContent-Type: application/pdf\r\n\r\n" + big +
                                "\r\n--b1\r\nContent-Type: application/pdf\r\n\r\n" + big + "\r\n"))
                .error()
                .text(),
            "the attachments are too large for a secure link (at most 10 MB together)");
}

TEST(SecureMailTest, ExtensionsAndHeaderForms) {
  EXPECT_EQ(ExtensionFor("text/plain"), ".txt");
  EXPECT_EQ(ExtensionFor("TEXT/HTML"), ".html");
  EXPECT_EQ(ExtensionFor("message/rfc822"), ".eml");
  EXPECT_EQ(ExtensionFor("application/pdf"), ".pdf");
  EXPECT_EQ(ExtensionFor("application/x-corvane-unknown"), ".bin");

  EXPECT_EQ(internal::CanonicalHeaderName("x-MAILER-version"), "X-Mailer-Version");
  EXPECT_EQ(internal::CanonicalHeaderName("message-id"), "Message-Id");

  EXPECT_EQ(internal::QEncodeSubject("Quarterly figures"), "Quarterly figures");
  EXPECT_EQ(internal::QEncodeSubject("Cijfers \xE2\x82\xAC=?"),
            "=?utf-8?q?Cijfers_=E2=82=AC=3D=3F?=");
  // Long subjects become several words of at most 75 characters, none splitting a character.
  std::string longer;
  for (int i = 0; i < 30; ++i) longer += "\xC3\xA9";
  const std::string enc = internal::QEncodeSubject(longer);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find(' ', start);
    if (end == std::string::npos) end = enc.size();
    const std::string word = enc.substr(start, end - start);
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?="));
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;  // whole "=C3=A9" pairs
    ++words;
    start = end + 1;
  }
  EXPECT_EQ(words, 3);

  // Unfolded, a header of a long thread passes 998 octets: it is folded at its spaces.
  std::string references = "References:";
  for (int i = 0; i < 40; ++i) references += " <message-" + std::to_string(i) + "@mail.example.org>";
  ASSERT_GT(references.size(), 998u);
  const std::string folded = internal::FoldHeaderLine(references);
  std::string unfolded = folded;
  for (size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
  EXPECT_EQ(unfolded, references);
  size_t lines = 0;
  for (size_t pos = 0; pos <= folded.size(); ++lines) {
    size_t end = std::min(folded.find("\r\n", pos), folded.size());
    EXPECT_LE(end - pos, 998u);
    if (pos > 0) {
      EXPECT_EQ(folded[pos], ' ');
    }
    pos = end + 2;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(internal::FoldHeaderLine("Subject: short"), "Subject: short");
  const std::string unbroken = "X-Token: " + std::string(1200, 'a');
  EXPECT_EQ(internal::FoldHeaderLine(unbroken), unbroken);  // nowhere to fold
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

class SecureRawTest : public test::OfflineAppTest {};

TEST_F(SecureRawTest, RefusedBeforeAnythingIsSent) {
  SetUpIdentity();
  const std::string text = "Content-Type: text/plain\r\n\r\nHello\r\n";
  struct Case {
    std::string name, message, want;
  } cases[] = {
      {"no header", "\x01garbage line\r\n\r\nx", "the message could not be read: its header is not readable"},
      {"no text", "To: carol@example.net\r\nSubject: [secure] x\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n",
       kSecureNoText},
      {"unreadable To", "To: @@@\r\nSubject: [secure] x\r\n" + text, "the To line could not be read"},
      {"unreadable Cc", "To: carol@example.net\r\nCc: <@>\r\nSubject: [secure] x\r\n" + text,
       "the Cc line could not be read"},
      // Readable: the network is next, and it cannot be reached.
      {"blank Cc", "To: carol@example.net\r\nCc: \r\nSubject: [secure] x\r\n" + text, unreachable()},
  };
  for (const Case& c : cases) {
    auto r = SecureRaw(*app_, c.message, {"carol@example.net"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::app
