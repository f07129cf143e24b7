// Whole messages as real mail programs send them: mutt and s-nail submit through the agent's SMTP
// proxy to Postfix, which delivers into Dovecot. To a recipient with a key each message arrives
// sealed whole, with nothing of it in the clear, and the recipient's agent restores every part
// byte for byte; to one without a key it arrives signed, and copies changed in the mailbox (a
// byte of the PDF, the file renamed, a part removed or added, two parts swapped) are tagged
// CVNTampered by the watcher with the part named, the unchanged copy CVNVerified.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_walk.h"
#include "app/outgoing/parts_manifest.h"
#include "app/outgoing/protect_text.h"
#include "app/outgoing/smtp_proxy.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "app_agent.h"
#include "support/mail_text.h"

namespace {

namespace app = corvane::app;
namespace fs = std::filesystem;
namespace json = corvane::json;

constexpr char kPass[] = "programs passphrase";
constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";      // has a key
constexpr char kCarol[] = "carol@example.test";  // has none
constexpr char kDave[] = "dave@example.test";    // has a key (the large message's recipient)

using Agent = e2e::AppAgent;

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Header(const std::string& raw, const std::string& name) {
  auto block = app::ParseHeaderBlock(raw);
  return block ? block->first.Get(name) : "";
}

// One message for the mail programs to send.
struct Mail {
  std::string program;  // "mutt" or "s-nail"
  std::string subject;
  std::string body;                    // the text typed
  std::vector<std::string> attach;     // files
  bool html_only = false;
  bool alternative = false;            // mutt: an HTML version made by a filter
  std::vector<std::string> secrets;    // what must not travel in the clear to a key holder
};

class WholeMailProgramsE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    e2e::MailPeersOptions po;
    po.users = {{kAlice, "alice-pw"}, {kBob, "bob-pw"}, {kCarol, "carol-pw"}, {kDave, "dave-pw"}};
    const std::string why = world_.Start(po, "whole-programs");
    ASSERT_EQ(why, "");
    peers_ = world_.peers.get();
    node_ = world_.node.get();
    dir_ = world_.dir;
    setenv("SSL_CERT_FILE", peers_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() { world_.Stop(); }

  static Agent MakeAgent(const std::string& email) {
    return e2e::ConfirmedAppAgent(*node_, email, kPass, "", "corvane-programs");
  }

  // Sends `m` to `to` with its program through the proxy at `port`; the program's output on
  // failure.
  static std::string send(const Mail& m, const std::string& to, int port) {
    return SendAs(m, to, port, kAlice);
  }
  static std::string SendAs(const Mail& m, const std::string& to, int port,
                            const std::string& from) {
    const std::string tag = std::to_string(++serial_);
    const fs::path body = fs::path(dir_) / ("body-" + tag + ".txt");
    WriteFile(body, m.body);
    std::string cmd;
    if (m.program == "mutt") {
      const fs::path rc = fs::path(dir_) / ("muttrc-" + tag);
      std::string conf =
          "set from=\"Alice <alice@example.test>\"\nset use_envelope_from=yes\n"
          "set smtp_url=\"smtp://alice%40example.test@127.0.0.1:" + std::to_string(port) +
          "/\"\nset smtp_pass=\"alice-pw\"\nset ssl_starttls=no\nset ssl_force_tls=no\n"
          "set copy=no\nset record=\"\"\nset folder=\"" + dir_ + "\"\nset spoolfile=\"" + dir_ +
          "/spool\"\nset tmpdir=\"" + dir_ + "\"\nset hostname=example.test\n"
          "set send_charset=\"us-ascii:utf-8\"\n";
      if (m.html_only) conf += "set content_type=text/html\n";
      if (m.alternative) {
        const fs::path filter = fs::path(dir_) / "to-html.sh";
        WriteFile(filter,
                  "#!/bin/sh\necho text/html\necho\necho '<html><body><p>'\ncat\necho "
                  "'</p></body></html>'\n");
        fs::permissions(filter, fs::perms::owner_all);
        conf += "set send_multipart_alternative=yes\nset send_multipart_alternative_filter=\"" +
                filter.string() + "\"\n";
      }
      WriteFile(rc, conf);
      cmd = "mutt -n -F '" + rc.string() + "' -s '" + m.subject + "'";
      for (const auto& a : m.attach) cmd += " -a '" + a + "'";
      cmd += " -- " + to + " < '" + body.string() + "'";
    } else {
      cmd = "s-nail -# -:/ -Sv15-compat -Sttycharset=utf-8 -Sexpandaddr=fail "
            "-Smta='smtp://alice%40example.test:alice-pw@127.0.0.1:" +
            std::to_string(port) + "' -Ssmtp-auth=plain -Sfrom='Alice <" + from +
            ">' -Shostname=example.test "
            "-s '" + m.subject + "'";
      if (m.html_only) cmd += " -M text/html";
      for (const auto& a : m.attach) cmd += " -a '" + a + "'";
      cmd += " " + to + " < '" + body.string() + "'";
    }
    e2e::Process p({"/bin/sh", "-c", cmd}, {"HOME=" + dir_, "LC_ALL=C.UTF-8"});
    const int rc = p.Wait(std::chrono::seconds(300));
    if (rc != 0) return m.program + " exited " + std::to_string(rc) + ": " + p.Err() + p.Out();
    return "";
  }

  // The message of `user`'s INBOX with that subject, once it arrived.
  static std::optional<e2e::MailboxMessage> arrived(const std::string& user,
                                                   const std::string& subject, size_t count) {
    for (const auto& m : peers_->WaitForMessages(user, count, std::chrono::seconds(120)))
      if (Header(m.raw, "Subject") == subject) return m;
    return std::nullopt;
  }

  static app::RawCheckResult check(const Agent& a, const std::string& raw,
                                   std::vector<std::string> readers) {
    a.use();
    app::RawCheckInput in;
    in.raw = raw;
    in.readers = std::move(readers);
    return app::CheckRawMessage(*a.app, in);
  }

  static e2e::SuitePeers world_;
  static e2e::MailPeers* peers_;
  static e2e::Devnode* node_;
  static std::string dir_;
  static int serial_;
};
e2e::SuitePeers WholeMailProgramsE2ETest::world_;
e2e::MailPeers* WholeMailProgramsE2ETest::peers_ = nullptr;
e2e::Devnode* WholeMailProgramsE2ETest::node_ = nullptr;
std::string WholeMailProgramsE2ETest::dir_;
int WholeMailProgramsE2ETest::serial_ = 0;

std::string DetailOf(const app::RawCheckResult& r, const std::string& name) {
  for (const auto& s : r.check.verdict.signals)
    if (s.name == name) return s.detail;
  return "";
}

TEST_F(WholeMailProgramsE2ETest, SealedForAKeySignedForNoneTamperingNamed) {
  Agent alice = MakeAgent(kAlice);
  Agent bob = MakeAgent(kBob);
  Agent carol_reader = MakeAgent("carol.agent@example.org");  // reads as carol, who has no key

  // The files the programs attach.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj <</Type /Catalog>> endobj\nInvoice 2026-117, total: 1,250.00 EUR\n"
      "IBAN DE02 1203 0000 0000 2020 51\n%%EOF\n";
  const fs::path pdf_file = fs::path(dir_) / "invoice.pdf";
  WriteFile(pdf_file, pdf);
  const fs::path png_file = fs::path(dir_) / "logo.png";
  const std::string png = std::string(corvane::AsString(*corvane::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")));
  WriteFile(png_file, png);
  const fs::path eml_file = fs::path(dir_) / "forwarded.eml";
  const std::string forwarded =
      "From: Dan <dan@example.com>\nTo: alice@example.test\nSubject: The original\n"
      "Content-Type: text/plain; charset=utf-8\n\nThe original words, forwarded.\n";
  WriteFile(eml_file, forwarded);

  alice.use();
  auto proxy = app::SMTPProxy::New(alice.app, {"127.0.0.1", peers_->submission_port(), false});
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int p = e2e::FreePort();
    if (proxy->Start(p).ok()) port = p;
  }
  ASSERT_NE(port, 0);

  const std::vector<Mail> mails = {
      {"mutt", "mutt: text and PDF", "Please pay the attached invoice.\n", {pdf_file.string()},
       false, false, {"Please pay the attached", "IBAN", "invoice.pdf"}},
      {"s-nail", "s-nail: text and PDF", "The invoice, from s-nail.\n", {pdf_file.string()},
       false, false, {"The invoice, from s-nail", "invoice.pdf"}},
      {"mutt", "mutt: text and HTML", "Words in two renderings.\n", {}, false, true,
       {"Words in two renderings", "<html>"}},
      {"mutt", "mutt: HTML only", "<p>Only <b>HTML</b> here.</p>\n", {}, true, false,
       {"Only <b>HTML</b>"}},
      {"s-nail", "s-nail: HTML only", "<p>HTML from s-nail.</p>\n", {}, true, false,
       {"HTML from s-nail"}},
      {"s-nail", "s-nail: image", "The logo.\n", {png_file.string()}, false, false,
       {"The logo.", "logo.png", "iVBORw0KGgo"}},
      {"mutt", "mutt: forwarded message", "Forwarding this.\n", {eml_file.string()}, false, false,
       {"Forwarding this.", "The original words"}},
  };
  for (const auto& to : {kBob, kCarol})
    for (const Mail& m : mails) ASSERT_EQ(send(m, to, port), "") << m.subject;

  // To bob, who has a key: sealed whole, restored byte for byte.
  for (const Mail& m : mails) {
    SCOPED_TRACE("to bob: " + m.subject);
    auto got = arrived(kBob, m.subject, mails.size());
    ASSERT_TRUE(got.has_value()) << peers_->postfix_log();
    EXPECT_NE(got->raw.find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);
    for (const std::string& secret : m.secrets)
      EXPECT_EQ(got->raw.find(secret), std::string::npos) << secret << " travelled in the clear";
    const app::RawCheckResult r = check(bob, got->raw, {});
    EXPECT_EQ(r.check.verdict.outcome, corvane::protect::Outcome::kVerified)
        << r.check.verdict.headline;
    ASSERT_FALSE(r.entity.empty());
    if (m.html_only) {
      EXPECT_NE(r.html.find(m.body.substr(0, 10)), std::string::npos) << r.html;
    } else {
      EXPECT_NE(r.text.find(m.body.substr(0, m.body.size() - 1)), std::string::npos) << r.text;
    }
    if (m.alternative) {
      EXPECT_NE(r.html.find("<html><body><p>"), std::string::npos);
    }
    for (const std::string& a : m.attach) {
      const std::string name = fs::path(a).filename().string();
      bool found = false;
      for (const auto& f : r.files) {
        if (f.name != name) continue;
        found = true;
        std::ifstream in(a, std::ios::binary);
        const std::string want((std::istreambuf_iterator<char>(in)), {});
        // A forwarded message is restored as the program attached it (its lines in CR LF).
        EXPECT_TRUE(f.data == want || f.data == corvane::test::CRLF(want)) << name;
      }
      EXPECT_TRUE(found) << name << " was not restored";
    }
  }

  // To carol, who has none: signed, every part covered.
  auto signed_copy = arrived(kCarol, "mutt: text and PDF", mails.size());
  ASSERT_TRUE(signed_copy.has_value());
  for (const Mail& m : mails) {
    SCOPED_TRACE("to carol: " + m.subject);
    auto got = arrived(kCarol, m.subject, mails.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->raw.find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);
    EXPECT_TRUE(app::ExtractSignature(app::ReadableText(got->raw)).has_value());
    const app::RawCheckResult r = check(carol_reader, got->raw, {kCarol});
    EXPECT_EQ(r.check.verdict.outcome, corvane::protect::Outcome::kVerified)
        << r.check.verdict.headline;
    EXPECT_EQ(r.check.verdict.risk, corvane::protect::Risk::kGood);
  }

  // Copies of the signed text-and-PDF message, changed in the mailbox.
  const std::string sent = signed_copy->raw;
  const app::LeafList leaves = app::ListLeaves(sent, app::WholeMessageLimits());
  ASSERT_GE(leaves.leaves.size(), 2u);
  const app::LeafSpan& pdf_leaf = leaves.leaves.back();
  ASSERT_EQ(pdf_leaf.filename, "invoice.pdf");
  auto with_pdf = [&](const std::string& bytes) {
    std::string m = sent;
    std::string enc = corvane::Base64Encode(corvane::AsBytes(bytes));
    std::string lines;
    for (size_t i = 0; i < enc.size(); i += 72) lines += enc.substr(i, 72) + "\r\n";
    m.replace(pdf_leaf.begin, pdf_leaf.end - pdf_leaf.begin, lines.substr(0, lines.size() - 2));
    return m;
  };
  std::string nine = pdf;
  nine.replace(nine.find("1,250"), 5, "9,250");
  std::string renamed = sent;  // in the part's own header, not in the signed text
  for (size_t at; (at = renamed.find("invoice.pdf", pdf_leaf.header_begin)) < pdf_leaf.begin;)
    renamed.replace(at, 11, "invoice-paid.pdf");
  // The part as a whole: from its delimiter line to the next.
  const std::string boundary = "\r\n--" + [&] {
    auto mt = app::ParseMediaType(Header(sent, "Content-Type"));
    return mt ? mt->params.Get("boundary") : std::string();
  }();
  const size_t pdf_part = sent.rfind(boundary, pdf_leaf.header_begin);
  const size_t close = sent.find(boundary, pdf_leaf.end);
  ASSERT_NE(pdf_part, std::string::npos);
  std::string removed = sent;
  removed.erase(pdf_part, close - pdf_part);
  std::string added = sent;
  added.insert(close, boundary + "\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Disposition: attachment; filename=\"update.exe\"\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\nTVo=");
  struct Copy {
    std::string what, raw, outcome, part;
  };
  std::vector<Copy> copies = {
      {"unchanged", sent, "verified", ""},
      {"a byte of the PDF", with_pdf(nine), "tampered",
       "The attachment invoice.pdf does NOT match what the sender signed."},
      {"renamed", renamed, "tampered",
       "The attachment the sender signed as invoice.pdf was renamed to invoice-paid.pdf."},
      {"removed", removed, "tampered",
       "The part invoice.pdf, which the sender signed, is missing."},
      {"added", added, "tampered", "The part update.exe was added after the message was signed."},
  };
  // Two parts swapped: a message with two attachments, signed, then its parts swapped.
  {
    const fs::path terms = fs::path(dir_) / "terms.pdf";
    WriteFile(terms, "%PDF-1.4\nterms and conditions\n%%EOF\n");
    Mail two{"mutt", "mutt: two files", "Two files.\n", {pdf_file.string(), terms.string()}, false, false, {}};
    ASSERT_EQ(send(two, kCarol, port), "");
    auto got = arrived(kCarol, two.subject, mails.size() + 1);
    ASSERT_TRUE(got.has_value());
    const app::LeafList l = app::ListLeaves(got->raw, app::WholeMessageLimits());
    ASSERT_EQ(l.leaves.size(), 3u);
    const std::string& raw = got->raw;
    const size_t a = raw.rfind(boundary.substr(0, 4), l.leaves[1].header_begin);
    const size_t b = raw.rfind("\r\n--", l.leaves[2].header_begin);
    const size_t c = raw.find("\r\n--", l.leaves[2].end);
    std::string s = raw.substr(0, a) + raw.substr(b, c - b) + raw.substr(a, b - a) + raw.substr(c);
    copies.push_back({"swapped", s, "tampered",
                      "The parts of this message are not in the order the sender signed: "
                      "terms.pdf was moved."});
  }
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.what);
    const app::RawCheckResult r = check(carol_reader, c.raw, {kCarol});
    EXPECT_EQ(corvane::protect::OutcomeName(r.check.verdict.outcome), c.outcome)
        << r.check.verdict.headline;
    if (!c.part.empty()) {
      EXPECT_EQ(DetailOf(r, "parts"), c.part);
    }
  }

  // The same copies placed in carol's mailbox: the watcher tags each one.
  for (const Copy& c : copies) {
    // Marked in a field of its own: the subject is signed.
    const std::string m = "X-Copy: " + c.what + "\r\n" + c.raw;
    ASSERT_TRUE(peers_->Deliver(kCarol, m)) << c.what;
  }
  app::IMAPConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = peers_->imaps_port();
  cfg.username = kCarol;
  cfg.password = "carol-pw";
  app::WatcherOptions options;
  options.ca_file = peers_->ca_file();
  carol_reader.use();
  auto watcher = app::IMAPWatcher::Create(carol_reader.app, cfg, options);
  ASSERT_TRUE(watcher->Start().ok());
  std::vector<e2e::MailboxMessage> box;
  const size_t total = mails.size() + 1 + copies.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    box = peers_->WaitForMessages(kCarol, total);
    if (box.size() >= total &&
        std::all_of(box.begin(), box.end(),
                    [](const e2e::MailboxMessage& m) { return m.HasFlag("CVNChecked"); }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  watcher->Stop();
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.what);
    bool seen = false;
    for (const auto& m : box) {
      if (Header(m.raw, "X-Copy") != c.what) continue;
      seen = true;
      EXPECT_TRUE(m.HasFlag(c.outcome == "verified" ? "CVNVerified" : "CVNTampered"));
    }
    EXPECT_TRUE(seen);
  }
  proxy->Close();
}

// The message on disk in `user`'s Maildir whose Subject is `subject` (read from the file, as
// a 75 MB message is too large to pass through the mailbox helper's JSON).
std::optional<std::string> MaildirMessage(const std::string& dir, const std::string& user,
                                          const std::string& subject) {
  const std::string local = user.substr(0, user.find('@'));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const char* sub : {"new", "cur"}) {
      const fs::path d = fs::path(dir) / "mail" / local / "Maildir" / sub;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
        if (Header(raw, "Subject") == subject) return raw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return std::nullopt;
}

// A 30 MB attachment, the most that fits the proxy's 40 MiB once in base64: sealed whole for
// the recipient with a key (about 75 MB on the way), restored byte for byte and tagged verified
// by the watcher; signed for the one without, every part covered.
TEST_F(WholeMailProgramsE2ETest, ThirtyMegabyteAttachment) {
  Agent alice = MakeAgent("alice30@example.test");
  Agent dave = MakeAgent(kDave);
  Agent carol_reader = MakeAgent("carol30.agent@example.org");
  alice.use();
  // alice30 sends as herself: her mail program logs in to the real server as alice.
  auto proxy = app::SMTPProxy::New(alice.app, {"127.0.0.1", peers_->submission_port(), false});
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int p = e2e::FreePort();
    if (proxy->Start(p).ok()) port = p;
  }
  ASSERT_NE(port, 0);
  const std::string big = std::string(corvane::AsString(corvane::crypto::RandomOrDie(30'000'000)));
  const fs::path file = fs::path(dir_) / "scans.pdf";
  WriteFile(file, big);
  for (const auto& to : {kDave, kCarol}) {
    Mail m{"s-nail", std::string("30 MB to ") + to, "The scans.\n", {file.string()}, false, false,
           {}};
    ASSERT_EQ(SendAs(m, to, port, "alice30@example.test"), "") << to;
  }

  auto sealed = MaildirMessage(peers_->dir(), kDave, std::string("30 MB to ") + kDave);
  ASSERT_TRUE(sealed.has_value()) << peers_->postfix_log();
  EXPECT_GT(sealed->size(), 70'000'000u);
  EXPECT_EQ(sealed->find(corvane::Base64Encode(corvane::AsBytes(big.substr(0, 3000))).substr(0, 60)),
            std::string::npos);
  app::RawCheckResult r = check(dave, *sealed, {});
  EXPECT_EQ(r.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << r.check.verdict.headline;
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "scans.pdf");
  EXPECT_TRUE(r.files[0].data == big) << "the attachment differs";

  auto signed_copy = MaildirMessage(peers_->dir(), kCarol, std::string("30 MB to ") + kCarol);
  ASSERT_TRUE(signed_copy.has_value());
  r = check(carol_reader, *signed_copy, {kCarol});
  EXPECT_EQ(r.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << r.check.verdict.headline;
  EXPECT_EQ(r.check.verdict.risk, corvane::protect::Risk::kGood);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_TRUE(r.files[0].data == big);

  // Dave's watcher reads the 75 MB message from the server and tags it.
  app::IMAPConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = peers_->imaps_port();
  cfg.username = kDave;
  cfg.password = "dave-pw";
  app::WatcherOptions options;
  options.ca_file = peers_->ca_file();
  dave.use();
  auto watcher = app::IMAPWatcher::Create(dave.app, cfg, options);
  ASSERT_TRUE(watcher->Start().ok());
  // Keywords as Dovecot keeps them in the Maildir: letters after ":2," in the file name, each
  // the index of a name in dovecot-keywords (a 75 MB message is too large to fetch here).
  auto keywords_of = [&](const std::string& subject) {
    std::vector<std::string> out;
    const fs::path box = fs::path(peers_->dir()) / "mail" / "dave" / "Maildir";
    std::ifstream kw(box / "dovecot-keywords");
    std::map<int, std::string> names;
    for (std::string line; std::getline(kw, line);) {
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) names[std::atoi(line.c_str())] = line.substr(sp + 1);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box / "cur", ec)) {
      const std::string name = e.path().filename().string();
      const size_t flags = name.find(":2,");
      if (flags == std::string::npos) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string head(4096, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (Header(head.substr(0, static_cast<size_t>(in.gcount())) + "\n\n", "Subject") != subject)
        continue;
      for (char c : name.substr(flags + 3))
        if (c >= 'a' && c <= 'z' && names.count(c - 'a')) out.push_back(names[c - 'a']);
    }
    return out;
  };
  std::vector<std::string> keywords;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    keywords = keywords_of(std::string("30 MB to ") + kDave);
    if (std::find(keywords.begin(), keywords.end(), "CVNChecked") != keywords.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const bool tagged =
      std::find(keywords.begin(), keywords.end(), "CVNVerified") != keywords.end();
  watcher->Stop();
  proxy->Close();
  EXPECT_TRUE(tagged) << "the watcher did not check the 75 MB message";
}

}  // namespace
