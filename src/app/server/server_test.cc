/*
 * Runs a real server on a loopback port and checks it from outside, with LocalRequest for ordinary
 * calls and raw sockets for malformed, repeated or stalled input. The fixture registers an echo
 * route, starts the server and records its port; the helpers guarded and handshake both go through
 * call. Tests share the fixture's redirected HOME, the server's current token and a clock offset
 * that moves time forward. A test that needs other routes, or a start over files already in place,
 * destroys server_ and starts another, and must then use the address returned by that Start, not
 * port_.
 */
#include "app/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "app/core/app.h"
#include "app/core/data_dir.h"
#include "app/server/guard.h"
#include "app/server/local_client.h"
#include "app/server/session.h"
#include "base/file.h"
#include "base/mutex.h"
#include "support/ports.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture for each test, so the server, its codes and the clock offset
// start afresh. The environment and the descriptor limit belong to the process and are not reset
// that way.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = corvane::test::MakeTempDir("corvane-server");
    // Set before the App and the server are built, so that a data folder found through HOME or
    // XDG_CONFIG_HOME lies in the temporary directory and not in the real user's settings.
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    server_ = std::make_unique<Server>(App::New(node_.https(), false), NewSessionToken());
    // The offset is added on every reading, so storing into skew_ moves time for a server already
    // running. It is atomic because the test stores it while server threads may be reading the
    // clock.
    server_->SetClockForTest([this] { return std::chrono::steady_clock::now() + skew_.load(); });
    // Answers with the name and the number of members received. A name over 100 bytes comes back
    // as "long", so that the body of many megabytes in DecodeLimitsAndErrors gets a short answer.
    server_->Route("/api/echo", [](Call& c) -> Result<json::value> {
      auto req = c.Decode();
      if (!req) return req.error();
      auto name = GetString(*req, "name", true);
      if (!name) return name.error();
      return json::object{{"name", name->size() > 100 ? std::string("long") : *name}, {"keys", req->size()}};
    });
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide.
    auto base = server_->Start(0);
    ASSERT_TRUE(base.ok()) << base.error().text();
    port_ = std::atoi(base->c_str() + base->rfind(':') + 1);
  }
  void TearDown() override {
    // The pointer is null after ServerOutlivesAHandlerStillRunningAtStop. After
    // TokenFileKeptOnlyForThisRun this is a second Stop on the same server.
    if (server_) (void)server_->Stop();
  }

  LocalAnswer call(const std::string& method, const std::string& path, Headers h,
                   const std::string& body = "") {
    // A hang guard only: a 24 MiB body under ThreadSanitizer takes far longer than it should.
    auto r = LocalRequest(port_, method, path, h, body, std::chrono::seconds(180), 1 << 20);
    // A request without an answer marks the test failed but does not end it. The caller gets a
    // default LocalAnswer, so it can go on comparing fields without touching an empty result.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : LocalAnswer{};
  }
  LocalAnswer guarded(const std::string& method, const std::string& path, Headers extra = {},
                      const std::string& body = "") {
    // The token is read at each call, so this helper keeps working after a replayed code has made
    // the server replace it.
    extra.push_back({"X-Corvane", server_->Token()});
    return call(method, path, extra, body);
  }
  // Sends no X-Corvane header, since the one-time code is what admits the caller here. The JSON
  // type is always added, so a test of another type has to use call directly.
  LocalAnswer handshake(const std::string& body, Headers extra = {}) {
    extra.push_back({"Content-Type", "application/json"});
    return call("POST", "/api/session", extra, body);
  }

  // Declared before server_, so it is destroyed after it and stays in place as long as the server
  // whose App was given its address.
  test::ClosedPort node_;
  std::string home_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<std::chrono::seconds> skew_{std::chrono::seconds(0)};
};

// The request is the same in each case, so the headers alone decide the answer. A bad Host gets
// the same text as a bad token, while a bad Origin has a text of its own. The token with its first
// digit cut off has 63 characters, and the 64 times 'a' has the right length with the wrong value,
// so both length and content must match.
TEST_F(ServerTest, GuardRules) {
  const std::string t = server_->Token();
  const std::string refused = "only this application's own page may use this\n";
  const std::string cross = "cross-origin requests are not accepted\n";
  struct Case {
    Headers headers;
    int status;
    std::string body_prefix;
  } cases[] = {
      {{}, 403, refused},
      {{{"X-Corvane", t.substr(1)}}, 403, refused},
      {{{"X-Corvane", std::string(64, 'a')}}, 403, refused},
      {{{"X-Corvane", t}, {"Host", "example.com"}}, 403, refused},
      {{{"X-Corvane", t}, {"Host", "example.com:" + std::to_string(port_)}}, 403, refused},
      {{{"X-Corvane", t}, {"Host", "127.0.0.1.evil:80"}}, 403, refused},
      {{{"X-Corvane", t}, {"Origin", "null"}}, 403, cross},
      {{{"X-Corvane", t}, {"Origin", "https://127.0.0.1:1"}}, 403, cross},
      {{{"X-Corvane", t}, {"Origin", "http://127.0.0.1.evil.com"}}, 403, cross},
      {{{"X-Corvane", t}, {"Origin", "http://127.0.0.1:1.evil.example"}}, 403, cross},
      {{{"X-Corvane", t}, {"Origin", "http://localhost:1@evil.example"}}, 403, cross},
      {{{"X-Corvane", t}, {"Origin", "http://127.0.0.1:80/"}}, 403, cross},
      {{{"X-Corvane", t}, {"Origin", "http://127.0.0.1:99999"}}, 200, "{\"app\":\"corvane\""},
      {{{"X-Corvane", t}, {"Host", "127.0.0.1:abc"}}, 403, refused},
      {{{"X-Corvane", t}, {"Origin", "http://localhost:1234"}}, 200, "{\"app\":\"corvane\""},
      {{{"X-Corvane", t}, {"Host", "localhost"}}, 200, "{\"app\":\"corvane\""},
      {{{"X-Corvane", t}}, 200, "{\"app\":\"corvane\",\"set_up\":false,\"unlocked\":false"},
  };
  for (const auto& c : cases) {
    auto a = call("GET", "/api/status", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Only the beginning is compared, because the status answer goes on after the members named
    // here. For a refusal the prefix is the whole text with its newline.
    EXPECT_EQ(a.body.substr(0, c.body_prefix.size()), c.body_prefix);
  }
}

// Calls the host check directly, without a server. It takes the two lower-case names, alone or
// followed by a colon and at least one digit. The digits are not checked for range, so
// "localhost:99999" passes while "localhost:" does not, and brackets are refused even when they
// are balanced.
TEST(LocalHost, SplitsThePortLikeAURLHost) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},          {"localhost", true},          {"127.0.0.1:8731", true},
      {"localhost:", false},        {"localhost:x", false},       {"[127.0.0.1]:80", false},
      {"127.0.0.1:abc", false},     {"localhost:1@evil.example", false},
      {"127.0.0.1:1.evil.example", false}, {"localhost:99999", true}, {"[127.0.0.1]:8a", false},
      {"[localhost]", false},       {"[127.0.0.1]", false},       {"[127.0.0.1]:80:90", false},
      {"[127.0.0.1]:8[0", false},   {"[127.0.0.1]:8]0", false},   {"127.0.0.1]:80", false},
      {"localhost:80:90", false},   {"::1", false},               {"[::1]:80", false},
      {"LOCALHOST", false},         {"127.0.0.1.evil:80", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalHost(c.host), c.ok) << c.host;
}

TEST_F(ServerTest, RunningInstanceOnlyOnItsOwnPort) {
  EXPECT_EQ(RunningInstance(port_), "http://127.0.0.1:" + std::to_string(port_));
  // A port out of range names no copy, even one whose low 16 bits are this server's port.
  EXPECT_EQ(RunningInstance(port_ + 65536), "");
  // The same wrap from below: for port 40000 this is -25536, whose low 16 bits are 40000 again.
  EXPECT_EQ(RunningInstance(port_ - 65536), "");
}

// The answers of a running copy are read as requests are: member names without regard to case.
TEST_F(ServerTest, InstanceOpenURLNeedsTheLiveToken) {
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // The link carries a fresh code of 32 hex digits, the 16 random bytes of NewCode, behind the
  // '#'. A browser does not send that part of a URL in its request.
  EXPECT_TRUE(std::regex_match(InstanceOpenURL(base),
                               std::regex("http://127\\.0\\.0\\.1:\\d+/#c=[0-9a-f]{32}")));
  // Kept before the file is overwritten, so that the last step can put the right token back.
  const std::string live = server_->Token();
  ASSERT_TRUE(WriteSessionToken(std::string(64, 'e')).ok());  // stale
  // When the token in the file is refused, the result is the plain page address without a code,
  // not an empty string.
  EXPECT_EQ(InstanceOpenURL(base), base + "/");
  EXPECT_EQ(RunningInstance(port_), "");  // the retry with "1" is refused as well
  ASSERT_EQ(unlink(SessionTokenPath()->c_str()), 0);  // missing
  EXPECT_EQ(InstanceOpenURL(base), base + "/");
  ASSERT_TRUE(WriteSessionToken(" " + live + "\n").ok());  // read trimmed
  EXPECT_EQ(RunningInstance(port_), base);
}

TEST_F(ServerTest, RunningInstanceReadsAnswersWithoutRegardToCase) {
  // The fixture's server is already running with its own handlers. A new one is given these two
  // routes before it starts, and their answers spell the member names in capitals.
  server_.reset();
  server_ = std::make_unique<Server>(App::New(node_.https(), false), NewSessionToken());
  server_->Route("/api/status", [](Call&) -> Result<json::value> {
    return json::object{{"App", "corvane"}};
  });
  server_->Route("/api/session/code", [](Call&) -> Result<json::value> {
    return json::object{{"CODE", std::string(32, 'c')}};
  });
  auto base = server_->Start(0);
  ASSERT_TRUE(base.ok());
  int port = std::atoi(base->c_str() + base->rfind(':') + 1);
  EXPECT_EQ(RunningInstance(port), *base);
  EXPECT_EQ(InstanceOpenURL(*base), *base + "/#c=" + std::string(32, 'c'));
}

TEST_F(ServerTest, HandshakeCodesAreSingleUse) {
  // Taken straight from the server; a page would get its code through a link.
  std::string code = server_->NewCode();
  auto first = handshake("{\"code\":\"" + code + "\"}");
  ASSERT_EQ(first.status, 200);
  auto v = ParseJSON(first.body);
  ASSERT_TRUE(v.ok());
  std::string token(v->as_object().at("token").as_string());
  EXPECT_EQ(token, server_->Token());

  // The member is spelled "Code" because Handshake finds it without regard to case. The code was
  // moved to the spent ones by the first call, so this replay makes the server replace its token
  // and answers with a refusal instead of the new token.
  auto second = handshake("{\"Code\":\"" + code + "\"}");
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "this link was already used\n");
  EXPECT_NE(server_->Token(), token);  // the first page is shut out
  // Uses call with the old token, since guarded would send the new one and be let in.
  EXPECT_EQ(call("GET", "/api/status", {{"X-Corvane", token}}).status, 403);
  // The new token was written to the session-token file.
  EXPECT_EQ(ReadSessionToken(), server_->Token());
}

// Each replay sets the token in memory under one lock and writes the file under another, so the
// writes can arrive out of order. If replacement 2 reaches the file first, replacement 1 finds its
// number not above 2 and leaves the file alone.
TEST_F(ServerTest, ConcurrentReplaysLeaveTheServersTokenInTheFile) {
  std::string code = server_->NewCode();
  // Spends the code, so that each handshake in the rounds below is a replay and replaces the
  // token.
  ASSERT_EQ(handshake("{\"code\":\"" + code + "\"}").status, 200);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> replays;
    for (int i = 0; i < 12; ++i)
      replays.emplace_back([&] { (void)handshake("{\"code\":\"" + code + "\"}"); });
    // Handshake writes the file before it answers, so once all the threads are joined no write is
    // pending and the file and the server can be compared.
    for (auto& t : replays) t.join();
    ASSERT_EQ(ReadSessionToken(), server_->Token()) << "round " << round;
  }
}

TEST_F(ServerTest, HandshakeRefusals) {
  // This code appears in several refused requests and must survive them: the host, origin and body
  // checks all come before the codes are looked up. The last handshake of the test proves it by
  // spending the code. The 1,100 spaces push the value past the 1,024 bytes that are read, so the
  // parser never sees a complete object.
  std::string code = server_->NewCode();
  struct Case {
    std::string body;
    Headers headers;
    std::string answer;
  } cases[] = {
      {"{\"code\":\"never-issued\"}", {}, "this link has expired\n"},
      {"{\"code\":\"\"}", {}, "no code\n"},
      {"{\"code\":" + std::string(1100, ' ') + "\"" + code + "\"}", {}, "no code\n"},
      {"not json", {}, "no code\n"},
      {"{\"code\":\"" + code + "\"}", {{"Origin", "https://evil"}},
       "cross-origin requests are not accepted\n"},
      {"{\"code\":\"" + code + "\"}", {{"Host", "evil"}},
       "only this application's own page may use this\n"},
  };
  for (const auto& c : cases) {
    auto a = handshake(c.body, c.headers);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 40);
  }
  // Sent with call, because handshake would add a JSON Content-Type beside this one.
  EXPECT_EQ(call("POST", "/api/session", {{"Content-Type", "text/plain"}}, "{}").body,
            "only this application's own page may use this\n");
  EXPECT_EQ(call("GET", "/api/session", {{"Content-Type", "application/json"}}).status, 403);
  // Trailing bytes after an object that ends within the first 1,024 bytes are not read.
  EXPECT_EQ(handshake("{\"code\":\"" + code + "\"}" + std::string(5000, 'x')).status, 200);
}

TEST_F(ServerTest, CodesExpireAfterTwoMinutes) {
  // Two codes are needed because a successful handshake spends its code. Both are issued at offset
  // 0 and expire 120 seconds later, so 119 is still in time and 121 is too late.
  std::string late = server_->NewCode();
  std::string in_time = server_->NewCode();
  skew_ = std::chrono::seconds(119);
  EXPECT_EQ(handshake("{\"code\":\"" + in_time + "\"}").status, 200);
  skew_ = std::chrono::seconds(121);
  auto a = handshake("{\"code\":\"" + late + "\"}");
  EXPECT_EQ(a.body, "this link has expired\n");
}

TEST_F(ServerTest, DecodeLimitsAndErrors) {
  // Builds a JSON object of exactly `total` bytes: 9 before the name and 2 after it, so 100 gives
  // a name of 89 characters. A total below 11 would wrap around in the unsigned subtraction.
  auto body_of = [](size_t total) {
    std::string prefix = "{\"name\":\"";
    std::string suffix = "\"}";
    return prefix + std::string(total - prefix.size() - suffix.size(), 'x') + suffix;
  };
  // The limit itself is already too much: the largest body accepted is one byte shorter than
  // kDecodeLimit.
  auto exact = guarded("POST", "/api/echo", {{"Content-Type", "application/json"}},
                       body_of(kDecodeLimit - 1));
  EXPECT_EQ(exact.body.find("error"), std::string::npos) << exact.body.substr(0, 100);
  EXPECT_NE(exact.body.find("\"keys\":1"), std::string::npos);
  auto over = guarded("POST", "/api/echo", {}, body_of(kDecodeLimit));
  EXPECT_EQ(over.body, "{\"error\":\"" + std::string(kTooLarge) + "\"}\n");

  struct Case {
    std::string method, body, answer_part;
  } cases[] = {
      {"GET", "", "{\"error\":\"method not allowed\"}\n"},
      {"PUT", "{}", "{\"error\":\"method not allowed\"}\n"},
      {"POST", "{\"NAME\":\"Ann\"}", "{\"name\":\"Ann\",\"keys\":1}\n"},
      {"POST", "{\"name\":5}", "must be a string"},
      {"POST", "{\"name\":", "invalid JSON"},
      {"POST", "[1]", "invalid JSON"},
      {"POST", "", "invalid JSON"},
      {"POST", "null", "{\"name\":\"\",\"keys\":0}\n"},
  };
  for (const auto& c : cases) {
    auto a = guarded(c.method, "/api/echo", {}, c.body);
    // Errors of a route travel in the JSON body, so the status is 200 even for a wrong method or
    // unreadable JSON. A body of "null" counts as an object without members, whereas an array is
    // an error.
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.answer_part), std::string::npos) << c.body << " -> " << a.body;
  }
}

TEST_F(ServerTest, PostOnlyRoutesAndFiles) {
  EXPECT_EQ(guarded("GET", "/api/session/code").body, "{\"error\":\"POST required\"}\n");
  auto code = guarded("POST", "/api/session/code");
  // The empty answer is 12 bytes long and the code adds 32 hex digits, so 44 are expected.
  EXPECT_EQ(code.body.size(), std::string("{\"code\":\"\"}\n").size() + 32);
  // The page and the unknown paths are asked for without a token: the page has to load before it
  // can trade its code for one.
  auto page = call("GET", "/", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/not-a-route", {}).status, 404);
  EXPECT_EQ(call("GET", "/../../etc/passwd", {}).status, 404);
}

TEST_F(ServerTest, QuitIsDelayedAndOnce) {
  // The delay is held open by the test: both quits are answered while it lasts, and the event
  // is raised only once it ends. The quit tasks outlive this test's frame, so the gate they
  // wait at is shared with them.
  struct Gate {
    Mutex mu;
    std::condition_variable cv;
    bool release GUARDED_BY(mu) = false;
    std::vector<std::chrono::milliseconds> waits GUARDED_BY(mu);
    int returned GUARDED_BY(mu) = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Stands in for the real sleep: it records the length asked for and then blocks until the test
  // opens the gate. The lambda holds its own share of the gate, so the gate lives as long as the
  // server's copies of the hook.
  server_->SetSleepForTest([gate](std::chrono::milliseconds d) {
    MutexLock lock(gate->mu);
    gate->waits.push_back(d);
    gate->cv.notify_all();
    gate->cv.wait(lock.native(), [&]() REQUIRES(gate->mu) { return gate->release; });
    ++gate->returned;
    gate->cv.notify_all();
  });
  EXPECT_EQ(guarded("POST", "/api/quit").body, "{\"ok\":true}\n");
  EXPECT_EQ(guarded("POST", "/api/quit").body, "{\"ok\":true}\n");
  {
    // Waits until both quit tasks are inside the delay. Only then does finding the event not
    // raised show that the delay holds it back.
    MutexLock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock.native(), std::chrono::seconds(30),
                                  [&]() REQUIRES(gate->mu) { return gate->waits.size() == 2; }));
    // The length is only recorded, so the test checks 300 ms without depending on real time.
    EXPECT_EQ(gate->waits[0], std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(server_->QuitChan().Raised());
  {
    MutexLock lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(server_->QuitChan().WaitFor(std::chrono::seconds(30)));
  // Waits for the second task to leave the delay as well, although the event may have been raised
  // by the first. The lock is declared after the gate pointer, so it is released before the test
  // gives up its share of the gate.
  MutexLock lock(gate->mu);
  EXPECT_TRUE(gate->cv.wait_for(lock.native(), std::chrono::seconds(30),
                                [&]() REQUIRES(gate->mu) { return gate->returned == 2; }));
}

TEST_F(ServerTest, TokenFileKeptOnlyForThisRun) {
  auto path = SessionTokenPath();
  ASSERT_TRUE(path.ok());
  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadSessionToken(), server_->Token());
  EXPECT_EQ(ReadSessionToken().size(), 64u);
  // Another copy rewrote the file: stopping leaves it in place.
  ASSERT_TRUE(WriteSessionToken(std::string(64, 'b')).ok());
  (void)server_->Stop();
  // On stopping, the server removes the file only if it still holds its own token, so the other
  // copy's token is left alone.
  EXPECT_EQ(ReadSessionToken(), std::string(64, 'b'));
}

// A write cut short by a kill leaves "<name>.tmp" behind; the next start removes such files and
// nothing else, and none that a writer still holds.
TEST_F(ServerTest, StartRemovesUnfinishedWrites) {
  // The clearing is done by Start, so the leftovers have to be in place before a new server is
  // started.
  server_.reset();
  auto dir = DataDir();
  ASSERT_TRUE(dir.ok());
  // A file is removed only when ".tmp" is its ending and a name stands before it. So
  // "notes.tmp.keep" stays, and so does a file called just ".tmp".
  struct Case {
    const char* name;
    bool stays;
  } cases[] = {{"identity.json.tmp", false}, {"familiar.json.tmp", false},
               {"identity.json", true},      {"notes.tmp.keep", true}, {".tmp", true}};
  for (const auto& c : cases) ASSERT_TRUE(WriteFileAtomic(*dir + "/" + c.name, "x").ok());
  // One being written right now by another copy on this data folder: its writer holds the lock.
  const std::string busy = *dir + "/vault.json.tmp";
  int held = open(busy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // An flock lock belongs to the open file, not to the process, so the server's own attempt on a
  // new descriptor is refused even here. That lets one process play both copies.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  server_ = std::make_unique<Server>(App::New(node_.https(), false), NewSessionToken());
  ASSERT_TRUE(server_->Start(0).ok());
  for (const auto& c : cases) {
    struct stat st;
    EXPECT_EQ(stat((*dir + "/" + c.name).c_str(), &st) == 0, c.stays) << c.name;
  }
  // Checked while the lock is still held; closing the descriptor releases it.
  EXPECT_EQ(access(busy.c_str(), F_OK), 0);
  close(held);
}

// Stop shuts the connections at once and waits only a moment for a handler; the server itself
// goes away only after the handler has returned.
TEST_F(ServerTest, ServerOutlivesAHandlerStillRunningAtStop) {
  // Unlike the quit test's gate, this one can live in the test's frame: a passing run waits for
  // the handler to return before it ends.
  struct Gate {
    Mutex mu;
    std::condition_variable cv;
    bool entered GUARDED_BY(mu) = false;
    bool release GUARDED_BY(mu) = false;
    bool left GUARDED_BY(mu) = false;
  } gate;
  server_.reset();
  server_ = std::make_unique<Server>(App::New(node_.https(), false), NewSessionToken());
  server_->Route("/api/slow", [&](Call&) -> Result<json::value> {
    MutexLock lock(gate.mu);
    gate.entered = true;
    gate.cv.notify_all();
    gate.cv.wait(lock.native(), [&]() REQUIRES(gate.mu) { return gate.release; });
    gate.left = true;
    return json::object{{"ok", true}};
  });
  auto base = server_->Start(0);
  ASSERT_TRUE(base.ok());
  int port = std::atoi(base->c_str() + base->rfind(':') + 1);
  // Copied up front, because the client thread needs it while another thread destroys server_.
  const std::string token = server_->Token();
  std::promise<Result<LocalAnswer>> answer;
  std::thread client([&] {
    answer.set_value(LocalRequest(port, "GET", "/api/slow", {{"X-Corvane", token}}, "",
                                  std::chrono::seconds(30), 4096));
  });
  {
    MutexLock lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock.native(), std::chrono::seconds(30),
                                 [&]() REQUIRES(gate.mu) { return gate.entered; }));
  }
  // Destroying the server blocks until the handler returns, so it runs on a thread of its own.
  // Without launch::async the call could be deferred, and would then not start until someone
  // waited for it without a time limit.
  auto stopped = std::async(std::launch::async, [&] { server_.reset(); });
  // The connection was shut under the running handler: the client has no answer.
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Result<LocalAnswer> r = got.get();
  // The message is built only when the check fails, which is when r does hold an answer to print.
  EXPECT_FALSE(r.ok()) << r->status << " " << r->body;
  client.join();
  // The server is still there for the handler, blocked as it is.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    MutexLock lock(gate.mu);
    gate.release = true;
  }
  gate.cv.notify_all();
  // Shutting down ends once the handler has returned (its answer goes nowhere).
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  MutexLock lock(gate.mu);
  EXPECT_TRUE(gate.left);
}

// Opens a bare loopback connection for bytes that LocalRequest would not send. Returns -1 when no
// connection is made, also when there was no descriptor for the socket. The caller closes the
// descriptor.
int RawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// Reads until the peer closes or a read fails, and a receive timeout counts as a failure. What
// arrived before is returned either way, so a caller that must tell the two apart has to look at
// errno.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// With no descriptor left for accept, the accept loop pauses (rather than spinning on the
// still-readable listener) and serves the waiting connection once descriptors are back.
TEST_F(ServerTest, OutOfDescriptorsPausesThenServes) {
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  server_->SetAcceptPauseHookForTest([&] {
    std::lock_guard<std::mutex> lock(mu);
    paused = true;
    cv.notify_all();
  });
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // A new descriptor gets the lowest free number, so this finds where the free ones begin. With 20
  // the soft limit becomes 36, which leaves at most the numbers 20 to 35 to fill. The limit holds
  // for the whole process and so for the server's threads too.
  int probe = open("/dev/null", O_RDONLY);
  close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken, the last one by the client: the server has none to accept with.
  std::vector<int> fill;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
  ASSERT_FALSE(fill.empty());
  // Gives back exactly one descriptor for the client's socket. The connection succeeds without
  // accept, because the kernel completes it in the listener's queue.
  close(fill.back());
  fill.pop_back();
  int client = RawConnect(port_);
  bool saw_pause = false;
  if (client >= 0) {
    std::unique_lock<std::mutex> lock(mu);
    saw_pause = cv.wait_for(lock, std::chrono::seconds(30), [&] { return paused; });
  }
  // The limit and the descriptors are restored before the client is checked, so a failed
  // connection does not leave the process short for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fill) close(fd);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(saw_pause);
  // An unknown route needs no token, and its 404 is enough to show that the waiting connection was
  // served. "Connection: close" lets ReadAll come to an end.
  const std::string req = "GET /api/not-a-route HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n";
  (void)!send(client, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{30, 0};  // a hang guard
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer = ReadAll(client);
  close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 40);
  EXPECT_EQ(guarded("GET", "/api/status").status, 200);
}

TEST_F(ServerTest, MalformedRequestsDoNotHurtTheServer) {
  for (std::string junk : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
                           std::string("POST /api/echo HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
                           std::string(100000, 'A') + "\r\n\r\n"}) {
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    (void)!write(fd, junk.data(), junk.size());
    // Closing the sending side tells the server that nothing more will come, so it need not wait
    // for the rest of a request.
    shutdown(fd, SHUT_WR);
    std::string answer = ReadAll(fd);
    close(fd);
    // The server may close without a word or answer with a 4xx status; anything else fails.
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 40);
  }
  EXPECT_EQ(guarded("GET", "/api/status").status, 200);
}

// What a careful server refuses though a browser never sends it: a second Host or Origin, a Host
// with an empty port or in brackets, a handshake type that only begins like JSON; and a
// handshake body announced as larger than anything the server takes is refused at once, not
// waited for.
TEST_F(ServerTest, StrictRequestForms) {
  const std::string t = server_->Token();
  const std::string port = std::to_string(port_);
  // The head of a valid request without its closing blank line, so a case can add Host and Origin
  // lines of its own. The name hides the fixture's helper within this test.
  const std::string guarded =
      "GET /api/status HTTP/1.1\r\nConnection: close\r\nX-Corvane: " + t + "\r\n";
  // A handshake with a fresh code; `length` in place of the body's own Content-Length.
  auto session = [&](const std::string& headers, const std::string& length = "") {
    // Each handshake gets a code of its own, since a successful one spends it. A refusal can then
    // only come from the headers under test.
    std::string body = "{\"code\":\"" + server_->NewCode() + "\"}";
    return "POST /api/session HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" + port + "\r\n" +
           headers + "Content-Length: " + (length.empty() ? std::to_string(body.size()) : length) +
           "\r\n\r\n" + body;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // The two huge lengths are refused at different points. 2^64-1 still fits in 64 bits and reaches
  // the length check of the handshake, which answers 413; 10^30 does not fit and gets a 400.
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"one Host, one Origin",
       guarded + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"two Hosts", guarded + "Host: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Hosts, a page",
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Origins", guarded + "Origin: http://127.0.0.1:1\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Origins, the handshake",
       session(json + "Origin: http://127.0.0.1:1\r\norigin: null\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"an empty port", guarded + "Host: 127.0.0.1:\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"a bracketed host", guarded + "Host: [127.0.0.1]:" + port + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"a bracketed name", guarded + "Host: [localhost]:" + port + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"JSON", session(json), "HTTP/1.1 200 OK"},
      {"JSON with a charset", session("Content-Type: application/json; charset=utf-8\r\n"),
       "HTTP/1.1 200 OK"},
      {"a type that begins like JSON", session("Content-Type: application/jsonx\r\n"),
       "HTTP/1.1 403 Forbidden"},
      {"JSON with more after it", session("Content-Type: application/json-seq\r\n"),
       "HTTP/1.1 403 Forbidden"},
      {"a length of 2^64-1", session(json, "18446744073709551615"),
       "HTTP/1.1 413 Payload Too Large"},
      {"a length of 10^30", session(json, "1000000000000000000000000000000"),
       "HTTP/1.1 400 Bad Request"},
      {"a length just past the largest body", session(json, std::to_string(kDecodeLimit)),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string answer = test::Exchange(port_, c.request, &closed);
    EXPECT_EQ(test::StatusLine(answer), c.status) << c.what;
    EXPECT_TRUE(closed) << c.what;  // answered and closed, not left to a deadline
  }
}

// A header, a handshake body or a reader that stalls is cut off at its deadline (shortened here)
// and the server serves on.
TEST_F(ServerTest, StalledConnectionsAreCutOff) {
  // Only the deadline each case stalls on is shortened; the others keep their real length.
  const std::chrono::milliseconds kShort(200);
  struct Case {
    const char* what;
    std::string sent;
    bool reads;  // the client reads what it is sent
    // A pointer to a member, so that each row names the one deadline it shortens.
    std::chrono::milliseconds Server::Timeouts::*deadline;
  } cases[] = {
      {"header", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, &Server::Timeouts::header},
      {"handshake body",
       "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\n\r\n{",
       true, &Server::Timeouts::body},
      {"reader", "", false, &Server::Timeouts::write},
  };
  std::string pipelined;
  // Each request is 35 bytes, 140,000 in all, and asks for the whole page, so the answers far
  // outweigh what is sent.
  for (int i = 0; i < 4000; ++i) pipelined += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  cases[2].sent = pipelined;
  for (const auto& c : cases) {
    // Starts from the default deadlines each time, so the one shortened for the previous case is
    // back at its full length. They are set before connecting, so that the new connection runs
    // under them.
    Server::Timeouts t;
    t.*c.deadline = kShort;
    server_->SetTimeoutsForTest(t);
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    if (c.reads) {
      ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
      timeval tv{30, 0};  // a hang guard
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string answer = ReadAll(fd);  // ends when the server closes
      EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << c.what;
      // EAGAIN would mean that the client's own 30 seconds ran out, not that the server closed the
      // connection.
      EXPECT_NE(errno, EAGAIN) << c.what;
    } else {
      // Never reading: the server's writes stall, and it closes the connection. Only what fits
      // is sent; that is answers enough to fill every buffer on the way.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      (void)send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
      // POLLIN is left out on purpose, because the unread answers would end the wait at once.
      // POLLRDHUP reports the server's close even with data still unread.
      pollfd p{fd, POLLRDHUP, 0};
      EXPECT_EQ(poll(&p, 1, 30000), 1) << c.what;
      EXPECT_TRUE(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) << c.what;
    }
    close(fd);
  }
  server_->SetTimeoutsForTest(Server::Timeouts{});
  EXPECT_EQ(guarded("GET", "/api/status").status, 200);
}

}  // namespace
}  // namespace corvane::app
