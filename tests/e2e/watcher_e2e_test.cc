// The IMAP watcher against a real Dovecot and the development node: a corvane program for Bob
// watches his INBOX while Alice's messages are delivered over LMTP; keywords are read back with
// a separate client (Python's imaplib, through the mail peers fixture).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "app/core/app.h"
#include "app/core/publisher.h"
#include "app/core/vault.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/protect_text.h"
#include "devnode_fixture.h"
#include "mail_peers.h"
#include "process.h"
#include "session_bus.h"
#include "support/mail_text.h"
#include "support/raw_socket.h"

namespace {

using corvane::json::object;
using corvane::json::value;
namespace app = corvane::app;

constexpr auto kGuard = std::chrono::seconds(90);  // hang guard for anything awaited
// A quote, a backslash, a space and a non-ASCII letter: a quoted string cannot carry it.
constexpr char kOddPassword[] = "p\"a\\ss w\xc3\xb6rd";

using corvane::test::CRLF;

std::string MIME(const std::string& from, const std::string& to, const std::string& subject,
                 const std::string& text, const std::string& id) {
  std::string head;
  if (!from.empty()) head += "From: " + from + "\r\n";
  head += "To: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
          "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  return head + CRLF(text);
}

bool Eventually(const std::function<bool()>& f, std::chrono::seconds limit = kGuard) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return f();
}

std::string Str(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}
int64_t Num(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? it->value().as_int64() : -1;
}

// A TCP relay on loopback in front of Dovecot: on `port` (0: a free one), every connection is
// passed through byte for byte. When `cut_after` is set, the first connection whose server side
// sends more than that many bytes is cut there, in both directions.
class Relay {
 public:
  // When the port cannot be bound, fd_ goes back to -1 and no thread is started; callers must ask
  // ok() before they use the relay.
  Relay(int port, int target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port such as 143 be bound again while old connections on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the kernel picks the port, and getsockname is the way to learn which one it was.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because the thread reads fd_ as soon as it runs.
    thread_ = std::thread([this] { accept(); });
  }
  // The order matters: the flag tells every loop to end, and the accepting thread is joined before
  // conns_ is walked because it is the one that appends to it. The listening socket is closed
  // last, so its number cannot be reused while a thread still polls it.
  ~Relay() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Negative means no cut. It may be set while connections are open, and it goes back to -1 once a
  // cut has been made.
  std::atomic<long> cut_after{-1};
  std::atomic<int> cuts{0};
  std::atomic<int> connections{0};

 private:
  // Wakes at least every 100 ms to look at stop_, so the destructor never waits for a client to
  // connect.
  void accept() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      if (stop_) return;
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before Dovecot is contacted, so an attempt made while Dovecot is down counts as
      // well.
      ++connections;
      conns_.emplace_back([this, c] { pipe(c); });
    }
  }
  // Runs in a thread of its own for one connection, owns both sockets and closes them on every way
  // out.
  void pipe(int client) {
    int server = corvane::test::ConnectLoopback(target_, 0);
    // With Dovecot down the client is accepted and then closed at once, so it sees a lost
    // connection rather than a refused one.
    if (server < 0) {
      ::close(client);
      return;
    }
    // Counts from the start of this connection, also while no cut is set, so bytes sent before
    // cut_after was set are included.
    long from_server = 0;
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The timeout lets an idle connection notice stop_ within about 100 ms.
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors are read too: recv then reports the end, whereas skipping them would
        // make poll return at once again and again.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        long n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        // Index 1 is the Dovecot side; what the client sends is never counted or cut.
        if (i == 1) {
          // Example: with a limit of 65536, 60000 bytes already passed and 16384 just read, the
          // sum of 76384 is over the limit, so 5536 bytes are still forwarded and the connection
          // ends there.
          long limit = cut_after.load();
          if (limit >= 0 && from_server + n > limit) {
            ::send(client, buf, static_cast<size_t>(limit - from_server), MSG_NOSIGNAL);
            // Switched off after one cut, so that the client's next connection gets through whole.
            cut_after = -1;
            ++cuts;
            done = true;
            break;
          }
          from_server += n;
        }
        ::send(i == 0 ? server : client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  int fd_ = -1, port_ = 0, target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

class WatcherE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
    std::string why;
    node_dir_ = e2e::TempDir("watcher-node");
    node_ = e2e::Devnode::Start(e2e::DevnodeOptions::InFolder(node_dir_), &why).release();
    ASSERT_NE(node_, nullptr) << why;
    e2e::MailPeersOptions o;
    for (const char* u : {"bob", "bob2", "bob3", "bob4", "bob5", "bob6", "bob7", "bob8", "carol"}) {
      o.users.push_back({std::string(u) + "@example.test", std::string(u) + "-pw"});
    }
    o.users.push_back({"dana@example.test", kOddPassword});
    peers_ = e2e::MailPeers::Start(o, &why).release();
    ASSERT_NE(peers_, nullptr) << why;
    // Every corvane program started from here trusts the private CA of the mail peers.
    setenv("SSL_CERT_FILE", peers_->ca_file().c_str(), 1);
    // Alice writes her messages in this process.
    alice_home_ = e2e::TempDir("watcher-alice");
    setenv("XDG_CONFIG_HOME", alice_home_.c_str(), 1);
    alice_ = new std::shared_ptr<app::App>(app::App::New(node_->base(), true));
    auto set = (*alice_)->Setup("", "alice passphrase", "alice@example.test", "Alice");
    ASSERT_TRUE(set.ok()) << set.error().text();
    ASSERT_TRUE((*alice_)->publisher().RequestVerification().ok());
    value code = node_->Dev("/dev/codes?email=" + app::URLEscape("alice@example.test"));
    ASSERT_TRUE(code.is_object());
    ASSERT_TRUE(
        (*alice_)->publisher().ConfirmVerification(code.as_object().at("code").as_string()).ok());
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete peers_;
    delete node_;
    std::error_code ec;
    std::filesystem::remove_all(node_dir_, ec);
    std::filesystem::remove_all(alice_home_, ec);
  }
  void SetUp() override {
    ASSERT_NE(node_, nullptr);
    ASSERT_NE(peers_, nullptr);
  }

  // A corvane program set up (and published) for `email`.
  std::unique_ptr<e2e::Agent> AgentFor(const std::string& email,
                                       std::vector<std::string> env = {}) {
    auto a = std::make_unique<e2e::Agent>(node_->base(), "watcher-agent", std::move(env));
    EXPECT_TRUE(a->started()) << a->err();
    object set = a->post("/api/setup", {{"email", email}, {"passphrase", "bob passphrase"}});
    EXPECT_FALSE(set.contains("error")) << corvane::ToJSON(set);
    return a;
  }

  // Hands back the reply unchecked, because some callers expect the start to fail and compare the
  // error text.
  static object watch(e2e::Agent& a, const std::string& user, int port,
                      const std::string& password) {
    return a.post("/api/watch/start", {{"host", "127.0.0.1"},
                                       {"port", port},
                                       {"username", user},
                                       {"password", password}});
  }
  // Without "stats" in the reply the result is an empty object, for which str gives "" and num
  // gives -1.
  static object stats(e2e::Agent& a) {
    object s = a.call("/api/watch/status");
    return s.contains("stats") ? s.at("stats").as_object() : object{};
  }

  // Alice's message for `to`, protected (and sealed when `encrypt`).
  static std::string ProtectedText(const std::string& to, const std::string& subject,
                                   const std::string& body, bool encrypt = true) {
    setenv("XDG_CONFIG_HOME", alice_home_.c_str(), 1);
    auto p = app::Protect(**alice_, to, subject, body, encrypt, /*confirmed=*/true);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (p.ok()) {
      EXPECT_TRUE(p->warning.empty()) << p->warning << " " << p->message;
    }
    return p.ok() ? p->text : "";
  }

  // The message with Message-ID `id` in `user`'s INBOX once `done` holds for it.
  static std::optional<e2e::MailboxMessage> WaitFor(
      const std::string& user, const std::string& id,
      const std::function<bool(const e2e::MailboxMessage&)>& done) {
    std::optional<e2e::MailboxMessage> found;
    Eventually([&] {
      auto msgs = peers_->Messages(user);
      if (!msgs) return false;
      for (auto& m : *msgs) {
        if (m.raw.find("<" + id + "@example.test>") != std::string::npos && done(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static std::vector<std::string> CvnFlags(const e2e::MailboxMessage& m) {
    std::vector<std::string> out;
    for (const auto& f : m.flags)
      if (f.rfind("CVN", 0) == 0) out.push_back(f);
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool checked(const e2e::MailboxMessage& m) { return m.HasFlag("CVNChecked"); }
  // IMAP connections of `user` open now, as Dovecot counts them.
  static int IMAPSessions(const std::string& user) {
    e2e::Process p({"/usr/bin/doveadm", "-c", peers_->dir() + "/dovecot.conf", "who", "-1", user});
    if (p.Wait(std::chrono::seconds(30)) != 0) return -1;
    int n = 0;
    std::istringstream in(p.Out());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(user + " ", 0) == 0 && line.find(" imap ") != std::string::npos) ++n;
    }
    return n;
  }

  static e2e::Devnode* node_;
  static std::string node_dir_;
  static e2e::MailPeers* peers_;
  static std::shared_ptr<app::App>* alice_;
  static std::string alice_home_;
};
e2e::Devnode* WatcherE2E::node_ = nullptr;
std::string WatcherE2E::node_dir_;
e2e::MailPeers* WatcherE2E::peers_ = nullptr;
std::shared_ptr<app::App>* WatcherE2E::alice_ = nullptr;
std::string WatcherE2E::alice_home_;

TEST_F(WatcherE2E, BobsMailIsTaggedAsItArrivesAndLockEndsTheSession) {
  const std::string user = "bob@example.test";
  auto bob = AgentFor(user);
  // Carol has a key of her own, so that a message for her is sealed for her alone.
  auto carol = AgentFor("carol@example.test");

  // Nothing stored yet: only all-zero stats.
  object idle = bob->call("/api/watch/status");
  EXPECT_EQ(corvane::ToJSON(idle.at("stats")),
            "{\"running\":false,\"checked\":0,\"verified\":0,\"signed\":0,"
            "\"tampered\":0,\"suspicious\":0,\"unsigned\":0,\"unreadable\":0}");
  EXPECT_FALSE(idle.contains("settings"));
  EXPECT_NE(corvane::ToJSON(idle.at("keywords")).find("\"CVNUnreadable\""), std::string::npos);

  object started = watch(*bob, user, peers_->imaps_port(), "bob-pw");
  ASSERT_EQ(corvane::ToJSON(started), "{\"running\":true,\"mailbox\":\"INBOX\"}");
  // Once this first message is tagged the watcher waits in IDLE: what follows is woken by IDLE,
  // long before the 20-minute cycle.
  std::string why;
  ASSERT_TRUE(peers_->Deliver(
      user, MIME("alice@example.test", user, "Lunch?", "Shall we have lunch?\n", "plain"), &why))
      << why;
  auto first = WaitFor(user, "plain", checked);
  ASSERT_TRUE(first);
  EXPECT_EQ(CvnFlags(*first), std::vector<std::string>{"CVNChecked"});

  const std::string good = ProtectedText(user, "Quarterly figures", "Hello Bob");
  ASSERT_GE(node_->CloseEpoch(), 1) << good;
  std::string tampered = good;
  tampered.replace(tampered.find("intended recipient."), 19, "intended recipients.");
  const std::string other = ProtectedText("carol@example.test", "For Carol", "Hi Carol");
  struct Mail {
    std::string id, from, subject, text;
    std::vector<std::string> want;
  };
  const std::vector<Mail> mails = {
      {"good", "Alice <alice@example.test>", "Quarterly figures", good,
       {"CVNChecked", "CVNVerified"}},
      {"tampered", "alice@example.test", "Quarterly figures", tampered,
       {"CVNChecked", "CVNTampered"}},
      {"other", "alice@example.test", "For Carol", other, {"CVNChecked", "CVNNotForYou"}},
      {"nofrom", "", "Anonymous", "No sender here.\n", {"CVNChecked"}},
  };
  for (const auto& m : mails) {
    ASSERT_TRUE(peers_->Deliver(user, MIME(m.from, user, m.subject, m.text, m.id), &why)) << why;
  }
  for (const auto& m : mails) {
    auto got = WaitFor(user, m.id, checked);
    ASSERT_TRUE(got) << m.id << "\n" << peers_->dovecot_log();
    EXPECT_EQ(CvnFlags(*got), m.want) << m.id;
    EXPECT_FALSE(got->HasFlag("\\Seen")) << m.id;  // read with BODY.PEEK
  }
  object s = stats(*bob);
  EXPECT_EQ(s.at("running"), value(true));
  EXPECT_EQ(Num(s, "checked"), 4);  // the message without a sender is not counted
  EXPECT_EQ(Num(s, "verified"), 1);
  EXPECT_EQ(Num(s, "signed"), 1);
  EXPECT_EQ(Num(s, "tampered"), 1);
  EXPECT_EQ(Num(s, "suspicious"), 0);
  EXPECT_FALSE(Str(s, "last_at").empty());
  EXPECT_FALSE(s.contains("last_error")) << Str(s, "last_error");

  object status = bob->call("/api/watch/status");
  EXPECT_EQ(corvane::ToJSON(status.at("settings")),
            "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peers_->imaps_port()) +
                ",\"username\":\"bob@example.test\",\"watch\":true}");
  EXPECT_EQ(status.at("have_password"), value(true));
  EXPECT_EQ(bob->VaultText().find("bob-pw"), std::string::npos);  // sealed, not in the clear
  EXPECT_EQ(bob->err().find("bob-pw"), std::string::npos);

  // Lock during the IDLE: the session ends at once.
  ASSERT_EQ(IMAPSessions(user), 1);
  ASSERT_FALSE(bob->post("/api/lock", {}).contains("error"));
  EXPECT_TRUE(Eventually([&] { return IMAPSessions(user) == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(stats(*bob).at("running"), value(false));

  // Unlocking resumes it; unlocking again while it runs leaves exactly one watcher: once a
  // message delivered after the second unlock is checked, a watcher that unlock started would
  // have its session open.
  ASSERT_FALSE(bob->post("/api/unlock", {{"passphrase", "bob passphrase"}}).contains("error"));
  ASSERT_TRUE(Eventually([&] { return stats(*bob).at("running") == value(true); }));
  ASSERT_TRUE(Eventually([&] { return IMAPSessions(user) == 1; }));
  ASSERT_TRUE(
      peers_->Deliver(user, MIME("alice@example.test", user, "After", "x\n", "after"), &why));
  ASSERT_TRUE(WaitFor(user, "after", checked));
  ASSERT_FALSE(bob->post("/api/unlock", {{"passphrase", "bob passphrase"}}).contains("error"));
  ASSERT_TRUE(
      peers_->Deliver(user, MIME("alice@example.test", user, "Again", "x\n", "again"), &why));
  ASSERT_TRUE(WaitFor(user, "again", checked));
  EXPECT_EQ(IMAPSessions(user), 1);

  // Stopped from the interface: the stored settings say so.
  EXPECT_EQ(corvane::ToJSON(bob->post("/api/watch/stop", {})), "{\"ok\":true}");
  status = bob->call("/api/watch/status");
  EXPECT_EQ(status.at("settings").as_object().at("watch"), value(false));
  EXPECT_EQ(status.at("stats").as_object().at("running"), value(false));
}

TEST_F(WatcherE2E, ConnectionChoicesAndSignInErrors) {
  const std::string user = "bob2@example.test";
  // The default ports are moved: 993 to one nobody listens on, and STARTTLS's 143 to a relay in
  // front of Dovecot's plain port (the real ones may be in use on this machine).
  corvane::test::ClosedPort no_imaps;
  Relay starttls(0, peers_->imap_port());
  ASSERT_TRUE(starttls.ok());
  auto bob = AgentFor(user, {"CORVANE_DEFAULT_IMAPS_PORT=" + std::to_string(no_imaps.port()),
                             "CORVANE_STARTTLS_IMAP_PORT=" + std::to_string(starttls.port())});
  const std::string addr = "127.0.0.1:" + std::to_string(peers_->imaps_port());
  object wrong = watch(*bob, user, peers_->imaps_port(), "not-the-password");
  EXPECT_EQ(Str(wrong, "error"), "could not sign in to " + addr + ": Authentication failed.");
  EXPECT_EQ(stats(*bob).at("running"), value(false));  // no watcher installed

  object none = bob->post("/api/watch/start", {{"host", "127.0.0.1"}, {"username", ""}});
  EXPECT_EQ(Str(none, "error"), app::kWatchNeedsServer);

  // Port 0 means the default port (993).
  object zero = watch(*bob, user, 0, "bob2-pw");
  EXPECT_EQ(
      Str(zero, "error"),
      no_imaps.HostPort() + " refused the connection \xe2\x80\x94 check the port (993 is usual)");

  // The plain port is not the STARTTLS one, so TLS is tried from the first byte and fails.
  object plain = watch(*bob, user, peers_->imap_port(), "bob2-pw");
  EXPECT_NE(Str(plain, "error").find("127.0.0.1:" + std::to_string(peers_->imap_port())),
            std::string::npos)
      << Str(plain, "error");

  // The STARTTLS port (143) is plain, then STARTTLS.
  object tls = watch(*bob, user, starttls.port(), "bob2-pw");
  EXPECT_EQ(corvane::ToJSON(tls), "{\"running\":true,\"mailbox\":\"INBOX\"}");
  std::string why;
  ASSERT_TRUE(peers_->Deliver(user, MIME("alice@example.test", user, "s", "text\n", "p143"), &why));
  EXPECT_TRUE(WaitFor(user, "p143", checked));
  bob->post("/api/watch/stop", {});
}

TEST_F(WatcherE2E, PasswordThatNeedsALiteralSignsIn) {
  const std::string user = "dana@example.test";
  auto dana = AgentFor(user);
  object started = watch(*dana, user, peers_->imaps_port(), kOddPassword);
  EXPECT_EQ(corvane::ToJSON(started), "{\"running\":true,\"mailbox\":\"INBOX\"}");
  std::string why;
  ASSERT_TRUE(peers_->Deliver(user, MIME("alice@example.test", user, "s", "x\n", "odd"), &why));
  EXPECT_TRUE(Eventually([&] { return Num(stats(*dana), "checked") == 1; }));
  EXPECT_EQ(dana->err().find(kOddPassword), std::string::npos);
  dana->post("/api/watch/stop", {});
}

// A 40 MB message and an empty one are read and tagged like any other.
TEST_F(WatcherE2E, LargeAndEmptyMessages) {
  const std::string user = "bob7@example.test";
  auto bob = AgentFor(user);
  ASSERT_EQ(Str(watch(*bob, user, peers_->imaps_port(), "bob7-pw"), "mailbox"), "INBOX");
  std::string big;
  big.reserve(41 << 20);
  while (big.size() < (40u << 20)) big += "forty megabytes of plain text, line after line\n";
  std::string why;
  ASSERT_TRUE(peers_->Deliver(user, MIME("alice@example.test", user, "Big", big, "huge"), &why))
      << why;
  ASSERT_TRUE(peers_->Deliver(user, "", &why)) << why;
  ASSERT_TRUE(Eventually([&] {
    auto msgs = peers_->Messages(user);
    return msgs && msgs->size() == 2 && checked((*msgs)[0]) && checked((*msgs)[1]);
  }));
  EXPECT_EQ(Num(stats(*bob), "checked"), 1);  // the empty one has no sender and no text
  EXPECT_FALSE(stats(*bob).contains("last_error")) << Str(stats(*bob), "last_error");
  bob->post("/api/watch/stop", {});
}

TEST_F(WatcherE2E, NodeDownLeavesMailUntaggedUntilItIsBack) {
  const std::string user = "bob3@example.test";
  auto bob = AgentFor(user);
  const std::string text = ProtectedText(user, "Contract", "Please sign");
  ASSERT_GE(node_->CloseEpoch(), 1);
  ASSERT_EQ(Str(watch(*bob, user, peers_->imaps_port(), "bob3-pw"), "mailbox"), "INBOX");

  const int port = node_->port();
  ASSERT_EQ(node_->Stop(), 0);
  std::string why;
  ASSERT_TRUE(
      peers_->Deliver(user, MIME("alice@example.test", user, "Contract", text, "down"), &why));
  ASSERT_TRUE(Eventually([&] { return Str(stats(*bob), "last_error") == app::kNodeUnreachable; }))
      << corvane::ToJSON(stats(*bob));
  auto msgs = peers_->Messages(user);
  ASSERT_TRUE(msgs && msgs->size() == 1);
  EXPECT_TRUE(CvnFlags(msgs->front()).empty());
  EXPECT_EQ(Num(stats(*bob), "checked"), 0);

  auto opts = e2e::DevnodeOptions::InFolder(node_dir_);
  opts.port = port;
  delete node_;
  node_ = e2e::Devnode::Start(opts, &why).release();
  ASSERT_NE(node_, nullptr) << why;
  // New mail wakes the watcher; the search finds both.
  ASSERT_TRUE(peers_->Deliver(user, MIME("alice@example.test", user, "Hi", "hi\n", "wake"), &why));
  auto got = WaitFor(user, "down", checked);
  ASSERT_TRUE(got);
  EXPECT_EQ(CvnFlags(*got), (std::vector<std::string>{"CVNChecked", "CVNVerified"}));
  EXPECT_EQ(Str(stats(*bob), "last_error"), app::kNodeUnreachable);  // never cleared
  bob->post("/api/watch/stop", {});
}

TEST_F(WatcherE2E, ACutInsideAFetchIsRetriedAfterTheBackOff) {
  const std::string user = "bob4@example.test";
  auto bob = AgentFor(user);
  Relay relay(0, peers_->imaps_port());
  ASSERT_TRUE(relay.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(Str(watch(*bob, user, relay.port(), "bob4-pw"), "mailbox"), "INBOX");

  // A 1 MB message whose FETCH answer is cut 64 KB in, inside its literal.
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i) + " of a long letter\n";
  relay.cut_after = 64 * 1024;
  std::string why;
  ASSERT_TRUE(peers_->Deliver(user, MIME("alice@example.test", user, "Big", big, "big"), &why));
  ASSERT_TRUE(Eventually([&] { return relay.cuts.load() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return Str(stats(*bob), "last_error") == addr + " closed the connection unexpectedly";
  })) << corvane::ToJSON(stats(*bob));
  // After the back-off the watcher comes back and tags it whole.
  auto got = WaitFor(user, "big", checked);
  ASSERT_TRUE(got);
  EXPECT_EQ(Num(stats(*bob), "checked"), 1);
  bob->post("/api/watch/stop", {});
}

// Dovecot stopped and started while watching: mail that arrives meanwhile is tagged once the
// watcher has reconnected after its back-off.
TEST_F(WatcherE2E, SurvivesADovecotRestart) {
  const std::string user = "bob5@example.test";
  auto bob = AgentFor(user);
  Relay relay(0, peers_->imaps_port());
  ASSERT_TRUE(relay.ok());
  ASSERT_EQ(Str(watch(*bob, user, relay.port(), "bob5-pw"), "mailbox"), "INBOX");
  std::string why;
  const int before = relay.connections.load();
  ASSERT_TRUE(peers_->StopDovecot());
  ASSERT_TRUE(peers_->StartDovecot(&why)) << why;
  ASSERT_TRUE(
      peers_->Deliver(user, MIME("alice@example.test", user, "Meanwhile", "m\n", "mean"), &why));
  auto got = WaitFor(user, "mean", checked);
  ASSERT_TRUE(got) << corvane::ToJSON(stats(*bob));
  EXPECT_GT(relay.connections.load(), before);
  EXPECT_EQ(Num(stats(*bob), "checked"), 1);
  EXPECT_FALSE(Str(stats(*bob), "last_error").empty());
  EXPECT_EQ(stats(*bob).at("running"), value(true));
  bob->post("/api/watch/stop", {});
}

// A backlog of 250 unchecked messages: the first search works off the last 200 UIDs, the next
// wake-up the remaining 50.
TEST_F(WatcherE2E, BacklogIsWorkedOffTwoHundredAtATime) {
  const std::string user = "bob6@example.test";
  auto bob = AgentFor(user);
  static const char* kAppend = R"PY(
import imaplib, ssl, sys
port, user, pw, ca, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
c = imaplib.IMAP4_SSL('127.0.0.1', port, ssl_context=ssl.create_default_context(cafile=ca))
c.login(user, pw)
for i in range(n):
    msg = ('From: alice@example.test\r\nTo: %s\r\nSubject: n%d\r\nMessage-ID: <b%d@example.test>'
           '\r\n\r\nmessage %d\r\n' % (user, i, i, i)).encode()
    c.append('INBOX', None, None, msg)
c.logout()
)PY";
  e2e::Process append({"/usr/bin/python3", "-c", kAppend, std::to_string(peers_->imaps_port()), user,
                       "bob6-pw", peers_->ca_file(), "250"});
  ASSERT_EQ(append.Wait(std::chrono::seconds(120)), 0) << append.Err();

  ASSERT_EQ(Str(watch(*bob, user, peers_->imaps_port(), "bob6-pw"), "mailbox"), "INBOX");
  ASSERT_TRUE(Eventually([&] { return Num(stats(*bob), "checked") == 200; }))
      << corvane::ToJSON(stats(*bob));
  auto msgs = peers_->Messages(user);
  ASSERT_TRUE(msgs && msgs->size() == 250);
  for (size_t i = 0; i < msgs->size(); ++i) {
    EXPECT_EQ(checked((*msgs)[i]), i >= 50) << "UID " << (*msgs)[i].uid;
  }
  // New mail wakes the watcher: the rest and the new one.
  std::string why;
  ASSERT_TRUE(
      peers_->Deliver(user, MIME("alice@example.test", user, "one more", "x\n", "more"), &why));
  ASSERT_TRUE(Eventually([&] { return Num(stats(*bob), "checked") == 251; }))
      << corvane::ToJSON(stats(*bob));
  msgs = peers_->Messages(user);
  ASSERT_TRUE(msgs);
  for (const auto& m : *msgs) EXPECT_TRUE(checked(m)) << "UID " << m.uid;
  bob->post("/api/watch/stop", {});
}

// A tampered message delivered by a real mail program raises a desktop notification on the
// session bus (a stand-in notification service there): sender and subject, never the text. An
// ordinary message beside it raises none.
TEST_F(WatcherE2E, TamperedMailReachesTheDesktop) {
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
  const std::string dir = e2e::TempDir("watcher-notices");
  e2e::NotificationListener listener(bus, dir);
  ASSERT_TRUE(listener.ready()) << listener.why();

  const std::string user = "bob8@example.test";
  auto bob = AgentFor(user, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(Str(watch(*bob, user, peers_->imaps_port(), "bob8-pw"), "mailbox"), "INBOX");
  // Signed only, so that the text a notice must not carry is there to be seen.
  const std::string good =
      ProtectedText(user, "Invoice 42", "Please pay 100 EUR to the usual account.", false);
  ASSERT_GE(node_->CloseEpoch(), 1);
  std::string tampered = good;
  tampered.replace(tampered.find("100 EUR"), 7, "900 EUR");
  auto swaks = [&](const std::string& raw, const std::string& name) {
    const std::string file = dir + "/" + name + ".eml";
    { std::ofstream(file, std::ios::binary) << raw; }
    e2e::Process p({"/usr/bin/swaks", "--socket", peers_->lmtp_socket(), "--protocol", "LMTP",
                    "--from", "alice@example.test", "--to", user, "--data", "@" + file,
                    "--silent", "1"});
    return p.Wait(std::chrono::seconds(60)) == 0 ? std::string() : p.Err() + p.Out();
  };
  ASSERT_EQ(swaks(MIME("alice@example.test", user, "Lunch", "Lunch at one?\n", "n-plain"), "plain"),
            "");
  ASSERT_EQ(
      swaks(MIME("alice@example.test", user, "Invoice 42", tampered, "n-tampered"), "tampered"),
      "");
  auto got = WaitFor(user, "n-tampered", checked);
  ASSERT_TRUE(got) << peers_->dovecot_log();
  EXPECT_EQ(CvnFlags(*got), (std::vector<std::string>{"CVNChecked", "CVNTampered"}));
  ASSERT_TRUE(WaitFor(user, "n-plain", checked));
  ASSERT_TRUE(Eventually([&] { return listener.notices().size() >= 1; })) << bob->err();
  const auto notices = listener.notices();
  ASSERT_EQ(notices.size(), 1u) << notices.back();
  const std::string& n = notices[0];
  EXPECT_NE(n.find(R"("summary": "Corvane: this message may be forged")"), std::string::npos) << n;
  EXPECT_NE(n.find("From: alice@example.test"), std::string::npos) << n;
  EXPECT_NE(n.find("Subject: Invoice 42"), std::string::npos) << n;
  EXPECT_EQ(n.find("EUR"), std::string::npos) << n;  // nothing of the text
  EXPECT_NE(n.find(R"("urgency": 2)"), std::string::npos) << n;
  bob->post("/api/watch/stop", {});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
