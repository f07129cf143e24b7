// Signed text with lines longer than SMTP carries whole, through a Postfix that folds such lines
// (CR LF SPACE, as a stock one does) on the way into Dovecot: it arrives verified, its text and
// its HTML version as they were written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/incoming/check_raw.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app_agent.h"
#include "support/mail_text.h"

namespace {

namespace app = corvane::app;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::test::CRLF;

constexpr char kPass[] = "long lines passphrase";
constexpr char kAlice[] = "alice@example.test";
constexpr char kCarol[] = "carol@example.test";  // has no key: mail to her is signed

using Agent = e2e::AppAgent;

class LongLinesE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    e2e::MailPeersOptions po;  // folds long lines, as servers do by default
    po.users = {{kAlice, "alice-pw"}, {kCarol, "carol-pw"}};
    ASSERT_TRUE(po.fold_long_lines);
    const std::string why = world_.Start(po, "long-lines");
    ASSERT_EQ(why, "");
    peers_ = world_.peers.get();
    node_ = world_.node.get();
    dir_ = world_.dir;
  }
  static void TearDownTestSuite() { world_.Stop(); }

  static Agent MakeAgent(const std::string& email) {
    return e2e::ConfirmedAppAgent(*node_, email, kPass, "", "corvane-long");
  }

  // Submits `raw` to Postfix with swaks; its output on failure.
  static std::string submit(const std::string& raw) {
    const fs::path file = fs::path(dir_) / ("m" + std::to_string(++serial_) + ".eml");
    {
      std::ofstream out(file, std::ios::binary);
      out << raw;
    }
    e2e::Process p({"/usr/bin/swaks", "--server", "127.0.0.1", "--port",
                    std::to_string(peers_->plain_port()), "--from", kAlice, "--to", kCarol,
                    "--data", "@" + file.string()});
    if (p.Wait(std::chrono::seconds(120)) != 0) return p.Err() + p.Out();
    return "";
  }

  static e2e::SuitePeers world_;
  static e2e::MailPeers* peers_;
  static e2e::Devnode* node_;
  static std::string dir_;
  static int serial_;
};
e2e::SuitePeers LongLinesE2ETest::world_;
e2e::MailPeers* LongLinesE2ETest::peers_ = nullptr;
e2e::Devnode* LongLinesE2ETest::node_ = nullptr;
std::string LongLinesE2ETest::dir_;
int LongLinesE2ETest::serial_ = 0;

std::string SubjectOf(const std::string& raw) {
  auto block = app::ParseHeaderBlock(raw);
  return block ? block->first.Get("Subject") : "";
}

TEST_F(LongLinesE2ETest, SignedLongLinesArriveVerified) {
  Agent alice = MakeAgent(kAlice);
  Agent reader = MakeAgent("reader@example.org");

  // 1,500 bytes without a space, then a line of words just as long.
  const std::string unbroken = "https://example.test/track?id=" + std::string(1470, 'q');
  std::string words;
  while (words.size() < 1500) words += "Zürich figures ";
  words.pop_back();
  const std::string plain =
      CRLF("From: Alice <alice@example.test>\nTo: carol@example.test\nSubject: Long text\n"
           "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
           "Content-Transfer-Encoding: 8bit\n\nThe link:\n" + unbroken + "\n" + words + "\nBye\n");
  const std::string html_line = "<p>" + words + "</p>";
  const std::string alternative = CRLF(
      "From: Alice <alice@example.test>\nTo: carol@example.test\nSubject: Long HTML\n"
      "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
      "--alt\nContent-Type: text/plain; charset=utf-8\n\nShort text.\n"
      "--alt\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
      html_line + "\n--alt--\n");
  // Sent as it is, the unsigned copy shows that this Postfix folds what it carries.
  const std::string control = CRLF(
      "From: alice@example.test\nTo: carol@example.test\nSubject: Control\n\n" + unbroken + "\n");

  std::vector<std::string> sent;
  alice.use();
  for (const std::string& m : {plain, alternative}) {
    auto r = app::ProtectRaw(*alice.app, std::string_view(m), {kCarol});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->mode, "signed");
    sent.push_back(r->message);
  }
  for (const std::string& m : sent) ASSERT_EQ(submit(m), "");
  ASSERT_EQ(submit(control), "");

  const auto got = peers_->WaitForMessages(kCarol, 3, std::chrono::seconds(120));
  ASSERT_EQ(got.size(), 3u) << peers_->postfix_log();
  for (const auto& m : got) {
    const std::string subject = SubjectOf(m.raw);
    SCOPED_TRACE(subject);
    if (subject == "Control") {
      EXPECT_EQ(m.raw.find(unbroken), std::string::npos) << "the server did not fold";
      continue;
    }
    app::RawCheckInput in;
    in.raw = m.raw;
    in.readers = {kCarol};
    reader.use();
    const app::RawCheckResult r = app::CheckRawMessage(*reader.app, in);
    EXPECT_EQ(r.check.verdict.outcome, corvane::protect::Outcome::kVerified)
        << r.check.verdict.headline;
    if (subject == "Long text") {
      EXPECT_NE(r.text.find(unbroken), std::string::npos) << r.text;
      EXPECT_NE(r.text.find(words), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(subject, "Long HTML");
      EXPECT_EQ(r.html, html_line);
    }
  }
}

}  // namespace
