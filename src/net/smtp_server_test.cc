// The SMTP server over real loopback sockets: conversations in raw bytes (what a hostile or
// broken client sends), and the SMTP client against it.
#include "net/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/smtp_client.h"
#include "support/raw_socket.h"

namespace corvane::net {
namespace {

// One accepted message together with its envelope and the login it was sent under.
struct Recorded {
  std::string user, password, from;
  std::vector<std::string> rcpts;
  std::string message;
};

// Records each message; the message "fail-with-code" or "fail" makes Data fail.
class Recorder : public SMTPBackend {
 public:
  class Session : public SMTPSession {
   public:
    explicit Session(Recorder& r) : r_(r) {}
    std::vector<std::string> AuthMechanisms() override { return {"PLAIN"}; }
    Status AuthPlain(const std::string&, const std::string& u, const std::string& p) override {
      // An error without an SMTP code, so the server has to supply its fallback, 535 5.7.8.
      if (p == "refuse") return Error("no");
      cur_.user = u;
      cur_.password = p;
      return Ok();
    }
    Status Mail(const std::string& f) override { cur_.from = f; return Ok(); }
    Status Rcpt(const std::string& t) override { cur_.rcpts.push_back(t); return Ok(); }
    Status Data(std::string m) override {
      // The line end is part of the comparison because the body reaches Data with the CR LF that
      // comes before the final dot.
      if (m == "fail-with-code\r\n") return Error("try later", 451, "4.4.0");
      if (m == "fail\r\n") return Error("upstream said no");
      cur_.message = std::move(m);
      // Sessions run on separate connection threads and share this list. The session's own record
      // needs no lock, as its mail calls all come from one thread.
      std::lock_guard<std::mutex> l(r_.mu);
      r_.got.push_back(cur_);
      return Ok();
    }
    void Reset() override { cur_.from.clear(), cur_.rcpts.clear(); }
    void Logout() override { r_.logouts++; }

   private:
    // A plain reference is enough: the server's State holds the backend by shared_ptr, and each
    // connection thread holds State.
    Recorder& r_;
    Recorded cur_;
  };
  std::unique_ptr<SMTPSession> NewSession(const std::string&) override {
    return std::make_unique<Session>(*this);
  }
  std::vector<Recorded> messages() {
    std::lock_guard<std::mutex> l(mu);
    return got;
  }
  std::mutex mu;
  std::vector<Recorded> got;
  std::atomic<int> logouts{0};
};

class ServerFixture : public ::testing::Test {
 protected:
  void start(SMTPServerOptions o = {}) {
    o.domain = "test.local";
    backend_ = std::make_shared<Recorder>();
    srv_ = std::make_unique<SMTPServer>(backend_, o);
    auto addr = srv_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(addr.ok()) << addr.error().text();
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
    serve_ = std::thread([this] { serve_result_ = srv_->Serve(); });
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    if (serve_.joinable()) serve_.join();
  }

  int ConnectRaw() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // What arrives within `ms` after sending (stops early at a complete reply line set ending
  // with "NNN " or at close); "<closed>" is appended when the server closed.
  static std::string exchange(int fd, const std::string& send, int ms = 2000) {
    if (!send.empty()) {
      EXPECT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL), (ssize_t)send.size());
    }
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return got;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return got;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got + "<closed>";
      got.append(buf, n);
      // A final reply line: "NNN " at a line start, ended by CR LF.
      size_t last = got.rfind("\r\n", got.size() - 3);
      size_t start = last == std::string::npos ? 0 : last + 2;
      if (got.size() >= 2 && got.substr(got.size() - 2) == "\r\n" && got.size() - start > 4 &&
          got[start + 3] == ' ')
        return got;
    }
  }

  std::shared_ptr<Recorder> backend_;
  std::unique_ptr<SMTPServer> srv_;
  std::thread serve_;
  Status serve_result_;
  int port_ = 0;
};

TEST_F(ServerFixture, Conversations) {
  SMTPServerOptions o;
  o.max_message_bytes = 1000;
  o.max_recipients = 3;
  start(o);
  struct Step {
    std::string send;
    std::string expect;  // the start of what comes back ("<closed>" for a closed connection)
  };
  const std::string ehlo = "EHLO c\r\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"HTTP first line closes at once", {{"POST / HTTP/1.1\r\nHost: x\r\n\r\nMAIL FROM:<a@b>\r\n", "<closed>"}}},
      {"GET too", {{"GET / HTTP/1.1\r\n", "<closed>"}}},
      {"HTTP later is just unknown", {{ehlo, "250-test.local"}, {"GET / HTTP/1.1\r\n", "500 5.5.2"}}},
      {"commands before EHLO",
       {{"MAIL FROM:<a@b>\r\n", "503 5.5.1"}, {"RCPT TO:<a@b>\r\n", "503"}, {"DATA\r\n", "503"},
        {"AUTH PLAIN AHUAcA==\r\n", "503"}, {"NOOP\r\n", "250"}}},
      {"DATA without RCPT",
       {{ehlo, "250-"}, {"DATA\r\n", "503 5.5.1"}, {"MAIL FROM:<a@b>\r\n", "250"}, {"DATA\r\n", "503 5.5.1"}}},
      {"nested MAIL and RSET",
       {{ehlo, "250-"}, {"MAIL FROM:<a@b>\r\n", "250"}, {"MAIL FROM:<a@b>\r\n", "503"},
        {"RSET\r\n", "250"}, {"MAIL FROM:<a@b>\r\n", "250"}}},
      {"too many recipients",
       {{ehlo, "250-"}, {"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<1@b>\r\n", "250"},
        {"RCPT TO:<2@b>\r\n", "250"}, {"RCPT TO:<3@b>\r\n", "250"}, {"RCPT TO:<4@b>\r\n", "452 4.5.3"}}},
      {"long line, NUL, then still usable",
       {{std::string(2100, 'x') + "\r\n", "500 5.5.2"}, {std::string("NO\0OP\r\n", 7), "500 5.5.2"},
        {"NOOP\r\n", "250"}}},
      {"bad syntax",
       {{"EHLO\r\n", "501"}, {ehlo, "250-"}, {"MAIL FROM:a@b\r\n", "250"}, {"RCPT TO:<a@b\r\n", "501"},
        {"RCPT TO:<>\r\n", "501"}, {"RCPT TO:<a@b> NOTIFY=NEVER\r\n", "555"}}},
      {"MAIL SIZE over the limit", {{ehlo, "250-"}, {"MAIL FROM:<a@b> SIZE=1001\r\n", "552 5.3.4"}}},
      {"AUTH faults",
       {{ehlo, "250-"}, {"AUTH PLAIN !!!\r\n", "501 5.5.2"}, {"AUTH PLAIN dXNlcnBhc3M=\r\n", "501 5.5.2"},
        {"AUTH LOGIN\r\n", "504"}, {"AUTH PLAIN\r\n", "334 "}, {"*\r\n", "501"},
        {"AUTH PLAIN AHUAcmVmdXNl\r\n", "535 5.7.8"},  // "\0u\0refuse"
        {"AUTH PLAIN\r\n", "334 "}, {"AHUAcA==\r\n", "235 2.7.0"}, {"AUTH PLAIN AHUAcA==\r\n", "503"}}},
      {"VRFY refused, STARTTLS not offered",
       {{"VRFY root\r\n", "252"}, {"STARTTLS\r\n", "502"}, {"QUIT\r\n", "221"}}},
      {"message over the limit, connection usable",
       {{ehlo, "250-"}, {"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<c@d>\r\n", "250"}, {"DATA\r\n", "354"},
        {std::string(600, 'y') + "\r\n" + std::string(600, 'z') + "\r\n.\r\n", "552 5.3.4"},
        {"MAIL FROM:<a@b>\r\n", "250"}}},
      {"Data errors",
       {{ehlo, "250-"}, {"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<c@d>\r\n", "250"}, {"DATA\r\n", "354"}, {"fail-with-code\r\n.\r\n", "451 4.4.0 try later"},
        {"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<c@d>\r\n", "250"}, {"DATA\r\n", "354"},
        {"fail\r\n.\r\n", "554 5.0.0 Error: transaction failed: upstream said no"}}},
  };
  for (const auto& c : cases) {
    int fd = ConnectRaw();
    EXPECT_EQ(exchange(fd, "").substr(0, 4), "220 ") << c.name;
    for (const auto& s : c.steps) {
      std::string got = exchange(fd, s.send);
      EXPECT_EQ(got.substr(0, s.expect.size()), s.expect) << c.name << " after " << s.send.substr(0, 60);
    }
    close(fd);
  }
  EXPECT_TRUE(backend_->messages().empty());
}

// Only CR LF "." CR LF ends the data: after a bare LF a lone dot is an (unstuffed) data line.
TEST_F(ServerFixture, DataIsExactAndOnlyCRLFDotCRLFEndsIt) {
  start();
  int fd = ConnectRaw();
  exchange(fd, "");
  exchange(fd, "EHLO c\r\n");
  // Pipelined: everything at once, as PIPELINING allows.
  std::string all = exchange(
      fd,
      "MAIL FROM:<Alice@Example.test> BODY=8BITMIME\r\nRCPT TO:<b@x>\r\nRCPT TO:<c@x>\r\nDATA\r\n");
  for (int i = 0; i < 5 && std::count(all.begin(), all.end(), '\n') < 4; ++i) all += exchange(fd, "");
  EXPECT_NE(all.find("354 "), std::string::npos) << all;
  const std::string body =
      "Subject: s\r\n\r\n..leading dot\r\nbare lf\n.\nstill data\r\nbare\rcr\r\n\xff\xfe\r\n";
  EXPECT_EQ(exchange(fd, body + ".\r\n").substr(0, 18), "250 2.0.0 OK: queu");
  auto got = backend_->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "Alice@Example.test");
  EXPECT_EQ(got[0].rcpts, (std::vector<std::string>{"b@x", "c@x"}));
  EXPECT_EQ(got[0].message,
            "Subject: s\r\n\r\n.leading dot\r\nbare lf\n\nstill data\r\nbare\rcr\r\n\xff\xfe\r\n");
  // After a message the transaction is clear: RCPT needs a new MAIL.
  EXPECT_EQ(exchange(fd, "RCPT TO:<b@x>\r\n").substr(0, 3), "503");
  close(fd);
}

TEST_F(ServerFixture, TimeoutsAndClose) {
  SMTPServerOptions o;
  o.read_timeout = std::chrono::milliseconds(300);
  start(o);
  // A client that never sends the final dot: time-out, and no message. The whole transaction
  // goes in one write, so the only wait for this client is the one after the message stopped
  // short: the short limit is met there alone, however slowly this test runs.
  int fd = ConnectRaw();
  std::string got = exchange(
      fd, "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhalf a message\r\n", 10000);
  for (int i = 0; i < 10 && got.find("421 ") == std::string::npos && !got.ends_with("<closed>");
       ++i) {
    got += exchange(fd, "", 10000);
  }
  EXPECT_NE(got.find("\r\n354 "), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n421 4.4.2"), std::string::npos) << got;
  if (!got.ends_with("<closed>")) {
    EXPECT_EQ(exchange(fd, "", 10000), "<closed>");
  }
  close(fd);
  EXPECT_TRUE(backend_->messages().empty());

  // Close ends idle connections at once and Serve returns kClosed.
  int idle = ConnectRaw();
  exchange(idle, "");
  srv_->Close();
  serve_.join();
  EXPECT_EQ(serve_result_.error().text(), SMTPServer::kClosed);
  EXPECT_EQ(serve_result_.error().kind(), ErrorKind::kCancelled);
  EXPECT_NE(exchange(idle, "", 2000).find("<closed>"), std::string::npos);
  close(idle);
  EXPECT_GE(backend_->logouts.load(), 2);
}

// Large messages wait in an unnamed spool file, not in memory; past the spool's total a
// message is refused with 452 and the connection stays usable.
TEST_F(ServerFixture, LargeMessagesAreSpooledWithinTotals) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/smtp-spool-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  SMTPServerOptions o;
  o.spool_dir = dir;
  o.memory_per_message = 64 << 10;
  o.spool_total = 4 << 20;
  start(o);
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + " of a large message\r\n";

  int fd = ConnectRaw();
  exchange(fd, "");
  exchange(fd, "HELO c\r\n");
  EXPECT_EQ(exchange(fd, "MAIL FROM:<a@b>\r\n").substr(0, 3), "250");
  EXPECT_EQ(exchange(fd, "RCPT TO:<c@d>\r\n").substr(0, 3), "250");
  EXPECT_EQ(exchange(fd, "DATA\r\n").substr(0, 3), "354");
  ASSERT_TRUE(corvane::test::SendAll(fd, big));
  // Arrived, not finished: on disk, and only a small part in memory.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (srv_->counts().spooled < big.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(srv_->counts().spooled, big.size());
  EXPECT_LE(srv_->counts().memory, o.memory_per_message);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the spool file has a name";
  EXPECT_EQ(exchange(fd, ".\r\n").substr(0, 9), "250 2.0.0");
  ASSERT_EQ(backend_->messages().size(), 1u);
  EXPECT_TRUE(backend_->messages()[0].message == big) << "the message changed on the way";
  EXPECT_EQ(srv_->counts().spooled, 0u);

  // Over the total: refused once it arrived whole, and the next message on the connection goes.
  EXPECT_EQ(exchange(fd, "MAIL FROM:<a@b>\r\n").substr(0, 3), "250");
  EXPECT_EQ(exchange(fd, "RCPT TO:<c@d>\r\n").substr(0, 3), "250");
  EXPECT_EQ(exchange(fd, "DATA\r\n").substr(0, 3), "354");
  ASSERT_TRUE(corvane::test::SendAll(fd, big + big));
  EXPECT_EQ(exchange(fd, ".\r\n", 20000).substr(0, 9), "452 4.3.1");
  EXPECT_EQ(srv_->counts().spooled, 0u);
  EXPECT_EQ(exchange(fd, "MAIL FROM:<a@b> SIZE=8388608\r\n").substr(0, 9), "452 4.3.1");
  EXPECT_EQ(exchange(fd, "MAIL FROM:<a@b>\r\n").substr(0, 3), "250");
  EXPECT_EQ(exchange(fd, "RCPT TO:<c@d>\r\n").substr(0, 3), "250");
  EXPECT_EQ(exchange(fd, "DATA\r\n").substr(0, 3), "354");
  EXPECT_EQ(exchange(fd, "small\r\n.\r\n").substr(0, 9), "250 2.0.0");
  EXPECT_EQ(backend_->messages().size(), 2u);
  close(fd);
  std::filesystem::remove_all(dir);
}

// At the cap a new connection takes the place of the one idle longest, one not logged in
// first; a client waits a short time for itself before logging in.
TEST_F(ServerFixture, IdleConnectionsMakeRoomAndWaitShortlyBeforeLogin) {
  SMTPServerOptions o;
  o.max_connections = 3;
  o.login_timeout = std::chrono::milliseconds(1500);
  start(o);
  EXPECT_EQ(srv_->counts().limit, 3u);
  int logged = ConnectRaw();
  exchange(logged, "");
  exchange(logged, "EHLO c\r\n");
  EXPECT_EQ(exchange(logged, "AUTH PLAIN " + EncodeAuthPlain("u", "p") + "\r\n").substr(0, 3), "235");
  int first = ConnectRaw();
  exchange(first, "");
  int second = ConnectRaw();
  exchange(second, "");
  int fourth = ConnectRaw();
  EXPECT_EQ(exchange(fourth, "").substr(0, 3), "220");
  std::string told = exchange(first, "", 2000);
  EXPECT_EQ(told.substr(0, 9), "421 4.4.2") << told;
  if (told.find("<closed>") == std::string::npos) {
    EXPECT_EQ(exchange(first, ""), "<closed>");
  }
  EXPECT_EQ(exchange(logged, "NOOP\r\n").substr(0, 3), "250") << "the logged-in one was taken";
  EXPECT_EQ(srv_->counts().reclaimed, 1u);

  // Not logged in: the short wait ends the connection; logged in, the long one still holds.
  std::string gone = exchange(second, "", 5000);
  EXPECT_EQ(gone.substr(0, 9), "421 4.4.2") << gone;
  EXPECT_EQ(exchange(logged, "NOOP\r\n").substr(0, 3), "250");
  for (int fd : {logged, first, second, fourth}) close(fd);
}

TEST_F(ServerFixture, ClientRoundTrip) {
  start();
  auto c = SMTPClient::Dial("127.0.0.1", port_, false, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error().text();
  SMTPClient& cl = **c;
  ASSERT_TRUE(cl.Hello().ok());
  std::string size;
  EXPECT_TRUE(cl.Extension("SIZE", &size));
  EXPECT_EQ(size, "41943040");
  EXPECT_TRUE(cl.Extension("AUTH"));
  EXPECT_FALSE(cl.Extension("STARTTLS"));
  EXPECT_FALSE(cl.StartTLS().ok());
  // Loopback: AUTH PLAIN may go without TLS.
  ASSERT_TRUE(cl.AuthPlain("u@x", "secret").ok());
  ASSERT_TRUE(cl.Mail("u@x").ok());
  ASSERT_TRUE(cl.Rcpt("v@y").ok());
  EXPECT_FALSE(cl.Rcpt("bad>addr").ok());
  ASSERT_TRUE(cl.DataStart().ok());
  const std::string msg = "Subject: t\r\n\r\n.dot\r\n..two\r\n.\r\nend";  // no final line end
  ASSERT_TRUE(cl.DataSend(msg).ok());
  EXPECT_TRUE(cl.Reset().ok());
  EXPECT_TRUE(cl.Quit().ok());
  auto got = backend_->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].user, "u@x");
  EXPECT_EQ(got[0].password, "secret");
  EXPECT_EQ(got[0].message, "Subject: t\r\n\r\n.dot\r\n..two\r\n.\r\nend\r\n");

  // A message larger than the client's write pieces: lines that start with a dot, bare LF and
  // a last line without a line end arrive exactly, line ends made CR LF.
  {
    auto big = SMTPClient::Dial("127.0.0.1", port_, false, std::chrono::seconds(5));
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE((*big)->Hello().ok());
    std::string msg = "Subject: big\r\n\r\n", want = msg;
    for (int i = 0; i < 20000; ++i) {
      std::string line = (i % 7 == 0 ? "." : "") + std::string(i % 50, 'a' + i % 26);
      msg += line + (i % 3 == 0 ? "\n" : "\r\n");
      want += line + "\r\n";
    }
    msg += ".last";
    want += ".last\r\n";
    ASSERT_GT(msg.size(), 500000u);  // two pieces at least
    ASSERT_TRUE((*big)->Mail("a@b").ok());
    ASSERT_TRUE((*big)->Rcpt("c@d").ok());
    ASSERT_TRUE((*big)->DataStart().ok());
    ASSERT_TRUE((*big)->DataSend(msg).ok()) << (*big)->last_reply().String();
    auto all = backend_->messages();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].message == want) << "the large message changed on the way";
  }

  // Refused with the server's own reply text.
  auto d = SMTPClient::Dial("127.0.0.1", port_, false, std::chrono::seconds(5));
  ASSERT_TRUE(d.ok());
  auto st = (*d)->Mail("a@b");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().substr(0, 9), "503 5.5.1");
}

TEST(SmtpClient, DialFaults) {
  // Nothing listens on a port just released.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  close(fd);
  auto refused = SMTPClient::Dial("127.0.0.1", port, false, std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();

  // A listener that never greets: the dial's time-out ends the wait.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sa.sin_port = 0;
  bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(l, 4);
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  auto silent =
      SMTPClient::Dial("127.0.0.1", ntohs(sa.sin_port), false, std::chrono::milliseconds(300));
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().text().find("timed out"), std::string::npos) << silent.error().text();
  // TLS from the first byte to a server that never answers the handshake: also bounded.
  auto tls =
      SMTPClient::Dial("127.0.0.1", ntohs(sa.sin_port), true, std::chrono::milliseconds(300));
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().text().find("timeout"), std::string::npos) << tls.error().text();
  EXPECT_EQ(tls.error().kind(), ErrorKind::kTimeout);
  EXPECT_FALSE(IsTLSRefusal(tls.error()));  // unanswered, not refused
  close(l);
}

TEST(SmtpClient, LoopbackHosts) {
  for (const char* h : {"localhost", " LocalHost ", "127.0.0.1", "127.8.9.10", "::1", "[::1]",
                        "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  // Near misses: a name that merely begins with "localhost", the first address past the 127 block,
  // the IPv6 address after ::1, and the wildcard address. An empty host does not count as loopback
  // either.
  for (const char* h : {"", "localhost.example", "128.0.0.1", "10.0.0.1", "::2", "mail.example.test",
                        "0.0.0.0"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace corvane::net
