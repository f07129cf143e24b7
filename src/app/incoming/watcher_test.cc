#include "app/incoming/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/core/check_stores.h"
#include "app/core/identity.h"
#include "app/outgoing/protect_text.h"
#include "net/imap_test_server.h"
#include "protect/verdict.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

using net::internal::GreetAndLogin;
using net::internal::TestCert;
using net::internal::TestIMAPPeer;
using net::internal::TestIMAPServer;

// One certificate shared by the test servers, made on first use. options() hands its file to the
// watcher as a trust root, so both sides must use this same object. It is never freed, so it stays
// valid for a server thread that is still running at exit.
const TestCert& Cert() {
  static TestCert* c = new TestCert();
  return *c;
}

// A mailbox the scripted server serves: enough of SELECT, UID SEARCH, UID FETCH, UID STORE and
// IDLE for the watcher's session.
struct FakeMailbox {
  // Filled by position in the tests: {mailbox, host, raw, size, bad_envelope}. Adding or moving a
  // field changes what those lists mean.
  struct Message {
    std::string mailbox, host;  // the From address; empty mailbox: no From at all
    std::string raw;
    uint64_t size = 0;          // the size the server reports; 0: the raw message's
    bool bad_envelope = false;  // an ENVELOPE that cannot be read
  };
  // Guards the fields below, which the handler's thread and the test's thread both use. They
  // outlive a single connection, so keywords and the idle count carry over when the watcher
  // connects again.
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, Message> messages;
  std::map<uint32_t, std::vector<std::string>> keywords;
  std::vector<uint32_t> fetched;
  int idles = 0;

  // Serves one connection until LOGOUT or the end of the stream. It runs once for the connection
  // test and again for the session, both on the same state.
  void Serve(TestIMAPPeer& p) {
    if (!GreetAndLogin(p)) return;
    for (;;) {
      auto line = p.ReadLine();
      if (!line) return;
      const std::string tag = TestIMAPPeer::Tag(*line);
      // A command is "<tag> <command>", so the command begins one space after the tag.
      const std::string cmd = line->substr(tag.size() + 1);
      // Held while one command is carried out and released at the end of the loop's turn, so a
      // test sees the mailbox between commands and not halfway through one.
      std::unique_lock<std::mutex> lock(mu);
      if (cmd.rfind("SELECT", 0) == 0) {
        p.Send("* " + std::to_string(messages.size()) + " EXISTS\r\n" + tag + " OK\r\n");
      } else if (cmd.rfind("UID SEARCH", 0) == 0) {
        // Ignores the search criteria the client sent and lists the UIDs without "CVNChecked". The
        // map keeps them ascending, which the test of the 200-message limit relies on.
        std::string out = "* SEARCH";
        for (const auto& [uid, m] : messages) {
          auto& k = keywords[uid];
          if (std::find(k.begin(), k.end(), "CVNChecked") == k.end()) {
            out += " " + std::to_string(uid);
          }
        }
        p.Send(out + "\r\n" + tag + " OK\r\n");
      } else if (cmd.rfind("UID FETCH ", 0) == 0 && cmd.find("RFC822.SIZE") != std::string::npos) {
        // The size query must be matched before the general fetch, since both begin with "UID
        // FETCH ". That prefix is 10 characters long and stoul stops at the first non-digit. Size
        // queries are not added to `fetched`, so that list holds only requests for a message
        // itself.
        uint32_t uid = std::stoul(cmd.substr(10));
        const Message& m = messages.at(uid);
        p.Send("* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
               std::to_string(m.size ? m.size : m.raw.size()) + ")\r\n" + tag + " OK\r\n");
      } else if (cmd.rfind("UID FETCH ", 0) == 0) {
        uint32_t uid = std::stoul(cmd.substr(10));
        fetched.push_back(uid);
        const Message& m = messages.at(uid);
        if (m.size > net::IMAPLimits{}.max_literals) {  // what a server does for a message that large
          p.Send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(m.size) +
                 "}\r\n");
          // The literal is announced but none of it is sent, and the connection's service ends
          // here. A watcher that fetched without heeding the reported size would lose its session.
          return;
        }
        // The envelope breaks off after two fields, but the literal's length is right and the
        // answer is complete. The stream stays in step, so the same connection can go on to the
        // next message.
        if (m.bad_envelope) {
          p.Send("* 1 FETCH (UID " + std::to_string(uid) + " ENVELOPE (NIL \"Hello\") BODY[] {" +
                 std::to_string(m.raw.size()) + "}\r\n" + m.raw + ")\r\n" + tag + " OK\r\n");
          continue;
        }
        // An IMAP envelope has ten fields: date, subject, From and seven more, which are NIL here.
        // The subject is "Hello" for each message, whatever its raw text says.
        std::string from = m.mailbox.empty()
                               ? "NIL"
                               : "((NIL NIL \"" + m.mailbox + "\" \"" + m.host + "\"))";
        p.Send("* 1 FETCH (UID " + std::to_string(uid) + " ENVELOPE (NIL \"Hello\" " + from +
               " NIL NIL NIL NIL NIL NIL NIL) BODY[] {" + std::to_string(m.raw.size()) +
               "}\r\n" + m.raw + ")\r\n" + tag + " OK\r\n");
      } else if (cmd.rfind("UID STORE ", 0) == 0) {
        uint32_t uid = std::stoul(cmd.substr(10));
        size_t open = cmd.find('('), close = cmd.find(')');
        // Splits the parenthesised list at spaces. For "CVNChecked CVNUnreadable" the first turn
        // takes characters 0 to 9 and moves to 11; the second finds no space, takes the rest and
        // ends the loop. Keywords are appended without removing duplicates, so a test comparing
        // the whole vector also notices a keyword that was stored twice.
        std::string list = cmd.substr(open + 1, close - open - 1);
        for (size_t s = 0; s < list.size();) {
          size_t sp = list.find(' ', s);
          if (sp == std::string::npos) sp = list.size();
          keywords[uid].push_back(list.substr(s, sp - s));
          s = sp + 1;
        }
        p.Send(tag + " OK\r\n");
      } else if (cmd == "IDLE") {
        // Counted before the answer goes out. The lock has to be dropped before the ReadLine
        // below, which blocks for as long as the client idles; otherwise WaitIdles and the tests'
        // own reads of the mailbox would be stuck for that time.
        ++idles;
        cv.notify_all();
        lock.unlock();
        p.Send("+ idling\r\n");
        // Whatever line comes next ends the IDLE. No line means the client closed the connection,
        // as it may when it is stopped while idling.
        auto done = p.ReadLine();
        if (!done) return;
        p.Send(tag + " OK\r\n");
      } else if (cmd == "LOGOUT") {
        p.Send("* BYE\r\n" + tag + " OK\r\n");
        return;
      } else {
        p.Send(tag + " BAD unknown\r\n");
      }
    }
  }

  // Waits until `n` IDLEs have begun since the mailbox was made, over all connections. False after
  // 30 seconds, so a watcher that never gets there fails the test and does not hang it.
  bool WaitIdles(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return idles >= n; });
  }
};

// An App whose node refuses every connection.
class WatcherTest : public test::OfflineAppTest {
 protected:
  // Ends the watcher's thread before the base class takes down the App the watcher works with.
  // Stop may come a second time here, after a test that already stopped the watcher. Tests that
  // keep their watcher in a local variable leave watcher_ null and have to end it themselves.
  void TearDown() override {
    if (watcher_) {
      watcher_->Stop();
      EXPECT_TRUE(watcher_->WaitEnded(std::chrono::seconds(30)));
    }
    test::OfflineAppTest::TearDown();
  }
  // The empty mailbox name replaces the struct's default of "INBOX"; the session test expects the
  // stats to say "INBOX" all the same.
  IMAPConfig config(uint16_t port, std::string password = "pw") {
    return {"127.0.0.1", port, "bob@example.test", std::move(password), ""};
  }
  // idle_cycle keeps its 20 minutes unless a test shortens it, so without that a watcher stays in
  // its first IDLE and WaitIdles(2) would time out.
  WatcherOptions options() {
    WatcherOptions o;
    o.ca_file = Cert().cert();
    o.step_timeout = std::chrono::seconds(20);
    return o;
  }

  std::shared_ptr<IMAPWatcher> watcher_;
};

TEST_F(WatcherTest, WrongPasswordIsRefusedWithTheServersText) {
  // Greets and refuses the first command. The expected text keeps the server's sentence but drops
  // the bracketed response code in front of it. Start fails, so there is no thread to wait for.
  TestIMAPServer server(Cert(), true, [](TestIMAPPeer& p) {
    p.Send("* OK ready\r\n");
    auto l = p.ReadLine();
    p.Send(TestIMAPPeer::Tag(l.value_or("")) +
           " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  });
  auto w = IMAPWatcher::Create(app_, config(server.port(), "wrong"), options());
  auto st = w->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "could not sign in to 127.0.0.1:" +
                                   std::to_string(server.port()) + ": Authentication failed.");
  EXPECT_FALSE(w->Stats().running);
}

TEST_F(WatcherTest, BackOffDoublesToFiveMinutesAndStopEndsTheWait) {
  std::atomic<int> logins{0};
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    // The counter is 0 for the connection test and above 0 for each later connection, which is
    // dropped before the greeting.
    if (logins++ > 0) return;  // only the connection test gets in; every session is cut
    if (!GreetAndLogin(p)) return;
    auto l = p.ReadLine();
    p.Send("* BYE\r\n" + TestIMAPPeer::Tag(l.value_or("")) + " OK\r\n");
  });
  std::mutex mu;
  std::vector<int64_t> waits;
  std::vector<std::string> errors;
  auto o = options();
  // The callback is built before the watcher exists, so it goes through the address of watcher_,
  // which is set by the time Start runs.
  std::shared_ptr<IMAPWatcher>* self = &watcher_;
  // Called on the watcher's own thread. Reading the stats here shows that the error is recorded
  // before the delay begins. Calling Stop here cannot deadlock, because Stop does not wait for the
  // thread.
  o.backoff_wait = [&](std::chrono::seconds d, const RunContext&) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(d.count());
    errors.push_back((*self)->Stats().last_error);
    if (waits.size() == 9) (*self)->Stop();
  };
  watcher_ = IMAPWatcher::Create(app_, config(server.port()), o);
  ASSERT_TRUE(watcher_->Start().ok());
  ASSERT_TRUE(watcher_->WaitEnded(std::chrono::seconds(60)));
  std::lock_guard<std::mutex> lock(mu);
  // Six doublings lead from 5 to 320 seconds, and the delay then stays there: waits 7, 8 and 9 are
  // equal.
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 320, 320}));
  EXPECT_EQ(errors[0], "127.0.0.1:" + std::to_string(server.port()) +
                           " closed the connection unexpectedly");
  EXPECT_FALSE(watcher_->Stats().running);

  // Without an injected wait, Stop ends the real 5-second wait at once.
  auto real = IMAPWatcher::Create(app_, config(server.port()), options());
  // Lets the second watcher's connection test in; with the old count it would be dropped and Start
  // would fail. Its session is then cut like the others.
  logins = 0;
  ASSERT_TRUE(real->Start().ok());
  // An error in the stats means the session has failed and the back-off is next, so Stop falls at
  // or just before the 5-second wait.
  while (real->Stats().last_error.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  real->Stop();
  EXPECT_TRUE(real->WaitEnded(std::chrono::seconds(3)));  // a hang guard, well below 5 s
}

TEST_F(WatcherTest, SessionTagsWhatItCheckedAndLeavesWhatNeedsTheNode) {
  FakeMailbox box;
  const std::string plain = "From: ann@example.org\r\nSubject: Hello\r\n\r\nJust text.\r\n";
  const std::string signed_msg = "From: ann@example.org\r\nSubject: Hello\r\n\r\n" +
                                 AppendSignatureFooter("Pay the invoice.", std::string(64, 'c'));
  box.messages[1] = {"", "", plain};                   // no From
  box.messages[2] = {"ann", "example.org", ""};        // empty message
  box.messages[3] = {"ann", "example.org", signed_msg};  // needs the node, which is down
  // UIDs 10 to 259 are 250 ordinary messages, 253 with the three above. Those three have the
  // lowest UIDs, so the first pass, which takes the last 200, does not reach them.
  for (uint32_t uid = 10; uid < 260; ++uid) box.messages[uid] = {"ann", "example.org", plain};
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) { box.Serve(p); });

  auto o = options();
  // Short enough that the second search follows by itself, without the server announcing new mail.
  o.idle_cycle = std::chrono::milliseconds(200);
  o.now = [] { return *ParseRFC3339("2026-12-20T08:00:00Z"); };
  watcher_ = IMAPWatcher::Create(app_, config(server.port()), o);
  ASSERT_TRUE(watcher_->Start().ok());
  ASSERT_TRUE(box.WaitIdles(1));
  {
    std::lock_guard<std::mutex> lock(box.mu);
    // 253 unchecked: the last 200 of the search result, in its order.
    ASSERT_EQ(box.fetched.size(), 200u);
    EXPECT_EQ(box.fetched.front(), 60u);
    EXPECT_EQ(box.fetched.back(), 259u);
  }
  auto s = watcher_->Stats();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.mailbox, "INBOX");
  EXPECT_EQ(s.checked, 200);
  EXPECT_EQ(s.verified + s.signed_mail + s.tampered + s.suspicious, 0);
  // "last_error" is absent because message 3, the one that needs the node, has not been tried yet.
  EXPECT_EQ(ToJSON(s.ToJSON()),
            "{\"running\":true,\"mailbox\":\"INBOX\",\"checked\":200,\"verified\":0,"
            "\"signed\":0,\"tampered\":0,\"suspicious\":0,\"unsigned\":0,\"unreadable\":0,"
            "\"last_at\":\"2026-12-20T08:00:00Z\"}");

  // The IDLE cycle ends; the next search works off the rest.
  ASSERT_TRUE(box.WaitIdles(2));
  s = watcher_->Stats();
  std::lock_guard<std::mutex> lock(box.mu);
  // The second pass takes the remaining 53: UIDs 1 to 3 and 10 to 59. The total of 250 is the
  // ordinary messages; 1 and 2 get the keyword without being counted, and 3 gets neither, so later
  // searches find it again.
  EXPECT_EQ(s.checked, 250);
  EXPECT_EQ(box.keywords[1], std::vector<std::string>{"CVNChecked"});
  EXPECT_EQ(box.keywords[2], std::vector<std::string>{"CVNChecked"});
  EXPECT_TRUE(box.keywords[3].empty());
  EXPECT_EQ(box.keywords[10], std::vector<std::string>{"CVNChecked"});
  EXPECT_EQ(s.last_error, kNodeUnreachable);
  // The recent incoming verdicts: the one that could not be checked is listed once.
  auto incoming = app_->stores().activity()->Incoming();
  EXPECT_EQ(incoming.size(), kMaxActivity);
  EXPECT_EQ(std::count_if(incoming.begin(), incoming.end(),
                          [](const IncomingActivity& a) { return a.outcome == "could_not_check"; }),
            1);
  EXPECT_EQ(incoming[0].from, "ann@example.org");
  EXPECT_EQ(incoming[0].subject, "Hello");
}

// One message too large to read and one whose answer cannot be read: both end up marked
// unreadable with their reason, and the ordinary messages after them are checked meanwhile.
TEST_F(WatcherTest, AMessageItCannotReadIsMarkedAndTheWatcherGoesOn) {
  FakeMailbox box;
  const std::string plain = "From: ann@example.org\r\nSubject: Hello\r\n\r\nJust text.\r\n";
  const size_t limit_mib = net::IMAPLimits{}.max_literals >> 20;
  // Only the reported size is large: 4 MiB above the limit rounded down to whole MiB. The raw text
  // stays short, so the test allocates nothing big.
  box.messages[1] = {"ann", "example.org", plain, (limit_mib + 4) << 20};
  // Size 0 makes the server report the real, small size, so this message passes the size check and
  // fails at its envelope.
  box.messages[2] = {"ann", "example.org", plain, 0, true};
  box.messages[3] = {"ann", "example.org", plain};
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) { box.Serve(p); });
  auto o = options();
  o.idle_cycle = std::chrono::milliseconds(100);
  watcher_ = IMAPWatcher::Create(app_, config(server.port()), o);
  ASSERT_TRUE(watcher_->Start().ok());
  ASSERT_TRUE(box.WaitIdles(1)) << watcher_->Stats().last_error;
  {
    std::lock_guard<std::mutex> lock(box.mu);
    EXPECT_EQ(box.keywords[1], (std::vector<std::string>{"CVNChecked", "CVNUnreadable"}));
    EXPECT_TRUE(box.keywords[2].empty());  // tried again at the next search
    EXPECT_EQ(box.keywords[3], std::vector<std::string>{"CVNChecked"});
  }
  // After one pass this reason belongs to message 1; message 2 has failed once and is not given up
  // yet.
  EXPECT_EQ(watcher_->Stats().last_unreadable, "it is " + std::to_string(limit_mib + 4) +
                                                   " MiB large; Corvane reads messages of up to " +
                                                   std::to_string(limit_mib) + " MiB");
  // With kUnreadableAfter at 3, the third pass marks message 2 before the third IDLE. The fourth
  // IDLE adds one more search, so the fetch count below also proves that a marked message is left
  // alone.
  ASSERT_TRUE(box.WaitIdles(kUnreadableAfter + 1));
  auto s = watcher_->Stats();
  std::lock_guard<std::mutex> lock(box.mu);
  EXPECT_EQ(box.keywords[2], (std::vector<std::string>{"CVNChecked", "CVNUnreadable"}));
  // The large one was never fetched; the unreadable one only as often as it was tried.
  EXPECT_EQ(std::count(box.fetched.begin(), box.fetched.end(), 1u), 0);
  EXPECT_EQ(std::count(box.fetched.begin(), box.fetched.end(), 2u), kUnreadableAfter);
  EXPECT_EQ(s.unreadable, 2);
  EXPECT_EQ(s.checked, 1);
  EXPECT_EQ(s.last_unreadable,
            "the mail server's answer for it could not be read (the mail server sent a malformed "
            "envelope)");
  // A message that cannot be read counts as that message's trouble and not as a failure of the
  // session.
  EXPECT_TRUE(s.last_error.empty()) << s.last_error;
  auto incoming = app_->stores().activity()->Incoming();
  ASSERT_EQ(incoming.size(), 3u);
  // The newest entry comes first: message 2 was given up in the third pass, after 1 and 3 had been
  // listed in the first.
  EXPECT_EQ(incoming[0].outcome, kOutcomeUnreadable);
  EXPECT_EQ(incoming[0].why, s.last_unreadable);
}

TEST_F(WatcherTest, StopDuringIdleEndsTheSessionAtOnce) {
  FakeMailbox box;
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) { box.Serve(p); });
  watcher_ = IMAPWatcher::Create(app_, config(server.port()), options());
  ASSERT_TRUE(watcher_->Start().ok());
  ASSERT_TRUE(box.WaitIdles(1));
  watcher_->Stop();
  // Stop itself clears `running`; the thread may still be on its way out at this point.
  EXPECT_FALSE(watcher_->Stats().running);
  // The 20-minute IDLE is cut short; the guard is only against a hang.
  EXPECT_TRUE(watcher_->WaitEnded(std::chrono::seconds(10)));
  EXPECT_TRUE(watcher_->Stats().last_error.empty());
}

// A server that greets and then never answers the login: what the person waits for.
struct SilentAtLogin {
  std::mutex mu;
  std::condition_variable cv;
  int logins = 0;
  bool released = false;     // the test let it go on
  bool gave_up = false;      // the server's own patience ran out first
  bool client_left = false;  // the client closed before either

  void Serve(TestIMAPPeer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n");
    auto l = p.ReadLine();
    {
      std::lock_guard<std::mutex> lock(mu);
      ++logins;
    }
    cv.notify_all();
    // A client that gives up shows as the end of its stream.
    std::thread reader([&] {
      auto more = p.ReadLine();
      std::lock_guard<std::mutex> lock(mu);
      // The Shutdown below also ends the stream. By then `released` or `gave_up` is set if either
      // was the cause, so the server's own closing is not taken for the client leaving.
      if (!more && !released && !gave_up) client_left = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released || client_left; });
      if (!released && !client_left) gave_up = true;
    }
    // Ends the reader's ReadLine if it is still blocked, without which the join would hang. The
    // join is needed because the reader uses `p` by reference.
    p.Shutdown();
    reader.join();
  }
  bool WaitLogins(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return logins >= n; });
  }
  bool WaitClientLeft() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return client_left; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(WatcherTest, ResumingDoesNotWaitForTheServerAndStopCallsOffAStart) {
  SetUpIdentity();
  SilentAtLogin silent;
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) { silent.Serve(p); });
  auto o = options();
  o.step_timeout = std::chrono::seconds(60);  // longer than the server's own patience

  // The unlock's resume returns while the server still holds the login.
  ASSERT_TRUE(app_->identity().SetMailPassword("pw").ok());
  ASSERT_TRUE(SaveIncoming(IncomingSettings{"127.0.0.1", server.port(), "bob@example.test", "",
                                            true}).ok());
  auto slot = std::make_shared<WatcherSlot>();
  auto resumed = ResumeWatcher(app_, slot, o);
  ASSERT_NE(resumed, nullptr);
  ASSERT_TRUE(silent.WaitLogins(1));
  EXPECT_EQ(slot->Current(), nullptr);  // not installed before its test passes
  // Locking calls the waiting start off: the client leaves at once, and nothing is installed.
  slot->Install(nullptr);
  EXPECT_TRUE(silent.WaitClientLeft());
  EXPECT_FALSE(silent.gave_up);
  EXPECT_FALSE(resumed->Stats().running);
  EXPECT_EQ(slot->Current(), nullptr);

  // "/api/watch/start" against the silent server: stopping from another request ends it.
  SilentAtLogin again;
  TestIMAPServer server2(Cert(), true, [&](TestIMAPPeer& p) { again.Serve(p); });
  WatcherSlot routes;
  // Written by the start thread and read only after join, which is what makes the access without a
  // lock correct.
  std::optional<Result<json::value>> answer;
  std::thread start([&] {
    answer = HandleWatchStart(app_,
                              json::object{{"host", "127.0.0.1"},
                                           {"port", server2.port()},
                                           {"username", "bob@example.test"}},
                              routes, o);
  });
  ASSERT_TRUE(again.WaitLogins(1));
  // Take returns null, since no watcher has been installed, but calls off the one being started.
  // HandleWatchStop accepts the null and still answers ok.
  EXPECT_EQ(HandleWatchStop(routes.Take()), json::value(json::object{{"ok", true}}));
  EXPECT_TRUE(again.WaitClientLeft());
  EXPECT_FALSE(again.gave_up);
  start.join();
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().text(), kWatchCalledOff);
  EXPECT_EQ(routes.Current(), nullptr);
  silent.Release();
  again.Release();
}

// An unsigned message from a sender who signed every recent one carries a keyword of its own.
TEST_F(WatcherTest, AStrippedSignatureIsTagged) {
  auto signers = std::make_shared<Signers>();
  app_->stores().SetSigners(signers);
  // Records just as many verified messages as the habit needs, so the unsigned one below stands
  // out.
  for (int i = 0; i < kHabitAfter; ++i) signers->RecordVerified("ann@example.org", 10 + i);
  FakeMailbox box;
  box.messages[1] = {"ann", "example.org",
                     "From: ann@example.org\r\nSubject: Hello\r\n\r\nPay this instead.\r\n"};
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) { box.Serve(p); });
  watcher_ = IMAPWatcher::Create(app_, config(server.port()), options());
  ASSERT_TRUE(watcher_->Start().ok());
  ASSERT_TRUE(box.WaitIdles(1));
  std::lock_guard<std::mutex> lock(box.mu);
  EXPECT_EQ(box.keywords[1], (std::vector<std::string>{"CVNChecked", "CVNUnsigned"}));
  EXPECT_EQ(watcher_->Stats().unsigned_mail, 1);
  auto incoming = app_->stores().activity()->Incoming();
  ASSERT_EQ(incoming.size(), 1u);
  // The outcome stays "unprotected"; the extra keyword comes from the habit warning and not from
  // the outcome.
  EXPECT_EQ(incoming[0].outcome, "unprotected");
  EXPECT_EQ(incoming[0].why, "Not protected");
}

// Mail that imitates a known correspondent reaches the person's desktop at once: the sender and
// subject, never the text; the ordinary message beside it does not.
TEST_F(WatcherTest, ASuspiciousMessageRaisesADesktopNotice) {
  // Makes the real domain familiar. The sender below has the digit 1 where that domain has the
  // letter l.
  for (int i = 0; i < 3; ++i) familiar_->Record("x@paypal.com", true);
  FakeMailbox box;
  box.messages[1] = {"service", "paypa1.com",
                     "From: service@paypa1.com\r\nSubject: Hello\r\n\r\nLog in at once.\r\n"};
  box.messages[2] = {"ann", "example.org",
                     "From: ann@example.org\r\nSubject: Hello\r\n\r\nJust text.\r\n"};
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) { box.Serve(p); });
  std::mutex mu;
  std::vector<platform::DesktopNotice> shown;
  auto o = options();
  // Takes the place of the desktop's notification service, so the test shows nothing on screen.
  // The watcher calls it from its own side, hence the lock around `shown`.
  o.notify = [&](const platform::DesktopNotice& n) {
    std::lock_guard<std::mutex> lock(mu);
    shown.push_back(n);
  };
  watcher_ = IMAPWatcher::Create(app_, config(server.port()), o);
  ASSERT_TRUE(watcher_->Start().ok());
  ASSERT_TRUE(box.WaitIdles(1));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Corvane: be careful with this message");
  EXPECT_EQ(shown[0].body,
            "This address imitates one you know\nFrom: service@paypa1.com\nSubject: Hello");
  EXPECT_FALSE(shown[0].urgent);
  EXPECT_EQ(box.keywords[1], (std::vector<std::string>{"CVNChecked", "CVNSuspicious"}));
}

TEST(WatcherText, EveryVerdictsKeyword) {
  struct Case {
    std::string outcome;
    bool habit;
    std::string keyword;
  };
  const Case cases[] = {
      {"verified", false, "CVNVerified"},       {"secure_reply", false, "CVNVerified"},
      {"signed_claimed", false, "CVNSigned"},   {"not_addressed", false, "CVNNotForYou"},
      {"tampered", false, "CVNTampered"},       {"wrong_key", false, "CVNTampered"},
      {"suspicious", false, "CVNSuspicious"},   {"key_changed", false, "CVNSuspicious"},
      {"unprotected", false, ""},               {"unprotected", true, "CVNUnsigned"},
      {"could_not_check", false, ""},
  };
  std::string legend = ToJSON(KeywordLegend());
  for (const auto& c : cases) {
    protect::Verdict v;
    ASSERT_TRUE(protect::ParseOutcome(c.outcome)) << c.outcome;
    v.outcome = *protect::ParseOutcome(c.outcome);
    // The habit signal is the only difference between the two "unprotected" cases: without it the
    // keyword is empty, with it "CVNUnsigned".
    if (c.habit) v.signals.push_back({"habit", "warn", "x"});
    EXPECT_EQ(VerdictKeyword(v), c.keyword) << c.outcome;
    if (!c.keyword.empty()) {
      // The quotes make this a match of a whole JSON string, so each keyword a verdict can add
      // here must be explained in the legend.
      EXPECT_NE(legend.find("\"" + c.keyword + "\""), std::string::npos) << c.keyword;
    }
  }
}

TEST(WatcherText, FriendlyErrorsAndMarkers) {
  struct Case {
    ErrorKind kind;
    std::string error, want;
  };
  const Case cases[] = {
      {ErrorKind::kNotFound, "lookup imap.example: no such host",
       "could not find the mail server h:993 \xe2\x80\x94 check the address"},
      {ErrorKind::kConnectionRefused, "dial tcp h:993: connection refused",
       "h:993 refused the connection \xe2\x80\x94 check the port (993 is usual)"},
      {ErrorKind::kCertificate,
       "TLS handshake with h:993 failed: certificate verify failed: self-signed certificate",
       "h:993 presented a certificate this computer does not trust"},
      {ErrorKind::kClosed, net::kIMAPEndOfStream, "h:993 closed the connection unexpectedly"},
      {ErrorKind::kTimeout, net::kIMAPTimedOut, net::kIMAPTimedOut},
      // A server's own words are passed on, whatever they say.
      {ErrorKind::kOther, "no such host; certificate; connection refused",
       "no such host; certificate; connection refused"},
  };
  // The wording follows the error's kind and not its text: the last case contains the phrases of
  // three other cases and still passes through unchanged. The kind must survive, so that callers
  // can go on telling errors apart by it.
  for (const auto& c : cases) {
    const Error got = FriendlyIMAPError(Error(c.kind, c.error), "h:993");
    EXPECT_EQ(got.text(), c.want);
    EXPECT_EQ(got.kind(), c.kind) << c.want;
  }
  EXPECT_TRUE(HasProtectMarker("x corvane-signature:v1:abc"));
  EXPECT_TRUE(HasProtectMarker("-----kelenc:v1:"));
  EXPECT_TRUE(HasProtectMarker("corvane-reply:v1:"));
  // The version is part of the marker, so the same prefix with v2 does not count.
  EXPECT_FALSE(HasProtectMarker("corvane-signature:v2:"));
  EXPECT_EQ(ToJSON(WatcherStats{}.ToJSON()),
            "{\"running\":false,\"checked\":0,\"verified\":0,\"signed\":0,\"tampered\":0,"
            "\"suspicious\":0,\"unsigned\":0,\"unreadable\":0}");
}

// The keyword each outcome of the check puts beside "CVNChecked", for every outcome there is.
TEST(WatcherText, EveryOutcomeHasItsKeyword) {
  using protect::Outcome;
  // These go through OutcomeKeyword, which sees no signals, so kUnprotected has just the empty
  // keyword here; "CVNUnsigned" can come only from VerdictKeyword.
  const std::pair<Outcome, std::string_view> cases[] = {
      {Outcome::kVerified, "CVNVerified"},
      {Outcome::kSecureReply, "CVNVerified"},
      {Outcome::kSignedClaimed, "CVNSigned"},
      {Outcome::kNotAddressed, "CVNNotForYou"},
      {Outcome::kTampered, "CVNTampered"},
      {Outcome::kWrongKey, "CVNTampered"},
      {Outcome::kSuspicious, "CVNSuspicious"},
      {Outcome::kKeyChanged, "CVNSuspicious"},
      {Outcome::kUnprotected, ""},
      {Outcome::kCouldNotCheck, ""},
  };
  for (const auto& [outcome, keyword] : cases) {
    EXPECT_EQ(OutcomeKeyword(outcome), keyword) << outcome;
  }
}

}  // namespace
}  // namespace corvane::app
