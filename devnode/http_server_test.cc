// The development node's HTTP server at the socket: malformed or hostile requests are answered
// with a 4xx and a closed connection, and the server serves on.
#include "devnode/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "crypto/ssl_ptr.h"
#include "devnode/tls_cert.h"
#include "support/raw_socket.h"

namespace corvane::devnode {
namespace {

class Running {
 public:
  explicit Running(bool tls, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    ServerOptions o;
    o.port = 0;
    o.tls = tls;
    o.threads = 2;
    o.io_timeout = timeout;
    if (tls) {
      auto cert = MakeSelfSignedCertificate();
      if (!cert.ok()) return;
      o.cert_pem = cert->cert_pem;
      o.key_pem = cert->key_pem;
    }
    auto s = HTTPServer::Start(o, [](const Request& r) {
      Response out;
      out.body = "{\"path\":\"" + r.path + "\",\"body\":" + std::to_string(r.body.size()) + "}";
      return out;
    });
    if (!s.ok()) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Run(false); });
  }
  // Plain HTTP with `o` and `handler`.
  Running(ServerOptions o, Handler handler) {
    o.port = 0;
    o.tls = false;
    auto s = HTTPServer::Start(o, std::move(handler));
    if (!s.ok()) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Run(false); });
  }
  ~Running() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
  }
  bool ok() const { return server_ != nullptr; }
  int port() const { return server_->port(); }
  HTTPServer& server() { return *server_; }

 private:
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
};

using corvane::test::ConnectLoopback;
using corvane::test::Exchange;
using corvane::test::StatusLine;

TEST(DevnodeHttpServer, MalformedRequestsAreRefusedAndServingGoesOn) {
  Running node(false);
  ASSERT_TRUE(node.ok());
  const std::string post = "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunked trailer of 70 KB",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 't') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header name of 70,000 bytes",
       "GET / HTTP/1.1\r\n" + std::string(70000, 'N') + ": x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunked then identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n{}",
       "HTTP/1.1 501 Not Implemented"},
      {"broken chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string answer = Exchange(node.port(), c.request, &closed);
    EXPECT_EQ(StatusLine(answer), c.status) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  bool closed = false;
  std::string ok = Exchange(node.port(),
                            post +
                                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "2\r\n{}\r\n0\r\nX-T: small\r\n\r\n",
                            &closed);
  EXPECT_EQ(StatusLine(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("{\"path\":\"/api/x\",\"body\":2}"), std::string::npos);
}

TEST(DevnodeHttpServer, HeadAndHttp10KeepAlive) {
  Running node(false);
  ASSERT_TRUE(node.ok());
  bool closed = false;
  std::string both = Exchange(node.port(),
                              "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                              "GET /c HTTP/1.0\r\n\r\n",
                              &closed);
  // Three answers, the first without its body: the second header follows the first directly.
  size_t first_end = both.find("\r\n\r\n") + 4;
  EXPECT_EQ(StatusLine(both), "HTTP/1.1 200 OK");
  EXPECT_EQ(both.substr(first_end, 8), "HTTP/1.1");
  std::string second = both.substr(first_end);
  EXPECT_NE(second.substr(0, second.find("\r\n\r\n")).find("Connection: keep-alive"),
            std::string::npos);
  EXPECT_NE(both.find("{\"path\":\"/c\",\"body\":0}"), std::string::npos);
  EXPECT_TRUE(closed);

  // An HTTP/1.0 client's "Expect: 100-continue" is ignored: no interim answer it cannot read.
  std::string one = Exchange(node.port(),
                             "POST /d HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                             "\r\n{}",
                             &closed);
  EXPECT_EQ(StatusLine(one), "HTTP/1.1 200 OK");
}

// A TLS client that stalls in the middle of a body is cut off at the deadline; the server
// neither trips over the timed-out stream nor stops serving.
TEST(DevnodeHttpServer, StalledTlsBodyTimesOut) {
  Running node(true, std::chrono::seconds(1));
  ASSERT_TRUE(node.ok());
  auto tls_exchange = [&](const std::string& request) {
    crypto::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    int fd = ConnectLoopback(node.port());
    crypto::SSLConnPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    std::string out;
    if (SSL_connect(ssl.get()) == 1) {
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    }
    ssl.reset();
    close(fd);
    return out;
  };
  for (int i = 0; i < 3; ++i) {
    std::string stalled =
        tls_exchange("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    EXPECT_EQ(stalled, "") << "a stalled body gets no answer";
  }
  std::string ok = tls_exchange("GET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(ok), "HTTP/1.1 200 OK");
}

// Waits (a bounded while) until `done` holds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Connections that send nothing hold their slots; one past the cap is closed at once, and a
// slot given back serves again.
TEST(DevnodeHttpServer, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerOptions o;
  o.max_connections = 2;
  o.threads = 2;
  Running node(o, [](const Request&) { return Response{}; });
  ASSERT_TRUE(node.ok());
  int idle1 = ConnectLoopback(node.port());
  int idle2 = ConnectLoopback(node.port());
  ASSERT_TRUE(Eventually([&] { return node.server().Connections() == 2; }));
  bool closed = false;
  std::string answer = Exchange(node.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(closed) << "a connection past the cap is closed, not left waiting";
  EXPECT_EQ(node.server().Refused(), 1u);
  close(idle1);
  ASSERT_TRUE(Eventually([&] { return node.server().Connections() == 1; }));
  answer = Exchange(node.port(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  close(idle2);
}

// A reader that takes nothing holds its answer; what all such answers hold together is
// bounded: past it a 503 replaces the answer, and the budget comes back when the reader goes.
TEST(DevnodeHttpServer, AnswersNobodyReadsHoldABoundedBudget) {
  constexpr size_t kBig = 16u << 20;
  ServerOptions o;
  o.max_unsent = 20u << 20;
  o.threads = 2;
  Running node(o, [](const Request& r) {
    Response out;
    out.content_type = "text/plain";
    out.body.assign(r.path == "/big" ? kBig : 10, 'a');
    return out;
  });
  ASSERT_TRUE(node.ok());
  // A small receive window, so that the kernel's buffers cannot take the whole answer.
  int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{30, 0};
  setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(node.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(corvane::test::SendAll(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  char head[16];
  ASSERT_EQ(recv(reader, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");

  // The first answer is still being written: a second large one does not fit, a small one does.
  bool closed = false;
  std::string busy = Exchange(node.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_EQ(StatusLine(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(closed);
  std::string small_answer =
      Exchange(node.port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(small_answer), "HTTP/1.1 200 OK");

  close(reader);
  EXPECT_TRUE(Eventually([&] {
    std::string a =
        Exchange(node.port(), "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return StatusLine(a) == "HTTP/1.1 200 OK" && a.size() > kBig;
  }));
}

}  // namespace
}  // namespace corvane::devnode
