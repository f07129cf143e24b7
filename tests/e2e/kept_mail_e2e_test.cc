// Mail signed and sealed by earlier versions of this agent, kept in tests/data/kept_mail with what
// each checked to when it was written: it must keep verifying and opening exactly so. The node
// is a fresh corvane-devnode; the two identities are restored from their kept phrases and the
// kept attestations are posted to it again, as the network would still hold them.
//
// CORVANE_WRITE_KEPT_MAIL=<folder> writes a new set from today's code into that folder instead
// (messages, attestations, identities and expectations), and then checks it the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/app.h"
#include "app/core/publisher.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "base/json.h"
#include "devnode_fixture.h"
#include "support/mail_text.h"

namespace {

namespace app = corvane::app;
namespace json = corvane::json;
using corvane::test::CRLF;

// Given to Setup for both agents in every run. It is not part of the kept set: cases.json holds
// only the phrases, and each run builds its homes anew from them.
constexpr char kPass[] = "kept mail passphrase";
constexpr char kSender[] = "ada@example.org";
constexpr char kRecipient[] = "ben@example.net";
// Doubles as a marker: WriteKept stores this address as a case's reader, and the test compares
// against it to decide whether to pass a readers list.
constexpr char kNoKey[] = "cy@example.com";  // never has an identity

// Binary mode matters because the kept messages differ in LF and CRLF, and a translated line
// ending would change the signed bytes. A file that cannot be opened gives an empty string, so
// callers assert on the parse result or on emptiness.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives strings such as "content:pass" in the verdict's own order. That order ends up in
// expected.json, so reordering signals counts as a changed outcome.
std::vector<std::string> SignalNames(const app::CheckResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.verdict.signals) out.push_back(s.name + ":" + s.status);
  return out;
}

// What the messages were written from: the mail program's bytes, and who they went to.
struct Source {
  // Names the message and attestation files and is the key in expected.json, so it must be unique:
  // a second case of the same name would overwrite the first.
  std::string name;
  std::string to;  // envelope recipient
  std::string subject;
  std::string raw;   // for ProtectRaw; empty: the text below through Protect
  std::string text;  // for Protect
  // Read only for Protect. Raw cases leave it false, even those named encrypted, because their
  // mode is taken from what ProtectRaw returns.
  bool encrypt = false;
};

// Used only when a set is written; a replay goes by cases.json. There are nine entries, the
// minimum the test accepts, so dropping one makes a newly written set fail.
std::vector<Source> Sources() {
  // Already wrapped with LF. The CRLF case puts it inside the CRLF() call with the rest of the
  // message, so that its line ends are treated alike.
  const std::string pdf =
      "JVBERi0xLjQKJcOkw7zDtsOfCjEgMCBvYmoKPDwvVHlwZS9DYXRhbG9nPj4KZW5kb2JqCnRyYWlsZXIKPDwvUm9v\n"
      "dCAxIDAgUj4+CiUlRU9GCg==\n";
  // The folded case stresses long and continued lines. Its subject here must equal the unfolded
  // header, as it is handed to the check separately. In the body, "=" before the line end is a
  // quoted-printable soft break, so 3000 x and 200 y decode to one line.
  return {
      {"text-signed-lf", kNoKey, "Minutes",
       "From: Ada <ada@example.org>\nTo: cy@example.com\nSubject: Minutes\nMIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=utf-8\n\nThe minutes of Tuesday.\nNothing else.\n",
       "", false},
      {"text-encrypted-crlf", kRecipient, "Figures",
       CRLF("From: Ada <ada@example.org>\nTo: Ben <ben@example.net>\nSubject: Figures\n"
            "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: 8bit\n\nRevenue up 3 %, caf\xC3\xA9 closed.\n"),
       "", false},
      {"mixed-pdf-signed-crlf", kRecipient, "Invoice",
       CRLF("From: ada@example.org\nTo: ben@example.net\nSubject: Invoice\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"=-mix-1\"\n\n"
            "--=-mix-1\nContent-Type: text/plain; charset=us-ascii\n\nThe invoice is attached.\n"
            "--=-mix-1\nContent-Type: application/pdf; name=\"invoice.pdf\"\n"
            "Content-Disposition: attachment; filename=\"invoice.pdf\"\n"
            "Content-Transfer-Encoding: base64\n\n" +
            pdf + "--=-mix-1--\n"),
       "", false},
      {"mixed-pdf-signed-lf", kNoKey, "Invoice LF",
       "From: ada@example.org\nTo: cy@example.com\nSubject: Invoice LF\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=\"b2\"\n\n"
       "--b2\nContent-Type: text/plain\n\nSee the PDF.\n"
       "--b2\nContent-Type: application/pdf\nContent-Disposition: attachment; "
       "filename=\"invoice.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
           pdf + "--b2--\n",
       "", false},
      {"alternative-encrypted-crlf", kRecipient, "Both renderings",
       CRLF("From: ada@example.org\nTo: ben@example.net\nSubject: Both renderings\n"
            "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
            "--alt\nContent-Type: text/plain; charset=utf-8\n\nPlain words.\n"
            "--alt\nContent-Type: text/html; charset=utf-8\n\n<p>HTML words.</p>\n--alt--\n"),
       "", false},
      {"alternative-signed-qp-lf", kNoKey, "QP",
       "From: ada@example.org\nTo: cy@example.com\nSubject: QP\nMIME-Version: 1.0\n"
       "Content-Type: multipart/alternative; boundary=b1\n\n"
       "--b1\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
       "x=3Dy and caf=C3=A9\n"
       "--b1\nContent-Type: text/html\n\n<p>x=y</p>\n--b1--\n",
       "", false},
      {"folded-encrypted-crlf", kRecipient, "A subject long enough to be folded by the mail program",
       CRLF("From: ada@example.org\nTo: ben@example.net,\n  cy2@example.com\n"
            "Subject: A subject long enough to be folded\n by the mail program\n"
            "MIME-Version: 1.0\nContent-Type: text/plain;\n\tcharset=\"utf-8\";\n\tformat=flowed\n"
            "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 au lait, " +
            std::string(3000, 'x') + "=\n" + std::string(200, 'y') + "\n"),
       "", false},
      {"pasted-encrypted", kRecipient, "Pasted", "", "Hello Ben,\n\nthe keys are under the mat.\n",
       true},
      {"pasted-signed", kNoKey, "Pasted signed", "", "Signed text only.", false},
  };
}

class KeptMailE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the first Setup, which MakeAgent calls, so that both vaults are made with
    // these parameters.
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    std::string why;
    // The fixture takes ownership from the smart pointer; TearDownTestSuite deletes the node. If
    // the start fails the pointer stays null, which the test body asserts on again.
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions{}, &why).release();
    ASSERT_NE(node_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  struct Agent {
    std::string home;
    std::shared_ptr<app::App> app;
    std::string phrase;
    // The variable is process-wide, so the last agent to call this wins. Call it before working
    // with an agent's app whenever another agent may have been used in between.
    void use() const { setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1); }
  };

  // An identity for `email` (restored from `phrase`, or new), published, its mailbox confirmed.
  static Agent MakeAgent(const std::string& email, const std::string& phrase) {
    Agent a;
    a.home = e2e::TempDir("corvane-kept");
    // Must precede App::New and Setup, so that this agent is created with its own home in effect
    // and not the previous agent's.
    a.use();
    a.app = app::App::New(node_->base(), /*insecure=*/true);
    auto set = a.app->Setup(phrase, kPass, email, "Kept");
    EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text());
    if (!set.ok()) return a;
    // Setup may return no phrase, in which case the one passed in is kept. WriteKept saves this
    // value, so it has to be filled for new and restored identities alike.
    a.phrase = set->phrase.empty() ? phrase : set->phrase;
    auto sent = a.app->publisher().RequestVerification();
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    // The development node hands out the confirmation code directly, so no real mailbox is needed.
    // The address is escaped because it goes into a query string.
    json::value code = node_->Dev("/dev/codes?email=" + app::URLEscape(email));
    if (code.is_object()) {
      auto st = a.app->publisher().ConfirmVerification(
          std::string(code.as_object().at("code").as_string()));
      EXPECT_TRUE(st.ok()) << st.error().text();
    }
    return a;
  }

  static e2e::Devnode* node_;
};
e2e::Devnode* KeptMailE2ETest::node_ = nullptr;

// CORVANE_SOURCE_DIR has to be a string literal, since the compiler joins it to the literal that
// follows.
const std::filesystem::path kKept = CORVANE_SOURCE_DIR "/tests/data/kept_mail";

// Writes a new set of kept mail from today's code (only when asked to).
void WriteKept(const std::filesystem::path& dir, app::App& sender, const std::string& sender_phrase,
               const std::string& recipient_phrase, app::App& reader) {
  // An ASSERT here leaves only this function, so the caller has to test HasFatalFailure.
  // cases.json is written last, after every case has succeeded.
  std::filesystem::create_directories(dir);
  json::array cases;
  for (const Source& s : Sources()) {
    std::string message;
    std::string mode;
    if (!s.raw.empty()) {
      auto r = app::ProtectRaw(sender, std::string_view(s.raw), {s.to});
      ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().text();
      message = r->message;
      mode = r->mode;
    } else {
      auto r = app::Protect(sender, s.to, s.subject, s.text, s.encrypt, /*confirmed=*/true);
      ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().text();
      message = r->text;
      mode = s.encrypt ? "encrypted" : "signed";
    }
    // The id is read back out of the finished message and looked up through the reader, so a case
    // is kept only if its own text leads to an attestation.
    const auto id = app::ExtractSignature(app::ReadableText(message));
    ASSERT_TRUE(id.has_value()) << s.name;
    auto found = app::LookupAttestation(reader, *id);
    ASSERT_TRUE(found.attestation) << s.name;
    const std::string file = s.name + (s.raw.empty() ? ".txt" : ".eml");
    WriteFile(dir / file, message);
    WriteFile(dir / (s.name + ".attestation.json"), json::serialize(found.attestation->ToJSON()));
    json::object c{{"name", s.name},     {"file", file},    {"from", kSender},
                   {"subject", s.subject}, {"mode", mode}, {"raw", !s.raw.empty()},
                   {"reader", s.to == kNoKey ? kNoKey : kRecipient}};
    cases.push_back(std::move(c));
  }
  // The phrases are kept because a later run must rebuild the same two identities: mail sealed to
  // the recipient cannot be opened with a new one.
  json::object ids{{"sender", json::object{{"email", kSender}, {"phrase", sender_phrase}}},
                   {"recipient", json::object{{"email", kRecipient}, {"phrase", recipient_phrase}}},
                   {"cases", std::move(cases)}};
  WriteFile(dir / "cases.json", json::serialize(ids));
}

// What checking one kept message gives, for the expectations file.
json::object OutcomeOf(const app::CheckResult& r) {
  json::array signals;
  for (const std::string& s : SignalNames(r)) signals.emplace_back(s);
  return json::object{{"outcome", corvane::protect::OutcomeName(r.verdict.outcome)},
                      {"risk", corvane::protect::RiskName(r.verdict.risk)},
                      {"encrypted", r.verdict.encrypted},
                      {"signals", std::move(signals)},
                      {"decrypted", r.decrypted}};
}

TEST_F(KeptMailE2ETest, VerifyAndOpenAsTheyDidWhenWritten) {
  ASSERT_NE(node_, nullptr);
  const char* write_to = std::getenv("CORVANE_WRITE_KEPT_MAIL");
  std::filesystem::path dir = kKept;
  // Both stay empty when writing, which makes MakeAgent create new identities instead of restoring
  // them.
  std::string sender_phrase, recipient_phrase;
  if (write_to == nullptr) {
    auto meta = corvane::ParseJSON(ReadFile(dir / "cases.json"));
    ASSERT_TRUE(meta.ok()) << "no kept mail in " << dir;
    sender_phrase = std::string(meta->as_object().at("sender").at("phrase").as_string());
    recipient_phrase = std::string(meta->as_object().at("recipient").at("phrase").as_string());
  }
  Agent sender = MakeAgent(kSender, sender_phrase);
  Agent reader = MakeAgent(kRecipient, recipient_phrase);
  ASSERT_TRUE(sender.app && reader.app);
  if (write_to != nullptr) {
    dir = write_to;
    // Making the reader last left the environment pointing at its home, so it is switched back
    // before the sender protects anything.
    sender.use();
    WriteKept(dir, *sender.app, sender.phrase, reader.phrase, *reader.app);
    if (HasFatalFailure()) return;
  }

  // Read again because dir may now be the folder just written; the earlier read served only to get
  // the phrases before the agents were made.
  auto meta = corvane::ParseJSON(ReadFile(dir / "cases.json"));
  ASSERT_TRUE(meta.ok());
  const json::array& cases = meta->as_object().at("cases").as_array();
  // Keeps a shortened cases.json from passing with little or nothing checked.
  ASSERT_GE(cases.size(), 9u);
  // Not asserted at this point: without it the loop still runs and collects outcomes, leaving out
  // only the comparison.
  auto expected_json = corvane::ParseJSON(ReadFile(dir / "expected.json"));
  json::object written;
  auto client = node_->Client();
  for (const auto& cv : cases) {
    const json::object& c = cv.as_object();
    const std::string name(c.at("name").as_string());
    SCOPED_TRACE(name);
    // The network still holds the attestation.
    auto record = corvane::ParseJSON(ReadFile(dir / (name + ".attestation.json")));
    ASSERT_TRUE(record.ok());
    json::value answer;
    // The node is new and knows none of these attestations, so each is posted before its message
    // is checked. A successful post is not enough: an answer carrying "error" also fails.
    ASSERT_TRUE(client->post("/api/protect/attest", *record, &answer).ok());
    ASSERT_TRUE(answer.is_object() && !answer.as_object().contains("error"))
        << json::serialize(answer);

    const std::string message = ReadFile(dir / std::string(c.at("file").as_string()));
    ASSERT_FALSE(message.empty());
    std::vector<std::string> readers;
    // The checking app holds ben's identity, so for mail sent to cy, such as text-signed-lf, the
    // reading address is passed explicitly. Other cases leave the list empty.
    if (c.at("reader").as_string() == kNoKey) readers.push_back(kNoKey);
    reader.use();
    // As the watcher and the check screen read it: the whole message, or the pasted text.
    app::RawCheckResult checked;
    if (c.at("raw").as_bool()) {
      app::RawCheckInput in;
      in.raw = message;
      in.from = std::string(c.at("from").as_string());
      in.subject = std::string(c.at("subject").as_string());
      in.readers = readers;
      checked = app::CheckRawMessage(*reader.app, in);
    } else {
      // ShownOfText turns the plain result into the same type as the raw branch, so files, html
      // and signals are recorded by one path below.
      checked = app::ShownOfText(app::Check(*reader.app, std::string(c.at("from").as_string()),
                                            std::string(c.at("subject").as_string()), message,
                                            {}, readers));
    }
    const app::CheckResult& r = checked.check;
    json::object got = OutcomeOf(r);
    json::array files;
    for (const auto& f : checked.files) files.emplace_back(f.name + " " + f.type);
    got["files"] = std::move(files);
    got["html"] = checked.html;
    // Set first so that the key exists even when no "parts" signal is present, keeping the
    // recorded shape the same for each case.
    got["parts"] = "";
    for (const auto& s : r.verdict.signals)
      if (s.name == "parts") got["parts"] = s.detail;
    if (expected_json.ok()) {
      // A case without an entry stops the test, so adding one to cases.json means adding its
      // expectation too. A differing outcome only marks a failure, and the remaining cases still
      // run.
      const json::value* want = expected_json->as_object().if_contains(name);
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(json::serialize(got), json::serialize(*want));
    }
    // Whatever else holds, the content signal passes: the bytes are those that were signed.
    ASSERT_FALSE(r.verdict.signals.empty());
    // Relies on position: the content signal must be first in the verdict, not merely present.
    EXPECT_EQ(r.verdict.signals[0].name, "content");
    EXPECT_EQ(r.verdict.signals[0].status, "pass");
    written[name] = std::move(got);
  }
  if (write_to != nullptr) WriteFile(dir / "expected.json", json::serialize(written));
  // With CORVANE_KEPT_MAIL_GOT set, the outcomes of this run go to that file, for comparing with
  // expected.json by hand. A fatal failure in the loop returns before this point.
  if (const char* got_to = std::getenv("CORVANE_KEPT_MAIL_GOT"))
    WriteFile(got_to, json::serialize(written));
  else ASSERT_TRUE(expected_json.ok()) << "no expected.json in " << dir;
}

}  // namespace
