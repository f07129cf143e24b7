// The IMAP proxy's own parts: how an opened message is put together, and pass-through in front
// of hostile scripted servers (huge literals, endless answers, a cut connection).
#include "app/incoming/imap_proxy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "net/imap_server_message.h"
#include "net/imap_test_server.h"
#include "support/offline_app.h"
#include "support/raw_socket.h"

namespace corvane::app {
namespace {

using net::internal::TestCert;
using net::internal::TestIMAPPeer;
using net::internal::TestIMAPServer;

TEST(RestoreMessage, TheTextPartIsReplacedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want;     // in the opened message
    std::vector<std::string> absent;   // not in it
  };
  const std::vector<Case> cases = {
      {"single part",
       "From: a@b\r\nSubject: s\r\nContent-Type: text/plain; charset=us-ascii\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nc3RvcmVk\r\n",
       {"X-Corvane-Verdict: tampered; why\r\nFrom: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "First line\r\n\r\nopened \xc3\xa9\r\n"},
       {"base64", "c3RvcmVk"}},
      {"multipart: the file stays as stored",
       "From: a@b\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=x\n\n--x\n"
       "Content-Type: text/plain\n\nstored\n--x\nContent-Type: application/pdf\n"
       "Content-Transfer-Encoding: base64\n\nJVBERg==\n--x--\n",
       {"--x\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "First line\r\n\r\nopened \xc3\xa9\r\n--x\r\nContent-Type: application/pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--x--\r\n",
        "X-Corvane-Verdict: tampered; why\r\nFrom: a@b\r\n"},
       {"stored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = RestoreMessage(c.raw, "opened \xc3\xa9\n", "tampered; why", "First line");
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << out;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << out;
    EXPECT_EQ(out.find("\n\n"), std::string::npos) << "every line end is CR LF";
  }
  // Nothing readable: served as stored, with the verdict header.
  EXPECT_EQ(RestoreMessage("Subject: x\r\nContent-Type: image/png\r\n\r\nPNG", "", "not opened; x", ""),
            "X-Corvane-Verdict: not opened; x\r\nSubject: x\r\nContent-Type: image/png\r\n\r\nPNG");
}

TEST(RestoreMessage, TheSignatureFooterIsTakenOut) {
  const std::string id(64, 'a');
  EXPECT_EQ(WithoutSignatureFooter("Hello\n\n--\ncorvane-signature:v1:" + id + "\n"), "Hello\n");
  EXPECT_EQ(WithoutSignatureFooter("Hello\r\n\r\n--\r\ncorvane-signature:v1:" + id + "\r\n"),
            "Hello\n");
  EXPECT_EQ(WithoutSignatureFooter("No footer\n"), "No footer\n");
  // The list of signed parts above the footer goes with it.
  EXPECT_EQ(WithoutSignatureFooter("Hello\n\nSigned parts of this message (corvane-parts:v1):\n"
                                   "1. a.pdf | application/pdf | 3 bytes | sha256:" + std::string(64, 'b') +
                                   "\n\n--\ncorvane-signature:v1:" + id + "\n"),
            "Hello\n");
}

const TestCert& Cert() {
  static TestCert* c = new TestCert();
  return *c;
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class IMAPProxyHostile : public test::OfflineAppTest {
 protected:
  // A proxy in front of a scripted server; the script runs after the login.
  int start(TestIMAPServer& server) {
    IMAPProxy::Options o;
    o.ca_file = Cert().cert();
    o.step_timeout = std::chrono::seconds(20);
    o.answer_timeout = std::chrono::seconds(5);
    proxy_ = IMAPProxy::New(app_, {"127.0.0.1", server.port(), true}, o);
    auto addr = proxy_->Start(0);
    EXPECT_TRUE(addr);
    return std::stoi(addr->substr(addr->rfind(':') + 1));
  }
  static bool login(TestIMAPPeer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1 IDLE COMPRESS=DEFLATE BINARY UIDPLUS] hostile\r\n");
    auto l = p.ReadLine();
    if (!l) return false;
    const std::string tag = l->substr(0, l->find(' '));
    return p.Send(tag + " OK [CAPABILITY IMAP4rev1 IDLE COMPRESS=DEFLATE BINARY UIDPLUS MOVE] in\r\n");
  }
  std::shared_ptr<IMAPProxy> proxy_;
};

TEST_F(IMAPProxyHostile, HugeLiteralsEndlessAnswersAndACutConnection) {
  enum class Mode { kHuge, kEndless, kCut };
  std::atomic<Mode> mode{Mode::kHuge};
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    if (!login(p)) return;
    auto l = p.ReadLine();  // the mail program's command
    if (!l) return;
    const std::string tag = l->substr(0, l->find(' '));
    switch (mode.load()) {
      case Mode::kHuge:
        p.Send("* 1 FETCH (BODY[] {99999999999}\r\n");
        break;
      case Mode::kEndless:
        // A stream that never ends its answer, until the mail program goes.
        for (int i = 0; i < 200000; ++i)
          if (!p.Send("* 1 FETCH (FLAGS (\\Seen))\r\n* OK still going " + std::string(200, 'x') + "\r\n"))
            return;
        break;
      case Mode::kCut:
        p.Send("* 1 FETCH (BODY[] {1000}\r\nabc");
        break;
    }
  });
  const int port = start(server);
  const long before = PeakRSSKiB();

  // The capabilities the proxy cannot honour are gone; the rest pass.
  test::RawConn c(port);
  c.ReadUntil("\r\n");
  c.Send("a LOGIN bob pw\r\n");
  const std::string in = c.ReadUntil("\r\n");
  EXPECT_NE(in.find("a OK [CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS]"), std::string::npos) << in;
  c.Send("b NOOP\r\n");
  EXPECT_NE(c.ReadUntil("\r\n").find("* BYE"), std::string::npos);

  mode = Mode::kCut;
  test::RawConn cut(port);
  cut.ReadUntil("\r\n");
  cut.Send("a LOGIN bob pw\r\nb NOOP\r\n");
  EXPECT_NE(cut.ReadUntil("* BYE").find("* BYE"), std::string::npos);

  mode = Mode::kEndless;
  test::RawConn endless(port);
  endless.ReadUntil("\r\n");
  endless.Send("a LOGIN bob pw\r\nb NOOP\r\n");
  size_t got = 0;
  for (int i = 0; i < 20000; ++i) got += endless.ReadUntil("still going").size();
  EXPECT_GT(got, 1000000u);
  endless.Close();
  // Every answer went on as it came: nothing piled up. (AddressSanitizer keeps freed memory in
  // quarantine, so resident size says nothing there.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(PeakRSSKiB() - before, 64 * 1024);
#else
  (void)before;
#endif
  proxy_->Close();
}

}  // namespace
}  // namespace corvane::app
