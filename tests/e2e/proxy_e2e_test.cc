// The outgoing SMTP proxy end to end: real mail clients (swaks, Python's smtplib) submit to
// Alice's running agent, which protects and hands each message to a real Postfix (STARTTLS or
// TLS, AUTH through Dovecot) that delivers into Dovecot; Bob's agent checks what arrived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "agent_fixture.h"
#include "app/outgoing/mime_read.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "devnode_fixture.h"
#include "mail_peers.h"
#include "net/smtp_client.h"
#include "net/smtp_protocol.h"
#include "support/ports.h"
#include "support/raw_socket.h"

namespace e2e {
namespace {

namespace json = corvane::json;
using corvane::Mutex;
using corvane::MutexLock;
using corvane::test::RawConn;
using json::object;

// Every agent that setUp() prepares gets this passphrase, and the unlock in
// UnprotectableMailIsRelayedByteForByte must send the same one.
constexpr char kPass[] = "agent passphrase";
constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";
constexpr char kCarol[] = "carol@example.test";  // has a mailbox but no published key
// What the status gives as last_at before the first message of a run and after a stop. The tests
// compare it as text, so the spelling has to match exactly.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

std::string Str(const object& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}
int64_t Num(const object& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_int64() ? it->value().as_int64() : -1;
}

// One submission through Python's smtplib: per message the final reply code (250 when
// accepted) and text; code 0 with "error" for a failure outside SMTP.
struct Sent {
  int code = 0;
  std::string text;
};
// Runs a Python child that sends all of raws over one connection, with results in the same order.
// An empty user skips the login. A failed connection or login ends the script with a single entry,
// so four messages may yield one result; callers therefore check the size before they index. When
// all recipients are refused, the reply to the first of them stands for the message.
std::vector<Sent> SendWithSmtplib(int port, const std::string& user, const std::string& password,
                                  const std::string& from, const std::vector<std::string>& to,
                                  const std::vector<std::string>& raws) {
  static const char* kScript = R"PY(
import smtplib, sys, json, os, base64
a = json.load(open(os.environ['SEND_FILE']))
out = []
try:
    c = smtplib.SMTP('127.0.0.1', a['port'], timeout=300)
    c.ehlo('client.test')
    if a['user']:
        c.login(a['user'], a['password'])
    for m in a['messages']:
        try:
            c.sendmail(a['from'], a['to'], base64.b64decode(m))
            out.append({'code': 250, 'text': ''})
        except smtplib.SMTPResponseException as e:
            out.append({'code': e.smtp_code, 'text': e.smtp_error.decode('utf-8', 'replace')})
            c.rset()
        except smtplib.SMTPRecipientsRefused as e:
            code, text = list(e.recipients.values())[0]
            out.append({'code': code, 'text': text.decode('utf-8', 'replace')})
            c.rset()
    c.quit()
except smtplib.SMTPResponseException as e:
    out.append({'code': e.smtp_code, 'text': e.smtp_error.decode('utf-8', 'replace')})
except Exception as e:
    out.append({'code': 0, 'text': repr(e)})
sys.stdout.write(json.dumps(out))
)PY";
  json::array msgs;
  // Base64 carries 8-bit text and exact line ends through JSON. The script decodes to bytes, which
  // sendmail() passes on without rewriting line ends, as it would for a str.
  for (const auto& r : raws) msgs.emplace_back(corvane::Base64Encode(corvane::AsBytes(r)));
  json::array rcpts;
  for (const auto& t : to) rcpts.emplace_back(t);
  object arg{{"port", port}, {"user", user}, {"password", password}, {"from", from},
             {"to", rcpts}, {"messages", msgs}};
  // In a file: the environment holds no string over 128 KiB.
  const std::string dir = TempDir("smtplib");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(dir + "/send.json", std::ios::binary) << corvane::ToJSON(arg);
  std::string out;
  MailPeers::python({kScript}, {"SEND_FILE=" + dir + "/send.json"}, &out);
  // With an error_code a failed cleanup is ignored instead of throwing out of the helper.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::vector<Sent> res;
  auto v = corvane::ParseJSON(out);
  // If the child died or printed something other than a JSON array, its output becomes the text of
  // one code 0 entry, so the failed expectation shows what went wrong.
  if (!v.ok() || !v->is_array()) return {{0, "smtplib helper: " + out}};
  for (const auto& e : v->as_array())
    res.push_back({static_cast<int>(e.as_object().at("code").to_number<int64_t>()),
                   std::string(e.as_object().at("text").as_string())});
  return res;
}

// Builds a plain text message with CR LF line ends. The body is appended as given, so callers
// supply its final CR LF. Content-Type has to stay the last header, because the multipart helper
// in the large mail test replaces everything from there to the blank line. The 8 random bytes give
// each message its own 16-digit Message-ID.
std::string Message(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& body) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Sun, 20 Dec 2026 10:00:00 +0000" +
         "\r\nMessage-ID: <" + corvane::HexEncode(corvane::crypto::RandomOrDie(8)) +
         "@client.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         body;
}

// Finds the first line that starts with the name, matching case, and returns the rest of that line
// without folded continuations. The newline put in front lets a header on the very first line
// match, and the 1 taken off start undoes that shift: for "Subject: x" the key has 10 characters,
// at is 0, and start is 9, the index of "x". Without a following CR LF the rest of the text is
// returned.
std::string HeaderValue(const std::string& raw, const std::string& name) {
  const std::string key = "\n" + name + ": ";
  size_t at = ("\n" + raw).find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size() - 1;
  size_t end = raw.find("\r\n", start);
  return raw.substr(start, end - start);
}

class ProxyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    node_ = Devnode::Start(DevnodeOptions::InMemory(), &why).release();
    ASSERT_NE(node_, nullptr) << why;
    MailPeersOptions po;
    po.users = {{kAlice, "alice-pw"}, {kBob, "bob-pw"}, {kCarol, "carol-pw"}};
    peers_ = MailPeers::Start(po, &why).release();
    ASSERT_NE(peers_, nullptr) << why;
    // The proxy's default port is moved to a free one: 1025 may be in use on this machine.
    default_listen_ = corvane::test::FreePort();
    const std::vector<std::string> env = {
        "SSL_CERT_FILE=" + peers_->ca_file(),
        "CORVANE_DEFAULT_PROXY_PORT=" + std::to_string(default_listen_)};
    alice_ = new Agent(node_->base(), "proxy-alice", env);
    bob_ = new Agent(node_->base(), "proxy-bob", env);
    ASSERT_TRUE(alice_->started()) << alice_->err();
    ASSERT_TRUE(bob_->started()) << bob_->err();
    SetUpIdentity(*alice_, kAlice);
    SetUpIdentity(*bob_, kBob);
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete peers_;
    delete node_;
  }
  void SetUp() override {
    ASSERT_NE(peers_, nullptr);
    ASSERT_NE(alice_, nullptr);
    node_->SetFaults({{"reset", true}});
  }

  static void SetUpIdentity(Agent& a, const std::string& email) {
    object r = a.post("/api/setup", {{"email", email}, {"passphrase", kPass}});
    ASSERT_EQ(Str(r, "error"), "") << corvane::ToJSON(r);
    object req = a.call("/api/verify/request");
    ASSERT_EQ(Str(req, "error"), "");
    auto code = node_->Dev("/dev/codes?email=" + email);
    ASSERT_TRUE(code.is_object());
    object ok = a.post("/api/verify/confirm",
                       {{"code", std::string(code.as_object().at("code").as_string())}});
    ASSERT_EQ(Str(ok, "error"), "") << corvane::ToJSON(ok);
  }

  // Starts Alice's proxy towards host:port on a free listening port; its port, or 0.
  static int StartProxy(const std::string& host, int port, bool implicit_tls,
                        object* answer = nullptr) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int listen = FreePort();
      object r = alice_->post("/api/proxy/start", {{"Host", host},
                                                    {"port", port},
                                                    {"implicitTLS", implicit_tls},
                                                    {"listenport", listen}});
      if (answer) *answer = r;
      if (Str(r, "error").find("could not start the outgoing proxy") != std::string::npos)
        continue;  // lost a race for the port
      EXPECT_EQ(Str(r, "error"), "");
      return Str(r, "error").empty() ? listen : 0;
    }
    return 0;
  }
  static object stats() { return alice_->call("/api/proxy/status"); }

  // The messages of `user` whose Subject is `subject`, waiting for `count` of them.
  static std::vector<MailboxMessage> WithSubject(const std::string& user,
                                                 const std::string& subject, size_t count = 1) {
    std::vector<MailboxMessage> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      out.clear();
      if (auto all = peers_->Messages(user))
        for (auto& m : *all)
          if (HeaderValue(m.raw, "Subject") == subject) out.push_back(std::move(m));
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return out;
  }
  // Bob's agent checks a received message as the page would: sender, subject, readable text.
  static object check(Agent& reader, const MailboxMessage& m) {
    return reader.post("/api/check",
                       {{"from", HeaderValue(m.raw, "From")},
                        {"subject", HeaderValue(m.raw, "Subject")},
                        {"raw", m.raw}});
  }

  static Devnode* node_;
  static MailPeers* peers_;
  static Agent* alice_;
  static inline int default_listen_ = 0;
  static Agent* bob_;
};
Devnode* ProxyE2E::node_ = nullptr;
MailPeers* ProxyE2E::peers_ = nullptr;
Agent* ProxyE2E::alice_ = nullptr;
Agent* ProxyE2E::bob_ = nullptr;

TEST_F(ProxyE2E, RealClientsEncryptAndSignThroughPostfix) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  object st = stats();
  EXPECT_TRUE(st.at("running").as_bool());
  EXPECT_EQ(Str(st, "listen"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Str(st, "upstream"), "127.0.0.1:" + std::to_string(peers_->submission_port()));
  EXPECT_EQ(Str(st, "last_at"), kZeroTime);

  // swaks to Bob, who has a key: encrypted and signed.
  const std::string text = "Hello Bob,\r\nthe figures are attached in spirit.\r\n.dot line\r\n";
  Process swaks({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port),
                 "--auth", "PLAIN", "--auth-user", kAlice, "--auth-password", "alice-pw",
                 "--from", kAlice, "--to", kBob, "--header", "Subject: Figures by swaks",
                 "--body", text, "--silent", "1"});
  ASSERT_EQ(swaks.Wait(std::chrono::seconds(120)), 0) << swaks.Err() << swaks.Out();

  // smtplib to Carol, who has none: signed only.
  auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kCarol},
                              {Message(kAlice, kCarol, "Signed by smtplib", "Hi Carol\r\n")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 250) << sent[0].text;

  auto to_bob = WithSubject(kBob, "Figures by swaks");
  ASSERT_EQ(to_bob.size(), 1u) << peers_->postfix_log();
  EXPECT_EQ(to_bob[0].raw.find("the figures are attached"), std::string::npos)
      << "the text travelled in the clear";
  EXPECT_NE(to_bob[0].raw.find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);
  ASSERT_GE(node_->CloseEpoch(), 1);
  object checked = check(*bob_, to_bob[0]);
  ASSERT_TRUE(checked.contains("verdict")) << corvane::ToJSON(checked);
  EXPECT_EQ(Str(checked.at("verdict").as_object(), "outcome"), "verified")
      << corvane::ToJSON(checked);
  // swaks ends the body with an empty line of its own.
  std::string decrypted = Str(checked, "decrypted");
  while (decrypted.ends_with("\r\n")) decrypted.resize(decrypted.size() - 2);
  EXPECT_EQ(decrypted + "\r\n", text);

  auto to_carol = WithSubject(kCarol, "Signed by smtplib");
  ASSERT_EQ(to_carol.size(), 1u);
  EXPECT_NE(to_carol[0].raw.find("Hi Carol\r\n"), std::string::npos);
  EXPECT_NE(to_carol[0].raw.find("corvane-signature:v1:"), std::string::npos);

  st = stats();
  EXPECT_EQ(Num(st, "sent"), 2);
  EXPECT_EQ(Num(st, "encrypted"), 1);
  EXPECT_EQ(Num(st, "signed"), 1);
  EXPECT_EQ(Num(st, "passed_raw"), 0);
  EXPECT_EQ(Str(st, "last_error"), "");
  EXPECT_NE(Str(st, "last_at"), kZeroTime);
  auto at = corvane::ParseRFC3339(Str(st, "last_at"));
  ASSERT_TRUE(at.ok()) << Str(st, "last_at");
  EXPECT_LT(std::abs(at->unix_seconds - corvane::Now().unix_seconds), 600);
}

// Postfix folds every line over 998 bytes on the way, as it does out of the box. Encrypted mail
// of any size still opens and verifies: the envelope travels in lines of 76. A message of parts,
// or a text too long for a reader of sealed text, is sealed whole.
// Alice checks copies of what she sent through the proxy with swaks, as her own page would: her
// own mail, sealed or only signed, is hers (no recipient caution); the same copy is a caution
// for a reader it was not addressed to; and a message in her name signed by Bob is forged.
TEST_F(ProxyE2E, OwnSentMailIsKnownAsOwn) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  for (const auto& [to, subject] : {std::pair{kBob, "Sealed by me"}, {kCarol, "Signed by me"}}) {
    Process swaks({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port),
                   "--auth", "PLAIN", "--auth-user", kAlice, "--auth-password", "alice-pw",
                   "--from", kAlice, "--to", to, "--header", std::string("Subject: ") + subject,
                   "--body", "Written by Alice.\r\n", "--silent", "1"});
    ASSERT_EQ(swaks.Wait(std::chrono::seconds(120)), 0) << swaks.Err() << swaks.Out();
  }
  auto sealed = WithSubject(kBob, "Sealed by me");
  auto signed_only = WithSubject(kCarol, "Signed by me");
  ASSERT_EQ(sealed.size(), 1u) << peers_->postfix_log();
  ASSERT_EQ(signed_only.size(), 1u) << peers_->postfix_log();
  ASSERT_NE(sealed[0].raw.find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);
  ASSERT_EQ(signed_only[0].raw.find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);

  for (const MailboxMessage* m : {&sealed[0], &signed_only[0]}) {
    SCOPED_TRACE(HeaderValue(m->raw, "Subject"));
    object r = check(*alice_, *m);
    ASSERT_TRUE(r.contains("verdict")) << corvane::ToJSON(r);
    const object& v = r.at("verdict").as_object();
    EXPECT_EQ(Str(v, "outcome"), "verified") << corvane::ToJSON(v);
    EXPECT_EQ(Str(v, "risk"), "good");
    EXPECT_EQ(Str(v, "headline"), "You sent this message");
    const std::string all = corvane::ToJSON(v);
    EXPECT_NE(all.find("You sent this message yourself, so it need not list you among its "
                       "recipients."),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("listed recipients"), std::string::npos) << all;
    // Her copy of the sealed one opens for her.
    EXPECT_EQ(v.at("encrypted").as_bool(), m == &sealed[0]);
    if (m == &sealed[0]) {
      EXPECT_NE(Str(r, "decrypted").find("Written by Alice."), std::string::npos)
          << corvane::ToJSON(r);
    }
  }
  // Her own mail makes her no "sender who signs": her mail program's unsigned copies of what she
  // sent would otherwise read as a missing signature.
  object familiar = alice_->call("/api/familiar");
  ASSERT_TRUE(familiar.contains("signers")) << corvane::ToJSON(familiar);
  EXPECT_EQ(corvane::ToJSON(familiar.at("signers")).find(kAlice), std::string::npos)
      << corvane::ToJSON(familiar);

  // Bob reads Carol's copy: genuine, but not his, and still said so.
  object bobs = check(*bob_, signed_only[0]);
  EXPECT_EQ(Str(bobs.at("verdict").as_object(), "outcome"), "not_addressed")
      << corvane::ToJSON(bobs);

  // Bob's signed text under Alice's name.
  object text = bob_->post("/api/protect", {{"to", kCarol},
                                            {"subject", "Pay now"},
                                            {"body", "Please pay 900 EUR."},
                                            {"encrypt", false},
                                            {"confirmed", true}});
  ASSERT_FALSE(Str(text, "body").empty()) << corvane::ToJSON(text);
  object forged =
      alice_->post("/api/check", {{"from", kAlice},
                                  {"subject", "Pay now"},
                                  {"raw", Message(kAlice, kCarol, "Pay now", Str(text, "body"))}});
  const object& fv = forged.at("verdict").as_object();
  EXPECT_EQ(Str(fv, "outcome"), "tampered") << corvane::ToJSON(fv);
  EXPECT_EQ(Str(fv, "headline"), "This message carries someone else's signature");
}

TEST_F(ProxyE2E, LargeMailSurvivesAServerThatFoldsLongLines) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i)
    text += "Line " + std::to_string(i) + (i % 7 == 0 ? std::string(900, 'x') : " of a letter") +
            "\r\n";
  const std::string alternative =
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
      text + "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>the same</p>\r\n--alt--\r\n";
  // Sealed, text grows by 16/9 and more: 9 MB still opens within the 16 MiB a reader takes,
  // 10 MiB would not and is signed instead.
  auto lines = [](size_t size) {
    std::string big;
    for (int i = 0; big.size() < size; ++i)
      big += "megabytes, line " + std::to_string(i) + " \xc3\xa9t\xc3\xa9\r\n";
    return big;
  };
  std::string attachment;
  const std::string data = corvane::Base64Encode(corvane::crypto::RandomOrDie(150'000));
  for (size_t i = 0; i < data.size(); i += 76) attachment += data.substr(i, 76) + "\r\n";
  // Signed, the text travels as the mail program wrote it: in lines a server leaves alone.
  std::string letter;
  for (int i = 0; letter.size() < 50'000; ++i) letter += "Line " + std::to_string(i) + " of a letter\r\n";
  const std::string mixed = "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + letter +
                            "--mix\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n" +
                            attachment + "--mix--\r\n";
  auto multipart = [](std::string m, const std::string& type, const std::string& body) {
    const size_t at = m.find("Content-Type: text/plain; charset=utf-8\r\n");
    return m.replace(at, m.find("\r\n\r\n") + 4 - at, "Content-Type: " + type + "\r\n\r\n" + body);
  };
  const struct {
    std::string subject, raw, mode;
  } mails[] = {
      {"Folded: alternative", multipart(Message(kAlice, kBob, "Folded: alternative", ""),
                                        "multipart/alternative; boundary=alt", alternative),
       "encrypted"},
      {"Folded: nine megabytes", Message(kAlice, kBob, "Folded: nine megabytes", lines(9'000'000)),
       "encrypted"},
      {"Folded: attachment", multipart(Message(kAlice, kBob, "Folded: attachment", ""),
                                       "multipart/mixed; boundary=mix", mixed),
       "encrypted"},
      {"Folded: ten megabytes", Message(kAlice, kBob, "Folded: ten megabytes", lines(10u << 20)),
       "encrypted"},
  };
  std::vector<std::string> raws;
  for (const auto& m : mails) raws.push_back(m.raw);
  auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kBob}, raws);
  ASSERT_EQ(sent.size(), 4u) << (sent.empty() ? "" : sent[0].text);
  for (const auto& s : sent) EXPECT_EQ(s.code, 250) << s.text;
  object st = stats();
  EXPECT_EQ(Num(st, "encrypted"), 4);
  EXPECT_EQ(Num(st, "signed"), 0);
  EXPECT_EQ(Str(st, "last_note"), "");
  ASSERT_GE(node_->CloseEpoch(), 1);

  for (const auto& m : mails) {
    SCOPED_TRACE(m.subject);
    auto got = WithSubject(kBob, m.subject);
    ASSERT_EQ(got.size(), 1u) << peers_->postfix_log();
    const std::string& raw = got[0].raw;
    const size_t begin = raw.find("-----BEGIN CORVANE MESSAGE-----\r\n");
    ASSERT_EQ(begin != std::string::npos, m.mode == "encrypted");
    if (begin != std::string::npos) {
      // The block arrives as it was written: lines of 76 ending in CR LF, nothing folded.
      const size_t end = raw.find("\r\n-----END CORVANE MESSAGE-----\r\n", begin);
      ASSERT_NE(end, std::string::npos);
      size_t lines = 0;
      for (size_t at = begin + 33; at < end + 2; ++lines) {
        const size_t eol = raw.find("\r\n", at);
        ASSERT_LE(eol - at, 76u) << "line " << lines;
        ASSERT_NE(raw[at], ' ') << "line " << lines << " was folded";
        at = eol + 2;
      }
      EXPECT_GT(lines, 2000u);
      EXPECT_EQ(raw.find("Line 0"), std::string::npos) << "the text travelled in the clear";
    }
    object checked = check(*bob_, got[0]);
    ASSERT_TRUE(checked.contains("verdict")) << corvane::ToJSON(checked).substr(0, 2000);
    EXPECT_EQ(Str(checked.at("verdict").as_object(), "outcome"), "verified")
        << corvane::ToJSON(checked.at("verdict"));
    if (m.mode == "encrypted") {
      const corvane::app::TextPart part = corvane::app::FindTextPart(m.raw);
      ASSERT_TRUE(part.found);
      // UTF-8 throughout: as the reader reads it, whether sealed whole or as text.
      const std::string want = part.text;
      const std::string decrypted = Str(checked, "decrypted");
      EXPECT_EQ(decrypted.size(), want.size());
      EXPECT_TRUE(decrypted == want) << "the decrypted text differs";
    }
  }
}

TEST_F(ProxyE2E, WhenNothingIsSignedAndWhy) {
  const std::string remote = MailPeers::kRemoteHost;
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string user, from;
    int code;                 // what the mail program sees
    std::string mode;         // "signed", "raw" or "" when nothing is sent
    std::string last_error;   // of a raw relay; or a text inside the refusal
  } cases[] = {
      {"no login, loopback upstream: signed", "127.0.0.1", peers_->relay_port(), "", kAlice, 250,
       "signed", ""},
      {"no login, remote upstream: relayed", remote, peers_->relay_port(), "", kAlice, 250, "raw",
       "the mail program did not log in to the outgoing server, so nothing was signed"},
      {"another sender: relayed", "127.0.0.1", peers_->submission_port(), kAlice,
       "\"Bob\" <Bob@example.test>", 250, "raw",
       "sending as \"Bob@example.test\", not alice@example.test"},
      {"remote plain port without STARTTLS", remote, peers_->plain_port(), kAlice, kAlice, 554, "",
       "554 5.0.0 Error: transaction failed: could not send via 127.1:" +
           std::to_string(peers_->plain_port()) +
           ": the outgoing server does not offer STARTTLS, so your password would be sent "
           "unencrypted. Check the port \xe2\x80\x94 587 or 465 is usually correct"},
      {"remote STARTTLS with login: encrypted path still works", remote,
       peers_->submission_port(), kAlice, kAlice, 250, "signed", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const int port = StartProxy(c.host, c.port, false);
    ASSERT_NE(port, 0) << c.name;
    const std::string subject = "edge " + std::to_string(++n);
    const std::string raw = Message(kAlice, kCarol, subject, "edge case body\r\n");
    auto sent = SendWithSmtplib(port, c.user, c.user.empty() ? "" : "alice-pw", c.from, {kCarol}, {raw});
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].code, c.code) << c.name << ": " << sent[0].text;
    object st = stats();
    if (c.mode.empty()) {
      EXPECT_NE((std::to_string(sent[0].code) + " " + sent[0].text).find(c.last_error), std::string::npos)
          << c.name << ": " << sent[0].text;
      EXPECT_EQ(Num(st, "sent"), 0) << c.name;
      continue;
    }
    auto got = WithSubject(kCarol, subject);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(Num(st, "sent"), 1) << c.name;
    if (c.mode == "raw") {
      EXPECT_TRUE(got[0].raw.ends_with(raw)) << c.name << "\n" << got[0].raw;
      EXPECT_EQ(Num(st, "passed_raw"), 1) << c.name;
      EXPECT_EQ(Str(st, "last_error"), c.last_error) << c.name;
    } else {
      EXPECT_NE(got[0].raw.find("corvane-signature:v1:"), std::string::npos) << c.name;
      EXPECT_EQ(Num(st, c.mode.c_str()), 1) << c.name;
      EXPECT_EQ(Str(st, "last_error"), "") << c.name;
    }
  }
}

TEST_F(ProxyE2E, StartReplacesStopClears) {
  // Listen port 0 is the default port (1025, moved for this test); a second start with another
  // upstream closes the first server.
  object first;
  alice_->post("/api/proxy/stop", {});
  object r = alice_->post("/api/proxy/start",
                          {{"host", "127.0.0.1"}, {"port", peers_->submission_port()},
                           {"implicittls", false}, {"listenport", 0}});
  ASSERT_EQ(Str(r, "error"), "");
  EXPECT_EQ(Str(r, "listen"), "127.0.0.1:" + std::to_string(default_listen_));
  const object& in = r.at("instructions").as_object();
  EXPECT_EQ(Str(in, "server"), "127.0.0.1");
  EXPECT_EQ(Str(in, "port"), std::to_string(default_listen_));
  EXPECT_EQ(Str(in, "security"),
            "None / no encryption (this connection never leaves your computer)");
  EXPECT_EQ(Str(in, "username"), "your normal e-mail address");
  EXPECT_EQ(Str(in, "password"), "your normal mail password or app password");
  // A port someone else holds: the refusal names it.
  corvane::test::ListeningPort taken;
  object refused = alice_->post("/api/proxy/start",
                                {{"host", "127.0.0.1"}, {"port", peers_->submission_port()},
                                 {"implicittls", false}, {"listenport", taken.port()}});
  EXPECT_EQ(Str(refused, "error")
                .rfind("could not start the outgoing proxy on port " +
                           std::to_string(taken.port()) + ": ",
                       0),
            0u)
      << Str(refused, "error");
  const int a = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(a, 0);
  const int b = StartProxy("127.0.0.1", peers_->submissions_port(), true);
  ASSERT_NE(b, 0);
  auto dial = corvane::net::SMTPClient::Dial("127.0.0.1", a, false, std::chrono::seconds(5));
  EXPECT_FALSE(dial.ok()) << "the first server still answers";
  EXPECT_EQ(Str(stats(), "upstream"), "127.0.0.1:" + std::to_string(peers_->submissions_port()));
  // Implicit TLS upstream works too.
  auto sent = SendWithSmtplib(b, kAlice, "alice-pw", kAlice, {kBob},
                              {Message(kAlice, kBob, "over implicit TLS", "x\r\n")});
  EXPECT_EQ(sent.at(0).code, 250) << sent[0].text;
  EXPECT_EQ(Num(stats(), "encrypted"), 1);

  for (const auto& bad : {object{{"host", ""}, {"port", 25}}, object{{"host", "127.0.0.1"}}})
    EXPECT_EQ(Str(alice_->post("/api/proxy/start", bad), "error"),
              "the outgoing server address is missing");

  EXPECT_TRUE(alice_->post("/api/proxy/stop", {}).at("ok").as_bool());
  object st = stats();
  EXPECT_FALSE(st.at("running").as_bool());
  for (const char* k : {"sent", "signed", "encrypted", "secure", "passed_raw"})
    EXPECT_EQ(Num(st, k), 0) << k;
  EXPECT_EQ(Str(st, "last_at"), kZeroTime);
  EXPECT_FALSE(st.contains("listen"));
  EXPECT_FALSE(st.contains("last_error"));
  EXPECT_FALSE(corvane::net::SMTPClient::Dial("127.0.0.1", b, false, std::chrono::seconds(5)).ok());
}

// Faults of the upstream server show when the mail program logs in, as the login is checked
// there: a wrong password with the server's own refusal, an upstream that is down as a
// temporary failure, a certificate for another name as a final one.
TEST_F(ProxyE2E, UpstreamFaults) {
  corvane::test::ClosedPort dead;
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool implicit_tls;
    std::string password;
    int code;
    std::string start;   // how the reply's text begins
    std::string inside;  // a text it must carry
  } cases[] = {
      {"wrong password", "127.0.0.1", peers_->submission_port(), false, "wrong", 535,
       "5.7.8 Error: authentication failed", ""},
      {"upstream down", "127.0.0.1", dead.port(), false, "alice-pw", 454,
       "4.7.0 could not send via 127.0.0.1:" + std::to_string(dead.port()) + ": ",
       "Connection refused"},
      {"certificate for another name", "127.0.0.1", peers_->wrong_name_port(), true, "alice-pw",
       554,
       "5.0.0 Error: transaction failed: could not send via 127.0.0.1:" +
           std::to_string(peers_->wrong_name_port()) + ": ",
       "certificate"},
  };
  for (const auto& c : cases) {
    const int port = StartProxy(c.host, c.port, c.implicit_tls);
    ASSERT_NE(port, 0);
    auto sent = SendWithSmtplib(port, kAlice, c.password, kAlice, {kBob},
                                {Message(kAlice, kBob, std::string("fault: ") + c.name, "x\r\n")});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code) << c.name << ": " << sent[0].text;
    EXPECT_EQ(sent[0].text.rfind(c.start, 0), 0u) << c.name << ": " << sent[0].text;
    EXPECT_NE(sent[0].text.find(c.inside), std::string::npos) << c.name << ": " << sent[0].text;
    object st = stats();
    EXPECT_EQ(Num(st, "sent"), 0) << c.name;
    EXPECT_EQ(Str(st, "last_error"), "") << c.name;
  }
}

// A scripted upstream on loopback: every connection is recorded (its AUTH user and MAIL senders),
// and what it does with a message is set per test.
class ScriptedUpstream {
 public:
  // kDropHandshake: TLS from the first byte is expected, and the connection closes in the
  // middle of the handshake. kRefuseFirstData: DATA is refused (451) on the first connection
  // only, and accepted on the others.
  enum class AfterData { kAccept, kCloseMidData, kCloseAfterDot, kRefuse, kTemporary, kDropHandshake,
                         kRefuseFirstData };
  explicit ScriptedUpstream(AfterData mode = AfterData::kAccept) : mode_(mode) {
    fd_ = corvane::test::ListenLoopback(64, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  struct Conn {
    std::string user;                  // AUTH's user, empty without
    std::vector<std::string> senders;  // MAIL FROM addresses, in order
    int messages = 0;                  // accepted
    std::vector<std::string> bodies;   // the accepted messages, as sent (dot-stuffed)
    bool closed = false;               // the connection has ended
  };
  std::vector<Conn> connections() {
    MutexLock l(mu_);
    return conns_seen_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      size_t index;
      {
        MutexLock l(mu_);
        index = conns_seen_.size();
        conns_seen_.emplace_back();
      }
      conns_.emplace_back([this, c, index] {
        serve(c, index);
        close(c);
        MutexLock l(mu_);
        conns_seen_[index].closed = true;
      });
    }
  }
  static bool line(int c, std::string& buf, std::string& out) {
    for (;;) {
      size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        out = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        return true;
      }
      char tmp[65536];
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
  }
  void serve(int c, size_t index) {
    auto say = [&](const std::string& s) { send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    if (mode_ == AfterData::kDropHandshake) {
      char hello[512];
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10000) > 0) (void)recv(c, hello, sizeof hello, 0);  // the ClientHello
      return;
    }
    say("220 scripted ESMTP\r\n");
    std::string buf, l;
    while (line(c, buf, l)) {
      std::string v = l.substr(0, 4);
      if (v == "EHLO") {
        say("250-scripted\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
      } else if (v == "AUTH") {
        auto creds = corvane::net::DecodeAuthPlain(l.substr(11, l.find_first_of("\r\n") - 11));
        MutexLock g(mu_);
        conns_seen_[index].user = creds.ok() ? creds->user : "?";
        say("235 2.7.0 ok\r\n");
      } else if (v == "MAIL") {
        MutexLock g(mu_);
        conns_seen_[index].senders.push_back(l.substr(11, l.find('>') - 11));
        say("250 2.1.0 ok\r\n");
      } else if (v == "DATA" && mode_ == AfterData::kRefuseFirstData && index == 0) {
        say("451 4.3.0 not now\r\n");
      } else if (v == "DATA") {
        say("354 go\r\n");
        size_t bytes = 0;
        bool dot = false;
        std::string body;
        while (line(c, buf, l)) {
          bytes += l.size();
          if (mode_ == AfterData::kCloseMidData && bytes > 1000) return;
          if (l == ".\r\n") {
            dot = true;
            break;
          }
          body += l;
        }
        if (!dot || mode_ == AfterData::kCloseAfterDot) return;
        if (mode_ == AfterData::kRefuse) {
          say("554 5.7.1 the content was refused\r\n");
        } else if (mode_ == AfterData::kTemporary) {
          say("452 4.3.1 the queue is full\r\n");
        } else {
          {
            MutexLock g(mu_);
            ++conns_seen_[index].messages;
            conns_seen_[index].bodies.push_back(std::move(body));
          }
          say("250 2.0.0 kept\r\n");
        }
      } else if (v == "QUIT") {
        say("221 bye\r\n");
        return;
      } else {
        say("250 ok\r\n");
      }
    }
  }
  const AfterData mode_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  Mutex mu_;
  std::vector<Conn> conns_seen_ GUARDED_BY(mu_);
};

TEST_F(ProxyE2E, DataRefusedOnceIsRetriedOnANewConnection) {
  ScriptedUpstream fake(ScriptedUpstream::AfterData::kRefuseFirstData);
  const int port = StartProxy("127.0.0.1", fake.port(), false);
  ASSERT_NE(port, 0);
  auto sent = SendWithSmtplib(port, "", "", kAlice, {kBob},
                              {Message(kAlice, kBob, "retried", "second time lucky\r\n")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 250) << sent[0].text;
  auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].messages, 0);
  ASSERT_EQ(conns[1].bodies.size(), 1u);
  EXPECT_NE(conns[1].bodies[0].find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);
  EXPECT_EQ(Num(stats(), "encrypted"), 1);
}

// A large message goes on upstream while it still arrives. What arrives signed goes out as the
// mail program wrote it with the footer at its end; one rewritten on the way (a line too long for
// servers) is sent again on a new connection, the unfinished transaction left to be dropped; a
// message whose client goes away in the middle never goes out. Through Postfix it verifies.
TEST_F(ProxyE2E, LargeMailGoesOnWhileItArrives) {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i)
    text += i % 50 == 0 ? ".a line that begins with a dot\r\n"
                        : "Line " + std::to_string(i) + " of a long letter\r\n";
  auto unstuffed = [](std::string s) {
    if (s.starts_with("..")) s.erase(0, 1);
    for (size_t at = 0; (at = s.find("\r\n..", at)) != std::string::npos; at += 3) s.erase(at + 2, 1);
    return s;
  };
  {
    ScriptedUpstream fake;
    const int port = StartProxy("127.0.0.1", fake.port(), false);
    ASSERT_NE(port, 0);
    const std::string as_written = Message(kAlice, kCarol, "as it came", text);
    auto sent = SendWithSmtplib(port, "", "", kAlice, {kCarol}, {as_written});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 250) << sent[0].text;
    auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(conns[0].bodies.size(), 1u);
    const std::string body = unstuffed(conns[0].bodies[0]);
    const std::string kept = as_written.substr(0, as_written.size() - 2);
    ASSERT_TRUE(body.starts_with(kept));
    EXPECT_TRUE(body.substr(kept.size()).starts_with("\r\n--\r\ncorvane-signature:v1:"))
        << body.substr(kept.size());
    EXPECT_EQ(body.size(), kept.size() + 6 + 21 + 64 + 2);

    // A line of 1,200 bytes at the end: the text goes out quoted-printable, on a new connection.
    const std::string long_line = Message(kAlice, kCarol, "rewritten", text + std::string(1200, 'x') + "\r\n");
    sent = SendWithSmtplib(port, "", "", kAlice, {kCarol}, {long_line});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 250) << sent[0].text;
    conns = fake.connections();
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[1].messages, 0);
    EXPECT_TRUE(conns[1].closed);
    ASSERT_EQ(conns[2].bodies.size(), 1u);
    EXPECT_NE(conns[2].bodies[0].find("Content-Transfer-Encoding: quoted-printable"),
              std::string::npos);
    EXPECT_NE(conns[2].bodies[0].find("corvane-signature:v1:"), std::string::npos);

    // The mail program goes away in the middle of the message.
    {
      auto c = corvane::net::SMTPClient::Dial("127.0.0.1", port, false, std::chrono::seconds(10));
      ASSERT_TRUE(c.ok()) << c.error().text();
      ASSERT_TRUE((*c)->Hello().ok());
      ASSERT_TRUE((*c)->Mail(kAlice).ok());
      ASSERT_TRUE((*c)->Rcpt(kCarol).ok());
      ASSERT_TRUE((*c)->DataStart().ok());
      ASSERT_TRUE((*c)->DataWrite(Message(kAlice, kCarol, "cut off", text)).ok());
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      conns = fake.connections();
      if (conns.size() == 4 && conns[3].closed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(conns.size(), 4u);
    EXPECT_TRUE(conns[3].closed);
    EXPECT_EQ(conns[3].messages, 0);
  }
  // Bob reads Carol's copy: whether the text is what Alice signed (he is not among its recipients).
  auto content_signal = [](const MailboxMessage& m) {
    object checked = check(*bob_, m);
    if (!checked.contains("verdict")) return corvane::ToJSON(checked).substr(0, 2000);
    for (const auto& sig : checked.at("verdict").as_object().at("signals").as_array())
      if (Str(sig.as_object(), "name") == "content") return Str(sig.as_object(), "status");
    return corvane::ToJSON(checked.at("verdict"));
  };
  {
    // DATA refused when the message would begin to go on: it goes whole on a new connection,
    // signed over all of its text.
    ScriptedUpstream fake(ScriptedUpstream::AfterData::kRefuseFirstData);
    const int port = StartProxy("127.0.0.1", fake.port(), false);
    ASSERT_NE(port, 0);
    auto sent = SendWithSmtplib(port, "", "", kAlice, {kCarol}, {Message(kAlice, kCarol, "refused once", text)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 250) << sent[0].text;
    auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 2u);
    ASSERT_EQ(conns[1].bodies.size(), 1u);
    MailboxMessage m;
    m.raw = unstuffed(conns[1].bodies[0]);
    EXPECT_EQ(content_signal(m), "pass");
  }
  {
    // The server goes away while the message is sent on: a temporary failure, nothing published.
    ScriptedUpstream fake(ScriptedUpstream::AfterData::kCloseMidData);
    const int port = StartProxy("127.0.0.1", fake.port(), false);
    ASSERT_NE(port, 0);
    const int64_t signed_before = Num(stats(), "signed");
    auto sent = SendWithSmtplib(port, "", "", kAlice, {kCarol}, {Message(kAlice, kCarol, "lost", text)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 451) << sent[0].text;
    EXPECT_EQ(Num(stats(), "signed"), signed_before);
  }
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kCarol},
                              {Message(kAlice, kCarol, "large and signed", text)});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 250) << sent[0].text;
  auto got = WithSubject(kCarol, "large and signed");
  ASSERT_EQ(got.size(), 1u) << peers_->postfix_log();
  EXPECT_EQ(content_signal(got[0]), "pass");
}

// A large message for Bob goes on as it is sealed: one transaction carrying the sealed message
// and its footer. When publishing then fails, the message goes out as it came on a new
// connection and the transaction begun is dropped. (Through Postfix the large sealed messages
// of LargeMailSurvivesAServerThatFoldsLongLines open and verify.)
TEST_F(ProxyE2E, LargeMailGoesOnAsItIsSealed) {
  std::string text;
  for (int i = 0; text.size() < 400'000; ++i)
    text += "Line " + std::to_string(i) + " of a long letter for Bob\r\n";
  ScriptedUpstream fake;
  const int port = StartProxy("127.0.0.1", fake.port(), false);
  ASSERT_NE(port, 0);
  const int64_t encrypted_before = Num(stats(), "encrypted");
  auto sent = SendWithSmtplib(port, "", "", kAlice, {kBob}, {Message(kAlice, kBob, "sealed", text)});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 250) << sent[0].text;
  EXPECT_EQ(Num(stats(), "encrypted"), encrypted_before + 1);
  auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_EQ(conns[0].bodies.size(), 1u);
  const std::string& body = conns[0].bodies[0];
  const size_t begin = body.find("\r\n\r\n-----BEGIN CORVANE MESSAGE-----\r\n");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_NE(body.substr(0, begin).find("Subject: sealed"), std::string::npos);
  const size_t end = body.find("\r\n-----END CORVANE MESSAGE-----\r\n", begin);
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(body.find("\r\n--\r\ncorvane-signature:v1:", end), std::string::npos);
  EXPECT_EQ(body.find("Line 1 of"), std::string::npos) << "the text travelled in the clear";

  node_->SetFaults({{"busy", 1000}});
  const std::string raw = Message(kAlice, kBob, "not published", text);
  sent = SendWithSmtplib(port, "", "", kAlice, {kBob}, {raw});
  node_->SetFaults({{"reset", true}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 250) << sent[0].text;
  conns = fake.connections();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_TRUE(conns[1].closed);
  EXPECT_EQ(conns[1].messages, 0);
  ASSERT_EQ(conns[2].bodies.size(), 1u);
  EXPECT_EQ(conns[2].bodies[0], raw);
}

TEST_F(ProxyE2E, UnprotectableMailIsRelayedByteForByte) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  // Odd but legal bytes: 8-bit text, a dot at a line start, trailing spaces, a long header.
  auto raw = [](const std::string& subject) {
    return Message(kAlice, kBob, subject,
                   "Gr\xc3\xbc\xc3\x9f" "e,\r\n.starts with a dot\r\ntrailing   \r\n\r\n" +
                       std::string(900, 'w') + "\r\n");
  };
  // The node refuses every publication: the message goes out as it came.
  node_->SetFaults({{"busy", 1000}});
  const std::string busy = raw("node busy");
  auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kBob}, {busy});
  EXPECT_EQ(sent.at(0).code, 250) << sent[0].text;
  node_->SetFaults({{"reset", true}});
  auto got = WithSubject(kBob, "node busy");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].raw.ends_with(busy)) << got[0].raw;
  object st = stats();
  EXPECT_EQ(Num(st, "passed_raw"), 1);
  EXPECT_NE(Str(st, "last_error"), "");
}

// swaks through the proxy as Alice to Bob; its exit code and transcript.
struct Swaks {
  int rc = -1;
  std::string out;
};
Swaks RunSwaks(int port, const std::string& subject, const std::string& password,
               const std::string& from = kAlice) {
  std::vector<std::string> argv = {"/usr/bin/swaks", "--server", "127.0.0.1", "--port",
                                   std::to_string(port), "--from", from, "--to", kBob,
                                   "--header", "Subject: " + subject, "--body", "swaks body\r\n"};
  if (!password.empty())
    for (const char* a : {"--auth", "PLAIN", "--auth-user", kAlice}) argv.push_back(a);
  if (!password.empty()) argv.insert(argv.end(), {"--auth-password", password});
  Process p(argv);
  Swaks r;
  r.rc = p.Wait(std::chrono::seconds(120));
  r.out = p.Out() + p.Err();
  return r;
}

// The newest outgoing activity entry.
object LastOutgoing(Agent& a) {
  object act = a.call("/api/activity");
  if (!act.contains("outgoing") || act.at("outgoing").as_array().empty()) return {};
  return act.at("outgoing").as_array().at(0).as_object();
}

// Locked, mail waits (451: the mail program sends it again) unless the user chose to send it
// unprotected; the activity list says what became of each message.
TEST_F(ProxyE2E, LockedHoldsMailUnlessTheUserChoseOtherwise) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(stats().at("send_unprotected_when_locked").as_bool());
  ASSERT_EQ(Str(alice_->call("/api/lock", "POST", object{}), "error"), "");
  Swaks held = RunSwaks(port, "held while locked", "alice-pw");
  EXPECT_NE(held.rc, 0);
  EXPECT_NE(held.out.find("<** 451 4.3.0 Corvane is locked: unlock it and your mail program "
                          "will send this message again"),
            std::string::npos)
      << held.out;
  object e = LastOutgoing(*alice_);
  EXPECT_EQ(Str(e, "protection"), "held") << corvane::ToJSON(e);
  EXPECT_EQ(Str(e, "subject"), "held while locked");
  EXPECT_EQ(Str(e, "reason"),
            "Corvane is locked: unlock it and your mail program will send this message again");
  EXPECT_EQ(Num(stats(), "sent"), 0);

  // Unlocked, the mail program's next try goes out encrypted, and only that one arrives.
  ASSERT_EQ(Str(alice_->post("/api/unlock", {{"passphrase", kPass}}), "error"), "");
  Swaks again = RunSwaks(port, "held while locked", "alice-pw");
  EXPECT_EQ(again.rc, 0) << again.out;
  auto got = WithSubject(kBob, "held while locked");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].raw.find("-----BEGIN CORVANE MESSAGE-----"), std::string::npos);
  EXPECT_EQ(Str(LastOutgoing(*alice_), "protection"), "encrypted");
  EXPECT_EQ(Num(stats(), "sent"), 1);

  // Chosen (saved with the outgoing settings, kept over a restart of the proxy): sent as it is.
  object set = alice_->post("/api/proxy/settings", {{"sendUnprotectedWhenLocked", true}});
  EXPECT_TRUE(set.at("send_unprotected_when_locked").as_bool()) << corvane::ToJSON(set);
  EXPECT_NE(alice_->VaultText().find("\"send_unprotected_when_locked\": true"), std::string::npos);
  const int port2 = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port2, 0);
  EXPECT_TRUE(stats().at("send_unprotected_when_locked").as_bool());
  ASSERT_EQ(Str(alice_->call("/api/lock", "POST", object{}), "error"), "");
  Swaks raw = RunSwaks(port2, "unprotected while locked", "alice-pw");
  EXPECT_EQ(raw.rc, 0) << raw.out;
  ASSERT_EQ(Str(alice_->post("/api/unlock", {{"passphrase", kPass}}), "error"), "");
  got = WithSubject(kBob, "unprotected while locked");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw.find("corvane-signature:v1:"), std::string::npos);
  EXPECT_EQ(Str(stats(), "last_error"), "Corvane is locked");
  e = LastOutgoing(*alice_);
  EXPECT_EQ(Str(e, "protection"), "unprotected");
  EXPECT_EQ(Str(e, "reason"), "Corvane is locked");
  set = alice_->post("/api/proxy/settings", {{"sendunprotectedwhenlocked", false}});
  EXPECT_FALSE(set.at("send_unprotected_when_locked").as_bool());
  EXPECT_FALSE(alice_->call("/api/proxy/settings").at("send_unprotected_when_locked").as_bool());
}

// The password is checked when the mail program logs in: a wrong one is refused there with the
// real server's words (so the mail program asks again), and a mail program that does not log in
// where the real server needs it is refused before it sends the message.
TEST_F(ProxyE2E, TheLoginIsCheckedWithTheRealServer) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  Swaks wrong = RunSwaks(port, "wrong password", "not-alice-pw");
  EXPECT_NE(wrong.rc, 0);
  EXPECT_NE(wrong.out.find("<** 535 5.7.8 Error: authentication failed"), std::string::npos)
      << wrong.out;
  EXPECT_EQ(wrong.out.find("-> MAIL FROM"), std::string::npos) << wrong.out;

  // msmtp: the same refusal, and with the right password the message goes.
  auto msmtp = [&](const std::string& password, const std::string& subject) {
    const std::string dir = TempDir("msmtp");
    const std::string rc = dir + "/msmtprc";
    std::ofstream(rc) << "account proxy\nhost 127.0.0.1\nport " << port
                      << "\nauth plain\nuser " << kAlice << "\npassword " << password
                      << "\ntls off\nfrom " << kAlice << "\naccount default : proxy\n";
    chmod(rc.c_str(), 0600);
    const std::string mail = dir + "/mail.eml";
    std::ofstream(mail) << Message(kAlice, kBob, subject, "msmtp body\r\n");
    Process p({"/bin/sh", "-c", "exec /usr/bin/msmtp -C " + rc + " " + kBob + " < " + mail});
    Swaks r;
    r.rc = p.Wait(std::chrono::seconds(120));
    r.out = p.Out() + p.Err();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
  };
  Swaks m = msmtp("not-alice-pw", "msmtp wrong password");
  EXPECT_NE(m.rc, 0);
  EXPECT_NE(m.out.find("535 5.7.8 Error: authentication failed"), std::string::npos) << m.out;
  m = msmtp("alice-pw", "msmtp right password");
  EXPECT_EQ(m.rc, 0) << m.out;
  EXPECT_EQ(WithSubject(kBob, "msmtp right password").size(), 1u);

  // No login: Postfix's submission port needs one, so the recipient is refused, before DATA.
  Swaks none = RunSwaks(port, "no login", "");
  EXPECT_NE(none.rc, 0);
  EXPECT_NE(none.out.find("<** 554 5.7.1 could not send via 127.0.0.1:" +
                          std::to_string(peers_->submission_port())),
            std::string::npos)
      << none.out;
  EXPECT_EQ(none.out.find("-> DATA"), std::string::npos) << none.out;
  EXPECT_EQ(Num(stats(), "sent"), 1);
  EXPECT_TRUE(WithSubject(kBob, "wrong password", 0).empty());
}


// An upstream that did not answer is a temporary failure the mail program retries; one that
// refused is final only when its refusal was.
TEST_F(ProxyE2E, AnUpstreamThatDidNotAnswerIsATemporaryFailure) {
  using Mode = ScriptedUpstream::AfterData;
  const struct {
    const char* name;
    Mode mode;
    int code;
    std::string inside;
  } cases[] = {
      {"killed in the middle of DATA", Mode::kCloseMidData, 451, "4.4.2 could not send via"},
      {"closed after the final dot", Mode::kCloseAfterDot, 451, "4.4.2 could not send via"},
      {"refused after the final dot", Mode::kRefuse, 554, "5.7.1 could not send via"},
      {"temporarily refused", Mode::kTemporary, 452, "4.3.1 could not send via"},
  };
  std::string body;
  while (body.size() < 8000) body += std::string(70, 'x') + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream up(c.mode);
    const int port = StartProxy("127.0.0.1", up.port(), false);
    ASSERT_NE(port, 0);
    auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kBob},
                                {Message(kAlice, kBob, c.name, body)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code) << sent[0].text;
    EXPECT_EQ(sent[0].text.rfind(c.inside, 0), 0u) << sent[0].text;
    EXPECT_EQ(Num(stats(), "sent"), 0);
  }
  // The connection dropped in the middle of the TLS handshake: temporary, not a TLS refusal.
  {
    ScriptedUpstream up(Mode::kDropHandshake);
    const int port = StartProxy("127.0.0.1", up.port(), true);
    ASSERT_NE(port, 0);
    auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kBob},
                                {Message(kAlice, kBob, "dropped handshake", "x\r\n")});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 454) << sent[0].text;
    EXPECT_NE(sent[0].text.find("TLS handshake: the server closed the connection"), std::string::npos)
        << sent[0].text;
  }
  // Nothing listens at all: temporary too, already at the login.
  corvane::test::ClosedPort dead;
  const int port = StartProxy("127.0.0.1", dead.port(), false);
  ASSERT_NE(port, 0);
  auto sent = SendWithSmtplib(port, kAlice, "alice-pw", kAlice, {kBob},
                              {Message(kAlice, kBob, "nobody there", "x\r\n")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 454) << sent[0].text;
  sent = SendWithSmtplib(port, "", "", kAlice, {kBob}, {Message(kAlice, kBob, "nobody there", "x\r\n")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 451) << sent[0].text;
}

// The messages of one client session share one upstream session, unless their sender or login
// differ: then each has its own.
TEST_F(ProxyE2E, OneUpstreamSessionPerLoginAndSender) {
  ScriptedUpstream up;
  const int port = StartProxy("127.0.0.1", up.port(), false);
  ASSERT_NE(port, 0);
  using corvane::net::SMTPClient;
  auto c = SMTPClient::Dial("127.0.0.1", port, false, std::chrono::seconds(10));
  ASSERT_TRUE(c.ok()) << c.error().text();
  SMTPClient& cl = **c;
  ASSERT_TRUE(cl.Hello().ok());
  auto send = [&](const std::string& from, const std::string& subject) {
    corvane::Status st = cl.Mail(from);
    if (st.ok()) st = cl.Rcpt(kBob);
    if (st.ok()) st = cl.DataStart();
    if (st.ok()) st = cl.DataSend(Message(from, kBob, subject, "body\r\n"));
    EXPECT_TRUE(st.ok()) << subject << ": " << (st.ok() ? "" : st.error().text());
  };
  send(kAlice, "before the login");  // no login: the loopback upstream takes it
  ASSERT_TRUE(cl.AuthPlain(kAlice, "alice-pw").ok()) << cl.last_reply().String();
  send(kAlice, "logged in 1");
  send(kAlice, "logged in 2");
  send(kCarol, "another sender");
  send(kAlice, "back to Alice");
  ASSERT_TRUE(cl.Quit().ok());

  auto conns = up.connections();
  ASSERT_EQ(conns.size(), 4u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"", {kAlice}}, {kAlice, {kAlice, kAlice}}, {kAlice, {kCarol}}, {kAlice, {kAlice}}};
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_EQ(conns[i].user, want[i].first) << "connection " << i;
    EXPECT_EQ(conns[i].senders, want[i].second) << "connection " << i;
    EXPECT_EQ(conns[i].messages, static_cast<int>(want[i].second.size())) << "connection " << i;
  }
  EXPECT_EQ(Num(stats(), "sent"), 5);
}

TEST_F(ProxyE2E, BadInputGetsAClearReplyOrAClosedConnection) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  using corvane::net::SMTPClient;
  auto c = SMTPClient::Dial("127.0.0.1", port, false, std::chrono::seconds(10));
  ASSERT_TRUE(c.ok()) << c.error().text();
  SMTPClient& cl = **c;
  ASSERT_TRUE(cl.Hello().ok());
  ASSERT_TRUE(cl.AuthPlain(kAlice, "alice-pw").ok());

  // 40 MiB + 1: refused with 552 5.3.4, nothing goes upstream, the connection stays usable.
  ASSERT_TRUE(cl.Mail(kAlice).ok());
  ASSERT_TRUE(cl.Rcpt(kBob).ok());
  ASSERT_TRUE(cl.DataStart().ok());
  std::string big = Message(kAlice, kBob, "too big", "");
  big.resize(41943040 + 1, 'a');
  for (size_t i = 70; i < big.size(); i += 72) big[i] = '\n';
  auto st = cl.DataSend(big);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().substr(0, 9), "552 5.3.4") << st.error().text();
  std::string().swap(big);

  // 101 recipients: the 101st is refused, the first hundred stand.
  ASSERT_TRUE(cl.Mail(kAlice).ok());
  // (Each recipient is named to the real server too, which takes Bob a hundred times.)
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cl.Rcpt(kBob).ok()) << cl.last_reply().String();
  st = cl.Rcpt("r100@example.test");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().substr(0, 9), "452 4.5.3") << st.error().text();
  ASSERT_TRUE(cl.Reset().ok());

  // And a normal message on the same connection still goes through.
  ASSERT_TRUE(cl.Mail(kAlice).ok());
  ASSERT_TRUE(cl.Rcpt(kBob).ok());
  ASSERT_TRUE(cl.DataStart().ok());
  ASSERT_TRUE(cl.DataSend(Message(kAlice, kBob, "after bad input", "fine\r\n")).ok())
      << cl.last_reply().String();
  EXPECT_EQ(WithSubject(kBob, "after bad input").size(), 1u);
  EXPECT_TRUE(WithSubject(kBob, "too big", 0).empty());
  EXPECT_EQ(Num(stats(), "sent"), 1);

  // A browser made to POST here: the greeting, then the connection closes with no reply.
  RawConn h(port);
  ASSERT_TRUE(h.ok());
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: 40\r\n\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nQUIT\r\n";
  h.Send(post);
  std::string got = h.ReadFor(std::chrono::seconds(5));
  EXPECT_EQ(got.substr(0, 4), "220 ") << got;
  EXPECT_TRUE(h.closed()) << got;
  EXPECT_EQ(got.find("\r\n", 0) + 2, got.size()) << got;

  // 600 idle connections: each is greeted, and the page is still served meanwhile.
  std::vector<RawConn> idle;
  for (int i = 0; i < 600; ++i) {
    RawConn c(port);
    if (!c.ok()) break;
    idle.push_back(std::move(c));
  }
  EXPECT_EQ(idle.size(), 600u);
  int greeted = 0;
  for (auto& c : idle) greeted += c.ReadUntil("\r\n").substr(0, 4) == "220 ";
  EXPECT_EQ(greeted, 600);
  object status = alice_->status();
  EXPECT_EQ(Str(status, "error"), "") << corvane::ToJSON(status);
  EXPECT_TRUE(stats().at("running").as_bool());
  idle.clear();
}

TEST_F(ProxyE2E, ResumedAtStartStoppedAtExit) {
  auto owned = std::make_unique<Agent>(node_->base(), "proxy-dave",
                                       std::vector<std::string>{"SSL_CERT_FILE=" + peers_->ca_file()});
  Agent& dave = *owned;
  ASSERT_TRUE(dave.started()) << dave.err();
  SetUpIdentity(dave, "dave@example.test");
  int listen = 0;
  for (int attempt = 0; attempt < 5 && listen == 0; ++attempt) {
    const int p = FreePort();
    object r = dave.post("/api/proxy/start", {{"host", "127.0.0.1"},
                                              {"port", peers_->submission_port()},
                                              {"implicittls", false},
                                              {"listenport", p}});
    if (Str(r, "error").empty()) listen = p;
  }
  ASSERT_NE(listen, 0);
  dave.Restart();
  ASSERT_TRUE(dave.started()) << dave.err();
  object st = dave.call("/api/proxy/status");
  EXPECT_TRUE(st.at("running").as_bool()) << corvane::ToJSON(st) << dave.err();
  EXPECT_EQ(Str(st, "listen"), "127.0.0.1:" + std::to_string(listen));
  EXPECT_NE(dave.err().find("outgoing proxy resumed"), std::string::npos) << dave.err();
  auto vault = corvane::ParseJSON(dave.VaultText());
  ASSERT_TRUE(vault.ok());
  EXPECT_TRUE(vault->as_object().at("start_proxy").as_bool());

  // Stopped: the flag is cleared, the settings stay, and the next start does not resume.
  EXPECT_TRUE(dave.post("/api/proxy/stop", {}).at("ok").as_bool());
  vault = corvane::ParseJSON(dave.VaultText());
  ASSERT_TRUE(vault.ok());
  EXPECT_FALSE(vault->as_object().contains("start_proxy"));
  EXPECT_TRUE(vault->as_object().contains("outgoing"));
  dave.Restart();
  EXPECT_FALSE(dave.call("/api/proxy/status").at("running").as_bool());
  EXPECT_FALSE(RawConn(listen).ok());

  // Running again, then the program ends: the port is closed with it.
  object r = dave.post("/api/proxy/start", {{"host", "127.0.0.1"},
                                            {"port", peers_->submission_port()},
                                            {"listenport", listen}});
  ASSERT_EQ(Str(r, "error"), "");
  EXPECT_TRUE(RawConn(listen).ok());
  owned.reset();  // SIGTERM, and the program has ended
  EXPECT_FALSE(RawConn(listen).ok());
}

// 50 concurrent sessions of 20 messages each while Postfix is stopped and started once: every
// message acknowledged with 250 arrives exactly once, every other one was refused.
TEST_F(ProxyE2E, LoadWithAnUpstreamRestart) {
  const int port = StartProxy("127.0.0.1", peers_->submission_port(), false);
  ASSERT_NE(port, 0);
  constexpr int kSessions = 50, kPerSession = 20;
  std::vector<std::vector<int>> codes(kSessions, std::vector<int>(kPerSession, 0));
  std::atomic<int> done{0};
  std::mutex why_mu;
  std::map<std::string, int> why;  // guarded by why_mu: refusals by their text
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      using corvane::net::SMTPClient;
      // The login is checked with Postfix: while it is away the mail program is told to try
      // again later, and does.
      std::unique_ptr<SMTPClient> owned;
      for (int attempt = 0; attempt < 60 && !owned; ++attempt) {
        auto c = SMTPClient::Dial("127.0.0.1", port, false, std::chrono::seconds(30));
        if (!c.ok()) return;
        if (!(*c)->Hello().ok()) return;
        if (auto st = (*c)->AuthPlain(kAlice, "alice-pw"); !st.ok()) {
          {
            std::lock_guard<std::mutex> l(why_mu);
            ++why["login: " + st.error().text().substr(0, 90)];
          }
          EXPECT_EQ((*c)->last_reply().code, 454) << st.error().text();
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          continue;
        }
        owned = std::move(*c);
      }
      if (!owned) return;
      SMTPClient& cl = *owned;
      for (int i = 0; i < kPerSession; ++i) {
        const std::string subject = "load " + std::to_string(t) + "-" + std::to_string(i);
        corvane::Status st = cl.Mail(kAlice);
        if (st.ok()) st = cl.Rcpt(kBob);
        if (st.ok()) st = cl.DataStart();
        if (st.ok())
          st = cl.DataSend(Message(kAlice, kBob, subject, "load body " + subject + "\r\n"));
        codes[t][i] = cl.last_reply().code;
        if (!st.ok()) {
          {
            std::lock_guard<std::mutex> l(why_mu);
            ++why[st.error().text().substr(0, 90)];
          }
          // As a mail program would, wait a little before the next message.
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        ++done;
        if (!st.ok()) (void)cl.Reset();
      }
      (void)cl.Quit();
    });
  }
  // Postfix goes away once the run is under way, and comes back a moment later.
  while (done < kSessions * kPerSession / 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(peers_->StopPostfix());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string start_why;
  EXPECT_TRUE(peers_->StartPostfix(&start_why)) << start_why;
  for (auto& th : threads) th.join();

  std::set<std::string> acked;
  int refused = 0, unanswered = 0;
  for (int t = 0; t < kSessions; ++t)
    for (int i = 0; i < kPerSession; ++i) {
      const std::string subject = "load " + std::to_string(t) + "-" + std::to_string(i);
      if (codes[t][i] == 250) acked.insert(subject);
      else if (codes[t][i] >= 400 && codes[t][i] < 600) ++refused;
      else ++unanswered;
    }
  // Each arrival by subject, with the queue id Postfix gave it when the proxy handed it over:
  // one id per message shows it was handed over once (Postfix itself may deliver a message
  // again when it is stopped in the middle of a delivery).
  std::map<std::string, std::set<std::string>> queue_ids;
  std::map<std::string, int> arrived;
  auto queue_id = [](const std::string& raw) {
    size_t at = raw.find("(Postfix) with ");
    if (at == std::string::npos) return std::string();
    at = raw.find(" id ", at);
    size_t end = raw.find_first_of("\r\n", at + 4);
    return at == std::string::npos ? std::string() : raw.substr(at + 4, end - at - 4);
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    arrived.clear();
    queue_ids.clear();
    if (auto all = peers_->Messages(kBob))
      for (const auto& m : *all) {
        std::string s = HeaderValue(m.raw, "Subject");
        if (s.rfind("load ", 0) != 0) continue;
        ++arrived[s];
        queue_ids[s].insert(queue_id(m.raw));
      }
    size_t present = 0;
    for (const auto& s : acked) present += arrived.count(s);
    if (present == acked.size() || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  int missing = 0, handed_twice = 0, redelivered = 0;
  for (const auto& s : acked) {
    if (!arrived.count(s)) ++missing;
    else if (queue_ids[s].size() > 1) ++handed_twice;
    else if (arrived[s] > 1) ++redelivered;
  }
  std::printf("load: %zu acknowledged, %d refused, %d unanswered, %zu arrived, %d missing, "
              "%d handed over twice, %d delivered again by Postfix after its restart\n",
              acked.size(), refused, unanswered, arrived.size(), missing, handed_twice, redelivered);
  for (const auto& [text, count] : why) std::printf("  %4d x %s\n", count, text.c_str());
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(handed_twice, 0);
  EXPECT_EQ(acked.size() + refused, static_cast<size_t>(kSessions * kPerSession));
  EXPECT_GT(acked.size(), 0u);
  EXPECT_EQ(Num(stats(), "sent"), static_cast<int64_t>(acked.size()));
}

}  // namespace
}  // namespace e2e
