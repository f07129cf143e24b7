// The IMAP proxy against a real Dovecot and the development node. Bob's agent runs the proxy in
// this process; Alice is a corvane program of her own that protects messages for him. The oracle
// for every answer about an opened message is Dovecot itself: the opened copy is appended to a
// scratch mailbox of the same Dovecot, and Dovecot's answers for it are compared, item by item,
// with the proxy's.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "app/core/app.h"
#include "app/core/vault.h"
#include "app/incoming/imap_proxy.h"
#include "app/incoming/watcher.h"
#include "devnode_fixture.h"
#include "mail_peers.h"
#include "net/imap_client.h"
#include "net/imap_parser.h"
#include "process.h"
#include "support/mail_text.h"
#include "support/ports.h"
#include "support/raw_socket.h"

namespace {

using corvane::json::object;
using corvane::json::value;
namespace app = corvane::app;
namespace net = corvane::net;
using corvane::test::CRLF;

// Bob's address is both his mailbox login at Dovecot and the address his agent is set up under.
// ProxyLogin puts the two values into a LOGIN command unquoted, so they must stay free of spaces,
// quotes and other characters an IMAP atom does not allow.
constexpr char kBob[] = "bob@example.test";
constexpr char kBobPassword[] = "bob-pw";

// One IMAP conversation: commands by text, answers parsed. Over a plain loopback socket (the
// proxy) or over the IMAP client's TLS connection (Dovecot directly).
class Talk {
 public:
  // Reads the greeting before handing the conversation out, so that the first Run sees only
  // answers to its own command. Gives nullptr when the connection fails or the greeting is
  // anything but "* OK", a BYE for instance. Nobody is logged in yet.
  static std::unique_ptr<Talk> Plain(int port) {
    auto t = std::unique_ptr<Talk>(new Talk);
    t->fd_ = corvane::test::ConnectLoopback(port, 60);
    if (t->fd_ < 0) return nullptr;
    auto greeting = t->next();
    if (!greeting || greeting->text.rfind("* OK", 0) != 0) return nullptr;
    return t;
  }
  // Unlike Plain, this returns a conversation that is already logged in: the client dials with the
  // test servers' CA file and signs in itself, and Talk then sends its commands over that
  // connection.
  static std::unique_ptr<Talk> Direct(const e2e::MailPeers& peers, const std::string& user) {
    net::IMAPDialOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(peers.imaps_port());
    o.ca_file = peers.ca_file();
    auto c = net::IMAPClient::Dial(o);
    if (!c) return nullptr;
    if (!(*c)->Login(user, peers.password(user))) return nullptr;
    auto t = std::unique_ptr<Talk>(new Talk);
    t->client_ = std::move(*c);
    return t;
  }
  // Only a Plain conversation has a descriptor to close; the TLS connection goes with client_.
  ~Talk() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The answers to one command (the tagged one last); `literal` follows the command line.
  std::vector<net::IMAPResponse> Run(const std::string& command, const std::string& literal = "",
                                     std::vector<std::string>* wire = nullptr) {
    // Tags run t1, t2 and so on within one conversation, which is how the loop below tells the end
    // of this command from untagged news.
    const std::string tag = "t" + std::to_string(++seq_);
    std::vector<net::IMAPResponse> out;
    // A synchronising literal: the size is announced, as in "t3 APPEND Scratch {512}", and the
    // bytes go out only after the server's "+". If the server refuses instead, its answer is
    // consumed here and the result is empty. An empty `literal` means there is none, so {0} is
    // never sent.
    if (!literal.empty()) {
      if (!send(tag + " " + command + " {" + std::to_string(literal.size()) + "}\r\n")) return out;
      auto go = next();
      if (!go || go->text.rfind("+", 0) != 0) return out;
      if (!send(literal + "\r\n")) return out;
    } else if (!send(tag + " " + command + "\r\n")) {
      return out;
    }
    // A connection that ends or falls silent returns what has arrived so far, without a tagged
    // answer. Callers that need the outcome must check that the last entry is the tagged one, as
    // Ok does.
    for (;;) {
      auto raw = next();
      if (!raw) return out;
      // The wire form has to be taken before the parser below takes over the raw answer.
      if (wire) {
        std::string w;
        net::AppendIMAPWire(*raw, w);
        wire->push_back(std::move(w));
      }
      // Worked out before `raw` is moved away. The space after the tag keeps "t1" from matching an
      // answer to "t10".
      const bool done = raw->text.rfind(tag + " ", 0) == 0;
      auto r = net::ParseIMAPResponse(std::move(*raw));
      // An answer that does not parse ends the command early, with the rest of its answers still
      // unread on the connection.
      if (!r) return out;
      out.push_back(std::move(*r));
      if (done) return out;
    }
  }
  // True only for a tagged OK. An empty result, or one cut off after some untagged answers, counts
  // as failure, so a lost connection is never taken for success.
  bool Ok(const std::string& command, const std::string& literal = "") {
    auto r = Run(command, literal);
    return !r.empty() && r.back().kind == net::IMAPResponse::Kind::kTagged && r.back().status == "OK";
  }
  // These two are for exchanges that do not fit Run, such as IDLE or a non-synchronising literal.
  // The caller picks its own tag, outside the t1, t2 series, and reads until that tag comes back.
  std::optional<net::IMAPRawResponse> NextRaw() { return next(); }
  bool SendRaw(const std::string& b) { return send(b); }

 private:
  Talk() = default;
  bool send(const std::string& b) {
    if (client_) return client_->SendRaw(b).ok();
    return corvane::test::SendAll(fd_, b);
  }
  // One complete raw answer, with its literals, or nothing on error, end of connection or 60
  // seconds of silence.
  std::optional<net::IMAPRawResponse> next() {
    if (client_) {
      auto r = client_->ReadRaw(std::chrono::seconds(60));
      if (!r || !*r) return std::nullopt;
      return std::move(**r);
    }
    for (;;) {
      // Bytes left from the last read are used first. If 300 bytes hold an answer that ends after
      // 120, Feed reports 120, off_ becomes 120 and the answer is returned; the next call goes on
      // from byte 120 without touching the socket.
      if (off_ < buf_.size()) {
        auto used = asm_.Feed(std::string_view(buf_).substr(off_));
        if (!used) return std::nullopt;
        off_ += *used;
        if (asm_.Ready()) return asm_.Take();
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      // The minute is counted anew for each wait, so a long answer that keeps arriving is not cut
      // off.
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      // Reached only when off_ has come to the end of buf_, so overwriting the buffer loses
      // nothing.
      buf_.assign(b, static_cast<size_t>(n));
      off_ = 0;
    }
  }

  // Exactly one transport is in use: Plain sets fd_ and leaves client_ null, Direct sets client_
  // and leaves fd_ at -1. send and next choose by client_.
  int fd_ = -1;
  std::unique_ptr<net::IMAPClient> client_;
  net::IMAPResponseAssembler asm_{net::IMAPLimits{}};
  std::string buf_;
  // How much of buf_ the assembler has already consumed; it never passes the buffer's end.
  size_t off_ = 0;
  int seq_ = 0;
};

// A value as text: strings by their bytes, whatever their form (quoted or literal).
std::string Canon(const net::IMAPResponse& r, const net::IMAPItem& it) {
  using K = net::IMAPItem::Kind;
  // Both sides of a comparison go through this function, so a difference in quoting style is no
  // difference, while NIL and the string "NIL" stay apart because only the string gets quotes.
  switch (it.kind) {
    case K::kAtom:
    case K::kNumber:
      return it.text;
    case K::kNil:
      return "NIL";
    case K::kString:
      // The bytes are not escaped inside the quotes. BodyOf relies on this: it gets the exact body
      // back by cutting one character from each end.
      return "\"" + std::string(r.Str(it)) + "\"";
    case K::kList: {
      std::string s = "(";
      // Lists nest by recursion: an atom a, a NIL and a string x y come out as (a NIL "x y").
      for (size_t i = 0; i < it.list.size(); ++i) s += (i ? " " : "") + Canon(r, it.list[i]);
      return s + ")";
    }
  }
  // Only for a kind outside the listed ones; it keeps the function from ending without a value.
  return "?";
}

// A missing key and a value that is not a string both give "", so a test can compare the result
// directly without looking for the key first.
std::string Str(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The items of the FETCH answers about message `uid`, by name.
std::map<std::string, std::string> ItemsOf(const std::vector<net::IMAPResponse>& rs, uint32_t uid) {
  std::map<std::string, std::string> out;
  for (const auto& r : rs) {
    // The list is looked at only after it is known to be there; answers such as EXISTS or the
    // tagged OK are passed over.
    if (r.name != "FETCH" || r.items.empty() || r.items[0].kind != net::IMAPItem::Kind::kList)
      continue;
    const auto& l = r.items[0].list;
    std::map<std::string, std::string> one;
    // Names and values alternate: (UID 7 RFC822.SIZE 512) becomes UID to 7 and RFC822.SIZE to 512.
    // Names are put in upper case so that look-ups such as BODY[] work however the server spells
    // them; a name without a value at the end is ignored.
    for (size_t i = 0; i + 1 < l.size(); i += 2) one[Upper(l[i].text)] = Canon(r, l[i + 1]);
    // An answer without a UID reads as "" here and is skipped, so this works for UID FETCH, whose
    // answers carry the UID, and not for a plain FETCH that does not ask for it.
    if (one["UID"] != std::to_string(uid)) continue;
    // When several answers concern the same message their items are merged, and for a repeated
    // item the first value stays.
    out.insert(one.begin(), one.end());
  }
  return out;
}

std::string BodyOf(const std::vector<net::IMAPResponse>& rs, uint32_t uid) {
  auto items = ItemsOf(rs, uid);
  std::string b = items["BODY[]"];
  // Takes off the quotes Canon added. The size check matters because an absent item reads as ""
  // and size() - 2 would wrap around.
  return b.size() >= 2 ? b.substr(1, b.size() - 2) : "";
}

std::string MIME(const std::string& from, const std::string& subject, const std::string& text,
                 const std::string& id) {
  return "From: " + from + "\r\nTo: Bob <bob@example.test>\r\nSubject: " + subject +
         "\r\nDate: Tue, 29 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         CRLF(text);
}

// A signed text with a file beside it.
std::string Mixed(const std::string& from, const std::string& subject, const std::string& text,
                  const std::string& id) {
  // The protected text is part 1 and the attachment part 2, so this message gives BODY.PEEK[2]
  // something to find. The attachment's base64 stays on one line, which lets the tests look for it
  // with a plain substring search.
  return "From: " + from + "\r\nTo: bob@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + id + "@example.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"=-b1\"\r\n\r\nThis is a multi-part message.\r\n"
         "--=-b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         CRLF(text) +
         "\r\n--=-b1\r\nContent-Type: application/pdf; name=\"figures.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"figures.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\r\n"
         "--=-b1--\r\n";
}

// The node, the mail servers, the three users and the mailbox are built once for the suite, and
// each test starts a proxy of its own over them. Whatever a test changes in the shared part it
// must put back: a locked vault is unlocked and a stopped Dovecot started again. The test that
// stops the node for good therefore comes last.
class IMAPProxyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before Bob's Setup below. It applies to this process only; Alice and Carol run
    // as separate programs.
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    std::string why;
    node_dir_ = e2e::TempDir("imapproxy-node");
    // Released into a plain static pointer so that TearDownTestSuite decides when it is destroyed,
    // not the end of the program. The same goes for the other shared objects.
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InFolder(node_dir_), &why).release();
    ASSERT_NE(node_, nullptr) << why;
    e2e::MailPeersOptions o;
    o.users = {{kBob, kBobPassword}, {"carol@example.test", "carol-pw"}};
    peers_ = e2e::MailPeers::Start(o, &why).release();
    ASSERT_NE(peers_, nullptr) << why;
    // Bob, in this process.
    bob_home_ = e2e::TempDir("imapproxy-bob");
    // Set before the App is made, so that Bob's data lands in his own temporary folder. The
    // variable holds for the whole process.
    setenv("XDG_CONFIG_HOME", bob_home_.c_str(), 1);
    bob_ = new std::shared_ptr<app::App>(app::App::New(node_->base(), true));
    auto set = (*bob_)->Setup("", "bob passphrase", kBob, "Bob");
    ASSERT_TRUE(set.ok()) << set.error().text();
    // Alice and Carol, as programs of their own.
    alice_ = new e2e::Agent(node_->base(), "imapproxy-alice");
    ASSERT_TRUE(alice_->started()) << alice_->err();
    verified(*alice_, "alice@example.test");
    carol_ = new e2e::Agent(node_->base(), "imapproxy-carol");
    ASSERT_TRUE(carol_->started()) << carol_->err();
    // Carol has to be set up as well, because DeliverAll has Alice encrypt a message to her.
    verified(*carol_, "carol@example.test");
  }
  // Sets an agent up and confirms its mailbox. The code is read from the development node instead
  // of from a mail, so the agent's request for it must come first. A failed assertion only leaves
  // this function; SetUpTestSuite goes on.
  static void verified(e2e::Agent& a, const std::string& email) {
    object set = a.post("/api/setup", {{"email", email}, {"passphrase", "a passphrase"}});
    ASSERT_FALSE(set.contains("error")) << corvane::ToJSON(set);
    a.post("/api/verify/request", {});
    value code = node_->Dev("/dev/codes?email=" + app::URLEscape(email));
    ASSERT_TRUE(code.is_object());
    object ok = a.post("/api/verify/confirm", {{"code", code.as_object().at("code")}});
    ASSERT_FALSE(ok.contains("error")) << corvane::ToJSON(ok);
  }
  static void TearDownTestSuite() {
    // The users go first, then the mail servers and the node they talk to. After a set-up that
    // stopped half way some pointers are still null, which delete accepts.
    delete alice_;
    delete carol_;
    delete bob_;
    delete peers_;
    delete node_;
    std::error_code ec;
    std::filesystem::remove_all(node_dir_, ec);
    std::filesystem::remove_all(bob_home_, ec);
  }
  void SetUp() override {
    // A failed assertion in SetUpTestSuite leaves the later pointers null; these checks stop the
    // test before it uses them.
    ASSERT_NE(node_, nullptr);
    ASSERT_NE(peers_, nullptr);
    ASSERT_NE(bob_, nullptr);
  }

  static std::string ProtectedText(const std::string& to, const std::string& subject,
                                   const std::string& body, bool encrypt) {
    object r = alice_->post("/api/protect", {{"to", to}, {"subject", subject}, {"body", body},
                                             {"encrypt", encrypt}, {"confirmed", true}});
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    // On failure the caller gets "".
    EXPECT_TRUE(r.contains("body")) << corvane::ToJSON(r);
    return r.contains("body") ? std::string(r.at("body").as_string()) : "";
  }

  std::shared_ptr<app::IMAPProxy> StartProxy() {
    app::IMAPProxy::Options o;
    o.ca_file = peers_->ca_file();
    auto p = app::IMAPProxy::New(*bob_, {"127.0.0.1", peers_->imaps_port(), true}, o);
    auto addr = p->Start(0);
    EXPECT_TRUE(addr) << addr.error().text();
    port_ = addr ? std::stoi(addr->substr(addr->rfind(':') + 1)) : 0;
    return p;
  }
  // Every call opens a new connection to port_, so StartProxy must have run first, or port_ been
  // set by hand as the routes test does.
  std::unique_ptr<Talk> ProxyLogin() {
    auto t = Talk::Plain(port_);
    if (!t) return nullptr;
    if (!t->Ok(std::string("LOGIN ") + kBob + " " + kBobPassword)) return nullptr;
    return t;
  }

  // Delivers the test's messages once; their UIDs by name.
  static void DeliverAll() {
    // Each test that needs the messages calls this. The first call delivers them and fills uids_,
    // later ones return here, so a test also works when it is run alone.
    if (!uids_.empty()) return;
    const std::string good =
        ProtectedText(kBob, "Quarterly figures", "Hello Bob,\nthe figures are in.\n", true);
    std::string tampered = good;
    // Adds one letter to the readable part of the protected text: the 19 characters "intended
    // recipient." become 20. If that wording ever goes, find gives npos and replace throws, so an
    // unaltered message cannot slip through as the tampered one.
    tampered.replace(tampered.find("intended recipient."), 19, "intended recipients.");
    const std::string signed_text =
        ProtectedText(kBob, "Signed note", "Signed, not sealed.\n", false);
    // Encrypted to Carol and yet delivered to Bob, to see what the proxy makes of a message his
    // key cannot open.
    const std::string other = ProtectedText("carol@example.test", "For Carol", "Hi Carol\n", true);
    ASSERT_GE(node_->CloseEpoch(), 1);
    const std::vector<std::pair<std::string, std::string>> mails = {
        {"plain", MIME("Alice <alice@example.test>", "Lunch?", "Shall we have lunch?\n", "plain")},
        {"good", MIME("Alice <alice@example.test>", "Quarterly figures", good, "good")},
        {"tampered", MIME("alice@example.test", "Quarterly figures", tampered, "tampered")},
        {"signed", Mixed("alice@example.test", "Signed note", signed_text, "signed")},
        {"other", MIME("alice@example.test", "For Carol", other, "other")},
    };
    std::string why;
    for (const auto& [name, raw] : mails) ASSERT_TRUE(peers_->Deliver(kBob, raw, &why)) << why;
    auto msgs = peers_->WaitForMessages(kBob, mails.size());
    // Checked before uids_ gets its first entry, because a uids_ that is not empty counts as
    // everything delivered.
    ASSERT_EQ(msgs.size(), mails.size());
    // The UIDs are matched by Message-ID, so nothing depends on the order in which the server
    // numbered the messages.
    for (const auto& m : msgs)
      for (const auto& [name, raw] : mails)
        if (m.raw.find("<" + name + "@example.test>") != std::string::npos) uids_[name] = m.uid;
  }

  static e2e::Devnode* node_;
  static std::string node_dir_;
  static e2e::MailPeers* peers_;
  static std::shared_ptr<app::App>* bob_;
  static std::string bob_home_;
  static e2e::Agent* alice_;
  static e2e::Agent* carol_;
  static std::map<std::string, uint32_t> uids_;
  // Not static: gtest makes a new fixture object for each test, so the port starts at 0 every
  // time, while the static members above carry over.
  int port_ = 0;
};
e2e::Devnode* IMAPProxyE2E::node_ = nullptr;
std::string IMAPProxyE2E::node_dir_;
e2e::MailPeers* IMAPProxyE2E::peers_ = nullptr;
std::shared_ptr<app::App>* IMAPProxyE2E::bob_ = nullptr;
std::string IMAPProxyE2E::bob_home_;
e2e::Agent* IMAPProxyE2E::alice_ = nullptr;
e2e::Agent* IMAPProxyE2E::carol_ = nullptr;
std::map<std::string, uint32_t> IMAPProxyE2E::uids_;

// PEEK and the other items here leave the \Seen flag alone. The list includes awkward requests on
// purpose: parts that a single-part message does not have, ranges that start in the middle, and
// one that starts far beyond the end.
const char kOracleItems[] =
    "BODYSTRUCTURE BODY RFC822.SIZE ENVELOPE BODY.PEEK[] BODY.PEEK[HEADER] BODY.PEEK[TEXT] "
    "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT X-CORVANE-VERDICT)] BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT)] "
    "BODY.PEEK[1] BODY.PEEK[1.MIME] BODY.PEEK[2] BODY.PEEK[2.MIME] BODY.PEEK[3] BODY.PEEK[1.1] "
    "BODY.PEEK[]<0.100> BODY.PEEK[TEXT]<10.20> BODY.PEEK[]<99999999.10> BODY.PEEK[2]<5.30> "
    "RFC822.HEADER";
// Fetching any of these sets \Seen, so they are kept apart and asked after the others.
const char kOracleSeen[] = "RFC822 RFC822.TEXT BODY[1]";

TEST_F(IMAPProxyE2E, OpenedMessagesAnswerAsDovecotAnswersForTheirCopy) {
  DeliverAll();
  auto proxy = StartProxy();
  auto t = ProxyLogin();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Ok("SELECT INBOX"));
  auto all = t->Run("UID FETCH 1:* (UID BODY.PEEK[])");
  auto direct = Talk::Direct(*peers_, kBob);
  ASSERT_TRUE(direct);
  // EXAMINE opens the mailbox read-only, so this second view changes nothing in the INBOX the
  // proxy is serving.
  ASSERT_TRUE(direct->Ok("EXAMINE INBOX"));
  auto stored = direct->Run("UID FETCH 1:* (UID BODY.PEEK[])");

  // Unprotected mail passes byte for byte; protected mail is opened with its verdict.
  EXPECT_EQ(BodyOf(all, uids_["plain"]), BodyOf(stored, uids_["plain"]));
  const std::string good = BodyOf(all, uids_["good"]);
  EXPECT_NE(good.find("X-Corvane-Verdict: verified;"), std::string::npos) << good;
  EXPECT_NE(good.find("Hello Bob,\r\nthe figures are in."), std::string::npos) << good;
  EXPECT_EQ(good.find("BEGIN CORVANE MESSAGE"), std::string::npos) << good;
  EXPECT_EQ(good.find("Corvane:"), std::string::npos) << good;
  const std::string tampered = BodyOf(all, uids_["tampered"]);
  EXPECT_NE(tampered.find("X-Corvane-Verdict: tampered;"), std::string::npos) << tampered;
  // The blank line that ends the header comes right before the warning, so this also proves that
  // the warning is the first line of the body.
  EXPECT_NE(tampered.find("\r\n\r\n" + std::string(app::kTamperedFirstLine) + "\r\n"), std::string::npos)
      << tampered;
  const std::string signed_msg = BodyOf(all, uids_["signed"]);
  EXPECT_NE(signed_msg.find("X-Corvane-Verdict: verified;"), std::string::npos) << signed_msg;
  EXPECT_NE(signed_msg.find("Signed, not sealed."), std::string::npos);
  EXPECT_EQ(signed_msg.find("corvane-signature:v1:"), std::string::npos) << signed_msg;
  EXPECT_NE(signed_msg.find("JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK"),
            std::string::npos);
  const std::string other = BodyOf(all, uids_["other"]);
  EXPECT_NE(other.find("X-Corvane-Verdict: "), std::string::npos);
  // Which verdict Bob gets is left open; it only must not be "verified".
  EXPECT_EQ(other.find("X-Corvane-Verdict: verified"), std::string::npos) << other;

  // The oracle: each opened copy appended to a scratch mailbox, and every item compared.
  ASSERT_TRUE(direct->Ok("CREATE Scratch") || true);
  for (const char* name : {"good", "tampered", "signed", "other"}) {
    SCOPED_TRACE(name);
    const std::string opened = BodyOf(all, uids_[name]);
    ASSERT_FALSE(opened.empty());
    auto appended = direct->Run("APPEND Scratch", opened);
    ASSERT_FALSE(appended.empty());
    const std::string& code = appended.back().code;  // "APPENDUID validity uid"
    ASSERT_EQ(code.rfind("APPENDUID ", 0), 0u) << code;
    // The copy's UID is the last number: "APPENDUID 1735460000 3" gives 3.
    const uint32_t copy = static_cast<uint32_t>(std::stoul(code.substr(code.rfind(' ') + 1)));
    ASSERT_TRUE(direct->Ok("SELECT Scratch"));
    for (const char* items : {kOracleItems, kOracleSeen}) {
      // `want` is Dovecot's answer about the copy and `got` the proxy's about the original. The
      // two have different UIDs, so each is picked out by its own.
      auto want =
          ItemsOf(direct->Run("UID FETCH " + std::to_string(copy) + " (UID " + items + ")"), copy);
      auto got = ItemsOf(
          t->Run("UID FETCH " + std::to_string(uids_[name]) + " (UID " + items + ")"), uids_[name]);
      // Guards against comparing nothing. The shorter list already yields four items: the UID,
      // RFC822, RFC822.TEXT and BODY[1].
      ASSERT_GE(want.size(), 4u);
      for (const auto& [item, v] : want) {
        // These belong to the stored message and not to its content, so the copy may well differ
        // in them.
        if (item == "UID" || item == "FLAGS" || item == "MODSEQ") continue;
        EXPECT_EQ(got[item], v) << item;
      }
    }
    ASSERT_TRUE(direct->Ok("EXAMINE INBOX"));
  }
  // A FETCH by sequence number is answered from the opened copy too.
  auto by_seq = t->Run("FETCH 1:* (RFC822.SIZE)");
  std::map<std::string, std::string> sizes;
  size_t fetches = 0;
  // These answers need not carry a UID, so ItemsOf cannot be used and they are only counted. The
  // count fits while the INBOX holds just the messages of DeliverAll.
  for (const auto& r : by_seq) fetches += r.name == "FETCH";
  EXPECT_EQ(fetches, uids_.size());
  t->Run("LOGOUT");
  proxy->Close();
  auto s = proxy->Stats();
  // Lower bounds, since a message may be opened more than once. "good" and "signed" are the two
  // verified ones.
  EXPECT_GE(s.opened, 4);
  EXPECT_GE(s.verdicts["verified"], 2);
  EXPECT_GE(s.verdicts["tampered"], 1);
}

// The message's text as a mail program stores it in a maildir: LF line ends.
std::string LF(std::string s) {
  // Drops a CR only in front of an LF: "a\r\nb\rc" becomes "a\nb\rc". A lone CR is content and has
  // to show up in the comparison.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(IMAPProxyE2E, MbsyncPullsOpenedMailIntoAMaildirAndPlainMailUnchanged) {
  DeliverAll();
  auto proxy = StartProxy();
  const std::string dir = e2e::TempDir("imapproxy-mbsync");
  std::filesystem::create_directories(dir + "/mail");
  const std::string cfg = dir + "/mbsyncrc";
  // The stream is a temporary, so the file is written and closed when this statement ends, before
  // mbsync reads it. Sync Pull only fetches, which leaves the shared INBOX as it is for the other
  // tests.
  std::ofstream(cfg) << "IMAPAccount proxy\nHost 127.0.0.1\nPort " << port_
                     << "\nUser " << kBob << "\nPass " << kBobPassword
                     << "\nSSLType None\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount proxy\n\n"
                        "MaildirStore local\nPath " << dir << "/mail/\nInbox " << dir
                     << "/mail/INBOX\n\nChannel inbox\nFar :remote:INBOX\nNear :local:INBOX\n"
                        "Create Near\nSync Pull\nSyncState *\n";
  e2e::Process mbsync({"/usr/bin/mbsync", "-c", cfg, "inbox"}, {"HOME=" + dir});
  ASSERT_EQ(mbsync.Wait(std::chrono::seconds(120)), 0) << mbsync.Out() << mbsync.Err();
  std::map<std::string, std::string> got;  // by Message-ID name
  for (const char* sub : {"new", "cur"}) {
    if (!std::filesystem::exists(dir + "/mail/INBOX/" + sub)) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir + "/mail/INBOX/" + sub)) {
      // mbsync marks what it stores with a header of its own.
      std::string text = ReadFile(f.path());
      // Removes the whole header line with its line end. With `at` at 100 and the next line end at
      // 125, the 25 characters from 101 to 125 go, and the line break before the header stays.
      if (size_t at = text.find("\nX-TUID: "); at != std::string::npos)
        text.erase(at + 1, text.find('\n', at + 1) - at);
      for (const auto& [name, uid] : uids_)
        if (text.find("<" + name + "@example.test>") != std::string::npos) got[name] = text;
    }
  }
  ASSERT_EQ(got.size(), uids_.size()) << mbsync.Err();
  auto stored = peers_->Messages(kBob);
  ASSERT_TRUE(stored);
  for (const auto& m : *stored)
    if (m.uid == uids_["plain"]) {
      EXPECT_EQ(got["plain"], LF(m.raw));
    }
  EXPECT_NE(got["good"].find("Hello Bob,\nthe figures are in."), std::string::npos) << got["good"];
  EXPECT_NE(got["good"].find("X-Corvane-Verdict: verified;"), std::string::npos);
  EXPECT_NE(got["tampered"].find("X-Corvane-Verdict: tampered;"), std::string::npos);
  EXPECT_NE(got["tampered"].find(std::string("\n\n") + app::kTamperedFirstLine + "\n"),
            std::string::npos)
      << got["tampered"];
  EXPECT_NE(got["signed"].find("JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

// mutt, driven through a terminal it is given (it has no batch mode for reading): every message
// copied into a local mbox.
TEST_F(IMAPProxyE2E, MuttCopiesOpenedMailIntoAnMbox) {
  DeliverAll();
  auto proxy = StartProxy();
  const std::string dir = e2e::TempDir("imapproxy-mutt");
  const std::string out = dir + "/out.mbox";
  // The pushed keys tag every message, copy the tagged ones to the mbox and quit. The settings
  // that answer or switch off prompts matter, because nobody is at the terminal and a question
  // would hold mutt until the time limit.
  std::ofstream(dir + "/muttrc")
      << "set imap_user=\"" << kBob << "\"\nset imap_pass=\"" << kBobPassword << "\"\n"
      << "set folder=\"imap://127.0.0.1:" << port_ << "/\"\nset spoolfile=\"+INBOX\"\n"
      << "set ssl_starttls=no\nset ssl_force_tls=no\nset imap_authenticators=\"login\"\n"
      << "set mbox_type=mbox\nset confirmappend=no\nset confirmcreate=no\nset quit=yes\n"
      << "set move=no\nset delete=no\nset mark_old=no\nset header_cache=\"\"\n"
      << "set wait_key=no\nset beep=no\n"
      << "push \"<tag-pattern>~A<enter><tag-prefix><copy-message>" << out << "<enter><quit>\"\n";
  // `script` supplies the terminal and runs mutt inside it; its own recording goes to /dev/null.
  e2e::Process mutt({"/usr/bin/script", "-qec", "/usr/bin/mutt -n -F " + dir + "/muttrc", "/dev/null"},
                    {"HOME=" + dir, "TERM=vt100", "LC_ALL=C.UTF-8"});
  const int rc = mutt.Wait(std::chrono::seconds(120));
  const std::string mbox = ReadFile(out);
  // The exit status is only reported. The copied mail is the proof, and ReadFile gives "" for a
  // file that was never written.
  ASSERT_FALSE(mbox.empty()) << "mutt exit " << rc << "\n" << mutt.Out().substr(0, 2000);
  EXPECT_NE(mbox.find("Hello Bob,\nthe figures are in."), std::string::npos) << mbox;
  EXPECT_NE(mbox.find("X-Corvane-Verdict: tampered;"), std::string::npos);
  EXPECT_NE(mbox.find(std::string("\n\n") + app::kTamperedFirstLine + "\n"), std::string::npos);
  EXPECT_NE(mbox.find("Shall we have lunch?\n"), std::string::npos);
  // The plain message's header block comes through line for line.
  auto stored = peers_->Messages(kBob);
  ASSERT_TRUE(stored);
  for (const auto& m : *stored) {
    if (m.uid != uids_["plain"]) continue;
    const std::string plain = LF(m.raw);
    // From the "From:" line to the first blank line. Header lines that stand above it in the
    // stored message are left out of the comparison.
    const std::string head = plain.substr(plain.find("From: Alice"), plain.find("\n\n") - plain.find("From: Alice"));
    EXPECT_NE(mbox.find(head), std::string::npos) << head;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(IMAPProxyE2E, LockedThenUnlockedAndAServerRestart) {
  DeliverAll();
  auto proxy = StartProxy();
  const std::string uid = std::to_string(uids_["good"]);
  (*bob_)->Lock();
  {
    auto t = ProxyLogin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Ok("SELECT INBOX"));
    const std::string body = BodyOf(t->Run("UID FETCH " + uid + " (BODY.PEEK[])"), uids_["good"]);
    EXPECT_NE(body.find(std::string("\r\n\r\n") + app::kLockedFirstLine + "\r\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("BEGIN CORVANE MESSAGE"), std::string::npos);  // as stored
    EXPECT_NE(body.find("X-Corvane-Verdict: locked;"), std::string::npos);
    // Unlocked, the same connection opens it: a locked copy is never kept.
    ASSERT_TRUE((*bob_)->Unlock("bob passphrase").ok());
    const std::string again = BodyOf(t->Run("UID FETCH " + uid + " (BODY.PEEK[])"), uids_["good"]);
    EXPECT_NE(again.find("Hello Bob,"), std::string::npos) << again;
    EXPECT_EQ(again.find(app::kLockedFirstLine), std::string::npos);

    // The real server goes away: the mail program's connection ends with BYE.
    ASSERT_TRUE(peers_->StopDovecot());
    auto r = t->Run("NOOP");
    bool bye = false;
    for (const auto& x : r) bye = bye || x.status == "BYE";
    // Depending on when the connection drops, the client reads a BYE or nothing more at all; both
    // count as an ending. The next NOOP must then fail for certain.
    EXPECT_TRUE(bye || r.empty());
    EXPECT_FALSE(t->Ok("NOOP"));
  }
  std::string why;
  ASSERT_TRUE(peers_->StartDovecot(&why)) << why;
  auto t = ProxyLogin();
  ASSERT_TRUE(t) << "a new connection after the restart";
  ASSERT_TRUE(t->Ok("SELECT INBOX"));
  EXPECT_NE(BodyOf(t->Run("UID FETCH " + uid + " (BODY.PEEK[])"), uids_["good"]).find("Hello Bob,"),
            std::string::npos);
  // APPEND passes as the mail program wrote it, a non-synchronising literal too.
  const std::string draft = "From: bob@example.test\r\nSubject: Draft\r\n\r\nA draft, kelenc:v1: in it.\r\n";
  ASSERT_TRUE(t->Ok("CREATE Drafts") || true);
  auto appended = t->Run("APPEND Drafts (\\Draft)", draft);
  ASSERT_FALSE(appended.empty());
  EXPECT_EQ(appended.back().status, "OK") << appended.back().text;
  // The "+" in the size means the bytes follow at once, without waiting for a go-ahead. Run always
  // waits for one, so this goes out raw under its own tag.
  ASSERT_TRUE(t->SendRaw("p1 APPEND Drafts {" + std::to_string(draft.size()) + "+}\r\n" + draft + "\r\n"));
  for (;;) {
    auto r = t->NextRaw();
    ASSERT_TRUE(r);
    if (r->text.rfind("p1 ", 0) == 0) {
      EXPECT_EQ(r->text.rfind("p1 OK", 0), 0u) << r->text;
      break;
    }
  }
  auto drafts = peers_->Messages(kBob, "Drafts");
  ASSERT_TRUE(drafts);
  // One draft for each form of APPEND. They are read from the mail server directly, so the proxy
  // has no part in the comparison.
  ASSERT_EQ(drafts->size(), 2u);
  for (const auto& d : *drafts) EXPECT_EQ(d.raw, draft);
  // A wrong password is the real server's refusal, and the connection may try again.
  auto t2 = Talk::Plain(port_);
  ASSERT_TRUE(t2);
  auto refused = t2->Run(std::string("LOGIN ") + kBob + " wrong");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().status, "NO");
  EXPECT_NE(refused.back().text.find("could not sign in to 127.0.0.1:"), std::string::npos);
  // AUTHENTICATE PLAIN with the initial response.
  const std::string plain = std::string(1, '\0') + kBob + std::string(1, '\0') + kBobPassword;
  EXPECT_TRUE(t2->Ok("AUTHENTICATE PLAIN " + corvane::Base64Encode(corvane::AsBytes(plain))));
  auto caps = t2->Run("CAPABILITY");
  ASSERT_FALSE(caps.empty());
  std::string list;
  // The space before each item lets " IDLE" match only at the start of a capability.
  for (const auto& i : caps.front().items) list += " " + i.text;
  EXPECT_NE(list.find(" IDLE"), std::string::npos) << list;
  EXPECT_EQ(list.find("COMPRESS"), std::string::npos) << list;
  EXPECT_EQ(list.find("BINARY"), std::string::npos) << list;
  EXPECT_EQ(list.find("AUTH="), std::string::npos) << list;
}

// The UIDVALIDITY a SELECT answered with.
std::string UIDValidityOf(const std::vector<net::IMAPResponse>& rs) {
  // "UIDVALIDITY " is 12 characters long, so the rest is the number as text. Without such a code
  // the result is "", which the caller has to rule out before comparing.
  for (const auto& r : rs)
    if (r.code.rfind("UIDVALIDITY ", 0) == 0) return r.code.substr(12);
  return "";
}

// Opened copies outlive a connection, so the next listing of a mail program is answered without
// opening again; a copy never answers for another message (the same UID in another mailbox, or
// in the same mailbox made again under a new UIDVALIDITY), and a lock drops them all.
TEST_F(IMAPProxyE2E, OpenedCopiesAnswerOnlyForTheirOwnMessage) {
  auto proxy = StartProxy();
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"CacheA", "The text of the first shelf.\n"},
      {"CacheB", "The text of the second shelf.\n"},
      {"CacheA again", "The text of the shelf made again.\n"},
  };
  // Keyed by the names in `texts`. "CacheA again" names a message, not a mailbox: it is later put
  // into the second CacheA.
  std::map<std::string, std::string> raw;
  for (const auto& [box, text] : texts)
    raw[box] = MIME("Alice <alice@example.test>", "Shelf", ProtectedText(kBob, "Shelf", text, true),
                    "shelf-" + std::to_string(raw.size()));
  ASSERT_GE(node_->CloseEpoch(), 1);
  // Makes a mailbox and puts one message into it. In a new mailbox that message has UID 1, so the
  // tests below meet the same UID with different content.
  auto fill = [&](const std::string& box, const std::string& as) {
    auto t = ProxyLogin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Ok("CREATE " + box));
    ASSERT_TRUE(t->Ok("APPEND " + box, raw[as]));
  };
  fill("CacheA", "CacheA");
  fill("CacheB", "CacheB");
  // UID 1 of the mailbox, opened over a new connection: its body, and the mailbox's UIDVALIDITY.
  auto first = [&](const std::string& box, std::string* validity = nullptr) {
    // A new connection each time, so a copy that is found again must have outlived the connection
    // it was opened on.
    auto t = ProxyLogin();
    if (!t) return std::string();
    auto selected = t->Run("SELECT " + box);
    if (validity) *validity = UIDValidityOf(selected);
    return BodyOf(t->Run("UID FETCH 1 (UID BODY.PEEK[])"), 1);
  };
  std::string validity_a;
  const std::string a = first("CacheA", &validity_a);
  EXPECT_NE(a.find("The text of the first shelf."), std::string::npos) << a;
  const int64_t opened = proxy->Stats().opened;
  // Found again: the same bytes, without opening it again.
  EXPECT_EQ(first("CacheA"), a);
  // The count has not moved, so the second answer came from the kept copy.
  EXPECT_EQ(proxy->Stats().opened, opened);

  const std::string b = first("CacheB");
  EXPECT_NE(b.find("The text of the second shelf."), std::string::npos) << b;
  EXPECT_EQ(b.find("first shelf"), std::string::npos);

  {
    auto t = ProxyLogin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Ok("DELETE CacheA"));
  }
  fill("CacheA", "CacheA again");
  std::string validity_again;
  const std::string again = first("CacheA", &validity_again);
  // Checked first, because an empty value would also differ from validity_a and make the next
  // check meaningless.
  ASSERT_FALSE(validity_again.empty());
  ASSERT_NE(validity_again, validity_a) << "Dovecot gave the mailbox made again a new UIDVALIDITY";
  EXPECT_NE(again.find("The text of the shelf made again."), std::string::npos) << again;
  EXPECT_EQ(again.find("first shelf"), std::string::npos);

  // Locked: nothing opened is served or kept, and after unlocking each is checked anew.
  ASSERT_GT(proxy->opened().size(), 0u);
  (*bob_)->Lock();
  const std::string locked = first("CacheB");
  EXPECT_NE(locked.find(app::kLockedFirstLine), std::string::npos) << locked;
  EXPECT_EQ(locked.find("The text of the second shelf."), std::string::npos);
  EXPECT_EQ(proxy->opened().size(), 0u);
  ASSERT_TRUE((*bob_)->Unlock("bob passphrase").ok());
  const int64_t before_unlocked = proxy->Stats().opened;
  EXPECT_EQ(first("CacheB"), b);
  // Exactly one more: the copy from before the lock was not used, and the message was opened anew
  // to the same bytes.
  EXPECT_EQ(proxy->Stats().opened, before_unlocked + 1);
  proxy->Close();
}

// The routes in a corvane program of Bob's: started, kept in the vault and resumed after a
// restart; hostile mail programs leave it serving its page.
TEST_F(IMAPProxyE2E, RoutesResumeAndHostileClients) {
  DeliverAll();
  // The start route is not given a CA file, so the program learns of the test servers' certificate
  // through this variable.
  e2e::Agent bob(node_->base(), "imapproxy-bob-agent", {"SSL_CERT_FILE=" + peers_->ca_file()});
  ASSERT_TRUE(bob.started()) << bob.err();
  // Set up under another address, so that Bob's published key stays the one of this process.
  object set = bob.post("/api/setup", {{"email", "dave@example.test"}, {"passphrase", "a passphrase"}});
  ASSERT_FALSE(set.contains("error")) << corvane::ToJSON(set);
  EXPECT_EQ(corvane::ToJSON(bob.call("/api/imapproxy/status")),
            "{\"running\":false,\"connections\":0,\"opened\":0,\"verdicts\":{}}");
  EXPECT_EQ(Str(bob.post("/api/imapproxy/start", {{"host", ""}, {"port", 993}}), "error"),
            app::kIMAPProxyNeedsServer);
  // A port chosen here, not 0, so that the test can expect the very same address after the
  // restart.
  const int listen = corvane::test::FreePort();
  object started = bob.post("/api/imapproxy/start", {{"host", "127.0.0.1"},
                                                     {"port", peers_->imaps_port()},
                                                     {"implicittls", true},
                                                     {"listenport", listen}});
  ASSERT_EQ(corvane::ToJSON(started),
            "{\"running\":true,\"listen\":\"127.0.0.1:" + std::to_string(listen) +
                "\",\"upstream\":\"127.0.0.1:" + std::to_string(peers_->imaps_port()) + "\"}");
  bob.Restart();
  ASSERT_TRUE(bob.started()) << bob.err();
  object status = bob.call("/api/imapproxy/status");
  EXPECT_EQ(corvane::ToJSON(status["running"]), "true") << corvane::ToJSON(status);
  EXPECT_EQ(Str(status, "listen"), "127.0.0.1:" + std::to_string(listen));
  // StartProxy is not used in this test; ProxyLogin is pointed at the proxy inside Bob's program
  // instead.
  port_ = listen;
  {
    auto t = ProxyLogin();
    ASSERT_TRUE(t) << "the resumed proxy";
    ASSERT_TRUE(t->Ok("SELECT INBOX"));
  }

  // A 1 MB command line, a literal announced at 4 GiB, a non-synchronising one at 4 GiB.
  corvane::test::RawConn c(listen);
  EXPECT_NE(c.ReadUntil("\r\n").find("* OK"), std::string::npos);
  // The oversized line is refused with its own tag and the connection lives on: the next command
  // goes over the same one.
  c.Send("a NOOP " + std::string(1 << 20, 'x') + "\r\n");
  EXPECT_NE(c.ReadUntil("\r\n").find("a BAD command line too long"), std::string::npos);
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold; a size kept in 32 bits
  // would wrap to 0 and look harmless. This client waits for a go-ahead, so a plain NO is enough.
  c.Send("b APPEND INBOX {4294967296}\r\n");
  EXPECT_NE(c.ReadUntil("\r\n").find("b NO [TOOBIG]"), std::string::npos);
  // Here the client sends the bytes without asking. Refusing the command would leave 4 GiB to be
  // read past, so the conversation ends with BYE.
  c.Send("c APPEND INBOX {4294967296+}\r\nxxxx");
  EXPECT_NE(c.ReadUntil("\r\n").find("* BYE"), std::string::npos);
  // 1,000 connections at once: each greeted or told to come back later; the page answers.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // A thousand sockets in this process can exceed the usual limit on open files, so it is raised
  // to 8192, or to the hard limit if that is lower.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<corvane::test::RawConn> many;
  // All are opened and kept before the first is read, so the status request below is answered
  // while they are still connected.
  for (int i = 0; i < 1000; ++i) many.emplace_back(listen);
  EXPECT_FALSE(bob.status().contains("error"));
  int greeted = 0;
  // Both "* OK" and "* BYE" begin with "* ", so either counts; silence or a closed connection does
  // not.
  for (auto& m : many) greeted += m.ReadUntil("\r\n", std::chrono::milliseconds(20000)).rfind("* ", 0) == 0;
  EXPECT_EQ(greeted, 1000);
  many.clear();
  EXPECT_FALSE(bob.status().contains("error"));
  {
    auto t = ProxyLogin();
    ASSERT_TRUE(t) << "served after the flood";
  }
  object stopped = bob.call("/api/imapproxy/stop");
  EXPECT_EQ(corvane::ToJSON(stopped), "{\"ok\":true}");
  EXPECT_EQ(corvane::ToJSON(bob.call("/api/imapproxy/status")["running"]), "false");
  // Stopping keeps the proxy's settings in the vault but not the entry that would start it again.
  // The quotes in the search keep "imap_proxy" from matching inside the longer name.
  EXPECT_NE(bob.VaultText().find("\"imap_proxy\""), std::string::npos);
  EXPECT_EQ(bob.VaultText().find("start_imap_proxy"), std::string::npos);
}

// IDLE passes; a protected message that arrives while the mail program waits is opened too.
TEST_F(IMAPProxyE2E, IdleThenANewProtectedMessageIsOpened) {
  DeliverAll();
  auto proxy = StartProxy();
  auto t = ProxyLogin();
  ASSERT_TRUE(t);
  auto selected = t->Run("SELECT INBOX");
  ASSERT_FALSE(selected.empty());
  // A listing first, so that the proxy has searched the mailbox as it stood.
  ASSERT_TRUE(t->Ok("UID FETCH 1:* (UID RFC822.SIZE)"));
  // IDLE gets its tagged answer only after DONE, so Run would wait for it in vain.
  ASSERT_TRUE(t->SendRaw("i1 IDLE\r\n"));
  auto go = t->NextRaw();
  ASSERT_TRUE(go && go->text.rfind("+", 0) == 0);
  const std::string later = ProtectedText(kBob, "Later", "Arrived during IDLE.\n", true);
  std::string why;
  // This message stays in the shared INBOX and is not added to uids_. A test that compares the
  // whole mailbox with uids_ has to run before this one.
  ASSERT_TRUE(peers_->Deliver(kBob, MIME("alice@example.test", "Later", later, "later"), &why))
      << why;
  bool exists = false;
  // Other untagged news may come before the EXISTS, so up to ten answers are read.
  for (int i = 0; i < 10 && !exists; ++i) {
    auto r = t->NextRaw();
    ASSERT_TRUE(r) << "no news during IDLE";
    exists = r->text.find(" EXISTS") != std::string::npos;
  }
  ASSERT_TRUE(exists);
  ASSERT_TRUE(t->SendRaw("DONE\r\n"));
  for (;;) {
    auto r = t->NextRaw();
    ASSERT_TRUE(r);
    if (r->text.rfind("i1 ", 0) == 0) {
      EXPECT_EQ(r->text.rfind("i1 OK", 0), 0u) << r->text;
      break;
    }
  }
  // "*" is the highest sequence number, the message that has just arrived. Its UID is not known
  // here, so the body is picked out by hand and not through BodyOf.
  auto all = t->Run("FETCH * (UID BODY.PEEK[])");
  std::string body;
  for (const auto& r : all)
    if (r.name == "FETCH")
      for (size_t i = 0; i + 1 < r.items[0].list.size(); i += 2)
        if (Upper(r.items[0].list[i].text) == "BODY[]")
          body = std::string(r.Str(r.items[0].list[i + 1]));
  EXPECT_NE(body.find("Arrived during IDLE."), std::string::npos) << body;
  EXPECT_NE(body.find("X-Corvane-Verdict: "), std::string::npos) << body;
}

// Last: the node is stopped for good.
TEST_F(IMAPProxyE2E, NodeUnreachableServesCouldNotCheck) {
  // Must come before the node stops: when this test runs alone, Alice still needs the node to
  // protect the messages.
  DeliverAll();
  auto proxy = StartProxy();
  node_->Stop();
  auto t = ProxyLogin();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Ok("SELECT INBOX"));
  const std::string body = BodyOf(
      t->Run("UID FETCH " + std::to_string(uids_["signed"]) + " (BODY.PEEK[])"), uids_["signed"]);
  EXPECT_NE(body.find("X-Corvane-Verdict: could not check;"), std::string::npos) << body;
  EXPECT_NE(body.find(app::kCouldNotCheckFirstLine), std::string::npos) << body;
  // The mail program gets its message with a notice, and the reason is kept in the proxy's
  // statistics.
  EXPECT_EQ(proxy->Stats().last_error, app::kNodeUnreachable);
}

}  // namespace
