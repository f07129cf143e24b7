/*
 * Checks the rewriting helpers byte by byte: where a header block ends, which text of a message
 * can be sealed, and how the signature footer goes in without moving any other byte. Most tests
 * are tables of input and expected text, with refusals compared word for word because the sender
 * reads them. The footer tests also read their result back through ReadableText and
 * ExtractSignature, so that writer and reader are held to the same idea of which part is the text.
 * The last test runs ProtectRaw in an app that cannot reach its node, where the error returned
 * shows how far the call got.
 */
#include "app/outgoing/mime_rewrite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/identity.h"
#include "app/core/vault.h"
#include "app/outgoing/protect_text.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "protect/attestation.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

// Sixty-four characters, all of them lower-case hex digits, the same length as the id in the
// already-signed message further down.
const std::string kID(64, 'd');
// Exactly 93 bytes: 6 for the line break and the "--" line, 21 for the label, 64 for the id and 2
// for the closing line break. The base64 and size-limit tests below depend on this length.
const std::string kFooter = "\r\n--\r\ncorvane-signature:v1:" + kID + "\r\n";

// Parameters as a parsed multipart Content-Type would give them. An empty `b` still adds a
// boundary parameter, with an empty value.
HeaderParams Boundary(const std::string& b) {
  HeaderParams p;
  p.Add("boundary", b);
  return p;
}

TEST(HeaderLengthTest, Cases) {
  EXPECT_EQ(HeaderLength("A: b\r\n\r\nbody"), 8);
  EXPECT_EQ(HeaderLength("A: b\n\nbody"), 6);
  EXPECT_EQ(HeaderLength("A: b\r\n\r\n"), 8);
  // A block that is never ended gives -1, not the length of the message; callers must not use the
  // result as an offset before testing it.
  EXPECT_EQ(HeaderLength("A: b\nno end"), -1);
  EXPECT_EQ(HeaderLength(""), -1);
  // The first empty line ends the block, whichever line break it has: the same rule as the
  // reader's, so the footer and the hash never take a different header block than the reader.
  EXPECT_EQ(HeaderLength("A: b\n\nc\r\n\r\nd"), 6);
  // Mixed line breaks: 6 bytes of field with CR LF, then a bare LF as the empty line, so 7. The CR
  // LF pair further on is already body.
  EXPECT_EQ(HeaderLength("A: b\r\n\nc\r\n\r\nd"), 7);
  EXPECT_EQ(HeaderLength("A: b\r\nB: c\r\n\r\n"), 14);
}

// The type comes back in lower case and without its parameters, whatever the case of the field
// name.
TEST(MediatypeOfTest, FirstParsingContentTypeLine) {
  EXPECT_EQ(MediatypeOf("Subject: x\r\nContent-Type: Text/HTML; charset=utf-8\r\n\r\n", "d"),
            "text/html");
  EXPECT_EQ(MediatypeOf("Subject: x\r\n\r\n", "text/plain"), "text/plain");
  // "nonsense" has no slash and does not parse, so the search goes on to the next Content-Type
  // line instead of giving the fallback.
  EXPECT_EQ(MediatypeOf("content-type: nonsense\r\nCONTENT-TYPE: image/png\r\n\r\n", "d"),
            "image/png");
  // A folded value: the first line alone still names the type.
  EXPECT_EQ(MediatypeOf("Content-Type: multipart/mixed;\r\n boundary=x\r\n\r\n", "d"),
            "multipart/mixed");
}

// A continuation line left behind would attach itself to whatever line then stands before it: the
// old charset would become a parameter of the new type. The folded Subject shows that
// continuations of other fields stay.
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
  // The new type stands where the old one stood, and the transfer encoding is gone: were
  // quoted-printable still declared, a reader would undo an encoding that the new body does not
  // have.
  EXPECT_EQ(RewriteContentType(in, "text/plain; charset=utf-8"),
            "From: a@example.org\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Subject: a long\r\n"
            " subject\r\n"
            "\r\n");
}

// With no Content-Type line to replace, the new one must come before the empty line; after it, it
// would be body text.
TEST(RewriteContentTypeTest, InsertedBeforeTheEmptyLineWhenAbsent) {
  EXPECT_EQ(RewriteContentType("From: a@example.org\r\nSubject: s\r\n\r\n", "text/plain"),
            "From: a@example.org\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\n");
  // Every Content-Type line is replaced; a leading continuation line is dropped.
  EXPECT_EQ(RewriteContentType(" stray\r\nContent-Type: a/b\r\ncontent-type: c/d\r\n\r\n", "x/y"),
            "Content-Type: x/y\r\nContent-Type: x/y\r\n\r\n");
}

// The disposition goes together with its folded filename, while the Subject after it is kept:
// removal ends at the first line that is not a continuation.
TEST(RewriteContentTypeTest, SealedTextIsNoLongerAnAttachment) {
  EXPECT_EQ(RewriteContentType("Content-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment;\r\n filename=notes.txt\r\n"
                               "Subject: s\r\n\r\n",
                               "text/plain; charset=utf-8"),
            "Content-Type: text/plain; charset=utf-8\r\nSubject: s\r\n\r\n");
}

// Sealing keeps one text, so what matters is whether anything else would be lost. The parts of
// multipart/alternative are versions of one content, and its HTML may be dropped for the plain
// text; multipart/mixed is refused even with the same body. An attachment or an image is refused
// inside an alternative as well.
TEST(SealableTextTest, Cases) {
  const std::string alt_plain_html =
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n";
  const std::string alt_qp =
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\ncaf=C3=A9 au=\r\n lait\r\n--b--\r\n";
  // Two conversions in a row: base64 undone gives Latin-1 bytes, and the expected text is those
  // converted to UTF-8.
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
  // `text_or_reason` is the text to seal when `sealable` is true, and otherwise the reason for the
  // refusal.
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
      // What is sealed is always UTF-8 converted from the declared charset.
      {"text/plain; charset=windows-1252", "", "\x80 5", "", true, "\xE2\x82\xAC 5"},
      {"text/plain; charset=utf-8", "", "bad \xFF", "", true, "bad \xEF\xBF\xBD"},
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
    HeaderParams params = Boundary(c.boundary);
    std::string type = c.type;
    // SealableText takes the bare type and its parameters separately, so a table entry such as
    // "text/plain; charset=utf-8" is split here. Entries without a semicolon, the empty type among
    // them, are passed as they stand.
    if (auto mt = ParseMediaType(c.type); mt && c.type.find(';') != std::string::npos) {
      type = mt->type;
      for (const auto& [n, v] : mt->params.All()) params.Add(n, v);
    }
    Sealable s = SealableText(type, params, c.body, c.cte);
    EXPECT_EQ(s.sealable, c.sealable) << c.type << " " << c.body;
    // Text() rather than `text`: for a body sealed as it stands the bytes are in `span`, and
    // `text` is not what is to be sealed.
    EXPECT_EQ(s.sealable ? std::string(s.Text()) : s.reason, c.text_or_reason)
        << c.type << " " << c.body;
  }
}

// Line breaks at the end of the text are replaced by the footer, which brings its own: "Hello"
// with two of them gives the same bytes as "Hello" with none would. An empty id adds nothing.
TEST(AppendFooterTest, SinglePart) {
  EXPECT_EQ(*AppendFooterToText("text/plain", {}, "Hello\r\n\r\n", kID), "Hello" + kFooter);
  EXPECT_EQ(*AppendFooterToText("text/plain", {}, "Hello", ""), "Hello");
}

// The footer must land in the part the recipient's reader takes, in that part's encoding, and
// nothing outside that part may change.
TEST(AppendFooterTest, GoesIntoThePartTheReaderTakes) {
  // The parts after the text must come through unchanged, this base64 one included; it is shared
  // by the first two cases.
  const std::string attachment =
      "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
  struct Case {
    const char* name;
    std::string type;  // the message's Content-Type
    std::string body;
    std::string cte;
  } cases[] = {
      {"mixed, alternative, plain, and an attachment", "multipart/mixed; boundary=m",
       "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
       "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe text.\r\n"
       "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The text.</p>\r\n--a--\r\n" +
           attachment + "--m--\r\n",
       ""},
      {"a part without Content-Type is plain", "multipart/mixed; boundary=m",
       "--m\r\n\r\nNo header at all.\r\n" + attachment + "--m--\r\n", ""},
      {"a forwarded message before the note", "multipart/mixed; boundary=m",
       "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: old\r\nContent-Type: text/plain\r\n\r\n"
       "forwarded text\r\n--m\r\nContent-Type: text/plain\r\n\r\nMy note.\r\n--m--\r\n",
       ""},
      {"a delivery report", "multipart/report; report-type=delivery-status; boundary=r",
       "--r\r\nContent-Type: text/plain\r\n\r\nDelivery failed.\r\n"
       "--r\r\nContent-Type: message/delivery-status\r\n\r\nStatus: 5.1.1\r\n"
       "--r\r\nContent-Type: text/rfc822-headers\r\n\r\nContent-Type: text/plain\r\n--r--\r\n",
       ""},
      {"quoted-printable plain part in alternative", "multipart/alternative; boundary=a",
       "--a\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n\r\ncaf=C3=A9 =\r\nau lait=\r\n"
       "--a\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--a--\r\n",
       ""},
      {"base64 plain part, LF line ends", "multipart/mixed; boundary=m",
       "--m\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\n"
       "Y2Fm6SBhdSBsYWl0Cg==\n--m--\n",
       ""},
      {"single quoted-printable part ending in a soft break", "text/plain; charset=utf-8",
       "caf=C3=A9=\r\n", "quoted-printable"},
      {"single base64 part", "text/plain; charset=koi8-r", "8NLJ18XU\r\n", "base64"},
  };
  // Each case goes through the reader twice, before and after the footer is added, so the expected
  // bytes need not be spelled out for every encoding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mt = ParseMediaType(c.type);
    ASSERT_TRUE(mt.has_value());
    // ReadableText wants a whole message, AppendFooterToText only the parsed type and the body.
    // This header must declare the same type and transfer encoding as the call below, or the two
    // would read different texts.
    std::string header = "Content-Type: " + c.type + "\r\n";
    if (!c.cte.empty()) header += "Content-Transfer-Encoding: " + c.cte + "\r\n";
    header += "\r\n";
    auto out = AppendFooterToText(mt->type, mt->params, c.body, kID, c.cte);
    ASSERT_TRUE(out.ok()) << out.error().text();
    const std::string before = ReadableText(header + c.body);
    const std::string after = ReadableText(header + *out);
    // Without this, a reader that found no text at all would pass the hash comparison below with
    // two empty strings.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(ExtractSignature(after), kID) << after;
    corvane::crypto::SHA512Hasher h;
    // The attestation is published for the text without its footer. If adding the footer changed
    // the hash, the recipient's check of the text against it would fail.
    EXPECT_EQ(protect::HashBody(h, after), protect::HashBody(h, before)) << after;
    // Only the text part's own content differs.
    const TextPart part = FindTextPartInBody(mt->type, mt->params, c.body, c.cte);
    EXPECT_EQ(out->substr(0, part.begin), c.body.substr(0, part.begin));
    // Compared from the end because of that shift: the delimiter after the text part and all that
    // follows must close the output unchanged.
    EXPECT_TRUE(std::string_view(*out).ends_with(std::string_view(c.body).substr(part.after)));
  }
}

// The soft-break case shows why the order matters: in quoted-printable "=" followed by a line
// break joins two lines. Were the footer put right after the "=", its opening CR LF would be
// swallowed and "--" would land on the text's own line. The existing break is therefore kept and
// the footer starts with one of its own.
TEST(AppendFooterTest, ExactBytes) {
  // A plain part without transfer encoding gets the footer where its line break was.
  const std::string body =
      "preamble\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Hi\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nlater\r\n"
      "--b--\r\n";
  // Both line breaks after "Hi", the part's own and the one that belongs to the delimiter, give
  // way to the footer. Its last CR LF then serves as the line break that the next "--b" needs
  // before it.
  EXPECT_EQ(*AppendFooterToText("multipart/mixed", Boundary("b"), body, kID),
            "preamble\r\n"
            "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit"
            "\r\n\r\nHi" +
                kFooter +
                "--b\r\nContent-Type: text/plain\r\n\r\nlater\r\n"
                "--b--\r\n");
  // A trailing soft line break is ended before the footer.
  EXPECT_EQ(*AppendFooterToText("text/plain", {}, "long line=\r\n", kID, "quoted-printable"),
            "long line=\r\n" + kFooter);
  // Base64 is encoded again with the footer inside, in lines of 76.
  const std::string b64 = *AppendFooterToText("text/plain", {}, "SGk=\r\n", kID, "Base64");
  // "Hi" and the footer are 2 + 93 = 95 bytes, which make 128 base64 characters: a line of 76 and
  // one of 52, each with CR LF, 132 bytes in all. The second line starts at 78 and is 132 - 80 =
  // 52 long; the line breaks are cut out before decoding.
  const auto decoded = Base64Decode(
      std::string(b64.substr(0, 76)) + std::string(b64.substr(78, b64.size() - 80)));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(AsString(*decoded), "Hi" + kFooter);
  EXPECT_EQ(b64.substr(76, 2), "\r\n");
  EXPECT_TRUE(b64.ends_with("\r\n"));
}

// The reader reads 16 MiB of a body: the footer must end up within them.
TEST(AppendFooterTest, LargeMessages) {
  const std::string text_part = "--m\r\nContent-Type: text/plain\r\n\r\nEarly text.\r\n";
  std::string big_attachment = "--m\r\nContent-Type: application/octet-stream\r\n\r\n";
  // This attachment alone fills the limit, so the body is longer than what is read. That is no
  // obstacle, since the text part and its footer come first.
  big_attachment.append(kMaxBodyBytes, 'A');
  const std::string mixed = text_part + big_attachment + "\r\n--m--\r\n";
  auto out = AppendFooterToText("multipart/mixed", Boundary("m"), mixed, kID);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(
      ExtractSignature(ReadableText("Content-Type: multipart/mixed; boundary=m\r\n\r\n" + *out)),
      kID);

  const std::string beyond =
      "the text part reaches past the first 16 MiB of the message, where the recipient would not "
      "read the signature footer";
  // One byte over the limit, in a body that is itself the text part.
  std::string single(kMaxBodyBytes + 1, 'a');
  out = AppendFooterToText("text/plain", {}, single, kID);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), beyond);
  // A text part that ends just inside the limit would be pushed out of it by the footer.
  std::string late = "--m\r\n\r\n";
  // The opening takes 7 bytes and the text is filled up to 12 before the limit; the closing
  // delimiter adds 9, so the body ends 3 bytes inside it. The footer's 93 bytes cannot fit in the
  // 12 after the text.
  late.append(kMaxBodyBytes - late.size() - 12, 'b');
  late.append("\r\n--m--\r\n");
  // Guards the arithmetic above: a body already over the limit would be refused for a different
  // cause than the one tested.
  ASSERT_LE(late.size(), kMaxBodyBytes);
  out = AppendFooterToText("multipart/mixed", Boundary("m"), late, kID);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), beyond);
}

TEST(AppendFooterTest, Errors) {
  // Well formed for the boundary "b", so the first two cases fail on their boundary parameter
  // alone: none given, then one that does not occur.
  const std::string qp =
      "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=C3=A9\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n";
  const std::string html_only = "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n";
  // It does hold a plain-text part, but adding to that part would change bytes which the PGP
  // signature covers, so the whole type is refused.
  const std::string signed_body =
      "--s\r\nContent-Type: text/plain\r\n\r\nSigned text.\r\n"
      "--s\r\nContent-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n"
      "--s--\r\n";
  HeaderParams signed_params = Boundary("s");
  signed_params.Add("protocol", "application/pgp-signature");
  struct Case {
    std::string type;
    HeaderParams params;
    std::string body;
    std::string cte;
    std::string error;
  } cases[] = {
      {"multipart/alternative", {}, qp, "", "multipart message without a boundary"},
      {"multipart/alternative", Boundary("zz"), qp, "", "multipart boundary not found in the body"},
      {"multipart/alternative", Boundary("b"), html_only, "",
       "no plain-text part that can be signed safely"},
      {"multipart/signed", signed_params, signed_body, "",
       "the message carries a signature of its own (multipart/signed), which a signature footer "
       "would break"},
      {"text/plain",
       {},
       "not base64 at all!",
       "base64",
       "the text part's base64 does not decode, so no signature footer can be added to it"},
  };
  for (const auto& c : cases) {
    auto out = AppendFooterToText(c.type, c.params, c.body, kID, c.cte);
    ASSERT_FALSE(out.ok()) << c.body;
    // The exact wording is checked, since these reasons are shown to the sender.
    EXPECT_EQ(out.error().text(), c.error);
  }
  // A charset whose converter does not read ASCII as ASCII (EBCDIC): checked by reading back.
  HeaderParams ebcdic;
  // The body is declared 8bit, so there is no transfer encoding to blame: the charset alone
  // decides.
  ebcdic.Add("charset", "cp037");
  auto e = AppendFooterToText("text/plain", ebcdic, "\xc8\x85\x93\x93\x96\x25", kID, "8bit");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(),
            "the text part is in cp037, to which a signature footer cannot be added");
  HeaderParams wide;
  wide.Add("charset", "UTF-16LE");
  // The base64 itself is in order; the refusal comes from the charset, whose characters take two
  // bytes or more where the footer is written in single ones.
  auto out = AppendFooterToText("text/plain", wide, "SABpAA==", kID, "base64");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(),
            "the text part is in UTF-16LE, to which a signature footer cannot be added");
}

// The last pair of brackets counts, so an address quoted inside the display name is not taken. A
// bracket that is never closed is no bracket at all, and the whole string is kept. Lower-casing
// covers letters beyond ASCII too.
TEST(AddressOnlyTest, Cases) {
  EXPECT_EQ(AddressOnly("Bob <Bob@Example.ORG>"), "bob@example.org");
  EXPECT_EQ(AddressOnly("  Bob@Example.ORG  "), "bob@example.org");
  EXPECT_EQ(AddressOnly("\"a <x@y>\" < Real@Example.org >"), "real@example.org");
  EXPECT_EQ(AddressOnly("<>"), "");
  EXPECT_EQ(AddressOnly("broken <x@example.org"), "broken <x@example.org");
  EXPECT_EQ(AddressOnly("\xC3\x89LODIE@example.org"), "\xC3\xA9lodie@example.org");
}

TEST(ListedRecipientsTest, BlindCopiesAreLeftOut) {
  // Covers a quoted display name, a domain in upper case and a group ("Team: ...;"), whose member
  // counts as named.
  auto parsed = ParseHeaderBlock(
      "To: \"Carol C.\" <carol@example.org>, bob@EXAMPLE.org\r\n"
      "Cc: Team: dave@example.org;\r\n"
      "\r\n");
  ASSERT_TRUE(parsed.has_value());
  // The result follows the envelope, not the header: bob comes first although To names carol
  // before him. Eve is in the envelope alone, which is what a blind copy looks like, and must not
  // appear.
  EXPECT_EQ(ListedRecipients(parsed->first, {"<Bob@example.org>", "eve@example.org",
                                             "Dave <dave@example.org>", "carol@example.org"}),
            (std::vector<std::string>{"bob@example.org", "dave@example.org", "carol@example.org"}));
  auto none = ParseHeaderBlock("Subject: x\r\n\r\n");
  EXPECT_TRUE(ListedRecipients(none->first, {"eve@example.org"}).empty());
}

class ProtectRawOfflineTest : public test::OfflineAppTest {};

TEST_F(ProtectRawOfflineTest, ErrorsBeforeAnythingIsPublished) {
  // Before Setup there is nothing to sign with, and a message that is otherwise acceptable fails
  // with kLocked.
  auto r = ProtectRaw(*app_, std::string_view("Subject: x\r\n\r\nHi"), {"bob@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kLocked);

  // From here on the vault is open, so the errors below come from the message or from the node and
  // no longer from the lock.
  ASSERT_TRUE(app_->Setup("", "passphrase one", "ann@example.org", "").ok());
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"this is not a header\r\n\r\nbody", "could not parse the message: malformed header line"},
      {"Subject: no end of headers", "could not find the end of the headers"},
      {"Subject: x\r\n\r\n  \r\n", "this message has no plain-text part to sign"},
      // No-break space and ideographic space are white space too.
      {"Subject: x\r\n\r\n\xC2\xA0\xE3\x80\x80\r\n", "this message has no plain-text part to sign"},
  };
  for (const auto& c : cases) {
    r = ProtectRaw(*app_, std::string_view(c.message), {"bob@example.org"});
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Text after such white space is signed, and so is HTML alone (inside a new multipart, after
  // a text of its own): the attempt gets as far as the node.
  for (const char* signable : {"Subject: x\r\n\r\n\xE3\x80\x80\xC3\xA9\r\n",
                               "Subject: x\r\nContent-Type: text/html\r\n\r\n<p>only html</p>"}) {
    // The unreachable-node error is the proof wanted here: the message passed the local checks and
    // failed at the first step that needs the network.
    r = ProtectRaw(*app_, std::string_view(signable), {"bob@example.org"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), unreachable()) << signable;
  }
  // Text that carries a footer or an armoured block already is not protected again.
  r = ProtectRaw(*app_,
                 std::string_view("Subject: x\r\n\r\nHi\r\n\r\n--\r\ncorvane-signature:v1:" +
                                  std::string(64, 'a') + "\r\n"),
                 {"bob@example.org"});
  // The error is not the one for an unreachable node, so the refusal is decided locally. A second
  // footer would leave the text with two ids.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kAlreadySigned);
  r = ProtectRaw(*app_,
                 std::string_view("Subject: x\r\n\r\n-----BEGIN CORVANE MESSAGE-----\r\nkelenc:v1:"
                                  "e30=\r\n-----END CORVANE MESSAGE-----\r\n"),
                 {"bob@example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kAlreadySealed);
}

}  // namespace
}  // namespace corvane::app
