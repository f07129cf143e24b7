// Broken and hostile mail clients against the running agent's outgoing proxy, byte by byte at
// the socket, with a real Postfix behind it: each gets a clear reply and keeps a usable
// connection, or is closed where that is the answer; nothing incomplete goes upstream; and the
// page and the other sessions are served throughout, a client stuck in DATA included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "base/encoding.h"
#include "mail_peers.h"
#include "support/ports.h"
#include "support/raw_socket.h"

namespace e2e {
namespace {

using corvane::json::object;
using corvane::test::RawConn;
using namespace std::string_literals;

constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";

std::string Plain(const std::string& raw) { return corvane::Base64Encode(corvane::AsBytes(raw)); }

std::string SubjectOf(const std::string& raw) {
  size_t at = raw.find("\r\nSubject: ");
  if (at == std::string::npos) return "";
  at += 11;
  return raw.substr(at, raw.find("\r\n", at) - at);
}

// MAIL, RCPT and DATA from Alice to Bob, and the message's header and body, pipelined.
std::string Unfinished(const std::string& subject, const std::string& body) {
  return std::string("MAIL FROM:<") + kAlice + ">\r\nRCPT TO:<" + kBob + ">\r\nDATA\r\n" +
         "From: " + kAlice + "\r\nTo: " + kBob + "\r\nSubject: " + subject + "\r\n\r\n" + body;
}
// The same with the final dot.
std::string Message(const std::string& subject, const std::string& body = "fine\r\n") {
  return Unfinished(subject, body) + ".\r\n";
}
const std::vector<std::string> kMessageReplies = {"250 2.1.0", "250 2.1.5", "354 ",
                                                  "250 2.0.0 OK: queued"};

// One agent, locked (so the proxy relays what it is given unchanged), whose proxy hands mail to
// Postfix's loopback relay port; Postfix delivers into Dovecot.
class ProxyBadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    MailPeersOptions po;
    po.users = {{kAlice, "alice-pw"}, {kBob, "bob-pw"}};
    peers_ = MailPeers::Start(po, &why).release();
    ASSERT_NE(peers_, nullptr) << why;
    node_ = new corvane::test::ClosedPort;
    agent_ = new Agent(node_->https(), "proxy-bad-input", {"SSL_CERT_FILE=" + peers_->ca_file()});
    ASSERT_TRUE(agent_->started()) << agent_->err();
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete node_;
    delete peers_;
  }
  void SetUp() override {
    ASSERT_NE(peers_, nullptr);
    ASSERT_TRUE(agent_ != nullptr && agent_->started());
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int p = FreePort();
      object r = agent_->post("/api/proxy/start", {{"host", "127.0.0.1"},
                                                   {"port", peers_->relay_port()},
                                                   {"implicittls", false},
                                                   {"listenport", p}});
      if (r.count("error") == 0) port_ = p;
    }
    ASSERT_NE(port_, 0);
  }

  // A new connection, its greeting read.
  RawConn open() {
    RawConn c(port_);
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
    return c;
  }
  static void ExpectReplies(RawConn& c, const std::vector<std::string>& starts,
                            const std::string& what) {
    for (size_t i = 0; i < starts.size(); ++i) {
      const std::string r = c.ReadReply();
      EXPECT_EQ(r.substr(0, starts[i].size()), starts[i]) << what << ": reply " << i << ": " << r;
    }
  }
  // Bob's messages by subject, once `count` of those starting with `prefix` have arrived.
  static std::vector<MailboxMessage> arrived(const std::string& prefix, size_t count) {
    std::vector<MailboxMessage> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      out.clear();
      if (auto all = peers_->Messages(kBob))
        for (auto& m : *all)
          if (SubjectOf(m.raw).rfind(prefix, 0) == 0) out.push_back(std::move(m));
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }
  void ExpectServing() {
    object st = agent_->status();
    EXPECT_EQ(st.count("error"), 0u) << corvane::ToJSON(st);
    bool closed = false;
    EXPECT_EQ(corvane::test::StatusLine(corvane::test::Exchange(
                  agent_->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                  &closed)),
              "HTTP/1.1 200 OK");
  }

  static MailPeers* peers_;
  static corvane::test::ClosedPort* node_;
  static Agent* agent_;
  int port_ = 0;
};
MailPeers* ProxyBadInput::peers_ = nullptr;
corvane::test::ClosedPort* ProxyBadInput::node_ = nullptr;
Agent* ProxyBadInput::agent_ = nullptr;

TEST_F(ProxyBadInput, EachGetsAClearReplyAndTheConnectionStaysUsable) {
  const std::string ehlo = "EHLO client.test\r\n";
  const std::string long_line(2100, 'x');
  struct Case {
    const char* name;
    std::string send;                  // after the greeting
    std::vector<std::string> replies;  // the start of each reply, in order
    bool closes = false;               // then the connection ends with no further reply
  } cases[] = {
      {"commands before EHLO",
       "MAIL FROM:<a@example.test>\r\nRCPT TO:<b@example.test>\r\nDATA\r\nAUTH PLAIN " +
           Plain("\0a\0b"s) + "\r\n",
       {"503 5.5.1", "503 5.5.1", "503 5.5.1", "503 5.5.1"}},
      {"EHLO without a name", "EHLO\r\n", {"501 5.5.4"}},
      {"bare LF ends a command", "EHLO client.test\nNOOP\n", {"250-", "250 2.0.0"}},
      // A bare CR is no line end: "NOOP\rQUIT" is one unknown command, not a QUIT.
      {"bare CR inside a command",
       ehlo + "NOOP\rQUIT\r\nMAIL FROM:<alice@example.test>\rRCPT TO:<bob@example.test>\r\n",
       {"250-", "500 5.5.2", "501 5.5.4"}},
      {"NUL bytes in commands",
       ehlo + "NOOP\0\r\nMAIL FROM:<al\0ice@example.test>\r\n"s,
       {"250-", "500 5.5.2 Error: NUL byte in command", "500 5.5.2 Error: NUL byte in command"}},
      {"DATA without MAIL or RCPT",
       ehlo + "DATA\r\nMAIL FROM:<alice@example.test>\r\nDATA\r\n",
       {"250-", "503 5.5.1", "250 2.1.0", "503 5.5.1"}},
      {"AUTH PLAIN with bad base64",
       ehlo + "AUTH PLAIN %%%not base64%%%\r\n",
       {"250-", "501 5.5.2"}},
      {"AUTH PLAIN without its NUL bytes",
       ehlo + "AUTH PLAIN " + Plain("alicealice-pw") + "\r\n",
       {"250-", "501 5.5.2"}},
      {"AUTH PLAIN with one NUL",
       ehlo + "AUTH PLAIN " + Plain("alice\0pw"s) + "\r\n",
       {"250-", "501 5.5.2"}},
      {"AUTH PLAIN continuation with bad base64, then cancelled",
       ehlo + "AUTH PLAIN\r\n!!\r\nAUTH PLAIN\r\n*\r\n",
       {"250-", "334 ", "501 5.5.2", "334 ", "501 5.7.0"}},
      {"command line over 2,000 bytes",
       ehlo + "NOOP " + long_line + "\r\n",
       {"250-", "500 5.5.2 Error: line too long"}},
      {"message line over 2,000 bytes: refused whole after its dot",
       ehlo + Message("refused: long line", "short\r\n" + long_line + "\r\nshort again\r\n"),
       {"250-", "250 2.1.0", "250 2.1.5", "354 ", "500 5.5.2"}},
      {"a browser's POST as the first line",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60\r\n\r\n" + ehlo +
           Message("refused: smuggled in HTTP"),
       {},
       true},
      {"any first line naming HTTP/1.x", "XYZ /x HTTP/1.0\r\n" + ehlo, {}, true},
  };
  int usable = 0;
  for (const auto& c : cases) {
    RawConn conn = open();
    ASSERT_TRUE(conn.Send(c.send)) << c.name;
    ExpectReplies(conn, c.replies, c.name);
    if (c.closes) {
      EXPECT_EQ(conn.ReadToClose(std::chrono::seconds(10)), "") << c.name;
      EXPECT_TRUE(conn.closed()) << c.name;
      continue;
    }
    // Still usable: a whole message on the same connection goes through.
    const std::string after = "after " + std::to_string(++usable);
    ASSERT_TRUE(conn.Send("RSET\r\n" + ehlo + Message(after) + "QUIT\r\n")) << c.name;
    std::vector<std::string> rest = {"250 2.0.0", "250-"};
    rest.insert(rest.end(), kMessageReplies.begin(), kMessageReplies.end());
    rest.push_back("221 ");
    ExpectReplies(conn, rest, std::string(c.name) + ", then a message");
  }

  // Bare LF and bare CR in a message: neither ends it (only CR LF "." CR LF does), and both
  // reach the upstream server as CR LF, so the "\n.\n" here cannot end one message and start
  // another behind it.
  RawConn conn = open();
  ASSERT_TRUE(conn.Send(
      ehlo +
      Message("bare line ends", "one\ntwo\rthree\r\n\n.\nMAIL FROM:<evil@example.test>\r\n") +
      "NOOP\r\n"));
  ExpectReplies(conn,
                {"250-", "250 2.1.0", "250 2.1.5", "354 ", "250 2.0.0 OK: queued", "250 2.0.0 OK"},
                "bare line ends");
  // NUL bytes in a message are text to pass on, as Postfix takes them.
  ASSERT_TRUE(conn.Send(Message("nul bytes", "a\0b\r\n"s)));
  ExpectReplies(conn, kMessageReplies, "NUL bytes in a message");

  auto after = arrived("after ", usable);
  EXPECT_EQ(after.size(), static_cast<size_t>(usable)) << peers_->postfix_log();
  auto bare = arrived("bare line ends", 1);
  ASSERT_EQ(bare.size(), 1u);
  // ".\n" is no lone dot, so its dot is taken for stuffing, as on any other line.
  EXPECT_NE(
      bare[0].raw.find("\r\n\r\none\r\ntwo\r\nthree\r\n\r\n\r\nMAIL FROM:<evil@example.test>\r\n"),
      std::string::npos)
      << bare[0].raw;
  EXPECT_EQ(arrived("nul bytes", 1).size(), 1u);
  // Nothing refused went upstream: by now it would have arrived with the rest.
  EXPECT_TRUE(arrived("refused: ", 0).empty());
  object st = agent_->call("/api/proxy/status");
  EXPECT_EQ(st.at("sent").as_int64(), usable + 2);
  ExpectServing();
}

// A client that never sends the final dot holds its own session only: others are served
// meanwhile, and stopping the proxy ends the stuck one at once, with nothing sent upstream.
TEST_F(ProxyBadInput, AClientThatNeverEndsItsMessage) {
  RawConn stuck = open();
  ASSERT_TRUE(stuck.Send("EHLO stuck.test\r\n" + Unfinished("never finished", "part of it\r\n")));
  ExpectReplies(stuck, {"250-", "250 2.1.0", "250 2.1.5", "354 "}, "stuck");

  RawConn other = open();
  ASSERT_TRUE(other.Send("EHLO other.test\r\n" + Message("served meanwhile") + "QUIT\r\n"));
  std::vector<std::string> want = {"250-"};
  want.insert(want.end(), kMessageReplies.begin(), kMessageReplies.end());
  want.push_back("221 ");
  ExpectReplies(other, want, "another session");
  EXPECT_EQ(arrived("served meanwhile", 1).size(), 1u);
  ExpectServing();

  // Stopped: the stuck session ends now, not after its 120-second read time-out (10 seconds
  // is a hang guard), and what it sent was never a message.
  EXPECT_TRUE(agent_->post("/api/proxy/stop", {}).at("ok").as_bool());
  EXPECT_EQ(stuck.ReadToClose(std::chrono::seconds(10)), "");
  EXPECT_TRUE(stuck.closed());
  EXPECT_TRUE(arrived("never finished", 0).empty());
  ExpectServing();
}

}  // namespace
}  // namespace e2e
