// Protecting and checking mail between agents against a real corvane-devnode: each agent is an
// App with its own data folder; messages travel as text from one agent's Protect or ProtectRaw
// to another agent's Check.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "anchor/wire.h"
#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/identity.h"
#include "app/core/identity_lookup.h"
#include "app/core/publisher.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/protect_text.h"
#include "app/server/local_client.h"
#include "app/server/session.h"
#include "devnode_fixture.h"
#include "protect/extract.h"
#include "support/mail_text.h"

namespace {

using corvane::app::App;
using corvane::app::CheckResult;
using corvane::app::Familiar;
namespace app = corvane::app;
namespace json = corvane::json;
namespace protect = corvane::protect;

constexpr char kPass[] = "agent passphrase";

// One agent: an App whose data folder is its own (the vault is read through the configuration
// folder, so the agent's folder is selected before each of its vault operations).
struct Agent {
  std::string home;
  std::string email;
  std::shared_ptr<App> app;
  std::shared_ptr<Familiar> familiar;

  void use() const { setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1); }
  const app::Keys& keys() const { return *app->identity().current()->keys; }

  // Each check here stands alone: a repeat of a message is the check pipeline's unit tests' own.
  CheckResult check(const std::string& from, const std::string& subject, const std::string& body,
                    std::vector<std::string> known = {}) const {
    app->stores().SetSeen(std::make_shared<app::SeenMessages>());
    return app::Check(*app, from, subject, body, std::move(known), {});
  }
};

app::RawCheckResult CheckRaw(const Agent& reader, const std::string& raw) {
  app::RawCheckInput in;
  in.raw = raw;
  return app::CheckRawMessage(*reader.app, in);
}

std::vector<std::string> SignalNames(const CheckResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.verdict.signals) out.push_back(s.name + ":" + s.status);
  return out;
}

class ProtectCheckE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fixed local zone, so that the anchored signal's time can be compared.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    // The suite's own data folder: the node is stopped and started again on it.
    data_dir_ = e2e::TempDir("protect-check-node");
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InFolder(data_dir_), &why).release();
    ASSERT_NE(node_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
  void SetUp() override {
    ASSERT_NE(node_, nullptr);
    node_->SetFaults({{"reset", true}});
  }

  // A new agent set up for `email` (published), its mailbox confirmed when `confirm`.
  static Agent MakeAgent(const std::string& email, bool confirm) {
    Agent a;
    a.home = e2e::TempDir("corvane-agent");
    a.email = email;
    a.use();
    a.app = App::New(node_->base(), /*insecure=*/true);
    a.familiar = std::make_shared<Familiar>();
    a.app->stores().SetFamiliar(a.familiar);
    auto set = a.app->Setup("", kPass, email, "Agent");
    EXPECT_TRUE(set.ok() && set->warning.empty()) << (set.ok() ? set->warning : set.error().text());
    if (confirm) {
      auto sent = a.app->publisher().RequestVerification();
      EXPECT_TRUE(sent.ok()) << sent.error().text();
      json::value code = node_->Dev("/dev/codes?email=" + app::URLEscape(email));
      EXPECT_TRUE(code.is_object()) << json::serialize(code);
      if (code.is_object()) {
        auto st = a.app->publisher().ConfirmVerification(
            std::string(code.as_object().at("code").as_string()));
        EXPECT_TRUE(st.ok()) << st.error().text();
      }
    }
    return a;
  }

  static e2e::Devnode* node_;
  static std::string data_dir_;
};
e2e::Devnode* ProtectCheckE2ETest::node_ = nullptr;
std::string ProtectCheckE2ETest::data_dir_;

TEST_F(ProtectCheckE2ETest, EncryptedMessageFromAliceToBob) {
  Agent alice = MakeAgent("alice@example.org", true);
  Agent bob = MakeAgent("bob@example.net", true);
  Agent carol = MakeAgent("carol@example.com", false);

  auto sent =
      app::Protect(*alice.app, " Bob@Example.NET ", "Quarterly figures", "Hello", true, false);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_TRUE(sent->warning.empty()) << sent->message;
  const std::string& text = sent->text;
  auto id = app::ExtractSignature(text);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(text.starts_with("-----BEGIN CORVANE MESSAGE-----\nkelenc:v1:")) << text;
  EXPECT_TRUE(
      text.ends_with("\n-----END CORVANE MESSAGE-----\n\nThis message is protected with "
                     "Corvane and can only be read by its\nintended recipient.\n\n--\n"
                     "corvane-signature:v1:" +
                     *id + "\n"))
      << text;
  auto block = protect::ExtractEncrypted(text);
  ASSERT_TRUE(block.has_value());
  auto opened = app::OpenSealed(*block, bob.keys());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(corvane::AsString(*opened), "Hello");
  EXPECT_FALSE(app::OpenSealed(*block, carol.keys()).ok());

  ASSERT_GE(node_->CloseEpoch(), 1);

  CheckResult r = bob.check("alice@example.org", "Quarterly figures", text);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kVerified) << r.verdict.headline;
  EXPECT_EQ(r.verdict.risk, corvane::protect::Risk::kGood);
  EXPECT_EQ(r.verdict.headline, "Verified sender");
  EXPECT_TRUE(r.verdict.encrypted);
  EXPECT_EQ(SignalNames(r),
            (std::vector<std::string>{"content:pass", "recipient:pass", "identity:pass",
                                      "privacy:pass", "anchored:pass"}));
  ASSERT_EQ(r.verdict.signals.size(), 5u);
  EXPECT_EQ(r.verdict.signals[0].detail,
            "The sealed message matches what was signed and opened with your key.");
  const std::string& anchored = r.verdict.signals[4].detail;
  EXPECT_TRUE(anchored.starts_with("Signed no later than ")) << anchored;
  EXPECT_NE(anchored.find(" CET \xE2\x80\x94 fixed by the Kelvora network and confirmed by 4 of 4 "
                          "validators, independently of the sender's clock."),
            std::string::npos)
      << anchored;
  EXPECT_EQ(r.decrypted, "Hello");

  // The sender's own agent reads its copy too.
  EXPECT_EQ(alice.check("alice@example.org", "Quarterly figures", text).decrypted, "Hello");

  // The body changed inside the text that was signed.
  std::string edited = text;
  edited.replace(edited.find("intended recipient."), 19, "intended recipients.");
  r = bob.check("alice@example.org", "Quarterly figures", edited);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kTampered);
  EXPECT_EQ(r.verdict.headline, "This message was altered after it was sent");
  EXPECT_EQ(SignalNames(r), (std::vector<std::string>{"content:fail"}));
  EXPECT_EQ(r.verdict.signals[0].detail,
            "The sealed message does NOT match what the sender signed.");

  r = bob.check("alice@example.org", "Quarterly figures (updated bank details)", text);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kTampered);
  EXPECT_EQ(r.verdict.headline, "The subject line was changed after it was sent");
  EXPECT_EQ(SignalNames(r), (std::vector<std::string>{"content:pass", "subject:fail"}));

  r = carol.check("alice@example.org", "Quarterly figures", text);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kNotAddressed);
  EXPECT_EQ(r.verdict.risk, corvane::protect::Risk::kCaution);
  EXPECT_TRUE(r.decrypted.empty());
  EXPECT_EQ(SignalNames(r), (std::vector<std::string>{"content:info", "recipient:warn"}));
}

// A node serving an anchor that does not verify (its votes signed by keys outside the validator
// set, or too few votes) costs the message its "anchored" signal and nothing else: the verdict is
// exactly the one the message gets while it has no anchor.
TEST_F(ProtectCheckE2ETest, ForgedOrUnderVotedAnchorOnlyLosesTheAnchoredSignal) {
  Agent alice = MakeAgent("anchor-alice@example.org", true);
  Agent bob = MakeAgent("anchor-bob@example.net", true);
  auto sent = app::Protect(*alice.app, "anchor-bob@example.net", "Figures", "Hello", true, false);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const std::string& text = sent->text;
  const std::string id = *app::ExtractSignature(text);
  const std::string from = "anchor-alice@example.org";

  const CheckResult unanchored = bob.check(from, "Figures", text);
  ASSERT_GE(node_->CloseEpoch(), 1);
  const CheckResult anchored = bob.check(from, "Figures", text);
  ASSERT_EQ(SignalNames(anchored),
            (std::vector<std::string>{"content:pass", "recipient:pass", "identity:pass",
                                      "privacy:pass", "anchored:pass"}));
  CheckResult without = anchored;
  without.verdict.signals.pop_back();
  ASSERT_EQ(json::serialize(without.verdict.ToJSON()), json::serialize(unanchored.verdict.ToJSON()));

  struct Case {
    const char* fault;
    const char* refused;  // why the served anchor does not verify
  } cases[] = {
      {"forged_votes", "0 of the validators signed this master hash, 3 are needed"},
      {"few_votes", "2 of the validators signed this master hash, 3 are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    node_->SetFaults({{"reset", true}, {c.fault, true}});
    // What the node now serves is refused for that reason and no other.
    json::value answer = node_->Dev("/api/protect/attestation?id=" + id);
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("anchor"))
        << json::serialize(answer);
    auto served = corvane::anchor::AnchorFromJSON(answer.as_object().at("anchor"));
    ASSERT_TRUE(served.ok()) << served.error().text();
    auto refused = app::CheckAnchor(*served, id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.refused);

    const CheckResult r = bob.check(from, "Figures", text);
    EXPECT_EQ(json::serialize(r.verdict.ToJSON()), json::serialize(unanchored.verdict.ToJSON()));
    EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kVerified);
    EXPECT_EQ(r.verdict.risk, corvane::protect::Risk::kGood);
    EXPECT_EQ(r.verdict.headline, "Verified sender");
    EXPECT_EQ(r.verdict.detail,
              "This really is anchor-alice@example.org: they proved control of that mailbox, and "
              "the text of the message is exactly what they wrote. Not covered by the signature: "
              "attachments, quoted earlier messages, and where a link actually leads.");
    EXPECT_EQ(SignalNames(r), (std::vector<std::string>{"content:pass", "recipient:pass",
                                                        "identity:pass", "privacy:pass"}));
    EXPECT_EQ(r.decrypted, "Hello");
  }
  node_->SetFaults({{"reset", true}});
  EXPECT_EQ(SignalNames(bob.check(from, "Figures", text)).back(), "anchored:pass");
}

TEST_F(ProtectCheckE2ETest, LookalikeOfAFamiliarDomain) {
  Agent bob = MakeAgent("bob2@example.net", true);
  Agent mallory = MakeAgent("billing@paypa1.com", true);
  // Bob writes to PayPal, which makes paypal.com familiar to his agent.
  auto to_paypal =
      app::Protect(*bob.app, "service@paypal.com", "Refund", "Where is it?", false, false);
  ASSERT_TRUE(to_paypal.ok()) << to_paypal.error().text();
  ASSERT_EQ(bob.familiar->Domains(), (std::vector<std::string>{"paypal.com"}));

  auto sent = app::Protect(*mallory.app, "bob2@example.net", "Your account",
                           "Please confirm your card.", false, false);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  CheckResult r = bob.check("billing@paypa1.com", "Your account", sent->text);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kSuspicious);
  EXPECT_EQ(r.verdict.risk, corvane::protect::Risk::kCaution);
  EXPECT_EQ(r.verdict.headline, "Verified, but the address imitates one you know");
  EXPECT_EQ(SignalNames(r), (std::vector<std::string>{"content:pass", "recipient:pass",
                                                      "identity:pass", "lookalike:fail"}));
}

TEST_F(ProtectCheckE2ETest, WarningsBeforeEncrypting) {
  Agent alice = MakeAgent("alice3@example.org", true);
  Agent dave = MakeAgent("dave3@example.com", false);

  // Unconfirmed key: the route answers the warning with both members and nothing is published.
  auto answer = app::HandleProtect(*alice.app, json::object{{"to", " Dave3@Example.COM"},
                                                            {"subject", "s"},
                                                            {"body", "secret"},
                                                            {"encrypt", true},
                                                            {"confirmed", false}});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(json::serialize(*answer),
            R"({"warn":"warn_unverified","error":"nobody has confirmed that this key really )"
            R"(belongs to dave3@example.com. Encryption still hides the message from the mail )"
            R"(provider, but not from someone who published a key under that address."})");

  // A replaced key comes first, even for a key that is also unconfirmed.
  dave.use();
  auto replaced = dave.app->ReplaceKey(kPass);
  ASSERT_TRUE(replaced.ok() && replaced->warning.empty()) << replaced->warning;
  auto warned = app::Protect(*alice.app, "dave3@example.com", "s", "secret", true, false);
  ASSERT_TRUE(warned.ok());
  EXPECT_EQ(warned->warning, "warn_key_changed");
  EXPECT_EQ(warned->message,
            "dave3@example.com recently started using a different key. If their account was "
            "taken over, this message would be readable by whoever did it. Confirm with them "
            "first.");
  EXPECT_TRUE(warned->text.empty());

  // Confirmed: sealed for the new key.
  auto sent = app::Protect(*alice.app, "dave3@example.com", "s", "secret", true, true);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_TRUE(sent->warning.empty());
  EXPECT_EQ(dave.check("alice3@example.org", "s", sent->text).decrypted, "secret");
  // The sender's key changed: a signed, intact message from Dave is "key_changed".
  auto from_dave = app::Protect(*dave.app, "alice3@example.org", "s", "hi", false, false);
  ASSERT_TRUE(from_dave.ok()) << from_dave.error().text();
  EXPECT_EQ(alice.check("dave3@example.com", "s", from_dave->text).verdict.outcome,
            corvane::protect::Outcome::kKeyChanged);
}

TEST_F(ProtectCheckE2ETest, NodeRefusingRecipientHashesGetsTheOlderForm) {
  Agent alice = MakeAgent("alice4@example.org", false);
  Agent bob = MakeAgent("bob4@example.net", false);
  node_->SetFaults({{"refuse_v3", true}});
  auto sent = app::Protect(*alice.app, "bob4@example.net", "Lunch", "At noon?", false, false);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  auto id = app::ExtractSignature(sent->text);
  ASSERT_TRUE(id.has_value());
  auto found = app::LookupAttestation(*bob.app, *id);
  ASSERT_TRUE(found.attestation);
  EXPECT_EQ(found.attestation->to_email, "bob4@example.net");
  EXPECT_TRUE(found.attestation->recipients.empty());
  EXPECT_EQ(found.attestation->id, *id);
  CheckResult r = bob.check("alice4@example.org", "Lunch", sent->text);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kSignedClaimed);
  EXPECT_EQ(SignalNames(r), (std::vector<std::string>{"content:pass", "identity:info"}));
}

TEST_F(ProtectCheckE2ETest, NodeDownThenBack) {
  Agent alice = MakeAgent("alice5@example.org", true);
  Agent bob = MakeAgent("bob5@example.net", true);
  auto sent = app::Protect(*alice.app, "bob5@example.net", "Status", "All good.", true, false);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const int port = node_->port();
  const std::string data = node_->data_dir();

  ASSERT_EQ(node_->Stop(), 0);
  // Nobody else takes the node's address while it is down; it comes back on it.
  corvane::test::PortHold hold(port);
  ASSERT_TRUE(hold.held());
  CheckResult r = bob.check("alice5@example.org", "Status", sent->text);
  // Said as such, never "not protected"; still opened, and not counted until it is checked.
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kCouldNotCheck);
  EXPECT_EQ(r.verdict.headline, app::kCouldNotCheckHeadline);
  EXPECT_EQ(r.decrypted, "All good.");
  EXPECT_TRUE(bob.familiar->All().empty());

  std::string why;
  delete node_;
  e2e::DevnodeOptions same = e2e::DevnodeOptions::InFolder(data);
  same.port = port;
  node_ = e2e::Devnode::Start(same, &why).release();
  ASSERT_NE(node_, nullptr) << why;
  EXPECT_EQ(node_->port(), port);
  r = bob.check("alice5@example.org", "Status", sent->text);
  EXPECT_EQ(r.verdict.outcome, corvane::protect::Outcome::kVerified) << r.verdict.headline;
  EXPECT_EQ(r.decrypted, "All good.");
  ASSERT_EQ(bob.familiar->All().size(), 1u);
  EXPECT_EQ(bob.familiar->All()[0].domain, "example.org");
  EXPECT_EQ(bob.familiar->All()[0].count, 1);

  // The other tests get a node on a port of its own again.
  delete node_;
  node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InFolder(data), &why).release();
  ASSERT_NE(node_, nullptr) << why;
}

// ---- raw messages through ProtectRaw ----

using corvane::test::CRLF;

TEST_F(ProtectCheckE2ETest, RawMessages) {
  Agent alice = MakeAgent("alice6@example.org", true);
  Agent bob = MakeAgent("bob6@example.net", true);
  const std::string bob_addr = "Bob <bob6@example.net>";

  // Folded Content-Type and a transfer encoding: one plain part, the encoding gone.
  const std::string folded = CRLF(
      "From: Alice <alice6@example.org>\nTo: bob6@example.net\nSubject: Folded\n"
      "Content-Type: text/plain;\n\tcharset=\"utf-8\";\n\tformat=flowed\n"
      "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 au lait\n");
  auto r = app::ProtectRaw(*alice.app, std::string_view(folded), {bob_addr});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "encrypted");
  const std::string& out = r->message;
  const size_t hl = static_cast<size_t>(app::HeaderLength(out));
  EXPECT_EQ(out.substr(0, hl),
            CRLF("From: Alice <alice6@example.org>\nTo: bob6@example.net\nSubject: Folded\n"
                 "Content-Type: text/plain; charset=utf-8\n\n"));
  auto id = app::ExtractSignature(out);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(out.ends_with("intended recipient.\r\n--\r\ncorvane-signature:v1:" + *id + "\r\n"))
      << out;
  CheckResult c = bob.check("alice6@example.org", "Folded", app::ReadableText(out));
  EXPECT_EQ(c.verdict.outcome, corvane::protect::Outcome::kVerified) << c.verdict.headline;
  EXPECT_EQ(c.decrypted, "caf\xC3\xA9 au lait\r\n");

  // multipart/alternative: sealed whole, both renderings restored.
  const std::string alternative = CRLF(
      "From: alice6@example.org\nTo: bob6@example.net\nSubject: Alt\nMIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"XX\"\n\n"
      "--XX\nContent-Type: text/plain; charset=utf-8\n\nPlain words.\n"
      "--XX\nContent-Type: text/html; charset=utf-8\n\n<p>HTML words.</p>\n--XX--\n");
  r = app::ProtectRaw(*alice.app, std::string_view(alternative), {"bob6@example.net"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "encrypted");
  EXPECT_EQ(r->message.find("HTML words"), std::string::npos);
  EXPECT_EQ(r->message.find("multipart"), std::string::npos);
  app::RawCheckResult whole = CheckRaw(bob, r->message);
  EXPECT_EQ(whole.check.verdict.outcome, corvane::protect::Outcome::kVerified);
  EXPECT_EQ(whole.check.decrypted, "Plain words.");
  EXPECT_EQ(whole.html, "<p>HTML words.</p>");

  // A quoted-printable plain part to someone without a key: signed in its encoding, the HTML
  // part listed above the footer.
  const std::string qp = CRLF(
      "From: alice6@example.org\nTo: zed@example.com\nSubject: QP\n"
      "Content-Type: multipart/alternative; boundary=b1\n\n"
      "--b1\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nx=3Dy\n"
      "--b1\nContent-Type: text/html\n\n<p>x=y</p>\n--b1--\n");
  r = app::ProtectRaw(*alice.app, std::string_view(qp), {"zed@example.com"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "signed");
  EXPECT_NE(r->message.find("x=3Dy\r\n\r\nSigned parts of this message (corvane-parts:v1):\r\n"
                            "1. (no name) | text/html | 10 bytes | sha256:"),
            std::string::npos)
      << r->message;
  c = app::Check(*bob.app, "alice6@example.org", "QP", app::ReadableText(r->message), {},
                 {"zed@example.com"});
  EXPECT_EQ(c.verdict.outcome, corvane::protect::Outcome::kVerified) << c.verdict.headline;

  // multipart/mixed to a recipient with a key: sealed whole, the attachment restored.
  const std::string mixed = CRLF(
      "From: alice6@example.org\nTo: bob6@example.net\nSubject: Mixed\n"
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/plain\n\nSee attached.\n"
      "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--m--\n");
  r = app::ProtectRaw(*alice.app, std::string_view(mixed), {"bob6@example.net"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "encrypted");
  EXPECT_EQ(r->message.find("See attached."), std::string::npos);
  EXPECT_EQ(r->message.find("JVBERg=="), std::string::npos);
  whole = CheckRaw(bob, r->message);
  EXPECT_EQ(whole.check.verdict.outcome, corvane::protect::Outcome::kVerified)
      << whole.check.verdict.headline;
  ASSERT_EQ(whole.files.size(), 1u);
  EXPECT_EQ(whole.files[0].data, "%PDF");

  // Only blind-copied recipients: the attestation names the sender's own address.
  const std::string bcc =
      CRLF("From: alice6@example.org\nTo: undisclosed-recipients:;\nSubject: Bcc\n\nQuietly.\n");
  r = app::ProtectRaw(*alice.app, std::string_view(bcc), {"bob6@example.net"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  id = app::ExtractSignature(r->message);
  ASSERT_TRUE(id.has_value());
  auto found = app::LookupAttestation(*bob.app, *id);
  ASSERT_TRUE(found.attestation);
  corvane::crypto::SHA512Hasher h;
  ASSERT_EQ(found.attestation->recipients.size(), 1u);
  EXPECT_EQ(found.attestation->recipients[0],
            protect::RecipientHashFor(h, alice.keys().address, "alice6@example.org",
                                      found.attestation->ts_nano));
  c = bob.check("alice6@example.org", "Bcc", app::ReadableText(r->message));
  EXPECT_EQ(c.verdict.outcome, corvane::protect::Outcome::kNotAddressed);
  EXPECT_EQ(c.decrypted, "Quietly.\r\n");
}

// Several recipients: the message is sealed only when every one of them has a key that did not
// just change; with one who has none, in either order, or whose key was just replaced, it goes
// signed, and each recipient can still check it. Every recipient counts as a correspondent.
TEST_F(ProtectCheckE2ETest, RawMessageToSeveralRecipients) {
  Agent alice = MakeAgent("alice9@example.org", true);
  Agent bob = MakeAgent("bob9@example.net", true);
  Agent carol = MakeAgent("carol9@example.net", true);
  const std::vector<std::string> both = {"bob9@example.net", "Carol <carol9@example.net>"};
  const std::string team = CRLF(
      "From: alice9@example.org\nTo: bob9@example.net, Carol <carol9@example.net>\n"
      "Subject: Team\n\nHello both.\n");
  auto r = app::ProtectRaw(*alice.app, std::string_view(team), both);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "encrypted");
  for (const Agent* a : {&bob, &carol}) {
    CheckResult c = a->check("alice9@example.org", "Team", app::ReadableText(r->message));
    EXPECT_EQ(c.verdict.outcome, corvane::protect::Outcome::kVerified)
        << a->email << ": " << c.verdict.headline;
    EXPECT_EQ(c.decrypted, "Hello both.\r\n") << a->email;
  }

  const std::string mixed = CRLF(
      "From: alice9@example.org\nTo: bob9@example.net, zed9@example.com\n"
      "Subject: Mixed company\n\nHello all.\n");
  for (const auto& to : {std::vector<std::string>{"bob9@example.net", "zed9@example.com"},
                         std::vector<std::string>{"zed9@example.com", "bob9@example.net"}}) {
    SCOPED_TRACE(to[0]);
    r = app::ProtectRaw(*alice.app, std::string_view(mixed), to);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->mode, "signed");
    EXPECT_NE(r->message.find("Hello all.\r\n--\r\ncorvane-signature:v1:"), std::string::npos)
        << r->message;
    EXPECT_EQ(r->message.find("BEGIN CORVANE MESSAGE"), std::string::npos);
    CheckResult c = bob.check("alice9@example.org", "Mixed company", app::ReadableText(r->message));
    EXPECT_EQ(c.verdict.outcome, corvane::protect::Outcome::kVerified) << c.verdict.headline;
    EXPECT_EQ(c.decrypted, "");
  }

  // Carol replaces her key: her new key is published, but it just changed.
  carol.use();
  auto replaced = carol.app->ReplaceKey(kPass);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  ASSERT_EQ(replaced->warning, "");
  alice.use();
  r = app::ProtectRaw(*alice.app, std::string_view(team), both);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, "signed");
  CheckResult c = bob.check("alice9@example.org", "Team", app::ReadableText(r->message));
  EXPECT_EQ(c.verdict.outcome, corvane::protect::Outcome::kVerified) << c.verdict.headline;
  EXPECT_EQ(c.decrypted, "");

  // Every recipient of the four messages: six in example.net, two in example.com.
  std::map<std::string, int64_t> counts;
  for (const auto& f : alice.familiar->All()) counts[f.domain] = f.count;
  EXPECT_EQ(counts["example.net"], 6 * app::kOutgoingWeight);
  EXPECT_EQ(counts["example.com"], 2 * app::kOutgoingWeight);
}

TEST_F(ProtectCheckE2ETest, HostileMessagesNeverBreakCheck) {
  Agent bob = MakeAgent("bob7@example.net", false);
  const std::string id(64, 'f');
  const std::string plain =
      R"({"outcome":"unprotected","risk":"neutral","headline":"Not protected",)"
      R"("detail":"Ordinary mail. Nothing is wrong with it, but nothing about the sender is )"
      R"(proven either.","signals":[)";
  const std::string unsigned_seal =
      R"({"name":"privacy","status":"info","detail":"This message is sealed but carries no )"
      R"(signature, so the sender cannot be established."})";
  // A footer naming an attestation the node does not hold proves nothing; an armoured block
  // that does not open is still a sealed message.
  const struct {
    std::string body;
    bool sealed;
  } cases[] = {
      {"", false},
      {"corvane-signature:v1:" + id, false},
      {"-----BEGIN CORVANE MESSAGE-----\n-----END CORVANE MESSAGE-----", true},
      {"-----BEGIN CORVANE MESSAGE-----\nkelenc:v1:!!!!\n-----END CORVANE MESSAGE-----\n"
       "corvane-signature:v1:" + id,
       true},
      {"-----BEGIN CORVANE MESSAGE-----\nkelenc:v1:e30=\n-----END CORVANE MESSAGE-----", true},
      {std::string("\0\xff\xfe binary \x80", 12), false},
      {std::string(200000, '>'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const std::string want = plain + (c.sealed ? unsigned_seal + R"(],"encrypted":true})"
                                               : std::string(R"(],"encrypted":false})"));
    // A sender and subject that are no address and no text, then ordinary ones.
    CheckResult r = bob.check("\xff\xfe@@", std::string("\0subject", 8), c.body);
    EXPECT_EQ(corvane::ToJSON(r.verdict.ToJSON()), want);
    EXPECT_TRUE(r.decrypted.empty());
    r = bob.check("alice7@example.org", "Hello", c.body);
    EXPECT_EQ(corvane::ToJSON(r.verdict.ToJSON()), want);
    EXPECT_TRUE(r.decrypted.empty());
  }
}

// ---- the same through the local API of two running corvane programs ----

// One corvane program with its own home folder, talked to as the interface page does.
struct Program {
  std::string home = e2e::TempDir("corvane-program");
  int port = 0;
  std::unique_ptr<e2e::Process> proc;
  std::string token;

  bool Start(const std::string& api) {
    auto s = e2e::StartOnFreePort(
        [&](int p) {
          return std::make_unique<e2e::Process>(
              std::vector<std::string>{CORVANE_BIN, "-no-browser", "-port", std::to_string(p),
                                       "-api", api, "-insecure-node"},
              std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME="});
        },
        "to stop.\n", {"could not start on port", "Corvane is already running at"});
    proc = std::move(s.proc);
    port = s.port;
    if (!s.ready) return false;
    std::ifstream in(home + "/.config/Corvane/session-token");
    std::stringstream ss;
    ss << in.rdbuf();
    token = ss.str();
    return !token.empty();
  }
  // POST of a JSON object; the answer object (null when the exchange failed).
  json::value Post(const std::string& path, const json::object& body) {
    auto a = app::LocalRequest(port, "POST", path,
                               {{"X-Corvane", token}, {"Content-Type", "application/json"}},
                               json::serialize(body), std::chrono::seconds(30), 1 << 20);
    if (!a.ok()) return nullptr;
    auto v = corvane::ParseJSON(a->body);
    return v.ok() ? *v : json::value(nullptr);
  }
  ~Program() {
    if (proc) {
      proc->Signal(SIGTERM);
      proc->Wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

std::string Member(const json::value& v, const char* key) {
  if (!v.is_object()) return "<not an object: " + json::serialize(v) + ">";
  const json::value* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}

TEST_F(ProtectCheckE2ETest, ThroughTheLocalAPI) {
  Program alice, bob;
  ASSERT_TRUE(alice.Start(node_->base())) << alice.proc->Err();
  ASSERT_TRUE(bob.Start(node_->base())) << bob.proc->Err();
  for (auto [p, email] : {std::pair{&alice, "alice8@example.org"}, {&bob, "bob8@example.net"}}) {
    json::value set =
        p->Post("/api/setup", {{"email", email}, {"passphrase", "a long passphrase"}});
    ASSERT_NE(Member(set, "phrase"), "") << json::serialize(set);
    ASSERT_EQ(Member(set, "warning"), "");
  }
  auto confirm = [&](Program& p, const std::string& email) {
    p.Post("/api/verify/request", {});
    json::value code = node_->Dev("/dev/codes?email=" + app::URLEscape(email));
    ASSERT_TRUE(code.is_object());
    json::value ok = p.Post("/api/verify/confirm", {{"code", code.as_object().at("code")}});
    ASSERT_EQ(Member(ok, "error"), "") << json::serialize(ok);
  };
  confirm(alice, "alice8@example.org");

  const json::object request{{"To", "bob8@example.net"},
                             {"Subject", "Plans"},
                             {"Body", "See you at ten."},
                             {"Encrypt", true},
                             {"Confirmed", false}};
  json::value warned = alice.Post("/api/protect", request);
  EXPECT_EQ(Member(warned, "warn"), "warn_unverified") << json::serialize(warned);
  EXPECT_EQ(Member(warned, "error"),
            "nobody has confirmed that this key really belongs to bob8@example.net. Encryption "
            "still hides the message from the mail provider, but not from someone who published "
            "a key under that address.");
  EXPECT_FALSE(warned.as_object().contains("body"));

  confirm(bob, "bob8@example.net");
  json::value sent = alice.Post("/api/protect", request);
  const std::string body = Member(sent, "body");
  ASSERT_TRUE(body.starts_with("-----BEGIN CORVANE MESSAGE-----")) << json::serialize(sent);

  json::value checked = bob.Post("/api/check", {{"from", "alice8@example.org"},
                                                {"subject", "Plans"},
                                                {"body", body},
                                                {"known", json::array{}}});
  ASSERT_TRUE(checked.is_object()) << json::serialize(checked);
  EXPECT_EQ(Member(checked.as_object().at("verdict"), "outcome"), "verified")
      << json::serialize(checked);
  EXPECT_EQ(Member(checked, "decrypted"), "See you at ten.");

  json::value bad = bob.Post("/api/check", {{"from", 7}});
  EXPECT_EQ(Member(bad, "error"), "json: \"from\" must be a string") << json::serialize(bad);
}

}  // namespace
