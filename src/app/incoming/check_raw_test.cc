/*
 * Exercises the cleaning of file names and the path from a raw message to what a person is shown.
 * The name cases call SafeFileName directly, while the others run on an app that reaches no node:
 * one goes through HandleCheck and reads the JSON answer, the other calls CheckRawMessage and
 * reads the result struct. Both build a MIME message in memory, unsigned in each case, so they
 * also pin that files and HTML are shown without any claim that a signature covers them.
 */
#include "app/incoming/check_raw.h"

#include <gtest/gtest.h>

#include "app/core/identity.h"
#include "app/core/identity_lookup.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "mail/envelope.h"
#include "support/fake_call.h"
#include "support/mail_text.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

using test::CRLF;

// The order of steps decides these results: bytes that are not UTF-8 are repaired, the path is cut
// at the last slash of either kind, unwanted characters go, then blanks, then leading dots. So
// ".." has no slash to cut at, loses both dots and falls back to "attachment".
TEST(SafeFileNameTest, Cases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"invoice.pdf", "invoice.pdf"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"C:\\Windows\\evil.exe", "evil.exe"},
      {"in\x01voice\x7f.pdf", "invoice.pdf"},
      // Right-to-left override: "invoice_fdp.exe" shown as "invoice_exe.pdf".
      {"invoice_\xE2\x80\xAE" "fdp.exe", "invoice_fdp.exe"},
      {"..hidden", "hidden"},
      {"  spaced  ", "spaced"},
      {"a:b", "ab"},
      {"", "attachment"},
      {"..", "attachment"},
      {"/", "attachment"},
      {"bad\xFFutf8.txt", "bad\xEF\xBF\xBDutf8.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
  // One-byte characters are cut at exactly 200; a longer character lying across the limit is
  // dropped whole, which gives a shorter name.
  EXPECT_EQ(SafeFileName(std::string(300, 'a')).size(), 200u);
}

class CheckRawOfflineTest : public test::OfflineAppTest {};

// An unsigned message with parts: its files and HTML are shown, and nothing is said about a
// signature that is not there.
TEST_F(CheckRawOfflineTest, RouteShowsFilesAndHTML) {
  SetUpIdentity();
  const std::string raw = CRLF(
      "From: Bob <bob@example.com>\nSubject: Files\nContent-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--a\nContent-Type: text/plain\n\nHello.\n--a\nContent-Type: text/html\n\n<p>Hello.</p>\n"
      "--a--\n--m\nContent-Type: application/pdf\nContent-Disposition: attachment; "
      "filename=\"../x.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--m--\n");
  for (const bool with_files : {false, true}) {
    json::object req{{"raw", raw}, {"with_files", with_files}};
    auto answer = HandleCheck(*app_, req);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    const json::object& a = answer->as_object();
    EXPECT_EQ(a.at("verdict").at("outcome").as_string(), "unprotected");
    EXPECT_TRUE(a.at("verdict").at("signals").as_array().empty());
    EXPECT_EQ(a.at("html").as_string(), "<p>Hello.</p>");
    const json::array& files = a.at("files").as_array();
    // Only the PDF is left: the first HTML part that is not an attachment goes to "html" instead
    // of the files.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].at("name").as_string(), "x.pdf");
    EXPECT_EQ(files[0].at("type").as_string(), "application/pdf");
    // The size counts decoded bytes: the eight base64 characters "JVBERg==" carry four.
    EXPECT_EQ(files[0].at("size").to_number<int64_t>(), 4);
    EXPECT_EQ(files[0].as_object().contains("data"), with_files);
    if (with_files) {
      EXPECT_EQ(files[0].at("data").as_string(), "JVBERg==");
    }
  }
  json::object bad{{"raw", raw}, {"with_files", "yes"}};
  EXPECT_FALSE(HandleCheck(*app_, bad).ok());
  // Text as before: no files, no HTML member.
  json::object text{{"from", "bob@example.com"}, {"subject", "x"}, {"body", "Just text."}};
  auto answer = HandleCheck(*app_, text);
  ASSERT_TRUE(answer.ok());
  // "files" is written even when empty, "html" only when there is some.
  EXPECT_TRUE(answer->as_object().at("files").as_array().empty());
  EXPECT_FALSE(answer->as_object().contains("html"));
}

// A sealed entity opened without a signature: restored and shown, but no part is called covered.
TEST_F(CheckRawOfflineTest, SealedEntityWithoutSignatureIsRestoredNotCovered) {
  SetUpIdentity();
  auto cur = app_->identity().current();
  ASSERT_TRUE(cur.ok());
  const std::string header = CRLF("From: bob@example.com\nSubject: S\nContent-Type: multipart/mixed; boundary=m\n\n");
  const std::string body =
      CRLF("--m\nContent-Type: text/plain\n\nHi\n--m\nContent-Type: image/png\n\nPNG\n--m--\n");
  // Sealed for the app's own current key, so that the check can open it.
  auto env = mail::SealBody(AsBytes(SealedEntity(header, body)),
                            SealReaders({{cur->keys->address, cur->keys->enc_pub}}));
  ASSERT_TRUE(env.ok());
  const std::string raw = CRLF("From: bob@example.com\nSubject: S\nContent-Type: text/plain; charset=utf-8\n\n") +
                          ArmoredBlock(*env);
  RawCheckInput in;
  in.raw = raw;
  const RawCheckResult r = CheckRawMessage(*app_, in);
  EXPECT_EQ(r.check.verdict.outcome, protect::Outcome::kUnprotected);
  EXPECT_EQ(r.text, "Hi");
  ASSERT_EQ(r.files.size(), 1u);
  // A part without a file name is numbered by its place among the parts other than the text, from
  // 1, and its extension comes from its type.
  EXPECT_EQ(r.files[0].name, "part-1.png");
  // The outer Content-Type and empty line are dropped, because the entity brings its own.
  EXPECT_EQ(r.restored, "From: bob@example.com\r\nSubject: S\r\n" + EntityOf(header, body));
  for (const auto& s : r.check.verdict.signals) EXPECT_NE(s.name, "parts");
}

}  // namespace
}  // namespace corvane::app
