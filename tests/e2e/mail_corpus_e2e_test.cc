// The messages mail programs actually send (tests/data/mail: hand-written in the shapes of the
// common programs, and public test collections) protected by one agent's ProtectRaw, signed for a
// recipient without a key and encrypted for one with a key, then checked by the recipient's
// agent as the watcher does: the whole message as received, with the decoded subject. Each
// message is held to its outcome on both roads in the checked-in table mail_corpus_outcomes.txt
// (verified, a message of parts sealed whole restored to the very entity that was sent, or handed
// back with the reason it is relayed unprotected); none is ever judged altered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/publisher.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "app/outgoing/smtp_proxy.h"
#include "app_agent.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "devnode_fixture.h"
#include "mail_peers.h"
#include "net/encoded_words.h"
#include "protect/attestation.h"

namespace {

namespace app = corvane::app;
namespace fs = std::filesystem;
namespace json = corvane::json;

constexpr char kPass[] = "corpus passphrase";

using Agent = e2e::AppAgent;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every message file of the corpus, in a fixed order.
std::vector<fs::path> Corpus() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(CORVANE_SOURCE_DIR "/tests/data/mail")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "SOURCES" || name == "LICENSE") continue;
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The subject as the watcher takes it from the server's envelope.
std::string EnvelopeSubject(std::string_view message) {
  auto block = app::ParseHeaderBlock(message);
  return block ? corvane::net::DecodeEnvelopeSubject(block->first.Get("Subject")) : "";
}

class MailCorpusE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why).release();
    ASSERT_NE(node_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  static Agent MakeAgent(const std::string& email) {
    return e2e::ConfirmedAppAgent(*node_, email, kPass, "Agent", "corvane-corpus");
  }

  static e2e::Devnode* node_;
};
e2e::Devnode* MailCorpusE2ETest::node_ = nullptr;

bool OnlyCRLF(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

// The expected outcome of every corpus message on both roads, from the checked-in table
// tests/e2e/mail_corpus_outcomes.txt: one line per message, "name | signing | encrypting", each
// outcome "MODE, OUTCOME" (protected, then checked) or "relayed unprotected (REASON)".
struct ExpectedOutcome {
  std::string signing, encrypting;
};
std::map<std::string, ExpectedOutcome> ExpectedOutcomes(std::string* problems) {
  std::map<std::string, ExpectedOutcome> out;
  std::istringstream in(ReadFile(CORVANE_SOURCE_DIR "/tests/e2e/mail_corpus_outcomes.txt"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    for (size_t from = 0;;) {
      size_t bar = line.find(" | ", from);
      cells.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    if (cells.size() != 3 || !out.emplace(cells[0], ExpectedOutcome{cells[1], cells[2]}).second) {
      *problems += "  line " + std::to_string(n) + " is not \"name | signing | encrypting\" " +
                   "or names a message twice: " + line + "\n";
    }
  }
  return out;
}

TEST_F(MailCorpusE2ETest, EveryMessageHasItsExpectedOutcome) {
  Agent ann = MakeAgent("ann@example.org");
  Agent bob = MakeAgent("bob@example.net");  // has a key: messages to him are sealed if they can be
  const std::string keyless = "zed@example.com";

  std::string problems;
  std::map<std::string, ExpectedOutcome> expected = ExpectedOutcomes(&problems);
  const std::vector<fs::path> files = Corpus();
  ASSERT_GE(files.size(), 60u);
  std::map<std::string, int> counts;
  std::string table;  // what this run found, in the table's own form
  for (const fs::path& file : files) {
    const std::string name = fs::relative(file, CORVANE_SOURCE_DIR "/tests/data/mail").string();
    SCOPED_TRACE(name);
    const std::string message = ReadFile(file);
    ExpectedOutcome got;
    for (const bool to_key : {false, true}) {
      const std::string to = to_key ? bob.email : keyless;
      std::string& outcome = to_key ? got.encrypting : got.signing;
      ann.use();
      auto r = app::ProtectRaw(*ann.app, std::string_view(message), {to});
      if (!r.ok()) {
        // Relayed unprotected, with the reason the proxy keeps.
        outcome = "relayed unprotected (" + r.error().text() + ")";
        continue;
      }
      const std::string& out = r->message;
      auto parsed = app::ParseHeaderBlock(out);
      ASSERT_TRUE(parsed.has_value()) << "the result does not parse";
      const app::TextPart before = app::FindTextPart(message);
      if (r->mode == app::kModeSigned && before.found && !before.text.empty() &&
          app::FindTextPart(out).begin == before.begin) {
        // Nothing changes outside the text part the reader takes (unless the message had to be
        // signed inside a new multipart, after a text of its own).
        EXPECT_TRUE(std::string_view(out).starts_with(
            std::string_view(message).substr(0, before.begin)));
        EXPECT_TRUE(std::string_view(out).ends_with(std::string_view(message).substr(before.after)));
      } else if (OnlyCRLF(message)) {
        EXPECT_TRUE(OnlyCRLF(out)) << "bare LF in a CR LF message";
      }

      bob.use();
      const std::string reader = to_key ? bob.email : keyless;
      app::RawCheckInput in;
      in.raw = out;
      in.from = ann.email;
      in.subject = EnvelopeSubject(out);
      in.readers = {reader, ann.email};
      const app::RawCheckResult rc = app::CheckRawMessage(*bob.app, in);
      const app::CheckResult& c = rc.check;
      // Caution only where the message's structure could not be walked to its end, so that its
      // other parts were signed as uncovered and the reader is told so.
      bool uncovered = false;
      for (const auto& s : c.verdict.signals) uncovered |= s.name == "parts" && s.status == "warn";
      EXPECT_TRUE(c.verdict.risk != corvane::protect::Risk::kCaution || uncovered)
          << c.verdict.headline << "\n"
          << out;
      if (r->mode == app::kModeEncrypted && !rc.entity.empty() &&
          c.verdict.outcome == corvane::protect::Outcome::kVerified) {
        // Sealed whole: the very entity that was sent comes back.
        const size_t hl = static_cast<size_t>(app::HeaderLength(message));
        EXPECT_EQ(rc.entity, app::EntityOf(message.substr(0, hl), message.substr(hl)));
        if (before.found) {
          EXPECT_EQ(c.decrypted, before.text);
        }
      } else if (r->mode == app::kModeEncrypted &&
                 c.verdict.outcome == corvane::protect::Outcome::kVerified) {
        EXPECT_TRUE(corvane::ValidUTF8(c.decrypted));
        if (before.found) {
          EXPECT_EQ(c.decrypted,
                    app::DisplayText(before.encoding, before.charset, before.content(message)));
        }
      }
      outcome = r->mode + (rc.entity.empty() ? "" : " whole") + ", " +
                std::string(corvane::protect::OutcomeName(c.verdict.outcome)) +
                (uncovered ? ", parts not covered" : "");
    }
    counts["signing: " + got.signing]++;
    counts["encrypting: " + got.encrypting]++;
    const std::string row = name + " | " + got.signing + " | " + got.encrypting;
    table += row + "\n";
    auto it = expected.find(name);
    if (it == expected.end()) {
      problems += "  not in the table: " + row + "\n";
      continue;
    }
    if (it->second.signing != got.signing || it->second.encrypting != got.encrypting) {
      problems += "  expected: " + name + " | " + it->second.signing + " | " +
                  it->second.encrypting + "\n       got: " + row + "\n";
    }
    expected.erase(it);
  }
  for (const auto& [name, _] : expected) problems += "  in the table, not in the corpus: " + name + "\n";
  EXPECT_TRUE(problems.empty()) << problems << "(this run's whole table follows)\n" << table;
  std::string summary = "corpus of " + std::to_string(files.size()) + " messages:\n";
  for (const auto& [outcome, n] : counts) summary += "  " + std::to_string(n) + "  " + outcome + "\n";
  std::cout << summary;
  RecordProperty("outcomes", summary);
}

// A whole message pasted into the check screen is read as the message it is: its text, and its
// sender and subject when those fields are left empty.
TEST_F(MailCorpusE2ETest, PastedSourceOfASignedMessage) {
  Agent ann = MakeAgent("ann2@example.org");
  Agent bob = MakeAgent("bob2@example.net");
  const std::string message =
      "From: Ann <ann2@example.org>\r\nTo: zed2@example.com\r\n"
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\nViele Gr=C3=BC=C3=9Fe=\r\n\r\n"
      "--a\r\nContent-Type: text/html\r\n\r\n<p>Viele</p>\r\n--a--\r\n";
  ann.use();
  auto r = app::ProtectRaw(*ann.app, std::string_view(message), {"zed2@example.com"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  bob.use();
  for (const auto& [from, subject] :
       std::vector<std::pair<std::string, std::string>>{{"", ""}, {"ann2@example.org", "Grüße"}}) {
    json::object req{{"from", from},
                     {"subject", subject},
                     {"body", "\n" + r->message},
                     {"readers", json::array{"zed2@example.com"}}};
    auto answer = app::HandleCheck(*bob.app, req);
    ASSERT_TRUE(answer.ok());
    const json::object& v = answer->as_object().at("verdict").as_object();
    EXPECT_EQ(v.at("outcome").as_string(), "verified") << json::serialize(*answer);
  }

  // Signed before subjects were attested decoded: the subject as written is tried as well.
  ann.use();
  const std::string raw_subject = "=?utf-8?q?Gr=C3=BC=C3=9Fe?=";
  const std::string text = "Signed the old way.\r\n";
  corvane::crypto::SHA512Hasher h;
  auto cur = ann.app->identity().current();
  ASSERT_TRUE(cur.ok());
  auto att = app::PublishAttestation(*ann.app, *cur->keys, ann.email, {"zed2@example.com"},
                                     raw_subject, corvane::protect::HashBody(h, text), false);
  ASSERT_TRUE(att.ok()) << att.error().text();
  const std::string old_message = "From: ann2@example.org\r\nSubject: " + raw_subject +
                                  "\r\nMIME-Version: 1.0\r\n\r\n" +
                                  app::AppendSignatureFooter(text, att->id);
  bob.use();
  json::object req{{"from", ""}, {"subject", ""}, {"body", old_message},
                   {"readers", json::array{"zed2@example.com"}}};
  auto answer = app::HandleCheck(*bob.app, req);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->as_object().at("verdict").as_object().at("outcome").as_string(), "verified")
      << json::serialize(*answer);
}

// ---- through a real mailbox: delivered into Dovecot, tagged by the watcher ----

// The message from `from` to `to`: its own From, To and Cc fields (with their continuation
// lines) give way to these two; everything else stays as the corpus has it.
std::string Addressed(const std::string& message, const std::string& from, const std::string& to) {
  auto block = app::ParseHeaderBlock(message);
  if (!block) return message;
  std::string out = "From: " + from + "\r\nTo: " + to + "\r\n";
  bool dropping = false;
  size_t pos = 0;
  while (pos < block->second) {
    size_t eol = message.find('\n', pos);
    eol = eol == std::string::npos ? message.size() : eol + 1;
    const std::string_view line(message.data() + pos, eol - pos);
    pos = eol;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!dropping) out.append(line);
      continue;
    }
    dropping = corvane::ASCIIStartsWithFold(line, "from:") ||
               corvane::ASCIIStartsWithFold(line, "to:") ||
               corvane::ASCIIStartsWithFold(line, "cc:");
    if (!dropping) out.append(line);
  }
  out.append(message, block->second);
  return out;
}

// One smtplib session: logs in to the proxy at `port` and submits every message from `from` to
// `to`; the SMTP reply code of each (250: accepted).
std::vector<int> Submit(int port, const std::string& user, const std::string& password,
                        const std::string& from, const std::string& to,
                        const std::vector<std::string>& raws) {
  static const char* kScript = R"PY(
import smtplib, sys, json, os, base64
a = json.loads(os.environ['SEND'])
out = []
c = smtplib.SMTP('127.0.0.1', a['port'], timeout=300)
c.ehlo('client.test')
c.login(a['user'], a['password'])
for m in a['messages']:
    try:
        c.sendmail(a['from'], [a['to']], base64.b64decode(m))
        out.append(250)
    except smtplib.SMTPResponseException as e:
        out.append(e.smtp_code)
        c.rset()
c.quit()
sys.stdout.write(json.dumps(out))
)PY";
  json::array msgs;
  for (const auto& r : raws) msgs.emplace_back(corvane::Base64Encode(corvane::AsBytes(r)));
  json::object arg{{"port", port}, {"user", user}, {"password", password},
                   {"from", from}, {"to", to},     {"messages", msgs}};
  std::string out;
  e2e::MailPeers::python({kScript}, {"SEND=" + corvane::ToJSON(arg)}, &out);
  std::vector<int> codes;
  auto v = corvane::ParseJSON(out);
  if (!v.ok() || !v->is_array()) {
    ADD_FAILURE() << "smtplib: " << out;
    return codes;
  }
  for (const auto& c : v->as_array()) codes.push_back(static_cast<int>(c.to_number<int64_t>()));
  return codes;
}

// The real road: a mail program (smtplib) submits every corpus message through the agent's SMTP
// proxy to Postfix, which delivers into Dovecot; the recipient's watcher reads each message
// from the server (its envelope subject, its text) and tags it. To alice@example.test, who has a
// published key, messages are sealed where they can be; bob@example.test has none under that
// address, so his are signed. No message may be tagged CVNTampered, and every one the proxy
// protected must be CVNVerified.
TEST(MailCorpusMailbox, ThroughTheProxyIntoDovecotTaggedByTheWatcher) {
  app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  std::string why;
  e2e::MailPeersOptions po;
  po.users = {{"ann@example.test", "ann-pw"},
              {"alice@example.test", "alice-pw"},
              {"bob@example.test", "bob-pw"}};
  auto peers = e2e::MailPeers::Start(po, &why);
  ASSERT_TRUE(peers) << why;
  // The proxy's upstream connection trusts the peers' private certificate authority.
  setenv("SSL_CERT_FILE", peers->ca_file().c_str(), 1);
  auto node = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
  ASSERT_TRUE(node) << why;
  auto agent = [&](const std::string& email) {
    Agent a;
    a.home = e2e::TempDir("corvane-mailbox");
    a.email = email;
    a.use();
    a.app = app::App::New(node->base(), /*insecure=*/true);
    EXPECT_TRUE(a.app->Setup("", kPass, email, "").ok());
    EXPECT_TRUE(a.app->publisher().RequestVerification().ok());
    json::value code = node->Dev("/dev/codes?email=" + app::URLEscape(email));
    if (code.is_object()) {
      EXPECT_TRUE(a.app->publisher()
                      .ConfirmVerification(std::string(code.as_object().at("code").as_string()))
                      .ok());
    }
    return a;
  };
  Agent ann = agent("ann@example.test");
  Agent alice = agent("alice@example.test");
  Agent bob = agent("bob.agent@example.org");  // watches bob@example.test

  ann.use();
  auto proxy = app::SMTPProxy::New(ann.app, {"127.0.0.1", peers->submission_port(), false});
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int p = e2e::FreePort();
    if (proxy->Start(p).ok()) port = p;
  }
  ASSERT_NE(port, 0);

  const std::vector<fs::path> files = Corpus();
  const std::vector<std::string> users = {"alice@example.test", "bob@example.test"};
  for (const std::string& user : users) {
    std::vector<std::string> raws;
    for (const fs::path& file : files)
      raws.push_back(Addressed(ReadFile(file), "Ann <ann@example.test>", user));
    const std::vector<int> codes =
        Submit(port, "ann@example.test", "ann-pw", "ann@example.test", user, raws);
    ASSERT_EQ(codes.size(), files.size());
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 250) << files[i];
  }

  std::vector<std::shared_ptr<app::IMAPWatcher>> watchers;
  for (const auto& [a, user, pw] : {std::tuple{&alice, "alice@example.test", "alice-pw"},
                                    std::tuple{&bob, "bob@example.test", "bob-pw"}}) {
    app::IMAPConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = peers->imaps_port();
    cfg.username = user;
    cfg.password = pw;
    app::WatcherOptions options;
    options.ca_file = peers->ca_file();
    watchers.push_back(app::IMAPWatcher::Create(a->app, cfg, options));
    ASSERT_TRUE(watchers.back()->Start().ok());
  }

  std::map<std::string, int> counts;
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    std::vector<e2e::MailboxMessage> box;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      box = peers->WaitForMessages(user, files.size());
      if (box.size() == files.size() &&
          std::all_of(box.begin(), box.end(),
                      [](const e2e::MailboxMessage& m) { return m.HasFlag("CVNChecked"); }))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(box.size(), files.size()) << peers->postfix_log();
    for (const e2e::MailboxMessage& m : box) {
      auto block = app::ParseHeaderBlock(m.raw);
      SCOPED_TRACE(block ? block->first.Get("Message-ID") + " " + block->first.Get("Subject")
                         : std::string("unparsed"));
      // What the proxy did shows in what arrived.
      const std::string mode =
          m.raw.find("-----BEGIN CORVANE MESSAGE-----") != std::string::npos ? "encrypted"
          : app::ExtractSignature(app::ReadableText(m.raw))                  ? "signed"
                                                            : "relayed unprotected";
      EXPECT_TRUE(m.HasFlag("CVNChecked"));
      EXPECT_FALSE(m.HasFlag("CVNTampered"));
      if (mode != "relayed unprotected") {
        EXPECT_TRUE(m.HasFlag("CVNVerified"));
      }
      std::string tags;
      for (const auto& f : m.flags)
        if (f.starts_with("CVN") && f != "CVNChecked") tags += (tags.empty() ? "" : " ") + f;
      counts[mode + " -> " + (tags.empty() ? "CVNChecked only" : tags)]++;
    }
  }
  for (auto& w : watchers) w->Stop();
  proxy->Close();
  const app::ProxyStats stats = proxy->Stats();
  std::string summary = "sent " + std::to_string(stats.sent) + " messages through the proxy (" +
                        std::to_string(stats.encrypted) + " encrypted, " +
                        std::to_string(stats.signed_mail) + " signed, " +
                        std::to_string(stats.passed_raw) + " relayed unprotected):\n";
  for (const auto& [outcome, n] : counts) summary += "  " + std::to_string(n) + "  " + outcome + "\n";
  std::cout << summary;
  RecordProperty("tags", summary);
}

}  // namespace
