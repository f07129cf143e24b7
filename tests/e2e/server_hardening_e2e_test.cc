// The agent's HTTP front end against hostile local clients, at the socket: every malformed
// request is a 4xx answer and a closed connection, the process lives on, and a flood of idle,
// slow or stalled connections does not keep the page away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "support/ports.h"
#include "support/raw_socket.h"
#include "support/skip.h"

namespace {

using corvane::test::ConnectLoopback;
using corvane::test::Exchange;
using corvane::test::ReadToClose;
using corvane::test::SendAll;
using corvane::test::StatusLine;

std::string HeaderBlock(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

class ServerHardening : public ::testing::Test {
 protected:
  corvane::test::ClosedPort node_;
  e2e::Agent agent_{node_.https(), "server-hardening"};
  int port() { return agent_.port(); }
  void ExpectAlive() {
    auto st = agent_.status();
    EXPECT_EQ(st.count("error"), 0u) << corvane::ToJSON(st);
    EXPECT_EQ(st.count("app"), 1u);
  }
};

TEST_F(ServerHardening, MalformedRequestsAreRefusedAndTheProcessLives) {
  ASSERT_TRUE(agent_.started()) << agent_.err();
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string session = "POST /api/session HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"cookie of 65,534 bytes",
       "GET / HTTP/1.1\r\n" + host + "Cookie: " + std::string(65534, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header name of 70,000 bytes",
       "GET / HTTP/1.1\r\n" + host + std::string(70000, 'N') + ": x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header of 17 KiB", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(17408, 'p') +
                               "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunked trailer of 70 KB on the handshake",
       session + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " +
           std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"broken chunk size", session + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"empty path", "GET ?x HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"target without a slash", "GET index.html HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked then identity",
       session + "Transfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 501 Not Implemented"},
      {"unknown coding", session + "Transfer-Encoding: xchunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip", session + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string answer = Exchange(port(), c.request, &closed);
    EXPECT_EQ(StatusLine(answer), c.status) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  ExpectAlive();
}

TEST_F(ServerHardening, HeadHasNoBodyAndKeepAliveFollowsTheRequest) {
  ASSERT_TRUE(agent_.started()) << agent_.err();
  // HEAD then GET on one connection: the second answer follows the first header directly.
  std::string both = Exchange(port(),
                              "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                              "GET /no-such-file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n");
  std::string first = HeaderBlock(both);
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(StatusLine(both.substr(first.size())), "HTTP/1.1 404 Not Found");

  // HTTP/1.0 asking to keep the connection is told it is kept, and it is.
  int fd = ConnectLoopback(port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /no-such-file HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string one(buf, static_cast<size_t>(n));
  EXPECT_NE(HeaderBlock(one).find("Connection: keep-alive\r\n"), std::string::npos) << one;
  SendAll(fd, "GET /no-such-file HTTP/1.0\r\n\r\n");
  bool closed = false;
  std::string two = ReadToClose(fd, &closed);
  close(fd);
  EXPECT_EQ(StatusLine(two), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(closed);  // without the header an HTTP/1.0 connection ends after its answer

  // An HTTP/1.0 client's "Expect: 100-continue" is ignored: no interim answer it cannot read.
  std::string refused = Exchange(port(),
                                 "POST /api/session HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 403 Forbidden");
}

TEST_F(ServerHardening, SecurityHeaders) {
  ASSERT_TRUE(agent_.started()) << agent_.err();
  std::string page = HeaderBlock(Exchange(port(),
                                          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Connection: close\r\n\r\n"));
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);

  std::string api = HeaderBlock(Exchange(
      port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Corvane: " +
                  agent_.token() + "\r\n\r\n"));
  EXPECT_EQ(StatusLine(api), "HTTP/1.1 200 OK");
  EXPECT_NE(api.find("Cache-Control: no-store\r\n"), std::string::npos) << api;
  EXPECT_NE(api.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  // A refused handshake is an API answer too.
  std::string refused =
      HeaderBlock(Exchange(port(),
                           "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(refused.find("Cache-Control: no-store\r\n"), std::string::npos);
}

// The page under its own Content-Security-Policy in Chromium: nothing it carries is blocked.
// (The policy allows the page's own files and no inline code; page_policy_test holds the page
// built into the program to that.)
TEST_F(ServerHardening, ThePageRunsUnderItsPolicy) {
  ASSERT_TRUE(agent_.started()) << agent_.err();
  if (access("/usr/bin/chromium", X_OK) != 0) {
    CORVANE_SKIP_WITHOUT_PEER("no /usr/bin/chromium");
  }
  std::string profile = e2e::TempDir("server-hardening-chromium");
  e2e::Process chromium({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                         "--no-first-run", "--user-data-dir=" + profile,
                         // nothing but loopback resolves, whatever the browser's own services try
                         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                         "--enable-logging=stderr", "--log-level=0", "--virtual-time-budget=2000",
                         "--dump-dom", "http://127.0.0.1:" + std::to_string(port()) + "/"});
  EXPECT_EQ(chromium.Wait(std::chrono::seconds(60)), 0);
  std::string dom = chromium.Out(), log = chromium.Err();
  std::filesystem::remove_all(profile);
  EXPECT_NE(dom.find("<title>Corvane</title>"), std::string::npos) << log;
  EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;
  EXPECT_EQ(log.find("Refused to"), std::string::npos) << log;
}

// More hostile connections than there are slots: idle ones, slow headers, and handshakes that
// stall after one byte of body. The page still loads, and an API call still works. The agent runs
// with the descriptor limit of a desktop session (1,024), which gives it 170 slots.
TEST(ServerHardeningFlood, AFloodDoesNotTakeThePageAway) {
  corvane::test::ClosedPort node;
  rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit desktop = own;
  desktop.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &desktop), 0);
  e2e::Agent agent(node.https(), "server-hardening-flood");  // inherits the limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(agent.started()) << agent.err();
  auto port = [&] { return agent.port(); };
  std::vector<int> hostile;
  for (int i = 0; i < 660; ++i) {
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0) << i;
    if (i % 3 == 1) SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (i % 3 == 2)
      SendAll(fd, "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "application/json\r\nContent-Length: 100\r\n\r\n{");
    hostile.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    std::string page = Exchange(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Connection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(page), "HTTP/1.1 200 OK") << "round " << round;
  }
  // The oldest idle ones were closed to make room.
  int closed = 0;
  for (int fd : hostile) {
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++closed;
  }
  EXPECT_GT(closed, 0);
  auto st = agent.status();
  EXPECT_EQ(st.count("error"), 0u) << corvane::ToJSON(st);
  EXPECT_EQ(st.count("app"), 1u);
  for (int fd : hostile) close(fd);
}

// Connections that pipeline page requests with a small receive buffer and never read: the
// server's answers stall on them. They are closed to make room as a connection waiting for a
// request is, so the page still loads every time, with the hostile ones opened again as soon as
// they are closed. At a desktop session's descriptor limit (170 slots) and at 20,000 (3,333).
struct SlowReaders {
  rlim_t descriptors;
  int connections;
};

class ServerHardeningSlowReaders : public ::testing::TestWithParam<SlowReaders> {};

int SlowReader(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;  // set before connecting, so the window the server sees is small from the start
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  static const std::string kPipelined = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return s;
  }();
  (void)!send(fd, kPipelined.data(), kPipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return fd;
}

TEST_P(ServerHardeningSlowReaders, ThePageStillLoads) {
  const SlowReaders param = GetParam();
  corvane::test::ClosedPort node;
  rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // This process holds the hostile connections and the page loads.
  rlimit mine = own;
  mine.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_cur < static_cast<rlim_t>(param.connections) + 200 ||
      mine.rlim_cur < param.descriptors)
    GTEST_SKIP() << "the descriptor limit of " << mine.rlim_cur << " is too low for this case";
  rlimit agent_limit = mine;
  agent_limit.rlim_cur = param.descriptors;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &agent_limit), 0);
  e2e::Agent agent(node.https(), "server-hardening-readers");  // inherits the limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(agent.started()) << agent.err();
  const int port = agent.port();

  std::vector<int> hostile;
  for (int i = 0; i < param.connections; ++i) {
    int fd = SlowReader(port);
    ASSERT_GE(fd, 0) << i;
    hostile.push_back(fd);
  }
  std::vector<pollfd> p(hostile.size());
  int loaded = 0, reopened = 0;
  const std::string page_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 60; ++round) {
    std::string page = Exchange(port, page_request);
    if (StatusLine(page) == "HTTP/1.1 200 OK" && page.find("</html>") != std::string::npos)
      ++loaded;
    // The flood never lets up: every hostile connection closed to make room comes back.
    for (size_t i = 0; i < hostile.size(); ++i) p[i] = {hostile[i], POLLRDHUP, 0};
    poll(p.data(), p.size(), 0);
    for (size_t i = 0; i < hostile.size(); ++i) {
      if (!(p[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      close(hostile[i]);
      hostile[i] = SlowReader(port);
      ++reopened;
    }
  }
  EXPECT_EQ(loaded, 60) << reopened << " hostile connections were closed and opened again";
  EXPECT_GT(reopened, 0);
  auto st = agent.status();
  EXPECT_EQ(st.count("app"), 1u) << corvane::ToJSON(st);
  for (int fd : hostile)
    if (fd >= 0) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, ServerHardeningSlowReaders,
                         ::testing::Values(SlowReaders{1024, 200}, SlowReaders{20000, 3500}),
                         [](const auto& info) {
                           return "at" + std::to_string(info.param.descriptors) + "with" +
                                  std::to_string(info.param.connections);
                         });

}  // namespace
