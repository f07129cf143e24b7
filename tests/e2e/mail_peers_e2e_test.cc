// The mail peers fixture itself: mail submitted to Postfix with STARTTLS and AUTH, and with
// implicit TLS, reaches the Dovecot mailbox; LMTP delivery and a restart of both peers.
#include "mail_peers.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

// Submits one message with Python's smtplib; "" on success, else what went wrong.
std::string Submit(MailPeers& peers, int port, bool implicit_tls, const std::string& user,
                   const std::string& to, const std::string& raw, std::string password = "") {
  if (password.empty()) password = peers.password(user);
  static const char* kScript = R"PY(
import smtplib, ssl, sys, os
ctx = ssl.create_default_context(cafile=sys.argv[1])
port, implicit = int(sys.argv[2]), sys.argv[3] == '1'
c = smtplib.SMTP_SSL('127.0.0.1', port, context=ctx, timeout=30) if implicit else smtplib.SMTP('127.0.0.1', port, timeout=30)
if not implicit:
    c.starttls(context=ctx)
c.login(sys.argv[4], os.environ['PEER_PASSWORD'])
c.sendmail(sys.argv[4], [sys.argv[5]], sys.argv[6].encode())
c.quit()
)PY";
  std::string out;
  if (!MailPeers::python({kScript, peers.ca_file(), std::to_string(port), implicit_tls ? "1" : "0",
                          user, to, raw},
                         {"PEER_PASSWORD=" + password}, &out))
    return out.empty() ? "failed" : out;
  return "";
}

TEST(MailPeers, SubmitDeliverRestart) {
  std::string why;
  auto peers = MailPeers::Start({}, &why);
  ASSERT_TRUE(peers) << why;
  // With a line over 998 bytes, which Postfix breaks as it does out of the box.
  const std::string msg = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: one\r\n\r\n"
                          "hello bob\r\n" + std::string(1500, 'y') + "\r\n";
  EXPECT_EQ(Submit(*peers, peers->submission_port(), false, "alice@example.test",
                   "bob@example.test", msg),
            "");
  EXPECT_EQ(Submit(*peers, peers->submissions_port(), true, "alice@example.test",
                   "bob@example.test", msg),
            "");
  // A wrong password is refused by Postfix through Dovecot's SASL.
  EXPECT_NE(Submit(*peers, peers->submission_port(), false, "bob@example.test",
                   "alice@example.test", msg, "wrong")
                .find("535"),
            std::string::npos);
  ASSERT_TRUE(peers->Deliver("bob@example.test", "Subject: direct\r\n\r\nby lmtp\r\n", &why)) << why;

  auto got = peers->WaitForMessages("bob@example.test", 3);
  ASSERT_EQ(got.size(), 3u) << peers->postfix_log();
  int direct = 0;
  for (const auto& m : got) {
    EXPECT_NE(m.uid, 0u);
    if (m.raw.find("by lmtp") != std::string::npos) ++direct;
    else {
      EXPECT_NE(m.raw.find("hello bob\r\n"), std::string::npos);
      EXPECT_NE(m.raw.find("\r\n" + std::string(998, 'y') + "\r\n " + std::string(502, 'y') +
                           "\r\n"),
                std::string::npos)
          << m.raw;
    }
  }
  EXPECT_EQ(direct, 1);
  auto alice = peers->Messages("alice@example.test", "INBOX", &why);
  ASSERT_TRUE(alice) << why;
  EXPECT_TRUE(alice->empty());  // the wrong password sent nothing

  const pid_t old_pf = peers->postfix_pid(), old_dc = peers->dovecot_pid();
  ASSERT_TRUE(peers->StopPostfix());
  EXPECT_EQ(kill(old_pf, 0), -1);
  ASSERT_TRUE(peers->StopDovecot());
  ASSERT_TRUE(peers->StartDovecot(&why)) << why;
  ASSERT_TRUE(peers->StartPostfix(&why)) << why;
  EXPECT_NE(peers->postfix_pid(), old_pf);
  EXPECT_NE(peers->dovecot_pid(), old_dc);
  EXPECT_EQ(Submit(*peers, peers->submission_port(), false, "alice@example.test",
                   "bob@example.test", msg),
            "");
  EXPECT_EQ(peers->WaitForMessages("bob@example.test", 4).size(), 4u);
}

}  // namespace
}  // namespace e2e
