#include "net/imap_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "net/imap_test_server.h"
#include "support/ports.h"

namespace corvane::net {
namespace {

using internal::GreetAndLogin;
using internal::TestCert;
using internal::TestIMAPPeer;
using internal::TestIMAPServer;

const TestCert& Cert() {
  static TestCert* c = new TestCert();
  return *c;
}

IMAPDialOptions Options(uint16_t port, bool starttls = false) {
  IMAPDialOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.starttls = starttls;
  o.ca_file = Cert().cert();
  o.step_timeout = std::chrono::seconds(20);  // a hang guard only
  return o;
}

Result<std::unique_ptr<IMAPClient>> LoggedIn(const TestIMAPServer& s) {
  auto c = IMAPClient::Dial(Options(s.port()));
  if (!c) return c.error();
  if (auto st = (*c)->Login("bob", "pw"); !st) return st.error();
  return c;
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(IMAPClient, WholeSessionSpeaksTheProtocolByteForByte) {
  std::vector<std::string> got;  // every line the server read
  std::string literal;
  const std::string message = "From: alice@example.test\r\nSubject: hi\r\n\r\nbody\r\n";
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    auto line = [&]() -> std::string {
      auto l = p.ReadLine();
      got.push_back(l.value_or("<closed>"));
      return got.back();
    };
    p.Send("* OK [CAPABILITY IMAP4rev1 IDLE ESEARCH] ready\r\n");
    std::string l = line();  // LOGIN with the password as a literal
    p.Send("+ go\r\n");
    literal = p.ReadBytes(7).value_or("");
    l = line();
    p.Send(TestIMAPPeer::Tag(got[0]) + " OK logged in\r\n");
    l = line();  // CAPABILITY, since the OK carried none
    p.Send("* CAPABILITY IMAP4rev1 IDLE ESEARCH\r\n" + TestIMAPPeer::Tag(l) + " OK\r\n");
    l = line();
    p.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n" + TestIMAPPeer::Tag(l) +
           " OK [READ-WRITE] selected\r\n");
    l = line();
    p.Send("* ESEARCH (TAG \"" + TestIMAPPeer::Tag(l) + "\") UID ALL 4:6,2\r\n" +
           TestIMAPPeer::Tag(l) + " OK\r\n");
    l = line();
    p.Send("* 1 FETCH (UID 2 FLAGS (\\Seen))\r\n* 4 EXISTS\r\n"
           "* 3 FETCH (UID 5 ENVELOPE (NIL \"=?utf-8?q?hi?=\" ((NIL NIL \"alice\" "
           "\"example.test\")) NIL NIL NIL NIL NIL NIL NIL) BODY[] {" +
           std::to_string(message.size()) + "}\r\n" + message + ")\r\n" + TestIMAPPeer::Tag(l) +
           " OK\r\n");
    l = line();
    p.Send(TestIMAPPeer::Tag(l) + " OK\r\n");
    l = line();  // IDLE
    p.Send("+ idling\r\n* 5 EXISTS\r\n");
    line();  // DONE
    p.Send(TestIMAPPeer::Tag(l) + " OK idle done\r\n");
    l = line();
    p.Send("* BYE bye\r\n" + TestIMAPPeer::Tag(l) + " OK\r\n");
  });

  auto c = IMAPClient::Dial(Options(server.port()));
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::vector<uint32_t> counts;
  (*c)->OnExists([&](uint32_t n) { counts.push_back(n); });
  // A quote and a backslash can be quoted; the non-ASCII letter needs a literal.
  ASSERT_TRUE((*c)->Login("bob \"b\"", "p\\\xc3\xa4ss\"").ok());
  EXPECT_TRUE((*c)->HasCapability("ESEARCH"));
  ASSERT_TRUE((*c)->Select("Caf\xc3\xa9").ok());
  auto uids = (*c)->SearchUnkeyword("CVNChecked");
  ASSERT_TRUE(uids.ok()) << uids.error().text();
  EXPECT_EQ(*uids, (std::vector<uint32_t>{4, 5, 6, 2})) << got.back();
  auto msg = (*c)->FetchMessage(5);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  ASSERT_TRUE(msg->has_value());
  EXPECT_EQ((*msg)->uid, 5u);
  EXPECT_EQ((*msg)->body, message);
  ASSERT_EQ((*msg)->envelope.from.size(), 1u);
  EXPECT_EQ((*msg)->envelope.from[0].mailbox, "alice");
  ASSERT_TRUE((*c)->AddKeywords(5, {"CVNChecked", "CVNVerified"}).ok());
  ASSERT_TRUE((*c)->StartIdle().ok());
  auto woke = (*c)->WaitIdle(std::chrono::seconds(20), [&] { return counts.size() >= 3; });
  ASSERT_TRUE(woke.ok()) << woke.error().text();
  EXPECT_EQ(*woke, IdleEnd::kWoken);
  ASSERT_TRUE((*c)->Done().ok());
  ASSERT_TRUE((*c)->Logout().ok());
  server.Stop();

  EXPECT_EQ(counts, (std::vector<uint32_t>{3, 4, 5}));
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], "C1 LOGIN \"bob \\\"b\\\"\" {7}");
  EXPECT_EQ(literal, "p\\\xc3\xa4ss\"");
  EXPECT_EQ(got[1], "");  // the line's end after the literal
  EXPECT_EQ(got[2], "C2 CAPABILITY");
  EXPECT_EQ(got[3], "C3 SELECT \"Caf&AOk-\"");
  EXPECT_EQ(got[4], "C4 UID SEARCH RETURN (ALL) UNKEYWORD CVNChecked");
  EXPECT_EQ(got[5], "C5 UID FETCH 5 (ENVELOPE BODY.PEEK[])");
  EXPECT_EQ(got[6], "C6 UID STORE 5 +FLAGS.SILENT (CVNChecked CVNVerified)");
  EXPECT_EQ(got[7], "C7 IDLE");
  EXPECT_EQ(got[8], "DONE");
  EXPECT_EQ(got[9], "C8 LOGOUT");
}

TEST(IMAPClient, PlainSearchWhereThereIsNoESEARCHAndMissingMessages) {
  std::vector<std::string> got;
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    if (!GreetAndLogin(p)) return;
    auto l = p.ReadLine();
    got.push_back(l.value_or(""));
    p.Send("* SEARCH 8 3\r\n" + TestIMAPPeer::Tag(*l) + " OK\r\n");
    l = p.ReadLine();  // the message was expunged meanwhile: no FETCH at all
    p.Send(TestIMAPPeer::Tag(l.value_or("")) + " OK\r\n");
    l = p.ReadLine();
    p.Send(TestIMAPPeer::Tag(l.value_or("")) + " NO [TRYCREATE] no such mailbox\r\n");
  });
  auto c = LoggedIn(server);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto uids = (*c)->SearchUnkeyword("CVNChecked");
  ASSERT_TRUE(uids.ok());
  EXPECT_EQ(*uids, (std::vector<uint32_t>{8, 3}));
  EXPECT_EQ(got[0], "C2 UID SEARCH UNKEYWORD CVNChecked");
  auto msg = (*c)->FetchMessage(8);
  ASSERT_TRUE(msg.ok());
  EXPECT_FALSE(msg->has_value());
  auto sel = (*c)->Select("Nope");
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error().text(), "no such mailbox");
}

TEST(IMAPClient, LoginRefusedGivesTheServersText) {
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    p.Send("* OK ready\r\n");
    auto l = p.ReadLine();
    p.Send(TestIMAPPeer::Tag(l.value_or("")) +
           " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  });
  auto c = IMAPClient::Dial(Options(server.port()));
  ASSERT_TRUE(c.ok());
  auto st = (*c)->Login("bob", "wrong");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Authentication failed.");
}

TEST(IMAPClient, StartTLSUpgradesAndRefusesInjectedBytes) {
  for (bool inject : {false, true}) {
    TestIMAPServer server(Cert(), false, [&](TestIMAPPeer& p) {
      p.Send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] plain\r\n");
      auto l = p.ReadLine();
      if (!l || l->find("STARTTLS") == std::string::npos) return;
      // Bytes after the go-ahead, before the handshake, would be injected ones.
      p.Send(TestIMAPPeer::Tag(*l) + " OK begin TLS\r\n" + (inject ? "* 1 EXISTS\r\n" : ""));
      if (!p.StartTLS()) return;
      l = p.ReadLine();
      if (l && l->find(" LOGIN ") != std::string::npos) {
        p.Send(TestIMAPPeer::Tag(*l) + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n");
      }
      p.ReadLine();
    });
    auto c = IMAPClient::Dial(Options(server.port(), true));
    if (inject) {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().text(), "the mail server sent data before the TLS handshake");
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_TRUE((*c)->Login("bob", "pw").ok());
    EXPECT_TRUE((*c)->HasCapability("IDLE"));
    EXPECT_FALSE((*c)->HasCapability("STARTTLS"));  // what was said in plain is forgotten
  }
}

TEST(IMAPClient, ConnectionFailuresSayWhatHappened) {
  // A certificate the client does not trust.
  TestIMAPServer tls(Cert(), true, [](TestIMAPPeer& p) { p.Send("* OK ready\r\n"); });
  auto o = Options(tls.port());
  o.ca_file.clear();
  auto untrusted = IMAPClient::Dial(o);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
      << untrusted.error().text();
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::kCertificate);

  // A certificate for another name.
  o = Options(tls.port());
  o.host = "localhost";
  auto wrong_name = IMAPClient::Dial(o);
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().text().find("certificate"), std::string::npos);
  EXPECT_EQ(wrong_name.error().kind(), ErrorKind::kCertificate);

  // Nobody listening.
  test::ClosedPort closed;
  auto refused = IMAPClient::Dial(Options(static_cast<uint16_t>(closed.port())));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(refused.error().kind(), ErrorKind::kConnectionRefused);

  // A server that hangs up after the handshake.
  TestIMAPServer hangup(Cert(), true, [](TestIMAPPeer&) {});
  auto eof = IMAPClient::Dial(Options(hangup.port()));
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().text(), kIMAPEndOfStream);
  EXPECT_EQ(eof.error().kind(), ErrorKind::kClosed);

  // A greeting of BYE.
  TestIMAPServer busy(Cert(), true, [](TestIMAPPeer& p) { p.Send("* BYE too many\r\n"); });
  auto bye = IMAPClient::Dial(Options(busy.port()));
  ASSERT_FALSE(bye.ok());
  EXPECT_EQ(bye.error().text(), "the mail server refused the connection: too many");
  EXPECT_EQ(bye.error().kind(), ErrorKind::kEnded);
}

// Servers that misbehave during a FETCH or a SEARCH: each ends the call with an error, the
// connection is given up, and memory stays far below what the server tried to send.
TEST(IMAPClient, HostileServersEndTheCallWithBoundedMemory) {
  struct Case {
    const char* name;
    std::function<void(TestIMAPPeer&, const std::string& tag)> answer;
    std::string want;  // the error text, or a prefix of it
    bool search = false;
  };
  const std::string huge(1 << 20, 'x');
  const Case cases[] = {
      {"literal of 4294967295",
       [](TestIMAPPeer& p, const std::string&) {
         p.Send("* 1 FETCH (UID 7 BODY[] {4294967295}\r\n");
         p.Send(std::string(1 << 20, 'y'));
       },
       kIMAPTooLong},
      {"unterminated line of 100 MB",
       [&](TestIMAPPeer& p, const std::string&) {
         p.Send("* 1 FETCH (UID 7 BODY[] \"");
         for (int i = 0; i < 100 && p.Send(huge);) ++i;
       },
       kIMAPTooLong},
      {"BYE in the middle of a FETCH",
       [](TestIMAPPeer& p, const std::string&) {
         p.Send("* 1 FETCH (UID 7 FLAGS ())\r\n* BYE server shutting down\r\n");
       },
       "the mail server ended the session: server shutting down"},
      {"cut inside the literal",
       [](TestIMAPPeer& p, const std::string&) {
         p.Send("* 1 FETCH (UID 7 BODY[] {5000}\r\nFrom: a@b\r\n\r\nhalf");
         p.Shutdown();
       },
       kIMAPEndOfStream},
      {"an endless stream of untagged answers",
       [](TestIMAPPeer& p, const std::string&) {
         const std::string burst = [] {
           std::string b;
           for (int i = 0; i < 1000; ++i) b += "* OK still searching\r\n";
           return b;
         }();
         while (p.Send(burst)) {
         }
       },
       kIMAPTooManyAnswers, true},
      {"ten million UIDs in a plain search",
       [&](TestIMAPPeer& p, const std::string&) {
         p.Send("* SEARCH");
         std::string chunk;
         for (int uid = 1; uid <= 10000000; ++uid) {
           chunk += " " + std::to_string(uid);
           if (chunk.size() > (1 << 20)) {
             if (!p.Send(chunk)) return;
             chunk.clear();
           }
         }
         p.Send(chunk + "\r\n");
       },
       kIMAPTooLong, true},
      {"ten million UIDs as an extended search",
       [](TestIMAPPeer& p, const std::string& tag) {
         p.Send("* ESEARCH (TAG \"" + tag + "\") UID ALL 1:10000000\r\n" + tag + " OK\r\n");
       },
       kIMAPTooLong, true},
  };
  const long before = PeakRSSKiB();
  for (const auto& c : cases) {
    TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
      if (!GreetAndLogin(p, "IMAP4rev1 IDLE ESEARCH")) return;
      auto l = p.ReadLine();
      if (!l) return;
      c.answer(p, TestIMAPPeer::Tag(*l));
      p.ReadLine();  // until the client gives up
    });
    auto client = LoggedIn(server);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().text();
    Status st = Ok();
    if (c.search) {
      auto r = (*client)->SearchUnkeyword("CVNChecked");
      if (!r) st = r.error();
    } else {
      auto r = (*client)->FetchMessage(7);
      if (!r) st = r.error();
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.name << ": " << st.error().text();
    // The connection is not used again after a broken answer.
    EXPECT_FALSE((*client)->AddKeywords(7, {"CVNChecked"}).ok()) << c.name;
    client->reset();
  }
  // 100 MB and 10 million UIDs were offered; the client held at most its limits.
  EXPECT_LT(PeakRSSKiB() - before, 200 * 1024);
}

// An answer that is whole but cannot be read fails its own command; the connection goes on.
TEST(IMAPClient, AnUnreadableAnswerFailsOnlyItsCommand) {
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    if (!GreetAndLogin(p)) return;
    for (;;) {
      auto l = p.ReadLine();
      if (!l) return;
      const std::string tag = TestIMAPPeer::Tag(*l);
      if (l->find("UID FETCH 7 (ENVELOPE") != std::string::npos) {
        p.Send("* 1 FETCH (UID 7 ENVELOPE (NIL \"s\" ((\"x\")) NIL) BODY[] {2}\r\nhi)\r\n" +
               tag + " OK\r\n");
      } else if (l->find("UID FETCH 8 (RFC822.SIZE)") != std::string::npos) {
        p.Send("* 2 FETCH (UID 8 RFC822.SIZE 73400320)\r\n" + tag + " OK\r\n");
      } else if (l->find("UID FETCH 9") != std::string::npos) {
        p.Send("* 3 FETCH (UID 9 ((\r\n" + tag + " OK\r\n");  // not even a response
      } else {
        p.Send(tag + " OK done\r\n");
      }
    }
  });
  auto client = LoggedIn(server);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto bad = (*client)->FetchMessage(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "the mail server sent a malformed envelope");
  auto size = (*client)->FetchSize(8);
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_EQ(*size, std::optional<uint64_t>(73400320));
  auto garbled = (*client)->FetchSize(9);
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().text().rfind(kIMAPMalformed, 0), 0u) << garbled.error().text();
  EXPECT_EQ(garbled.error().kind(), ErrorKind::kMalformed);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kMalformed);
  EXPECT_TRUE((*client)->Usable());
  EXPECT_TRUE((*client)->AddKeywords(7, {"CVNChecked"}).ok());
}

// A command has its base time plus the time its bytes take at the least rate: a steady large
// answer arrives, a drip of bytes does not hold the command.
TEST(IMAPClient, ACommandsTimeGrowsWithWhatArrivesNotWithADrip) {
  const std::string chunk(64 * 1024, 'x');
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    if (!GreetAndLogin(p)) return;
    for (;;) {
      auto l = p.ReadLine();
      if (!l) return;
      const std::string tag = TestIMAPPeer::Tag(*l);
      if (l->find("UID FETCH 1 ") != std::string::npos) {  // 1 MiB in 16 pieces, 100 ms apart
        p.Send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(16 * chunk.size()) + "}\r\n");
        for (int i = 0; i < 16; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!p.Send(chunk)) return;
        }
        p.Send(")\r\n" + tag + " OK\r\n");
      } else {  // one byte every 100 ms, for ever
        for (char ch : std::string("* 1 FETCH (UID 2 FLAGS ())\r\n") + std::string(1 << 20, ' ')) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!p.Send(std::string(1, ch))) return;
        }
      }
    }
  });
  auto o = Options(server.port());
  o.command_timeout = std::chrono::milliseconds(500);
  o.min_rate = 256 * 1024;  // the 1 MiB earns 4 s more
  auto c = IMAPClient::Dial(o);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Login("bob", "pw").ok());
  auto steady = (*c)->FetchMessage(1);
  ASSERT_TRUE(steady.ok()) << steady.error().text();
  ASSERT_TRUE(*steady && (*steady)->body);
  EXPECT_EQ((*steady)->body->size(), 16 * chunk.size());
  auto drip = (*c)->FetchMessage(2);
  ASSERT_FALSE(drip.ok());
  EXPECT_EQ(drip.error().text(), kIMAPTimedOut);
}

TEST(IMAPClient, WaitsEndByDeadlineOrCancel) {
  // A server that accepts and then says nothing more.
  TestIMAPServer mute(Cert(), true, [&](TestIMAPPeer& p) {
    if (!GreetAndLogin(p)) return;
    auto l = p.ReadLine();
    if (l && l->find("IDLE") != std::string::npos) p.Send("+ idling\r\n");
    p.ReadLine();
  });

  // A read that makes no progress ends after the step time limit.
  {
    auto o = Options(mute.port());
    o.step_timeout = std::chrono::milliseconds(300);
    auto c = IMAPClient::Dial(o);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Login("bob", "pw").ok());
    auto r = (*c)->FetchMessage(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kIMAPTimedOut);
  }
  // An IDLE wait ends at its own limit without error, then at Cancel from another thread.
  {
    auto c = LoggedIn(mute);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->StartIdle().ok());
    auto r = (*c)->WaitIdle(std::chrono::milliseconds(200), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, IdleEnd::kTimeout);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (*c)->Cancel();
    });
    r = (*c)->WaitIdle(std::chrono::hours(1), nullptr);
    stopper.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, IdleEnd::kCancelled);
    auto after = (*c)->Done();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().text(), kIMAPCancelled);
    EXPECT_EQ(after.error().kind(), ErrorKind::kCancelled);
  }
  // Cancel also ends a command waiting for its answer.
  {
    auto c = LoggedIn(mute);
    ASSERT_TRUE(c.ok());
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (*c)->Cancel();
    });
    auto r = (*c)->FetchMessage(1);
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kIMAPCancelled);
  }
}

}  // namespace
}  // namespace corvane::net
