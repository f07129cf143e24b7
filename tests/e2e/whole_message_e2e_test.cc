// Whole messages between agents against a real corvane-devnode: a message of parts sealed whole
// for a recipient with a key and restored byte for byte; signed with its parts manifest for one
// without, and every change to a part in transit found and named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/imap_proxy.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "base/encoding.h"
#include "net/encoded_words.h"
#include "app_agent.h"
#include "devnode_fixture.h"
#include "support/mail_text.h"

namespace {

namespace app = corvane::app;
namespace json = corvane::json;
using corvane::test::CRLF;

// One passphrase serves for the agents of all four tests, since MakeAgent passes it on unchanged.
constexpr char kPass[] = "whole passphrase";

using Agent = e2e::AppAgent;

// Wraps the base64 at 76 characters, the longest encoded line MIME allows, and ends each line with
// a bare "\n"; the messages and search strings built from it go through CRLF afterwards. Empty
// input gives an empty string.
std::string B64(std::string_view bytes) {
  std::string e = corvane::Base64Encode(corvane::AsBytes(bytes));
  std::string out;
  for (size_t i = 0; i < e.size(); i += 76) out += e.substr(i, 76) + "\n";
  return out;
}

// 77 bytes, so 104 base64 characters, which B64 lays out as two lines of 76 and 28. Tests depend
// on the text "1,250" and on the exact size, and base64 keeps the bare "\n" inside the PDF out of
// reach of CRLF().
const std::string kPdf = "%PDF-1.4\n1 0 obj <</Type /Catalog>> endobj\nInvoice total: 1,250.00 EUR\n%%EOF\n";
const std::string kPdf2 = "%PDF-1.4\nsecond document, terms and conditions\n%%EOF\n";

// text, then a.pdf (kPdf) and b.pdf (kPdf2), as mutt writes them.
std::string MixedMessage(const std::string& to, const std::string& subject,
                         const std::string& from = "alice@example.org") {
  // The line break just before a boundary belongs to the boundary. The text part ends in two
  // breaks, so one of them stays in its content, and the reader gets "The invoice is
  // attached.\r\n". Tests cut and search the protected message by these exact part headers and by
  // "mutt-1", so a change here must be carried over to them.
  return CRLF(
      "From: " + from + "\nTo: " + to + "\nSubject: " + subject +
      "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mutt-1\"\n"
      "Content-Disposition: inline\n\n"
      "--mutt-1\nContent-Type: text/plain; charset=us-ascii\nContent-Disposition: inline\n\n"
      "The invoice is attached.\n\n"
      "--mutt-1\nContent-Type: application/pdf\n"
      "Content-Disposition: attachment; filename=\"invoice.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
      B64(kPdf) +
      "\n--mutt-1\nContent-Type: application/pdf\n"
      "Content-Disposition: attachment; filename=\"terms.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
      B64(kPdf2) + "\n--mutt-1--\n");
}

// Gives "name:status" in the order the verdict holds the signals. That order matters: one test
// compares the whole list, and others expect the parts signal at the end of it.
std::vector<std::string> SignalNames(const app::RawCheckResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.check.verdict.signals) out.push_back(s.name + ":" + s.status);
  return out;
}

// Takes the first signal of that name. A missing signal gives an empty string, so a comparison
// with an expected sentence fails with a readable message.
std::string SignalDetail(const app::RawCheckResult& r, const std::string& name) {
  for (const auto& s : r.check.verdict.signals)
    if (s.name == name) return s.detail;
  return "";
}

// One node serves the whole suite, so what one test registers there is still present in the next.
// Tests therefore use addresses of their own (alice, alice2, alice3, alice4), and the recipients
// meant to have no key must not be given an agent in any of them.
class WholeMessageE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the node starts and before any test makes an agent, so the agents of the suite
    // all work under the same key derivation parameters. TearDownTestSuite does not put earlier
    // values back.
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    std::string why;
    // The suite takes ownership through a raw static pointer, and TearDownTestSuite deletes it. On
    // failure the pointer is null and why carries the reason into the assertion below.
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions{}, &why).release();
    ASSERT_NE(node_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the node did not start.
    // Clearing the pointer keeps a repeated run of the suite from seeing the old node.
    delete node_;
    node_ = nullptr;
  }

  // Dereferences node_, so it may be called only once SetUpTestSuite has succeeded.
  static Agent MakeAgent(const std::string& email) {
    return e2e::ConfirmedAppAgent(*node_, email, kPass, "Whole", "corvane-whole");
  }

  static app::RawCheckResult check(const Agent& reader, const std::string& raw,
                                   std::vector<std::string> readers = {}) {
    reader.use();
    app::RawCheckInput in;
    in.raw = raw;
    in.readers = std::move(readers);
    return app::CheckRawMessage(*reader.app, in);
  }

  static e2e::Devnode* node_;
};
e2e::Devnode* WholeMessageE2ETest::node_ = nullptr;

TEST_F(WholeMessageE2ETest, PartsSealedWholeAndRestoredByteForByte) {
  Agent alice = MakeAgent("alice@example.org");
  // Bob has to exist before alice protects the message: his published key is what makes the mode
  // "encrypted". A recipient without one gets a message that is only signed, as in the next test.
  Agent bob = MakeAgent("bob@example.net");
  alice.use();
  const std::string original = MixedMessage("bob@example.net", "Invoice");
  auto r = app::ProtectRaw(*alice.app, std::string_view(original), {"bob@example.net"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "encrypted");
  // Nothing of the original is in the clear.
  for (const std::string& secret : {std::string("The invoice is attached"), B64(kPdf).substr(0, 40),
                                    std::string("invoice.pdf"), std::string("terms.pdf")})
    EXPECT_EQ(r->message.find(secret), std::string::npos) << secret;

  const app::RawCheckResult c = check(bob, r->message);
  EXPECT_EQ(c.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << c.check.verdict.headline;
  // Compares the full list, so an extra, missing or reordered signal fails the test as much as a
  // wrong status does.
  EXPECT_EQ(SignalNames(c),
            (std::vector<std::string>{"content:pass", "recipient:pass", "identity:pass",
                                      "privacy:pass", "parts:pass"}));
  EXPECT_EQ(SignalDetail(c, "parts"),
            "The attachments and other parts match what the sender signed: invoice.pdf, "
            "terms.pdf.");
  EXPECT_EQ(c.text, "The invoice is attached.\r\n");
  // For a message sealed with its parts, decrypted holds just the readable text, not the whole
  // entity that was sealed.
  EXPECT_EQ(c.check.decrypted, c.text);
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[0].name, "invoice.pdf");
  EXPECT_EQ(c.files[0].type, "application/pdf");
  EXPECT_EQ(c.files[0].data, kPdf);
  EXPECT_EQ(c.files[1].data, kPdf2);
  // The entity is exactly the one sent; the restored message is the received header with it.
  const size_t hl = static_cast<size_t>(app::HeaderLength(original));
  // Cuts the original at hl into header and body, from which EntityOf builds the expected value.
  // The entity starts at the Content-Type field: From, To, Subject and MIME-Version are not in it.
  EXPECT_EQ(c.entity, app::EntityOf(original.substr(0, hl), original.substr(hl)));
  EXPECT_TRUE(c.entity.starts_with("Content-Type: multipart/mixed; boundary=\"mutt-1\"\r\n"
                                   "Content-Disposition: inline\r\n\r\n--mutt-1\r\n"));
  // The Content-Type here must be the one alice's mail program wrote, not that of the message
  // which carried the sealed text.
  EXPECT_TRUE(c.restored.starts_with("From: alice@example.org\r\nTo: bob@example.net\r\n"
                                     "Subject: Invoice\r\nMIME-Version: 1.0\r\nContent-Type: "
                                     "multipart/mixed"))
      << c.restored.substr(0, 200);
  EXPECT_TRUE(c.restored.ends_with(original.substr(hl)));
  // The IMAP proxy serves the restored message: the text, the PDF, the verdict.
  bob.use();
  // Open gets the message bytes directly, so the test needs no IMAP client and no mailbox.
  const app::OpenedMessage opened =
      app::IMAPProxy::New(bob.app, {"127.0.0.1", 1, true})->Open(r->message, "bob@example.net");
  EXPECT_EQ(opened.outcome, "verified");
  EXPECT_NE(opened.raw.find("The invoice is attached."), std::string::npos) << opened.raw;
  // Searches for the base64 with its line breaks, so the proxy has to hand on the PDF in the same
  // encoding and wrapping, not merely with the same content.
  EXPECT_NE(opened.raw.find(CRLF(B64(kPdf))), std::string::npos) << opened.raw;
  EXPECT_NE(opened.raw.find("filename=\"terms.pdf\""), std::string::npos);
  // The marker line put before a sealed entity is for the agents and must not reach the mail
  // program.
  EXPECT_EQ(opened.raw.find("corvane-entity:v1"), std::string::npos);

  // Text and HTML: sealed whole, the HTML comes back as its source.
  const std::string alternative = CRLF(
      "From: alice@example.org\nTo: bob@example.net\nSubject: Alt\nMIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
      "--alt\nContent-Type: text/plain; charset=utf-8\n\nPlain words.\n"
      "--alt\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
      "<p>HTML words=2E</p>\n--alt--\n");
  // The check and the proxy above left bob in use.
  alice.use();
  r = app::ProtectRaw(*alice.app, std::string_view(alternative), {"bob@example.net"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "encrypted");
  EXPECT_EQ(r->message.find("HTML words"), std::string::npos);
  const app::RawCheckResult alt = check(bob, r->message);
  EXPECT_EQ(alt.check.verdict.outcome, corvane::protect::Outcome::kVerified);
  EXPECT_EQ(alt.text, "Plain words.");
  // The quoted-printable "=2E" has become a full stop, so the part was decoded. There is no line
  // break at the end because the only one before "--alt--" belongs to the boundary.
  EXPECT_EQ(alt.html, "<p>HTML words.</p>");
  EXPECT_TRUE(alt.files.empty());

  // Sealed text that merely begins with the entity marker is text.
  const std::string forged = CRLF("From: alice@example.org\nTo: bob@example.net\nSubject: F\n\n"
                                  "corvane-entity:v1 sha256:" + std::string(64, '0') +
                                  "\nContent-Type: application/pdf\n\nxx\n");
  alice.use();
  r = app::ProtectRaw(*alice.app, std::string_view(forged), {"bob@example.net"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const app::RawCheckResult f = check(bob, r->message);
  EXPECT_EQ(f.check.verdict.outcome, corvane::protect::Outcome::kVerified);
  // The typed Content-Type line must not turn "xx" into a PDF attachment: no entity and no file
  // come out, and the reader sees the marker as ordinary text.
  EXPECT_TRUE(f.entity.empty());
  EXPECT_TRUE(f.files.empty());
  EXPECT_TRUE(f.text.starts_with("corvane-entity:v1 sha256:000")) << f.text;
}

// Signed only (the recipient has no key): each change to a part is tampered and named; the
// unchanged copy is verified with every part covered.
TEST_F(WholeMessageE2ETest, SignedPartsHeldAgainstTheManifest) {
  Agent alice = MakeAgent("alice2@example.org");
  Agent reader = MakeAgent("reader2@example.net");
  // No agent is made for this address, so it has no key and ProtectRaw falls back to signing.
  const std::string to = "cy@example.com";
  alice.use();
  const std::string original = MixedMessage(to, "Invoice", "alice2@example.org");
  auto r = app::ProtectRaw(*alice.app, std::string_view(original), {to});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "signed");
  // Kept apart because r is assigned again further down, while the altered copies below all start
  // from this message.
  const std::string sent = r->message;
  // The manifest reads as part of the text, above the footer.
  const std::string pdf_hash = corvane::HexEncode(corvane::crypto::SHA256(corvane::AsBytes(kPdf)));
  // Size and hash are taken over the decoded file: the line for invoice.pdf says 77 bytes, not the
  // 104 characters of its base64.
  EXPECT_NE(sent.find("The invoice is attached.\r\n\r\nSigned parts of this message "
                      "(corvane-parts:v1):\r\n1. invoice.pdf | application/pdf | " +
                      std::to_string(kPdf.size()) + " bytes | sha256:" + pdf_hash +
                      "\r\n2. terms.pdf | application/pdf | "),
            std::string::npos)
      << sent;

  const app::RawCheckResult ok = check(reader, sent, {to});
  EXPECT_EQ(ok.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << ok.check.verdict.headline;
  EXPECT_EQ(ok.check.verdict.risk, corvane::protect::Risk::kGood);
  EXPECT_EQ(SignalNames(ok).back(), "parts:pass");
  ASSERT_EQ(ok.files.size(), 2u);
  EXPECT_EQ(ok.files[0].data, kPdf);

  // Replaces the first match only. A text that is not found is reported and the copy comes back
  // unchanged. EXPECT is used because the fatal ASSERT macros cannot stand in a function that
  // returns a value.
  auto replaced = [&](const std::string& from, const std::string& with) {
    std::string m = sent;
    const size_t at = m.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) m.replace(at, from.size(), with);
    return m;
  };
  std::string changed_pdf = kPdf;
  // Both strings have five characters, so the PDF stays at 77 bytes and the size in the manifest
  // still fits; only the hash can show the change.
  changed_pdf.replace(changed_pdf.find("1,250"), 5, "9,250");
  const std::string pdf_part_b64 = CRLF(B64(kPdf));
  const size_t terms_at = sent.find("--mutt-1\r\nContent-Type: application/pdf\r\n"
                                    "Content-Disposition: attachment; filename=\"terms.pdf\"");
  const size_t invoice_at = sent.find("--mutt-1\r\nContent-Type: application/pdf\r\n"
                                      "Content-Disposition: attachment; filename=\"invoice.pdf\"");
  // Matches just the closing line, since the boundary in front of a part is followed by a line
  // break and not by "--".
  const size_t close_at = sent.find("--mutt-1--");
  ASSERT_NE(terms_at, std::string::npos);
  // Both slices run from their own boundary line up to the next one, line break included. They can
  // be taken out or exchanged and the multipart stays well formed, so the verdict comes from the
  // manifest and not from broken MIME.
  const std::string invoice_part = sent.substr(invoice_at, terms_at - invoice_at);
  const std::string terms_part = sent.substr(terms_at, close_at - terms_at);
  std::string removed = sent;
  removed.erase(terms_at, close_at - terms_at);
  std::string added = sent;
  // The inserted part ends with a line break so that the closing boundary still starts a line of
  // its own.
  added.insert(close_at, "--mutt-1\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=\"update.exe\"\r\n\r\nMZ\r\n");
  std::string swapped = sent;
  // Puts the same two slices back in the other order: no byte of either part differs, only the
  // position.
  swapped.replace(invoice_at, close_at - invoice_at, terms_part + invoice_part);

  struct Case {
    const char* what;
    std::string message;
    std::string detail;
  } cases[] = {
      {"one byte of the PDF", replaced(pdf_part_b64, CRLF(B64(changed_pdf))),
       "The attachment invoice.pdf does NOT match what the sender signed."},
      {"renamed", replaced("filename=\"invoice.pdf\"", "filename=\"invoice-paid.pdf\""),
       "The attachment the sender signed as invoice.pdf was renamed to invoice-paid.pdf."},
      {"removed", removed, "The part terms.pdf, which the sender signed, is missing."},
      {"added", added, "The part update.exe was added after the message was signed."},
      {"swapped", swapped,
       "The parts of this message are not in the order the sender signed: terms.pdf was moved."},
  };
  // The signed text is untouched in these cases, so the parts signal has to carry the verdict. The
  // details must also tell the changes apart: other bytes under the same name are a mismatch, the
  // same bytes under another name are a rename.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const app::RawCheckResult got = check(reader, c.message, {to});
    EXPECT_EQ(got.check.verdict.outcome, corvane::protect::Outcome::kTampered);
    EXPECT_EQ(got.check.verdict.risk, corvane::protect::Risk::kDanger);
    EXPECT_EQ(got.check.verdict.headline, "A part of this message was changed after it was sent");
    EXPECT_EQ(SignalDetail(got, "parts"), c.detail);
    EXPECT_EQ(SignalNames(got).back(), "parts:fail");
  }

  // HTML alone: signed inside a new multipart after a text of its own.
  const std::string html = CRLF("From: alice2@example.org\nTo: cy@example.com\nSubject: H\n"
                                "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n"
                                "<p>Only <b>HTML</b></p>\n");
  alice.use();
  r = app::ProtectRaw(*alice.app, std::string_view(html), {to});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "signed");
  {  // laid out as: the new head, the text part with the footer, the message's entity, the end
    const std::string& m = r->message;
    const size_t at = m.find("boundary=\"");
    ASSERT_NE(at, std::string::npos);
    // The search text boundary=" is 10 characters long, so the value starts at at + 10 and runs to
    // the next quote. With at = 100 and a closing quote at 113, the value is the 3 characters from
    // 110.
    const std::string dash = "--" + m.substr(at + 10, m.find('"', at + 10) - at - 10);
    const size_t header = static_cast<size_t>(app::HeaderLength(html));
    // The message had no text of its own, so the new text part begins directly with the footer.
    EXPECT_NE(m.find("\r\n\r\n" + dash +
                     "\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                     "Content-Transfer-Encoding: 7bit\r\n\r\nThe sender's Corvane signed"),
              std::string::npos);
    // No line break is added between the entity and the last boundary, because the body of html
    // already ends with one. That break counts as part of the boundary, which is why h.html below
    // ends at "</p>".
    EXPECT_TRUE(m.ends_with("\r\n" + dash + "\r\n" +
                            app::EntityOf(std::string_view(html).substr(0, header),
                                          std::string_view(html).substr(header)) +
                            dash + "--\r\n"));
  }
  const app::RawCheckResult h = check(reader, r->message, {to});
  EXPECT_EQ(h.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << h.check.verdict.headline;
  EXPECT_EQ(h.html, "<p>Only <b>HTML</b></p>");
  // A part without a file name is described by its role instead.
  EXPECT_EQ(SignalDetail(h, "parts"),
            "The attachments and other parts match what the sender signed: the HTML version.");
  std::string html_changed = r->message;
  // "<b>HTML</b>" is 11 characters and so is its replacement; a single letter differs.
  html_changed.replace(html_changed.find("<b>HTML</b>"), 11, "<b>XTML</b>");
  EXPECT_EQ(check(reader, html_changed, {to}).check.verdict.outcome,
            corvane::protect::Outcome::kTampered);

  // A manifest typed by the sender into a text without parts stays text: the agent's own block
  // ("none") comes last.
  const std::string typed = CRLF(
      "From: alice2@example.org\nTo: cy@example.com\nSubject: T\n\nSigned parts of this message "
      "(corvane-parts:v1):\n1. x.pdf | application/pdf | 3 bytes | sha256:" +
      std::string(64, 'a') + "\n");
  alice.use();
  r = app::ProtectRaw(*alice.app, std::string_view(typed), {to});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->message.find("(corvane-parts:v1): none\r\n"), std::string::npos);
  // Were the typed lines read as a manifest, x.pdf would count as missing and the outcome would be
  // tampered.
  EXPECT_EQ(check(reader, r->message, {to}).check.verdict.outcome,
            corvane::protect::Outcome::kVerified);
}

// Hostile shapes signed and received: a clear verdict, never "verified" with all clear for a part
// that is not covered, and files only under safe names.
TEST_F(WholeMessageE2ETest, HostileShapesGetAClearVerdict) {
  Agent alice = MakeAgent("alice3@example.org");
  Agent reader = MakeAgent("reader3@example.net");
  const std::string to = "cy3@example.com";
  auto head = [](const std::string& type) {
    return CRLF("From: alice3@example.org\nTo: cy3@example.com\nSubject: H\nMIME-Version: 1.0\n"
                "Content-Type: " + type + "\n\n");
  };
  // An attachment nested deeper than the walk goes.
  std::string deep = head("multipart/mixed; boundary=b0") + CRLF("--b0\n\nThe text.\n");
  std::string tail = CRLF("--b0--\n");
  // Wraps a further multipart into the one before, giving b0 to b7, and the PDF is then placed
  // inside b7. That is eight multiparts, past the limit of 5 named in the messages expected below.
  // The closing lines are put in front of tail, so that inner levels close before outer ones.
  for (int i = 1; i <= 7; ++i) {
    deep += CRLF("--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
                 std::to_string(i) + "\n\n");
    tail = CRLF("--b" + std::to_string(i - 1) + "--\n") + tail;
  }
  deep += CRLF("--b7\nContent-Type: application/pdf\nContent-Disposition: attachment; "
               "filename=deep.pdf\n\nPDF\n--b7--\n") + tail;
  // A part whose base64 does not decode, a lying length, a name with a path and an override.
  const std::string odd =
      head("multipart/mixed; boundary=m") +
      CRLF("--m\n\nSee the file.\n--m\nContent-Type: application/pdf\nContent-Length: 3\n"
           "Content-Disposition: attachment; filename=\"../../x/\xE2\x80\xAEgpj.exe\"\n"
           "Content-Transfer-Encoding: base64\n\n!!not base64@@\n--m--\n");
  // The entity marker typed at the top of a signed text.
  const std::string marker = head("text/plain") + CRLF("corvane-entity:v1 sha256:" +
                                                       std::string(64, '0') + "\nHello\n");
  // A quoted-printable text, and a file name that would read as escapes inside it.
  const std::string qp =
      head("multipart/mixed; boundary=m") +
      CRLF("--m\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
           "quoted-printable\n\ncaf=C3=A9=\n\n--m\nContent-Type: application/pdf\n"
           "Content-Disposition: attachment; filename=\"a=41=3D.pdf\"\n\nPDF\n--m--\n");
  // Only the deep message expects "caution": its signature holds, but a part is left uncovered. In
  // the quoted-printable case the name a=41=3D.pdf is listed inside an encoded text; without
  // escaping it there, it would decode to aA=.pdf and no longer match the attachment.
  struct Case {
    const char* what;
    std::string message;
    std::string outcome, risk;
  } cases[] = {
      {"quoted-printable text, a name with =", qp, "verified", "good"},
      {"nested too deep", deep, "verified", "caution"},
      {"broken base64, lying length, path name", odd, "verified", "good"},
      {"entity marker in signed text", marker, "verified", "good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed on every pass, since check() below leaves the reader in use.
    alice.use();
    auto r = app::ProtectRaw(*alice.app, std::string_view(c.message), {to});
    ASSERT_TRUE(r.ok()) << r.error().text();
    const app::RawCheckResult got = check(reader, r->message, {to});
    EXPECT_EQ(corvane::protect::OutcomeName(got.check.verdict.outcome), c.outcome)
        << got.check.verdict.headline;
    EXPECT_EQ(corvane::protect::RiskName(got.check.verdict.risk), c.risk);
    // The odd message asks for a name with "../../x/" and the right-to-left override U+202E, which
    // makes "gpj.exe" display as "exe.jpg". Neither the slash nor the override may survive in a
    // name offered for saving.
    for (const auto& f : got.files) {
      EXPECT_EQ(f.name.find('/'), std::string::npos) << f.name;
      EXPECT_EQ(f.name.find("\xE2\x80\xAE"), std::string::npos) << f.name;
    }
    // None of these messages is sealed, so no entity may be reported, not even for the text that
    // starts with the marker.
    EXPECT_TRUE(got.entity.empty());
  }
  // The part too deep is named as not covered.
  alice.use();
  // Protected once more because the results inside the loop are gone, and only this message has a
  // reason and a warning to compare.
  auto r = app::ProtectRaw(*alice.app, std::string_view(deep), {to});
  ASSERT_TRUE(r.ok());
  // The sender is told, with the reason kept for the list of recent messages.
  EXPECT_EQ(r->why, "cy3@example.com has no published Corvane key; only the text was signed, not "
                    "its other parts: the message nests its parts more than 5 deep");
  EXPECT_EQ(SignalDetail(check(reader, r->message, {to}), "parts"),
            "The attachments of this message are not covered by its signature: parts that could "
            "not be read (the message nests its parts more than 5 deep). Check with the sender "
            "before you open them.");
}

// A subject in any charset, signed and then checked from the message as received and as pasted
// the way the mail program shows it; mail signed by the older rule (words in other charsets
// kept as written) still verifies.
TEST_F(WholeMessageE2ETest, SubjectsInEveryCharset) {
  Agent alice = MakeAgent("alice4@example.org");
  Agent reader = MakeAgent("reader4@example.net");
  const std::string to = "cy4@example.com";
  // shown is the same subject as raw, in UTF-8. In the last case the subject is split over two
  // encoded words, and the space between them is not part of the text.
  const struct {
    const char* raw;    // the Subject field as written
    const char* shown;  // as a mail program shows it
  } cases[] = {
      {"=?ISO-8859-2?Q?P=F8=EDli=B9_=BElu=BBou=E8k=FD_k=F9=F2?=",
       "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88"},
      {"=?windows-1251?B?0fe48iDt4CDu7+vg8vM=?=",
       "\xD0\xA1\xD1\x87\xD1\x91\xD1\x82 \xD0\xBD\xD0\xB0 "
       "\xD0\xBE\xD0\xBF\xD0\xBB\xD0\xB0\xD1\x82\xD1\x83"},
      {"=?ISO-2022-JP?B?GyRCQEE1YT1xJE4kKkNOJGkkOxsoQg==?=",
       "\xE8\xAB\x8B\xE6\xB1\x82\xE6\x9B\xB8\xE3\x81\xAE\xE3\x81\x8A\xE7\x9F\xA5"
       "\xE3\x82\x89\xE3\x81\x9B"},
      {"=?GB18030?B?t6LGsdLRv6q+3w==?=",
       "\xE5\x8F\x91\xE7\xA5\xA8\xE5\xB7\xB2\xE5\xBC\x80\xE5\x85\xB7"},
      {"=?shift_jis?B?gqiO?= =?shift_jis?B?eJWlgqI=?=",
       "\xE3\x81\x8A\xE6\x94\xAF\xE6\x89\x95\xE3\x81\x84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string message = CRLF("From: alice4@example.org\nTo: " + to + "\nSubject: " +
                                      c.raw + "\n\nThe figures for the quarter.\n");
    alice.use();
    auto r = app::ProtectRaw(*alice.app, std::string_view(message), {to});
    ASSERT_TRUE(r.ok()) << r.error().text();
    // No subject is passed here, so the check has to read it from the encoded Subject field of the
    // message.
    EXPECT_EQ(check(reader, r->message, {to}).check.verdict.outcome,
              corvane::protect::Outcome::kVerified);
    reader.use();
    app::RawCheckInput pasted;
    pasted.raw = r->message;
    // The given subject takes precedence over the field still present in raw, as the changed
    // subject below shows: it alone turns the outcome to tampered.
    pasted.subject = c.shown;
    pasted.readers = {to};
    const app::RawCheckResult p = app::CheckRawMessage(*reader.app, pasted);
    EXPECT_EQ(p.check.verdict.outcome, corvane::protect::Outcome::kVerified)
        << p.check.verdict.headline;
    // Counterpart to the check above: without it, a check that ignored the subject altogether
    // would pass too.
    pasted.subject = "Something else";
    EXPECT_EQ(app::CheckRawMessage(*reader.app, pasted).check.verdict.outcome,
              corvane::protect::Outcome::kTampered);
  }

  // Signed as older agents attested it: only UTF-8 and Latin-1 words decoded.
  const std::string raw = "=?utf-8?q?Re=3A_caf=C3=A9?= =?koi8-r?B?8NLJ18XU?=";
  const std::string older = corvane::net::DecodeEnvelopeSubjectLatinOnly(raw);
  // These two guards keep the case meaningful: the older rule must decode something (the UTF-8
  // word) and must leave something (the koi8-r word) that the present rule decodes. Otherwise the
  // message would verify in the ordinary way and prove nothing about older mail.
  ASSERT_NE(older, raw);
  ASSERT_NE(older, corvane::net::DecodeEnvelopeSubject(raw));
  alice.use();
  // Signs the subject in its older form directly through Protect. With encrypt off, the result is
  // readable text that can be used as a message body.
  auto old_signed = app::Protect(*alice.app, to, older, "Old figures.\n", /*encrypt=*/false,
                                 /*confirmed=*/true);
  ASSERT_TRUE(old_signed.ok()) << old_signed.error().text();
  // Put together by hand because the two forms have to differ: the signature covers older, while
  // the Subject field carries raw as the sender's mail program wrote it.
  const std::string received = CRLF("From: alice4@example.org\nTo: " + to + "\nSubject: " + raw +
                                    "\n\n" + old_signed->text);
  const app::RawCheckResult o = check(reader, received, {to});
  EXPECT_EQ(o.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << o.check.verdict.headline;
}

}  // namespace
