// Secure links end to end: messages sealed for the development node's gateway, opened as its
// viewer would, replies written there and checked by the sender's agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "agent_fixture.h"
#include "anchor/verify.h"
#include "anchor/wire.h"
#include "app/core/app.h"
#include "app/core/publisher.h"
#include "app/core/vault.h"
#include "app/node/gateway_trust.h"
#include "app/node/node_client.h"
#include "app/outgoing/mime_read.h"
#include "app/secure/secure_mail.h"
#include "app/secure/secure_send.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "devnode/dev_keys.h"
#include "devnode/http_server.h"
#include "devnode/secure.h"
#include "devnode/store.h"
#include "devnode_fixture.h"
#include "keywrap/keywrap.h"
#include "mail_peers.h"
#include "protect/secure_build.h"
#include "protect/secure_link.h"
#include "protect/secure_message.h"
#include "protect/secure_reply.h"
#include "support/forged_reply.h"

namespace {

using corvane::Bytes;
using corvane::Status;
using corvane::app::URLEscape;
namespace json = corvane::json;
namespace protect = corvane::protect;
namespace crypto = corvane::crypto;

json::object Get(e2e::Devnode& node, const std::string& path) {
  json::value v;
  Status st = node.Client()->fetch(path, true, &v);
  EXPECT_TRUE(st.ok()) << path << ": " << (st.ok() ? "" : st.error().text());
  return v.is_object() ? v.as_object() : json::object{};
}

json::object Post(e2e::Devnode& node, const std::string& path, const json::value& body) {
  json::value v;
  Status st = node.Client()->post(path, body, &v);
  EXPECT_TRUE(st.ok()) << path << ": " << (st.ok() ? "" : st.error().text());
  return v.is_object() ? v.as_object() : json::object{};
}

std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A sender as an agent holds it, with the X25519 scalar that opens replies.
struct SecureSender {
  e2e::TestAccount account;
  Bytes enc_scalar;

  static SecureSender Make(const std::string& email) {
    SecureSender s{e2e::TestAccount::Make(email), crypto::RandomOrDie(32)};
    s.account.enc_pub = *crypto::X25519PublicFromScalar(s.enc_scalar);
    return s;
  }
  Bytes Private() const {
    Bytes p = account.key.Seed();
    p.insert(p.end(), account.key.Public().begin(), account.key.Public().end());
    return p;
  }
};

class DevnodeSecure : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }

  std::vector<protect::ViewerKey> ViewerKeys() {
    std::vector<protect::ViewerKey> out;
    json::object o = Get(*node_, "/api/protect/secure/gateways");
    for (const auto& v : o["gateways"].as_array()) out.push_back(*protect::ViewerKey::FromJSON(v));
    return out;
  }

  protect::BuiltSecureMessage build(const SecureSender& s, const std::string& pass,
                                    std::vector<protect::ViewerKey> gws = {}) {
    protect::SecureBuildInput in;
    in.signing = s.Private();
    in.reply_pub = s.account.enc_pub;
    in.from = s.account.email;
    protect::SecurePayload p;
    p.subject = "Quarterly figures";
    p.body = "The figures are attached.";
    p.attachments = {{"q3.pdf", "application/pdf", corvane::ToBytes("%PDF-1.4 q3")}};
    in.payload = p;
    in.recipients = {"carol@example.net"};
    in.hidden = {"dave@example.net"};
    in.gateways = gws.empty() ? ViewerKeys() : gws;
    in.passphrase = pass;
    auto built = protect::BuildSecureMessage(in);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text());
    return *built;
  }

  std::unique_ptr<e2e::Devnode> node_;
};

TEST_F(DevnodeSecure, PublishOpenReplyAnchorRevoke) {
  const SecureSender alice = SecureSender::Make("alice@example.org");
  auto gws = ViewerKeys();
  ASSERT_EQ(gws.size(), 1u);
  EXPECT_TRUE(gws[0].Verify().ok());
  protect::BuiltSecureMessage built = build(alice, "sesame");
  const protect::SecureMessage& m = built.message;

  // Refused while the sender's address is not bound to the key; accepted once it is.
  EXPECT_EQ(Text(Post(*node_, "/api/protect/secure/publish", m.ToJSON()), "error"),
            "the sender's address is not bound to this key on the network");
  ASSERT_EQ(Text(Post(*node_, "/api/protect/publish", alice.account.Binding().ToJSON()), "error"),
            "");
  protect::SecureMessage forged = m;
  forged.ct[0] ^= 1;
  EXPECT_EQ(Text(Post(*node_, "/api/protect/secure/publish", forged.ToJSON()), "error"),
            "protect: secure message id does not match its contents");
  json::object ok = Post(*node_, "/api/protect/secure/publish", m.ToJSON());
  EXPECT_EQ(ok["ok"], true);

  // A message sealed for some other gateway only is not taken.
  protect::ViewerKey other = gws[0];
  auto other_key = *crypto::Ed25519Key::Generate();
  other.gateway_pub = other_key.Public();
  other.signature = other_key.Sign(other.Signable());
  EXPECT_EQ(
      Text(Post(*node_, "/api/protect/secure/publish", build(alice, "", {other}).message.ToJSON()),
           "error"),
      "the message is not sealed for any gateway of this network");

  // Served back as published, and it verifies.
  json::object served = Get(*node_, "/api/protect/secure/message?id=" + m.id);
  ASSERT_EQ(served["found"], true);
  auto back = protect::SecureMessage::FromJSON(served["message"]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  // The viewer opens it with the link key and the password, not without.
  const std::string link = protect::SecureLink("https://view.example", m.id, built.link_key);
  json::object req{{"id", m.id}, {"link_key", link}, {"passphrase", " sesame"}};
  json::value v;
  ASSERT_TRUE(node_->Client()->post("/dev/secure/open", req, &v).ok());
  json::object opened = v.as_object();
  EXPECT_EQ(opened["recipients"], (json::array{"carol@example.net"}));
  EXPECT_EQ(opened["hidden"], (json::array{"dave@example.net"}));
  EXPECT_EQ(Text(opened["payload"].as_object(), "subject"), "Quarterly figures");
  req["passphrase"] = "wrong";
  ASSERT_TRUE(node_->Client()->post("/dev/secure/open", req, &v).ok());
  EXPECT_EQ(Text(v.as_object(), "error"), "the password is not right");

  // A recipient replies with a file; someone else may not.
  json::object reply_req{{"thread", m.id},
                         {"from", "Dave@example.net"},
                         {"text", "Got it, thanks."},
                         {"files", json::array{protect::SecureAttachment{"notes.txt", "text/plain",
                                                                         corvane::ToBytes("fine")}
                                                   .ToJSON()}}};
  json::object stranger = reply_req;
  stranger["from"] = "eve@example.net";
  ASSERT_TRUE(node_->Client()->post("/dev/secure/reply", stranger, &v).ok());
  EXPECT_EQ(Text(v.as_object(), "error"), "only a recipient of the message can reply to it");
  ASSERT_TRUE(node_->Client()->post("/dev/secure/reply", reply_req, &v).ok());
  json::object written = v.as_object();
  const std::string reply_id = Text(written, "id");
  ASSERT_EQ(reply_id.size(), 64u) << corvane::ToJSON(v);
  EXPECT_EQ(Text(written, "mail_from"), "secure@" + gws[0].domain);
  EXPECT_EQ(Text(written, "mail_to"), "alice@example.org");
  EXPECT_TRUE(protect::IsReplyMail(Text(written, "notice"), reply_id));

  json::object fetched = Get(*node_, "/api/protect/secure/reply?id=" + reply_id);
  ASSERT_EQ(fetched["found"], true);
  auto reply = protect::SecureReply::FromJSON(fetched["reply"]);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->Verify().ok());
  EXPECT_EQ(reply->gateway_pub, gws[0].gateway_pub);
  EXPECT_EQ(*protect::OpenReplyFrom(*reply, alice.enc_scalar, alice.account.enc_pub),
            "dave@example.net");
  EXPECT_EQ(protect::OpenReplyAsSender(*reply, alice.enc_scalar, alice.account.enc_pub)->text,
            "Got it, thanks.");
  auto files = protect::OpenReplyFilesAsSender(*reply, alice.enc_scalar, alice.account.enc_pub);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "notes.txt");
  EXPECT_EQ(Get(*node_, "/api/protect/secure/replies?thread=" + m.id)["replies"].as_array().size(),
            1u);

  // Anchored in the next epoch, verifiable against the node's validators.
  EXPECT_GE(node_->CloseEpoch(), 1);
  json::object anchored =
      Get(*node_, "/api/protect/anchor?kind=secure-reply&id=" + URLEscape(reply_id));
  ASSERT_EQ(anchored["found"], true);
  auto a = corvane::anchor::AnchorFromJSON(anchored["anchor"]);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(
      corvane::anchor::VerifyAnchor(&*a, "secure-reply", reply_id, node_->Validators()).ok());

  // Withdrawal: only by the sender; afterwards the message is gone.
  const SecureSender mallory = SecureSender::Make("mallory@example.org");
  auto forged_rev = *protect::NewSecureRevocation(mallory.Private(), m.id, corvane::NowUnixNano());
  EXPECT_EQ(Text(Post(*node_, "/api/protect/secure/revoke", forged_rev.ToJSON()), "error"),
            "the withdrawal is not signed by the message's sender");
  auto rev = *protect::NewSecureRevocation(alice.Private(), m.id, corvane::NowUnixNano());
  json::object withdrawn = Post(*node_, "/api/protect/secure/revoke", rev.ToJSON());
  EXPECT_EQ(withdrawn["withdrawn"], true);
  EXPECT_EQ(Get(*node_, "/api/protect/secure/message?id=" + m.id)["found"], false);
  req["passphrase"] = "sesame";
  ASSERT_TRUE(node_->Client()->post("/dev/secure/open", req, &v).ok());
  EXPECT_NE(Text(v.as_object(), "error"), "");
}

// ---- two agents and the node, through the agents' local API ----

constexpr char kAgentPass[] = "correct horse battery";
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kMaanden[] = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                                "juli",    "augustus", "september", "oktober", "november", "december"};

class AgentSecure : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
    ASSERT_TRUE(node_) << why;
  }

  // A running agent set up for `email`, its mailbox confirmed when `confirm`.
  std::unique_ptr<e2e::Agent> agent(const std::string& email, const std::string& display,
                                    bool confirm) {
    auto a = std::make_unique<e2e::Agent>(node_->base(), "secure-e2e");
    EXPECT_TRUE(a->started()) << a->err();
    json::object set = a->post(
        "/api/setup",
        {{"email", email}, {"display", display}, {"passphrase", kAgentPass}, {"phrase", ""}});
    EXPECT_FALSE(set.contains("error")) << Text(set, "error");
    if (confirm) {
      EXPECT_EQ(a->call("/api/verify/request")["sent"], true);
      json::value code = node_->Dev("/dev/codes?email=" + URLEscape(email));
      json::object ok = a->post("/api/verify/confirm", {{"code", code.as_object()["code"]}});
      EXPECT_EQ(ok["verified"], true) << Text(ok, "error");
    }
    return a;
  }

  std::unique_ptr<e2e::Devnode> node_;
};

TEST_F(AgentSecure, SendListOpenWithdraw) {
  auto alice = agent("alice@example.org", "Alice Ames", true);
  auto bob = agent("bob@example.net", "", false);

  const json::array files = {
      json::object{{"name", "q3.pdf"}, {"type", "application/pdf"},
                   {"data", corvane::Base64Encode(corvane::AsBytes("%PDF-1.4 q3"))}},
      json::object{{"name", "notes.txt"}, {"data", corvane::Base64Encode(corvane::AsBytes("n"))}}};
  const json::object request{{"to", json::array{"Carol@Example.net"}},
                             {"bcc", json::array{"dave@example.net", " "}},
                             {"subject", "Quarterly figures"},
                             {"body", "The figures are attached."},
                             {"attachments", files},
                             {"passphrase", "sesame"},
                             {"days", 7}};

  // Bob's mailbox is not confirmed: refused, and nothing is listed.
  EXPECT_EQ(Text(bob->post("/api/secure/send", request), "error"),
            "confirm your mailbox first: a secure link shows its recipient who sent it, so your "
            "address has to be proven");
  json::object days91 = request;
  days91["days"] = 91;
  EXPECT_EQ(Text(alice->post("/api/secure/send", days91), "error"),
            "protect: that expiry is out of bounds");
  // 0 days is the 30-day default; 90 is the longest.
  for (auto [days, want] : {std::pair{0, 30}, {90, 90}}) {
    json::object r = request;
    r["days"] = days;
    json::object sent = alice->post("/api/secure/send", r);
    ASSERT_FALSE(sent.contains("error")) << Text(sent, "error");
    auto m = protect::SecureMessage::FromJSON(
        Get(*node_,
            "/api/protect/secure/message?id=" + Text(sent["sent"].as_object(), "id"))["message"]);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->expires_nano - m->ts_nano, want * protect::kNanosPerDay) << days;
  }

  json::object sent = alice->post("/api/secure/send", request);
  ASSERT_FALSE(sent.contains("error")) << Text(sent, "error");
  const json::object entry = sent["sent"].as_object();
  const std::string id = Text(entry, "id");
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(entry.at("to"), (json::array{"carol@example.net", "dave@example.net"}));

  // The notice, line by line.
  const std::string notice = Text(sent, "notice");
  const size_t link_at = notice.find("https://");
  ASSERT_NE(link_at, std::string::npos) << notice;
  const std::string link = notice.substr(link_at, notice.find('\n', link_at) - link_at);
  EXPECT_TRUE(link.find("/m/" + id + "#") != std::string::npos) << link;
  // The viewer of the node this agent was started with, not the built-in default address.
  EXPECT_EQ(link.rfind(node_->base() + "/view/m/", 0), 0u) << link;
  auto expires = corvane::ParseRFC3339(Text(entry, "expires"));
  ASSERT_TRUE(expires.ok());
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  corvane::CivilFromDays(expires->unix_seconds / 86400, y, mo, d);
  const std::string date = std::to_string(d) + " " + kMonths[mo - 1] + " " + std::to_string(y);
  const std::string datum = std::to_string(d) + " " + kMaanden[mo - 1] + " " + std::to_string(y);
  const std::string host = protect::LinkHost(link);
  EXPECT_EQ(notice,
            "Alice Ames (alice@example.org) sent you a confidential message with Corvane.\n\n"
            "Open it here:\n" + link + "\n\n"
            "You confirm your e-mail address with a one-time code. You do not need an account or "
            "any software.\n"
            "You also need the password Alice Ames gives you separately.\n"
            "The link opens " + host + ". The message can be opened until " + date + ".\n\n"
            "\xE2\x80\x94\n\n"
            "Alice Ames heeft u een vertrouwelijk bericht gestuurd via Corvane. Open het via de "
            "link hierboven.\n"
            "U bevestigt uw e-mailadres met een eenmalige code. Een account of software is niet "
            "nodig.\n"
            "U hebt ook het wachtwoord nodig dat Alice Ames u apart geeft.\n"
            "De link opent " + host + ". Het bericht is te openen tot " + datum + ".\n");

  // The record on the node verifies and carries a 7-day lifetime.
  json::object served = Get(*node_, "/api/protect/secure/message?id=" + id);
  ASSERT_EQ(served["found"], true);
  auto m = protect::SecureMessage::FromJSON(served["message"]);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Verify().ok());
  EXPECT_EQ(m->expires_nano - m->ts_nano, 7 * protect::kNanosPerDay);
  EXPECT_TRUE(m->pass);

  // The gateway opens it for carol with the link and the passphrase: the same text and files.
  json::value v;
  ASSERT_TRUE(node_->Client()
                  ->post("/dev/secure/open",
                         json::object{{"id", id}, {"link_key", link}, {"passphrase", "sesame"}}, &v)
                  .ok());
  json::object opened = v.as_object();
  ASSERT_FALSE(opened.contains("error")) << Text(opened, "error");
  EXPECT_EQ(opened["recipients"], (json::array{"carol@example.net"}));
  EXPECT_EQ(opened["hidden"], (json::array{"dave@example.net"}));
  json::object payload = opened["payload"].as_object();
  EXPECT_EQ(Text(payload, "subject"), "Quarterly figures");
  EXPECT_EQ(Text(payload, "body"), "The figures are attached.");
  EXPECT_EQ(Text(payload, "from"), "alice@example.org");
  EXPECT_EQ(Text(payload, "from_name"), "Alice Ames");
  EXPECT_EQ(payload["attachments"], files);

  // Listed as waiting, in a file only the user can read.
  json::object list = alice->call("/api/secure/list");
  ASSERT_EQ(list["sent"].as_array().size(), 3u);  // newest first
  EXPECT_EQ(Text(list["sent"].as_array()[0].as_object(), "id"), id);
  EXPECT_EQ(Text(list["sent"].as_array()[0].as_object(), "state"), "waiting");
  EXPECT_EQ(list["sent"].as_array()[0].as_object()["replies"], 0);
  struct stat st {};
  ASSERT_EQ(stat((alice->DataDir() + "/secure-sent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another account cannot withdraw it; the sender can, with the identifier in upper case.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Text(bob->post("/api/secure/revoke", {{"id", id}}), "error"),
            "the withdrawal is not signed by the message's sender");
  json::object withdrawn = alice->post("/api/secure/revoke", {{"ID", upper}});
  EXPECT_EQ(withdrawn["withdrawn"], true) << Text(withdrawn, "error");
  list = alice->call("/api/secure/list");
  EXPECT_EQ(Text(list["sent"].as_array()[0].as_object(), "state"), "withdrawn");
  EXPECT_EQ(Get(*node_, "/api/protect/secure/message?id=" + id)["found"], false);
}

std::vector<std::string> SignalNames(const json::object& verdict) {
  std::vector<std::string> out;
  for (const auto& sig : verdict.at("signals").as_array())
    out.push_back(Text(sig.as_object(), "name"));
  return out;
}

// The notice with one byte of the sealed reply's ciphertext changed, still a readable envelope.
std::string AlterSealedBlock(const std::string& notice) {
  const std::string begin = "kelenc:v1:";
  const size_t at = notice.find(begin);
  const size_t end = notice.find("\n-----END", at);
  std::string b64 = notice.substr(at + begin.size(), end - at - begin.size());
  std::erase(b64, '\n');  // the envelope's lines
  auto raw = corvane::Base64Decode(b64);
  json::value env = *corvane::ParseJSON(corvane::AsString(*raw));
  Bytes ct = *corvane::Base64Decode(std::string(env.as_object()["ct"].as_string()));
  ct[ct.size() / 2] ^= 1;
  env.as_object()["ct"] = corvane::Base64Encode(ct);
  return notice.substr(0, at) + begin + corvane::Base64Encode(corvane::AsBytes(corvane::ToJSON(env))) +
         notice.substr(end);
}

TEST_F(AgentSecure, RepliesCheckedBySender) {
  auto alice = agent("alice@example.org", "Alice", true);
  auto bob = agent("bob@example.net", "Bob", true);

  auto send = [&](e2e::Agent& a, const std::string& to, const std::string& subject) {
    json::object sent = a.post("/api/secure/send", {{"to", json::array{to}},
                                                    {"subject", subject},
                                                    {"body", "Please confirm."}});
    EXPECT_FALSE(sent.contains("error")) << Text(sent, "error");
    return Text(sent["sent"].as_object(), "id");
  };
  auto reply = [&](const std::string& thread, const json::array& files) {
    json::value v;
    EXPECT_TRUE(node_->Client()
                    ->post("/dev/secure/reply",
                           json::object{{"thread", thread},
                                        {"from", "carol@example.net"},
                                        {"text", "Confirmed, see the signed copy."},
                                        {"files", files}},
                           &v)
                    .ok());
    EXPECT_TRUE(v.is_object() && !v.as_object().contains("error")) << corvane::ToJSON(v);
    return v.as_object();
  };
  auto check = [&](e2e::Agent& a, const std::string& from, const std::string& body) {
    json::object r = a.post("/api/check", {{"from", from}, {"subject", "Reply"}, {"body", body}});
    EXPECT_FALSE(r.contains("error")) << Text(r, "error");
    return r;
  };

  const std::string thread = send(*alice, "carol@example.net", "Contract");
  const json::array files = {json::object{
      {"name", "signed.pdf"}, {"type", "application/pdf"},
      {"data", corvane::Base64Encode(corvane::AsBytes("%PDF signed"))}}};
  json::object written = reply(thread, files);
  const std::string notice = Text(written, "notice");
  const std::string gateway_from = Text(written, "mail_from");
  EXPECT_GE(node_->CloseEpoch(), 1);

  // Confirmed: the reply's own verdict and text.
  json::object r = check(*alice, gateway_from, notice);
  json::object verdict = r["verdict"].as_object();
  EXPECT_EQ(Text(verdict, "outcome"), "secure_reply");
  EXPECT_EQ(Text(verdict, "risk"), "good");
  EXPECT_EQ(verdict["encrypted"], true);
  EXPECT_EQ(Text(verdict, "headline"), "Secure reply from carol@example.net");
  EXPECT_EQ(Text(verdict, "detail"),
            "Written in the Corvane secure viewer, in answer to your message \xE2\x80\x9C"
            "Contract\xE2\x80\x9D, by someone who confirmed control of carol@example.net with a "
            "one-time code. It was encrypted for you, so your mail provider could not read it.");
  EXPECT_EQ(SignalNames(verdict),
            (std::vector<std::string>{"content", "thread", "identity", "files", "anchored"}));
  const json::array& signals = verdict["signals"].as_array();
  EXPECT_EQ(Text(signals[3].as_object(), "detail"),
            "It carries 1 file(s), checked with the reply: \xE2\x80\x9Csigned.pdf\xE2\x80\x9D. "
            "Save them from the Corvane plugin or the secure viewer.");
  EXPECT_TRUE(Text(signals[4].as_object(), "detail").starts_with("Written no later than "));
  EXPECT_EQ(Text(r, "decrypted"), "Confirmed, see the signed copy.");
  json::object list = alice->call("/api/secure/list");
  EXPECT_EQ(list["sent"].as_array()[0].as_object()["replies"], 1);

  // One byte of the sealed block changed: tampered.
  r = check(*alice, gateway_from, AlterSealedBlock(notice));
  verdict = r["verdict"].as_object();
  EXPECT_EQ(Text(verdict, "outcome"), "tampered");
  EXPECT_EQ(Text(verdict, "risk"), "danger");
  EXPECT_EQ(SignalNames(verdict), std::vector<std::string>{"content"});
  EXPECT_EQ(Text(r, "decrypted"), "");

  // Forwarded from another address: not confirmed, and judged the ordinary way with a warning.
  for (const std::string from : {"carol@example.net", "secure@example.invalid"}) {
    r = check(*alice, from, notice);
    verdict = r["verdict"].as_object();
    EXPECT_NE(Text(verdict, "outcome"), "secure_reply") << from;
    EXPECT_EQ(Text(verdict, "risk"), "caution") << from;
    EXPECT_EQ(Text(verdict, "headline"), "Could not confirm this reply") << from;
    const json::array& s = verdict["signals"].as_array();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(Text(s.back().as_object(), "detail"),
              "It claims to be a reply written in the Corvane secure viewer, but it was not sent "
              "from the gateway's address.")
        << from;
  }
  // Text added around the notice.
  r = check(*alice, gateway_from, notice + "\n-- \nSent from my phone\n");
  EXPECT_EQ(Text(r["verdict"].as_object()["signals"].as_array().back().as_object(), "detail"),
            "It claims to be a reply written in the Corvane secure viewer, but it carries text "
            "around the reply that the gateway did not write.");

  // Forgeries the network's records show up: a reply it does not have, and (for an agent whose
  // first list of gateways has none) one relayed by a gateway the validators have not authorised.
  auto reason = [&](e2e::Agent& a, const std::string& body) {
    json::object got = check(a, gateway_from, body);
    json::object v = got["verdict"].as_object();
    EXPECT_NE(Text(v, "outcome"), "secure_reply");
    EXPECT_EQ(Text(got, "decrypted"), "");
    const json::array& s = v["signals"].as_array();
    return s.empty() ? std::string() : Text(s.back().as_object(), "detail");
  };
  const std::string id = notice.substr(notice.rfind(':') + 1, 64);
  std::string unknown = notice;
  unknown.replace(unknown.rfind(id), id.size(), std::string(64, 'e'));
  EXPECT_EQ(reason(*alice, unknown),
            "It claims to be a reply written in the Corvane secure viewer, but it points to a "
            "reply the network does not have (it may have expired).");
  node_->SetFaults({{"drop_gateways", true}});
  auto dave = agent("dave@example.org", "Dave", true);
  EXPECT_EQ(reason(*dave, notice),
            "It claims to be a reply written in the Corvane secure viewer, but the reply it "
            "points to was relayed by a gateway the Kelvora validators have not authorised.");
  node_->SetFaults({{"reset", true}});

  // A reply to Bob's secure link, reaching Alice: for someone else.
  const std::string bobs = send(*bob, "carol@example.net", "Bob's question");
  json::object to_bob = reply(bobs, {});
  r = check(*alice, Text(to_bob, "mail_from"), Text(to_bob, "notice"));
  verdict = r["verdict"].as_object();
  EXPECT_EQ(Text(verdict, "outcome"), "suspicious");
  EXPECT_EQ(Text(verdict, "headline"), "This reply is for someone else");
  EXPECT_EQ(SignalNames(verdict), std::vector<std::string>{"reply"});
  // Bob's own check of it: confirmed, a version 1 reply without a files signal.
  r = check(*bob, Text(to_bob, "mail_from"), Text(to_bob, "notice"));
  verdict = r["verdict"].as_object();
  EXPECT_EQ(Text(verdict, "outcome"), "secure_reply");
  EXPECT_EQ(SignalNames(verdict), (std::vector<std::string>{"content", "thread", "identity"}));

  // Once the message is withdrawn, a reply to it no longer confirms.
  EXPECT_EQ(alice->post("/api/secure/revoke", {{"id", thread}})["withdrawn"], true);
  r = check(*alice, gateway_from, notice);
  EXPECT_EQ(Text(r["verdict"].as_object()["signals"].as_array().back().as_object(), "detail"),
            "It claims to be a reply written in the Corvane secure viewer, but the message it "
            "answers is no longer on the network.");
}

// ---- replies a dishonest gateway signed, written straight into the node's store ----

class ForgedReplies : public AgentSecure {
 protected:
  void SetUp() override {
    std::string why;
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions{}, &why);  // a data folder: its store and key
    ASSERT_TRUE(node_) << why;
    auto gw = corvane::devnode::LoadOrMakeNodeKey(node_->data_dir() + "/gateway.seed");
    ASSERT_TRUE(gw.ok());
    gateway_.emplace(std::move(*gw));
    auto store = corvane::devnode::Store::Open(node_->data_dir() + "/devnode.db");
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::move(*store);
  }

  void put(const char* kind, const std::string& group, const std::string& id,
           const json::value& record) {
    Status st = store_->Run([&](corvane::devnode::Txn& tx) {
      return tx.Put(kind, group, id, corvane::ToJSON(record), corvane::NowUnixNano());
    });
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  std::optional<crypto::Ed25519Key> gateway_;
  std::unique_ptr<corvane::devnode::Store> store_;
};

TEST_F(ForgedReplies, FailClosed) {
  auto alice = agent("alice@example.org", "Alice", true);
  json::object sent = alice->post("/api/secure/send", {{"to", json::array{"carol@example.net"}},
                                                       {"subject", "Contract"},
                                                       {"body", "Please confirm."}});
  ASSERT_FALSE(sent.contains("error")) << Text(sent, "error");
  const std::string thread = Text(sent["sent"].as_object(), "id");
  auto message = protect::SecureMessage::FromJSON(
      Get(*node_, "/api/protect/secure/message?id=" + thread)["message"]);
  ASSERT_TRUE(message.ok());
  // The gateway's own address, from a reply it wrote honestly.
  json::value honest;
  ASSERT_TRUE(node_->Client()
                  ->post("/dev/secure/reply",
                         json::object{{"thread", thread}, {"from", "carol@example.net"},
                                      {"text", "Yes."}},
                         &honest)
                  .ok());
  const std::string gateway_from = Text(honest.as_object(), "mail_from");
  ASSERT_FALSE(gateway_from.empty()) << corvane::ToJSON(honest);

  // A message that verifies but is sealed only for a gateway of no network.
  const SecureSender other = SecureSender::Make("alice@example.org");
  const crypto::Ed25519Key stray = *crypto::Ed25519Key::Generate();
  protect::ViewerKey stray_key;
  stray_key.gateway_pub = stray.Public();
  stray_key.viewer_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
  stray_key.domain = "example.org";
  stray_key.ts_nano = corvane::NowUnixNano();
  stray_key.signature = stray.Sign(stray_key.Signable());
  protect::SecureBuildInput in;
  in.signing = other.Private();
  in.reply_pub = other.account.enc_pub;
  in.from = other.account.email;
  in.payload = protect::SecurePayload{};
  in.payload->subject = "Contract";
  in.recipients = {"carol@example.net"};
  in.gateways = {stray_key};
  auto unsealed = protect::BuildSecureMessage(in);
  ASSERT_TRUE(unsealed.ok()) << unsealed.error().text();
  put(corvane::devnode::kSecureMessageKind, unsealed->message.sender, unsealed->message.id,
      unsealed->message.ToJSON());

  const protect::SecureAttachment pdf{"signed.pdf", "application/pdf",
                                      corvane::ToBytes("%PDF signed")};
  const std::string lead = "It claims to be a reply written in the Corvane secure viewer, but ";
  const std::string passed_off = "This reply was passed off as someone else's";
  const std::string files_warn =
      "The reply says it carries files, but they could not be opened. Do not trust a copy of them "
      "from elsewhere.";
  struct Case {
    const char* name;
    std::function<void(corvane::test::ReplyForgery&)> forge;
    bool break_signature;   // a field changed after the gateway signed
    std::string outcome;    // expected
    std::string last_word;  // the last signal's detail, or the headline of a tampered verdict
  };
  const std::vector<Case> cases = {
      {"honest, with a file", [&](auto& f) { f.files = {pdf}; }, false, "secure_reply",
       "It carries 1 file(s), checked with the reply: \xE2\x80\x9Csigned.pdf\xE2\x80\x9D. Save "
       "them from the Corvane plugin or the secure viewer."},
      {"record fails its checks", [](auto&) {}, true, "",
       lead + "the reply it points to does not check out."},
      {"message not sealed for the gateway",
       [&](auto& f) {
         f.thread = unsealed->message.id;
         f.reply_pub = unsealed->message.reply_pub;
         f.sender_address = unsealed->message.sender;
       },
       false, "", lead + "it was relayed by a gateway the message was not sealed for."},
      {"text for another conversation", [](auto& f) { f.content_thread = std::string(64, 'c'); },
       false, "tampered", passed_off},
      {"text by another author",
       [](auto& f) { f.content_author = std::string("mallory@example.net"); }, false, "tampered",
       passed_off},
      {"files of another conversation",
       [&](auto& f) {
         f.files = {pdf};
         f.files_thread = std::string(64, 'c');
       },
       false, "secure_reply", files_warn},
      {"files miscounted",
       [&](auto& f) {
         f.files = {pdf};
         f.files_count = 2;
       },
       false, "secure_reply", files_warn},
  };
  for (const Case& c : cases) {
    corvane::test::ReplyForgery f;
    f.thread = thread;
    f.reply_pub = message->reply_pub;
    f.sender_address = message->sender;
    f.ts_nano = corvane::NowUnixNano();
    c.forge(f);
    auto built = corvane::test::ForgeSecureReply(f, *gateway_);
    ASSERT_TRUE(built.ok()) << c.name << ": " << built.error().text();
    protect::SecureReply record = built->reply;
    if (c.break_signature) record.ts_nano += 1;
    put(corvane::devnode::kSecureReplyKind, f.thread, record.id, record.ToJSON());

    json::object r =
        alice->post("/api/check", {{"from", gateway_from},
                                   {"subject", "Reply"},
                                   {"body", protect::ReplyMailBody(built->envelope, record.id)}});
    ASSERT_FALSE(r.contains("error")) << c.name << ": " << Text(r, "error");
    json::object verdict = r["verdict"].as_object();
    const json::array& signals = verdict["signals"].as_array();
    ASSERT_FALSE(signals.empty()) << c.name;
    const json::object& last = signals.back().as_object();
    if (c.outcome.empty()) {  // not confirmed: judged the ordinary way, with the reason
      EXPECT_NE(Text(verdict, "outcome"), "secure_reply") << c.name;
      EXPECT_EQ(Text(verdict, "headline"), "Could not confirm this reply") << c.name;
      EXPECT_EQ(Text(last, "detail"), c.last_word) << c.name;
      EXPECT_EQ(Text(r, "decrypted"), "") << c.name;
    } else if (c.outcome == "tampered") {
      EXPECT_EQ(Text(verdict, "outcome"), "tampered") << c.name;
      EXPECT_EQ(Text(verdict, "risk"), "danger") << c.name;
      EXPECT_EQ(Text(verdict, "headline"), c.last_word) << c.name;
      EXPECT_EQ(Text(r, "decrypted"), "") << c.name;
    } else {  // confirmed; the files signal says whether they opened
      EXPECT_EQ(Text(verdict, "outcome"), "secure_reply") << c.name;
      EXPECT_EQ(Text(r, "decrypted"), f.text) << c.name;
      const auto files = std::find_if(signals.begin(), signals.end(), [](const json::value& s) {
        return Text(s.as_object(), "name") == "files";
      });
      ASSERT_NE(files, signals.end()) << c.name;
      EXPECT_EQ(Text(files->as_object(), "detail"), c.last_word) << c.name;
      EXPECT_EQ(Text(files->as_object(), "status"), c.last_word == files_warn ? "warn" : "pass")
          << c.name;
    }
  }
}

// ---- through real mail peers: the gateway mails the notice, the watcher tags it ----

TEST(SecureMailPeers, ReplyNoticeInTheInboxIsTaggedVerified) {
  std::string why;
  auto peers = e2e::MailPeers::Start({}, &why);
  ASSERT_TRUE(peers) << why;
  e2e::DevnodeOptions o = e2e::DevnodeOptions::InMemory();
  o.extra_args = {"--smtp", "127.0.0.1:" + std::to_string(peers->smtp_port())};
  auto node = e2e::Devnode::Start(o, &why);
  ASSERT_TRUE(node) << why;
  // The agent trusts the peers' private certificate authority.
  setenv("SSL_CERT_FILE", peers->ca_file().c_str(), 1);
  e2e::Agent alice(node->base(), "secure-peers");
  ASSERT_TRUE(alice.started()) << alice.err();
  json::object set = alice.post("/api/setup", {{"email", "alice@example.test"},
                                               {"display", "Alice"},
                                               {"passphrase", kAgentPass},
                                               {"phrase", ""}});
  ASSERT_FALSE(set.contains("error")) << Text(set, "error");
  ASSERT_EQ(alice.call("/api/verify/request")["sent"], true);
  json::value code = node->Dev("/dev/codes?email=alice%40example.test");
  ASSERT_EQ(alice.post("/api/verify/confirm", {{"code", code.as_object()["code"]}})["verified"],
            true);

  json::object sent = alice.post("/api/secure/send", {{"to", json::array{"carol@example.net"}},
                                                      {"subject", "Contract"},
                                                      {"body", "Please sign."}});
  ASSERT_FALSE(sent.contains("error")) << Text(sent, "error");
  json::value written;
  ASSERT_TRUE(node->Client()
                  ->post("/dev/secure/reply",
                         json::object{{"thread", sent["sent"].as_object()["id"]},
                                      {"from", "carol@example.net"},
                                      {"text", "Signed."}},
                         &written)
                  .ok());
  ASSERT_FALSE(written.as_object().contains("error")) << corvane::ToJSON(written);
  node->CloseEpoch();

  // The verification mail and the reply notice.
  auto inbox = peers->WaitForMessages("alice@example.test", 2);
  ASSERT_EQ(inbox.size(), 2u) << peers->postfix_log();
  json::object started = alice.post("/api/watch/start", {{"host", "127.0.0.1"},
                                                         {"port", peers->imaps_port()},
                                                         {"username", "alice@example.test"},
                                                         {"password", "alice-pw"}});
  ASSERT_FALSE(started.contains("error")) << Text(started, "error");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const e2e::MailboxMessage* notice = nullptr;
  while (std::chrono::steady_clock::now() < deadline) {
    inbox = peers->WaitForMessages("alice@example.test", 2);
    notice = nullptr;
    for (const auto& m : inbox)
      if (m.raw.find("corvane-reply:v1:") != std::string::npos) notice = &m;
    if (notice != nullptr && notice->HasFlag("CVNChecked")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->HasFlag("CVNChecked")) << alice.err();
  EXPECT_TRUE(notice->HasFlag("CVNVerified")) << alice.err();
  alice.call("/api/watch/stop", "POST");
}

// ---- a mail message turned into a secure link, in this process ----

TEST_F(DevnodeSecure, MailMessageBecomesTheNoticeMessage) {
  corvane::app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  const std::string home = e2e::TempDir("secure-raw");
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto app = corvane::app::App::New(node_->base(), true);
  ASSERT_TRUE(app->Setup("", kAgentPass, "alice@example.org", "").ok());
  ASSERT_TRUE(app->publisher().RequestVerification().ok());
  json::value code = node_->Dev("/dev/codes?email=alice%40example.org");
  ASSERT_TRUE(
      app->publisher().ConfirmVerification(std::string(code.as_object()["code"].as_string())).ok());

  const std::string pdf = "%PDF-1.4 quarterly";
  const std::string raw =
      "From: Alice <alice@example.org>\r\n"
      "To: Carol <carol@example.net>\r\n"
      "Cc: erin@example.net\r\n"
      "Bcc: hidden@example.net\r\n"
      "Subject: =?utf-8?q?=5BSecure=5D_Quarterly_figures_=E2=82=AC?=\r\n"
      "Message-ID: <m1@example.org>\r\n"
      "x-mailer: Test\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe figures are attached.\r\n"
      "--alt\r\nContent-Type: text/html\r\n\r\n<p>The figures are attached.</p>\r\n--alt--\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"q3.pdf\"\r\n"
      "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      corvane::Base64Encode(corvane::AsBytes(pdf)) + "\r\n--b1--\r\n";
  const std::vector<std::string> envelope = {"<carol@example.net>", "erin@example.net",
                                             "Dave <DAVE@example.net>"};
  ASSERT_TRUE(corvane::app::SecureRequested(raw));
  auto replaced = corvane::app::SecureRaw(*app, raw, envelope);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();

  // Headers kept but for Bcc and the MIME ones; the subject without the tag; only the notice.
  const std::string& out = *replaced;
  const size_t split = out.find("\r\n\r\n");
  const std::string head = out.substr(0, split + 2), body = out.substr(split + 4);
  EXPECT_NE(head.find("From: Alice <alice@example.org>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Message-Id: <m1@example.org>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Mailer: Test\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bcc"), std::string::npos) << head;
  EXPECT_EQ(head.find("multipart"), std::string::npos) << head;
  EXPECT_NE(head.find("Subject: =?utf-8?q?Quarterly_figures_=E2=82=AC?=\r\n"), std::string::npos)
      << head;
  EXPECT_TRUE(head.ends_with("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Transfer-Encoding: 8bit\r\n"))
      << head;
  EXPECT_TRUE(body.starts_with("alice@example.org sent you a confidential message with Corvane."
                               "\r\n\r\nOpen it here:\r\n"))
      << body;
  EXPECT_EQ(body.find("figures are attached"), std::string::npos);
  EXPECT_EQ(body.find("%PDF"), std::string::npos);
  EXPECT_EQ(body.find('\n', 0) - 1, body.find("\r\n"));

  // The secure message: the envelope-only recipient blind-copied, the PDF its only file.
  const size_t link_at = body.find("https://");
  const std::string link = body.substr(link_at, body.find("\r\n", link_at) - link_at);
  const std::string id = link.substr(link.find("/m/") + 3, 64);
  json::value v;
  ASSERT_TRUE(node_->Client()->post("/dev/secure/open", json::object{{"id", id}, {"link_key", link}},
                                    &v).ok());
  json::object opened = v.as_object();
  ASSERT_FALSE(opened.contains("error")) << Text(opened, "error");
  EXPECT_EQ(opened["recipients"], (json::array{"carol@example.net", "erin@example.net"}));
  EXPECT_EQ(opened["hidden"], (json::array{"dave@example.net"}));
  json::object payload = opened["payload"].as_object();
  EXPECT_EQ(Text(payload, "subject"), "Quarterly figures \xE2\x82\xAC");
  EXPECT_EQ(Text(payload, "body"), "The figures are attached.");
  ASSERT_EQ(payload["attachments"].as_array().size(), 1u);
  EXPECT_EQ(Text(payload["attachments"].as_array()[0].as_object(), "name"), "q3.pdf");
  EXPECT_EQ(Text(payload["attachments"].as_array()[0].as_object(), "data"),
            corvane::Base64Encode(corvane::AsBytes(pdf)));

  // A message the walk refuses sends nothing: containers nested six deep beside the text.
  std::string nested = "--b0\r\nContent-Type: application/pdf\r\n\r\nx\r\n--b0--\r\n";
  for (int i = 0; i < 5; ++i) {
    const std::string inner = "b" + std::to_string(i), outer = "b" + std::to_string(i + 1);
    nested = "--" + outer + "\r\nContent-Type: multipart/mixed; boundary=\"" + inner +
             "\"\r\n\r\n" + nested + "--" + outer + "--\r\n";
  }
  const std::string bomb_mail =
      "From: alice@example.org\r\nTo: carol@example.net\r\nSubject: [secure] bomb\r\n"
      "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n"
      "--top\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
      "--top\r\nContent-Type: multipart/mixed; boundary=\"b5\"\r\n\r\n" +
      nested + "--top--\r\n";
  const auto before = corvane::app::LoadSecureSent(home + "/Corvane/secure-sent.json").size();
  auto refused = corvane::app::SecureRaw(*app, bomb_mail, {"carol@example.net"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), corvane::app::kSecureTooComplex);
  EXPECT_EQ(corvane::app::LoadSecureSent(home + "/Corvane/secure-sent.json").size(), before);
  EXPECT_EQ(before, 1u);
  app.reset();  // its identity watch may still be writing into the folder
  std::filesystem::remove_all(home);
}

// ---- more gateways than a message can carry ----

TEST(SecureGateways, TheFirstEightTrustedInTheNodesOrder) {
  auto keys = corvane::devnode::LoadDevKeys(corvane::devnode::DefaultDevKeysDir());
  ASSERT_TRUE(keys.ok());
  // Ten authorised gateways, listed with a forged viewer key, a repeat and an unauthorised one.
  std::vector<crypto::Ed25519Key> gateways;
  json::array auths, viewer_keys;
  auto viewer_key = [](const crypto::Ed25519Key& gw) {
    protect::ViewerKey vk;
    vk.gateway_pub = gw.Public();
    vk.viewer_pub = *crypto::X25519PublicFromScalar(crypto::RandomOrDie(32));
    vk.domain = "example.org";
    vk.ts_nano = corvane::NowUnixNano();
    vk.signature = gw.Sign(vk.Signable());
    return vk;
  };
  for (int i = 0; i < 10; ++i) {
    gateways.push_back(*crypto::Ed25519Key::Generate());
    corvane::app::GatewayAuth a;
    a.gateway_pub = gateways.back().Public();
    a.domain = "gw" + std::to_string(i) + ".example";
    a.issuer_pub = keys->validators[0].Public();
    a.ts_nano = corvane::NowUnixNano();
    a.signature = keys->validators[0].Sign(
        corvane::app::GatewayAuthSignable(a.gateway_pub, a.domain, a.ts_nano));
    auths.push_back(a.ToJSON());
  }
  protect::ViewerKey forged = viewer_key(gateways[0]);
  forged.domain = "other.example";  // no longer what was signed
  viewer_keys.push_back(forged.ToJSON());
  viewer_keys.push_back(viewer_key(*crypto::Ed25519Key::Generate()).ToJSON());  // not authorised
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    viewer_keys.push_back(viewer_key(gateways[i]).ToJSON());
    if (i == 1) viewer_keys.push_back(viewer_key(gateways[1]).ToJSON());  // listed twice
    if (expected.size() < 8) expected.push_back(corvane::HexEncode(gateways[i].Public()));
  }

  corvane::devnode::ServerOptions so;
  so.port = 0;
  so.tls = false;
  const json::value gw_answer = json::object{{"gateways", auths}};
  const json::value vk_answer = json::object{{"gateways", viewer_keys}};
  auto server = corvane::devnode::HTTPServer::Start(so, [&](const corvane::devnode::Request& r) {
    corvane::devnode::Response out;
    if (r.path == "/api/protect/gateways")
      out.body = corvane::ToJSON(gw_answer);
    else if (r.path == "/api/protect/secure/gateways")
      out.body = corvane::ToJSON(vk_answer);
    else
      out = corvane::devnode::ErrorResponse(404, "no such endpoint");
    return out;
  });
  ASSERT_TRUE(server.ok()) << server.error().text();
  std::thread serving([s = server->get()] { s->Run(false); });

  const std::string home = e2e::TempDir("secure-gateways");
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto app = corvane::app::App::New("http://127.0.0.1:" + std::to_string((*server)->port()), true);
  auto picked = corvane::app::ViewerKeys(*app);
  (*server)->Stop();
  serving.join();
  app.reset();  // its identity watch may still be writing into the folder
  std::filesystem::remove_all(home);
  ASSERT_TRUE(picked.ok()) << picked.error().text();
  std::vector<std::string> got;
  for (const auto& k : *picked) got.push_back(corvane::HexEncode(k.gateway_pub));
  EXPECT_EQ(got, expected);
}

// ---- through the SMTP proxy: a [secure] mail becomes the notice ----

// Sends `raw` through the proxy with Python's smtplib; the final reply code and text.
std::pair<int, std::string> Submit(int port, const std::string& user, const std::string& password,
                                   const std::string& from, const std::vector<std::string>& to,
                                   const std::string& raw) {
  static const char* kScript = R"PY(
import smtplib, sys, json, os, base64
a = json.loads(os.environ['SEND'])
try:
    c = smtplib.SMTP('127.0.0.1', a['port'], timeout=120)
    c.login(a['user'], a['password'])
    c.sendmail(a['from'], a['to'], base64.b64decode(a['raw']))
    c.quit()
    out = {'code': 250, 'text': ''}
except smtplib.SMTPResponseException as e:
    out = {'code': e.smtp_code, 'text': e.smtp_error.decode('utf-8', 'replace')}
except Exception as e:
    out = {'code': 0, 'text': repr(e)}
sys.stdout.write(json.dumps(out))
)PY";
  json::array rcpts;
  for (const auto& t : to) rcpts.emplace_back(t);
  json::object arg{{"port", port}, {"user", user}, {"password", password}, {"from", from},
                   {"to", rcpts}, {"raw", corvane::Base64Encode(corvane::AsBytes(raw))}};
  std::string out;
  e2e::MailPeers::python({kScript}, {"SEND=" + corvane::ToJSON(arg)}, &out);
  auto v = corvane::ParseJSON(out);
  if (!v.ok() || !v->is_object()) return {0, out};
  return {static_cast<int>(v->as_object().at("code").to_number<int64_t>()),
          std::string(v->as_object().at("text").as_string())};
}

TEST(SecureProxy, TaggedMailBecomesTheNoticeAndFailsClosed) {
  std::string why;
  e2e::MailPeersOptions po;
  po.users = {{"alice@example.test", "alice-pw"}, {"bob@example.test", "bob-pw"}};
  auto peers = e2e::MailPeers::Start(po, &why);
  ASSERT_TRUE(peers) << why;
  auto node = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
  ASSERT_TRUE(node) << why;
  e2e::Agent alice(node->base(), "secure-proxy", {"SSL_CERT_FILE=" + peers->ca_file()});
  ASSERT_TRUE(alice.started()) << alice.err();
  ASSERT_FALSE(alice.post("/api/setup", {{"email", "alice@example.test"},
                                          {"passphrase", kAgentPass},
                                          {"phrase", ""}})
                   .contains("error"));
  ASSERT_EQ(alice.call("/api/verify/request")["sent"], true);
  json::value code = node->Dev("/dev/codes?email=alice%40example.test");
  ASSERT_EQ(alice.post("/api/verify/confirm", {{"code", code.as_object()["code"]}})["verified"],
            true);
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int listen = e2e::FreePort();
    json::object r = alice.post("/api/proxy/start", {{"host", "127.0.0.1"},
                                                      {"port", peers->submission_port()},
                                                      {"implicitTLS", false},
                                                      {"listenport", listen}});
    if (!r.contains("error")) port = listen;
  }
  ASSERT_NE(port, 0);

  const std::string pdf = "%PDF-1.4 quarterly figures";
  auto mail = [&](const std::string& subject) {
    return "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe figures are attached.\r\n"
           "--b1\r\nContent-Type: application/pdf; name=\"q3.pdf\"\r\n"
           "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           corvane::Base64Encode(corvane::AsBytes(pdf)) + "\r\n--b1--\r\n";
  };
  auto sent = Submit(port, "alice@example.test", "alice-pw", "alice@example.test",
                     {"bob@example.test"}, mail("[Secure] Quarterly figures"));
  ASSERT_EQ(sent.first, 250) << sent.second;
  auto inbox = peers->WaitForMessages("bob@example.test", 1);
  ASSERT_EQ(inbox.size(), 1u) << peers->postfix_log();
  const std::string& raw = inbox[0].raw;
  EXPECT_NE(raw.find("Subject: Quarterly figures\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("sent you a confidential message with Corvane."), std::string::npos) << raw;
  EXPECT_EQ(raw.find("The figures are attached."), std::string::npos) << raw;
  EXPECT_EQ(raw.find(corvane::Base64Encode(corvane::AsBytes(pdf))), std::string::npos);
  EXPECT_EQ(raw.find("application/pdf"), std::string::npos);

  // The secure message carries the PDF.
  const std::string body = corvane::app::ReadableText(raw);
  const size_t link_at = body.find("https://");
  ASSERT_NE(link_at, std::string::npos) << body;
  const std::string link = body.substr(link_at, body.find_first_of("\r\n", link_at) - link_at);
  const std::string id = link.substr(link.find("/m/") + 3, 64);
  json::value v;
  ASSERT_TRUE(node->Client()->post("/dev/secure/open", json::object{{"id", id}, {"link_key", link}},
                                   &v).ok());
  ASSERT_FALSE(v.as_object().contains("error")) << corvane::ToJSON(v);
  json::object payload = v.as_object()["payload"].as_object();
  ASSERT_EQ(payload["attachments"].as_array().size(), 1u);
  EXPECT_EQ(Text(payload["attachments"].as_array()[0].as_object(), "name"), "q3.pdf");

  // A message the walk refuses: 554, and nothing goes upstream.
  std::string nested = "--b0\r\nContent-Type: application/pdf\r\n\r\nx\r\n--b0--\r\n";
  for (int i = 0; i < 5; ++i) {
    const std::string inner = "b" + std::to_string(i), outer = "b" + std::to_string(i + 1);
    nested = "--" + outer + "\r\nContent-Type: multipart/mixed; boundary=\"" + inner +
             "\"\r\n\r\n" + nested + "--" + outer + "--\r\n";
  }
  sent = Submit(port, "alice@example.test", "alice-pw", "alice@example.test", {"bob@example.test"},
                "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: [secure] bomb\r\n"
                "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n"
                "--top\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
                "--top\r\nContent-Type: multipart/mixed; boundary=\"b5\"\r\n\r\n" +
                    nested + "--top--\r\n");
  EXPECT_EQ(sent.first, 554) << sent.second;
  EXPECT_NE(sent.second.find("cannot take apart"), std::string::npos) << sent.second;

  // The node down: 451, and nothing goes upstream.
  node->Stop();
  sent = Submit(port, "alice@example.test", "alice-pw", "alice@example.test", {"bob@example.test"},
                mail("[secure] While the node is down"));
  EXPECT_EQ(sent.first, 451) << sent.second;
  // A message sent straight to the mail server afterwards marks the end: once it is delivered,
  // anything the proxy had passed on before it would be there too.
  sent = Submit(peers->plain_port(), "alice@example.test", "alice-pw", "alice@example.test",
                {"bob@example.test"}, mail("After the refusal"));
  ASSERT_EQ(sent.first, 250) << sent.second;
  inbox = peers->WaitForMessages("bob@example.test", 2);
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_NE(inbox[1].raw.find("After the refusal"), std::string::npos) << inbox[1].raw;
  EXPECT_EQ(inbox[1].raw.find("While the node is down"), std::string::npos);
  alice.call("/api/proxy/stop", "POST");
}

}  // namespace
