/*
 * Runs NodeClient against local servers and checks both what goes over the wire and the exact
 * sentences a failure produces. TestHTTPServer covers complete answers, ClosedPort refused
 * connections, and BrokenTransfer an answer that stops in the middle of its body. Handlers record
 * requests in locals of the test, under a mutex the test also takes before reading them. The proxy
 * test changes the environment of the whole process and has to put it back.
 */
#include "app/node/node_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "net/test_http_server.h"
#include "support/ports.h"

namespace corvane::app {
namespace {

using net::internal::TestHTTPServer;
using net::internal::TestReply;
using net::internal::TestRequest;
using std::chrono::milliseconds;

TestReply JSONReply(int status, std::string body) {
  TestReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

TEST(NodeClientTest, TrailingSlashesOfTheBaseAreRemoved) {
  std::mutex mu;
  std::vector<std::string> targets;
  TestHTTPServer server([&](const TestRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    targets.push_back(r.target);
    return JSONReply(200, "{}");
  });
  // Three slashes, to show that more than one is removed. The recorded targets would otherwise
  // begin with extra slashes.
  NodeClient client(server.base() + "///", false);
  EXPECT_EQ(client.APIBase(), server.base());
  json::value v;
  ASSERT_TRUE(client.fetch("/api/protect/gateways", false, &v).ok());
  ASSERT_TRUE(client.post("/api/protect/attest", json::object{}, &v).ok());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/protect/gateways", "/api/protect/attest"}));
}

TEST(NodeClientTest, FreshAsksForNoCacheAndPostSendsJSON) {
  std::mutex mu;
  std::vector<TestRequest> seen;
  TestHTTPServer server([&](const TestRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(r);
    return JSONReply(200, "{\"ok\":true}");
  });
  NodeClient client(server.base(), false);
  json::value v;
  ASSERT_TRUE(client.fetch("/a", true, &v).ok());
  ASSERT_TRUE(client.fetch("/b", false, &v).ok());
  json::object body;
  body["email"] = "ann@example.org";
  ASSERT_TRUE(client.post("/c", body, &v).ok());
  // v was overwritten by each call in turn, so this is the answer to the POST.
  EXPECT_TRUE(v.as_object().at("ok").as_bool());
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[1].Header("Cache-Control"), "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, "{\"email\":\"ann@example.org\"}");
}

// Ordinary calls and uploads share one transport: they reuse its open connection, busy retries
// included, while each request keeps its own time limit.
TEST(NodeClientTest, CallsAndUploadsReuseOneConnectionWithTheirOwnLimits) {
  // The ordinary calls' limit is one that any answer on loopback beats even on a loaded machine;
  // only "/slow" is meant to miss it, by half a second more.
  const milliseconds call_limit(2000);
  // Counts the 503 answers left. fetch_sub returns the old value, so the first upload sees 1 and
  // is refused, and the second sees 0 and succeeds. Other paths do not touch it, because the
  // target is compared first.
  std::atomic<int> busy{1};
  TestHTTPServer server(
      [&](const TestRequest& r) {
        if (r.target == "/slow") std::this_thread::sleep_for(call_limit + milliseconds(500));
        if (r.target == "/upload" && busy.fetch_sub(1) > 0) return JSONReply(503, "{}");
        return JSONReply(200, "{\"ok\":true}");
      },
      /*keep_alive=*/true);
  NodeClientOptions opts;
  // Replaces the real wait, which would hold the test for 5 seconds at the first 503.
  opts.sleep = [](milliseconds) {};
  opts.call_timeout = call_limit;
  opts.upload_timeout = std::chrono::seconds(20);
  NodeClient client(server.base(), false, opts);
  json::value v;
  ASSERT_TRUE(client.fetch("/a", true, &v).ok());
  ASSERT_TRUE(client.post("/b", json::object{}, &v).ok());
  Status st = client.PostUpload("/upload", json::object{}, &v);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // One fetch, one post and two upload attempts. The connection count is checked here, before the
  // call that times out, because giving up on a transfer can cost its connection.
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(server.connections(), 1);

  // The answer takes 2.5 seconds against a limit of 2.
  st = client.PostRaw(NodeClient::Client::kHTTP, "/slow", "{}", &v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "the node at " + server.base() + " did not answer in time. It may be busy or offline");
  // The same path now succeeds, since the upload limit is 20 seconds. This shows that the limit
  // belongs to the request and not to the shared transport.
  st = client.PostRaw(NodeClient::Client::kUpload, "/slow", "{}", &v);
  EXPECT_TRUE(st.ok()) << st.error().text();
  // After a time-out the client must still be usable for ordinary calls.
  ASSERT_TRUE(client.fetch("/a", false, &v).ok());
}

TEST(NodeClientTest, PostRawStatusReportsTheStatus) {
  TestHTTPServer server([](const TestRequest&) { return JSONReply(409, "{\"error\":\"dup\"}"); });
  NodeClient client(server.base(), false);
  json::value v;
  int status = -1;
  // A refusal that decodes is a success of the call, even with status 409.
  ASSERT_TRUE(client.PostRawStatus("/x", "{}", &v, &status).ok());
  EXPECT_EQ(status, 409);
  test::ClosedPort nobody;
  NodeClient closed(nobody.http(), false);
  EXPECT_FALSE(closed.PostRawStatus("/x", "{}", &v, &status).ok());
  // status still held 409 from the call above, so 0 shows that it is reset when no answer comes.
  EXPECT_EQ(status, 0);
}

TEST(NodeClientTest, FriendlyNetworkErrorMapsFailureKindsAndTexts) {
  const std::string base = "https://node.example";
  const std::string cert =
      "the node at https://node.example uses a certificate this computer "
      "does not trust. If it is your own test node, start Corvane with "
      "-insecure-node to accept it; otherwise check the address";
  const std::string reach =
      "could not reach the Kelvora node at https://node.example. Check "
      "your connection, or point Corvane at a different node with -api";
  const std::string late =
      "the node at https://node.example did not answer in time. It may be "
      "busy or offline";
  struct Case {
    net::HTTPFailure failure;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {net::HTTPFailure::kCertificate, "SSL certificate problem: self-signed certificate", cert},
      {net::HTTPFailure::kConnectionRefused, "Failed to connect", reach},
      {net::HTTPFailure::kUnknownHost, "Could not resolve host", reach},
      {net::HTTPFailure::kTimeout, "Operation timed out", late},
      // The failure decides, never the words of curl's message.
      {net::HTTPFailure::kOther, "lookup node.example: no such host",
       "lookup node.example: no such host"},
      {net::HTTPFailure::kOther, "Recv failure: Connection reset by peer",
       "Recv failure: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    // The result is filled in by hand, so every kind of failure can be tested without a network.
    net::HTTPResult r;
    r.failure = c.failure;
    r.error_text = c.text;
    EXPECT_EQ(FriendlyNetworkError(r, base).text(), c.want) << c.text;
  }
}

// The environment's proxy is used, as by every program on this computer; insecure mode talks to
// the node directly.
TEST(NodeClientTest, ProxyFromTheEnvironmentUnlessInsecure) {
  std::mutex mu;
  std::vector<std::string> proxied;
  TestHTTPServer proxy([&](const TestRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    proxied.push_back(r.target);
    return JSONReply(200, "{\"via\":\"proxy\"}");
  });
  // Pairs of old value and name. The name is null for a variable that was not set, which keeps it
  // apart from one set to an empty string, and the restoring loop skips it.
  std::vector<std::pair<std::string, const char*>> saved;
  // The no_proxy variables are cleared as well, because an exemption found there could bypass the
  // test's proxy.
  for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
    const char* v = getenv(name);
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid.
    saved.emplace_back(v ? v : "", v ? name : nullptr);
    unsetenv(name);
  }
  setenv("http_proxy", proxy.base().c_str(), 1);
  json::value v;
  // Names under .invalid are reserved and do not resolve, so success here can only come through
  // the proxy.
  NodeClient normal("http://node.invalid", false);
  Status via = normal.fetch("/version.json", false, &v);
  test::ClosedPort nobody;
  // Nothing listens on this port, while the proxy would answer 200. The failure therefore proves
  // that the proxy was not asked.
  NodeClient insecure(nobody.http(), true);
  Status direct = insecure.fetch("/version.json", false, &v);
  // The environment is restored before the first assertion, because a failing ASSERT leaves the
  // function at once and later tests would inherit the proxy.
  unsetenv("http_proxy");
  for (const auto& [value, name] : saved) {
    if (name) setenv(name, value.c_str(), 1);
  }

  EXPECT_TRUE(via.ok());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().text(), "could not reach the Kelvora node at " + nobody.http() +
                                       ". Check your connection, or point Corvane at a "
                                       "different node with -api");
  std::lock_guard<std::mutex> l(mu);
  // A proxy receives the full URL as the target of a plain HTTP request. The single entry also
  // shows that the insecure call did not pass through it.
  EXPECT_EQ(proxied, (std::vector<std::string>{"http://node.invalid/version.json"}));
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// A server that sends a whole header announcing `announced` body bytes, then only `sent` of
// them, and closes the connection.
class BrokenTransfer {
 public:
  BrokenTransfer(size_t announced, std::string sent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back after bind.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket is listening and port_ is known. The thread owns its copy of
    // the body and serves one connection at a time.
    thread_ = std::thread([this, announced, sent = std::move(sent)] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the request's header, or until the client goes
        // away.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(announced) + "\r\n\r\n" +
                                   sent;
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, join waits for it to leave,
  // and only then is the descriptor closed, so the thread cannot use a number that has been given
  // out again.
  ~BrokenTransfer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The header arrived, the body did not: no partial JSON is taken for an answer, and the error
// says the answer could not be read rather than that the node is unreachable.
TEST(NodeClientTest, AnswerBrokenOffAfterTheHeader) {
  // The text sent is 21 bytes long, so 1000 - 21 = 979 bytes are missing, the number in the
  // expected message.
  BrokenTransfer node(1000, R"({"found":true,"attest)");
  NodeClient client(node.base(), false);
  // A value no answer contains, so that a write to the target on any of the three failures would
  // show at the end.
  json::value v = "untouched";
  const std::string want =
      "the network's answer could not be read: transfer closed with 979 bytes remaining to read";
  Status got = client.fetch("/api/protect/attestation/x", false, &v);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);
  got = client.post("/api/protect/attest", json::object{}, &v);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);
  int status = -1;
  got = client.PostRawStatus("/api/protect/publish", "{}", &v, &status);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);
  // The header did arrive, so its status is reported although the call failed.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v, json::value("untouched"));
}

}  // namespace
}  // namespace corvane::app
