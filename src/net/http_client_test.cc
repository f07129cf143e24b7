#include "net/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>
#include <thread>

#include "net/test_http_server.h"
#include "support/ports.h"

namespace corvane::net {
namespace {

using internal::TestHTTPServer;
using internal::TestReply;
using internal::TestRequest;
using namespace std::chrono_literals;

// Proxies from the environment would take loopback requests elsewhere.
class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
};

// A port nothing listens on, held for the rest of the run so that no other program takes it.
int ClosedPort() {
  static auto* held = new std::vector<std::unique_ptr<corvane::test::ClosedPort>>;
  held->push_back(std::make_unique<corvane::test::ClosedPort>());
  return held->back()->port();
}

TEST_F(HTTPClientTest, GetAndPostCarryHeadersAndBody) {
  TestHTTPServer server([](const TestRequest& r) {
    TestReply reply;
    reply.headers = {{"X-Echo-Method", r.method}, {"x-lower", "v"}};
    reply.body = r.target + "|" + r.Header("X-Test") + "|" + r.Header("Content-Type") + "|" +
                 r.Header("Expect") + "|" + r.body;
    reply.status = 201;
    return reply;
  });
  HTTPClient client;
  HTTPResult got = client.Get(server.base() + "/p?q=1", {{"X-Test", "a b"}});
  ASSERT_TRUE(got.ok()) << got.error_text;
  EXPECT_EQ(got.response.status, 201);
  EXPECT_EQ(got.response.body, "/p?q=1|a b|||");
  EXPECT_EQ(got.response.Header("x-echo-method").value_or(""), "GET");
  EXPECT_EQ(got.response.Header("X-LOWER").value_or(""), "v");
  EXPECT_FALSE(got.response.Header("X-Missing").has_value());

  // A large body would make curl ask for 100-continue; an absent type is not a form's.
  std::string big(2 << 20, 'x');
  got = client.Post(server.base() + "/post", big);
  ASSERT_TRUE(got.ok()) << got.error_text;
  EXPECT_EQ(got.response.body, "/post||||" + big);

  got = client.Post(server.base() + "/json", "{}", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(got.ok()) << got.error_text;
  EXPECT_EQ(got.response.body, "/json||application/json||{}");
  EXPECT_EQ(got.response.Header("X-Echo-Method").value_or(""), "POST");

  got = client.Get(server.base() + "/", {{"Bad\r\nHeader", "x"}});
  EXPECT_EQ(got.failure, HTTPFailure::kBadRequest);
}

TEST_F(HTTPClientTest, BodyBoundIsInclusive) {
  TestHTTPServer server([](const TestRequest& r) {
    TestReply reply;
    reply.status = 404;
    reply.body = std::string(static_cast<size_t>(std::atoi(r.target.c_str() + 1)), 'b');
    return reply;
  });
  HTTPClientOptions opts;
  opts.max_body_bytes = 100000;
  HTTPClient client(opts);
  HTTPResult exact = client.Get(server.base() + "/100000");
  ASSERT_TRUE(exact.ok()) << exact.error_text;
  EXPECT_EQ(exact.response.body.size(), 100000u);

  HTTPResult over = client.Get(server.base() + "/100001");
  EXPECT_EQ(over.failure, HTTPFailure::kTooLarge);
  EXPECT_EQ(over.response.status, 404);
  EXPECT_EQ(over.response.body.size(), 100000u);

  HTTPRequest req;
  req.url = server.base() + "/11";
  req.max_body_bytes = 10;
  EXPECT_EQ(client.Do(req).failure, HTTPFailure::kTooLarge);
}

TEST_F(HTTPClientTest, TimeLimitDeadlineAndCancel) {
  TestHTTPServer server([](const TestRequest&) {
    TestReply r;
    r.hang = true;
    return r;
  });
  HTTPClientOptions opts;
  opts.timeout = 300ms;
  HTTPClient client(opts);
  HTTPResult r = client.Get(server.base() + "/");
  EXPECT_EQ(r.failure, HTTPFailure::kTimeout) << r.error_text;
  EXPECT_EQ(r.curl_code, 28);

  // A deadline sooner than the client's limit wins.
  HTTPClient slow;
  HTTPRequest req;
  req.url = server.base() + "/";
  req.deadline = Clock::now() + 200ms;
  auto start = Clock::now();
  EXPECT_EQ(slow.Do(req).failure, HTTPFailure::kTimeout);
  EXPECT_LT(Clock::now() - start, 5s);

  // A deadline already past sends nothing.
  const int before = server.requests();
  req.deadline = Clock::now() - 1ms;
  EXPECT_EQ(slow.Do(req).failure, HTTPFailure::kTimeout);
  EXPECT_EQ(server.requests(), before);

  std::atomic<bool> cancel{false};
  req.deadline.reset();
  req.cancel = &cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  EXPECT_EQ(slow.Do(req).failure, HTTPFailure::kCancelled);
  raiser.join();
}

TEST_F(HTTPClientTest, RefusedConnectionAndBadAddress) {
  HTTPClient client;
  HTTPResult r = client.Get("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  EXPECT_EQ(r.failure, HTTPFailure::kConnectionRefused) << r.error_text;
  EXPECT_EQ(r.curl_code, 7);
  EXPECT_NE(r.error_text.find("127.0.0.1"), std::string::npos) << r.error_text;

  EXPECT_EQ(client.Get("file:///etc/passwd").failure, HTTPFailure::kBadRequest);
  EXPECT_EQ(client.Get("gopher://127.0.0.1/").failure, HTTPFailure::kBadRequest);

  // Without a scheme the address is HTTPS: a plain HTTP server never sees a request.
  TestHTTPServer plain([](const TestRequest&) { return TestReply{}; });
  HTTPRequest req;
  req.url = "127.0.0.1:" + std::to_string(plain.port()) + "/";
  req.timeout = 500ms;  // the plain server waits for a request that never comes
  HTTPResult guessed = client.Do(req);
  EXPECT_FALSE(guessed.ok());
  EXPECT_EQ(guessed.response.status, 0);
}

TEST_F(HTTPClientTest, FollowsRedirectsToTheFinalAnswer) {
  TestHTTPServer server([](const TestRequest& r) {
    TestReply reply;
    if (r.target == "/old") {
      reply.status = 302;
      reply.headers = {{"Location", "/new"}, {"X-Old", "1"}};
    } else {
      reply.body = "new";
      reply.headers = {{"X-New", "1"}};
    }
    return reply;
  });
  HTTPClient client;
  HTTPResult r = client.Get(server.base() + "/old");
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "new");
  EXPECT_EQ(r.response.effective_url, server.base() + "/new");
  EXPECT_TRUE(r.response.Header("X-New").has_value());
  EXPECT_FALSE(r.response.Header("X-Old").has_value());

  // A redirect to where nothing listens: no final answer, so no status either.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/gone";
  TestHTTPServer away([&](const TestRequest&) {
    TestReply reply;
    reply.status = 302;
    reply.headers = {{"Location", dead}};
    return reply;
  });
  r = client.Get(away.base() + "/old");
  EXPECT_EQ(r.failure, HTTPFailure::kConnectionRefused) << r.error_text;
  EXPECT_EQ(r.response.status, 0);
  EXPECT_TRUE(r.response.headers.empty());
}

// Where a redirect may lead: ten hops and no more, only to http and https, and nowhere at all
// when the client does not follow redirects (the redirect itself is then the answer).
TEST_F(HTTPClientTest, RedirectRulesHopsAndSchemes) {
  TestHTTPServer server([](const TestRequest& r) {
    TestReply reply;
    if (r.target.rfind("/hop/", 0) == 0) {
      const int left = std::atoi(r.target.c_str() + 5);
      reply.status = 302;
      reply.headers = {{"Location", left == 0 ? "/final" : "/hop/" + std::to_string(left - 1)}};
    } else if (r.target == "/to-file") {
      reply.status = 301;
      reply.headers = {{"Location", "file:///etc/passwd"}};
    } else if (r.target == "/to-ftp") {
      reply.status = 307;
      reply.headers = {{"Location", "ftp://127.0.0.1/x"}};
    } else if (r.target == "/to-dict") {
      reply.status = 308;
      reply.headers = {{"Location", "dict://127.0.0.1/d:x"}};
    } else {
      reply.body = "final";
    }
    return reply;
  });
  HTTPClient client;
  // /hop/9 is followed by nine more hops and /final: ten redirects in all.
  HTTPResult ten = client.Get(server.base() + "/hop/9");
  ASSERT_TRUE(ten.ok()) << ten.error_text;
  EXPECT_EQ(ten.response.body, "final");
  EXPECT_EQ(ten.response.effective_url, server.base() + "/final");
  EXPECT_EQ(server.requests(), 11);

  HTTPResult eleven = client.Get(server.base() + "/hop/10");
  EXPECT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.failure, HTTPFailure::kOther);
  EXPECT_EQ(eleven.curl_code, 47);  // CURLE_TOO_MANY_REDIRECTS
  EXPECT_EQ(eleven.response.status, 0);
  EXPECT_EQ(server.requests(), 11 + 11);  // the eleventh redirect is not followed

  for (const char* path : {"/to-file", "/to-ftp", "/to-dict"}) {
    SCOPED_TRACE(path);
    HTTPResult r = client.Get(server.base() + path);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.failure, HTTPFailure::kBadRequest) << r.error_text;
    EXPECT_EQ(r.curl_code, 1);  // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_EQ(r.response.status, 0);
    EXPECT_TRUE(r.response.body.empty());
  }

  HTTPClientOptions no_follow;
  no_follow.follow_redirects = false;
  HTTPClient stay(no_follow);
  HTTPResult first = stay.Get(server.base() + "/to-file");
  ASSERT_TRUE(first.ok()) << first.error_text;
  EXPECT_EQ(first.response.status, 301);
  EXPECT_EQ(first.response.Header("Location").value_or(""), "file:///etc/passwd");
  EXPECT_EQ(first.response.effective_url, server.base() + "/to-file");
}

// The ordinary client goes through the environment's proxy; the insecure one never does.
TEST_F(HTTPClientTest, EnvironmentProxyUnlessInsecure) {
  TestHTTPServer proxy([](const TestRequest& r) {
    TestReply reply;
    reply.body = "via proxy " + r.target;
    return reply;
  });
  setenv("http_proxy", proxy.base().c_str(), 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";

  HTTPClient normal;
  HTTPResult r = normal.Get(url);
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "via proxy " + url);

  HTTPClientOptions opts;
  opts.insecure = true;
  HTTPClient insecure(opts);
  EXPECT_EQ(insecure.Get(url).failure, HTTPFailure::kConnectionRefused);
  unsetenv("http_proxy");
}

// A certificate for `key` named `cn`, with `san` as its subject alternative names when given,
// signed by `issuer` (itself when null) with `issuer_key`.
X509* MakeCertificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      const char* san) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr && *san == '\0') add(NID_basic_constraints, "critical,CA:TRUE");
  if (*san != '\0') add(NID_subject_alt_name, san);
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// A one-connection-at-a-time HTTPS server with a freshly made self-signed certificate.
class SelfSignedServer {
 public:
  // Answers every request with `reply`, a whole HTTP answer.
  explicit SelfSignedServer(std::string reply =
                                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n"
                                "\r\nsecret",
                            X509* cert = nullptr, EVP_PKEY* key = nullptr)
      : reply_(std::move(reply)) {
    const bool own = cert == nullptr;
    if (own) {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      cert = MakeCertificate("127.0.0.1", key, nullptr, key, "");
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    if (own) {
      X509_free(cert);
      EVP_PKEY_free(key);
    }

    fd_ = corvane::test::BindLoopback(port_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~SelfSignedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof(buf));
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HTTPClientTest, SelfSignedCertificateFailsUnlessInsecure) {
  SelfSignedServer server;
  HTTPClient strict;
  HTTPResult r = strict.Get(server.base() + "/");
  EXPECT_EQ(r.failure, HTTPFailure::kCertificate) << r.curl_code << " " << r.error_text;
  EXPECT_EQ(r.curl_code, 60);

  HTTPClientOptions opts;
  opts.insecure = true;
  HTTPClient insecure(opts);
  r = insecure.Get(server.base() + "/");
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "secret");
}

// Once a transfer is on HTTPS it never follows a redirect to plain HTTP, whether it began there
// or went up to it; HTTPS to HTTPS is followed as before.
TEST_F(HTTPClientTest, RedirectsDoNotLeaveHttps) {
  TestHTTPServer plain([](const TestRequest&) {
    TestReply reply;
    reply.body = "plain";
    return reply;
  });
  HTTPClientOptions opts;
  opts.insecure = true;
  HTTPClient client(opts);
  SelfSignedServer down("HTTP/1.1 302 Found\r\nLocation: " + plain.base() +
                        "/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HTTPResult r = client.Get(down.base() + "/");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.curl_code, 1);  // CURLE_UNSUPPORTED_PROTOCOL
  EXPECT_EQ(plain.requests(), 0);

  SelfSignedServer target;
  SelfSignedServer across("HTTP/1.1 302 Found\r\nLocation: " + target.base() +
                          "/y\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  r = client.Get(across.base() + "/");
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "secret");

  // Plain HTTP may still go up to HTTPS.
  TestHTTPServer up([&](const TestRequest&) {
    TestReply reply;
    reply.status = 302;
    reply.headers = {{"Location", target.base() + "/z"}};
    return reply;
  });
  r = client.Get(up.base() + "/");
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "secret");

  // Up to HTTPS and then down again: refused at the hop that would leave HTTPS, whatever the
  // method, before anything is sent there.
  TestHTTPServer up_then_down([&](const TestRequest& req) {
    TestReply reply;
    reply.status = req.method == "POST" ? 307 : 302;
    reply.headers = {{"Location", down.base() + "/"}};
    return reply;
  });
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    r = post ? client.Post(up_then_down.base() + "/", "{\"secret\":1}")
             : client.Get(up_then_down.base() + "/");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.failure, HTTPFailure::kBadRequest) << r.error_text;
    EXPECT_EQ(r.curl_code, 1);  // CURLE_UNSUPPORTED_PROTOCOL, as when the transfer began on HTTPS
    EXPECT_EQ(r.response.status, 0);
    EXPECT_EQ(plain.requests(), 0);
  }
  EXPECT_EQ(up_then_down.requests(), 2);
}

TEST_F(HTTPClientTest, ConcurrentRequestsOnOneClient) {
  TestHTTPServer server([](const TestRequest& r) {
    TestReply reply;
    reply.body = r.target;
    return reply;
  });
  HTTPClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        HTTPResult r = client.Get(server.base() + path);
        if (r.ok() && r.response.body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

// Requests one after another reuse the open connection, whatever their method, limit or bound;
// a connection the server closed behind the client's back is replaced without a failure.
TEST_F(HTTPClientTest, KeepsConnectionsOpenAcrossRequests) {
  TestHTTPServer server(
      [](const TestRequest& r) {
        TestReply reply;
        reply.body = r.method + " " + r.target + " " + r.body;
        reply.close = r.target == "/last";
        return reply;
      },
      /*keep_alive=*/true);
  HTTPClient client;
  HTTPRequest get;
  get.url = server.base() + "/a";
  HTTPRequest post;
  post.method = HTTPRequest::Method::kPost;
  post.url = server.base() + "/b";
  post.body = "x";
  post.timeout = 300s;
  HTTPRequest small;
  small.url = server.base() + "/small";
  small.max_body_bytes = 4;

  HTTPResult r = client.Do(get);
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "GET /a ");
  r = client.Do(post);
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "POST /b x");
  r = client.Do(get);
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "GET /a ");
  EXPECT_EQ(server.connections(), 1);

  // The bound of one request does not stay with the handle.
  EXPECT_EQ(client.Do(small).failure, HTTPFailure::kTooLarge);
  r = client.Do(get);
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "GET /a ");

  const int before = server.connections();
  ASSERT_TRUE(client.Get(server.base() + "/last").ok());
  r = client.Do(post);
  ASSERT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.response.body, "POST /b x");
  EXPECT_EQ(server.connections(), before + 1);
  EXPECT_EQ(server.requests(), 7);
}

// A connection kept open after its request is closed on exec: programs this process starts do
// not inherit it.
TEST_F(HTTPClientTest, KeptConnectionsCloseOnExec) {
  TestHTTPServer server([](const TestRequest&) { return TestReply{}; }, /*keep_alive=*/true);
  HTTPClient client;
  ASSERT_TRUE(client.Get(server.base() + "/").ok());
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) {
      continue;
    }
    ++kept;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_EQ(kept, 1);
}

// Threads that share one client each hold a handle at a time: no more connections than threads.
TEST_F(HTTPClientTest, ConcurrentRequestsReuseConnections) {
  TestHTTPServer server(
      [](const TestRequest& r) {
        TestReply reply;
        reply.body = r.target;
        return reply;
      },
      /*keep_alive=*/true);
  HTTPClient client;
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        HTTPResult r = client.Get(server.base() + path);
        if (r.ok() && r.response.body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(server.connections(), kThreads);
}

// A test authority the system trusts while it lives (named by SSL_CERT_FILE), and a certificate
// it signed for "localhost" only.
struct TrustedAuthority {
  TrustedAuthority() {
    ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ca = MakeCertificate("Test Authority", ca_key, nullptr, ca_key, "");
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    leaf = MakeCertificate("localhost", key, ca, ca_key, "DNS:localhost");
    dir = std::filesystem::temp_directory_path() /
          ("corvane-http-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/ca.pem";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      PEM_write_X509(f, ca);
      std::fclose(f);
    }
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedAuthority() {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  EVP_PKEY *ca_key, *key;
  X509 *ca, *leaf;
  std::string dir;
};

constexpr char kSecret[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";

std::string PortOf(const std::string& base) { return base.substr(base.rfind(':') + 1); }

// A certificate the system trusts is accepted only for the names it carries.
TEST_F(HTTPClientTest, TrustedCertificateMustNameTheHost) {
  std::optional<TrustedAuthority> authority(std::in_place);
  SelfSignedServer server(kSecret, authority->leaf, authority->key);
  const std::string port = PortOf(server.base());
  {
    HTTPClient strict;
    HTTPResult named = strict.Get("https://localhost:" + port + "/");
    ASSERT_TRUE(named.ok()) << named.error_text;
    EXPECT_EQ(named.response.body, "secret");

    HTTPResult other = strict.Get("https://127.0.0.1:" + port + "/");
    EXPECT_EQ(other.failure, HTTPFailure::kCertificate) << other.error_text;
    EXPECT_EQ(other.curl_code, 60);
    EXPECT_NE(other.error_text.find("SSL certificate problem"), std::string::npos)
        << other.error_text;
  }
  // Without the authority the right name is not enough.
  X509_up_ref(authority->leaf);
  EVP_PKEY_up_ref(authority->key);
  X509* leaf = authority->leaf;
  EVP_PKEY* key = authority->key;
  authority.reset();
  HTTPClient strict;
  EXPECT_EQ(strict.Get("https://localhost:" + port + "/").failure, HTTPFailure::kCertificate);
  X509_free(leaf);
  EVP_PKEY_free(key);
}

// What a redirect does to a POST: 301, 302 and 303 go on as a GET without the body, 307 and 308
// repeat it with its body.
TEST_F(HTTPClientTest, RedirectedPostsFollowTheirStatus) {
  TestHTTPServer server([](const TestRequest& r) {
    TestReply reply;
    if (r.target.rfind("/from/", 0) == 0) {
      reply.status = std::atoi(r.target.c_str() + 6);
      reply.headers = {{"Location", "/to"}};
    } else {
      reply.body = r.method + " " + r.body + " " + r.Header("Content-Length");
    }
    return reply;
  });
  HTTPClient client;
  const std::vector<std::pair<int, std::string>> cases = {
      {301, "GET  "}, {302, "GET  "}, {303, "GET  "}, {307, "POST x=1 3"}, {308, "POST x=1 3"}};
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    HTTPResult r = client.Post(server.base() + "/from/" + std::to_string(status), "x=1");
    ASSERT_TRUE(r.ok()) << r.error_text;
    EXPECT_EQ(r.response.body, want);
  }
}

// A proxy that tunnels CONNECT requests to where they ask (or refuses them), one at a time.
class TunnelProxy {
 public:
  explicit TunnelProxy(bool refuse = false) : refuse_(refuse) {
    fd_ = corvane::test::BindLoopback(port_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first lines of the CONNECT requests, in order.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[16384];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, 1);
        if (n <= 0) break;
        head.append(buf, 1);
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mu_);
        asked_.push_back(line);
      }
      const size_t colon = line.rfind(':', line.rfind(' '));
      const int port = std::atoi(line.c_str() + colon + 1);
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (refuse_ || line.rfind("CONNECT ", 0) != 0 ||
          ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        const char no[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(c, no, sizeof no - 1);
      } else {
        const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::write(c, ok, sizeof ok - 1);
        pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        bool open = true;
        while (open && ::poll(p, 2, 5000) > 0) {
          for (int i = 0; i < 2 && open; ++i) {
            if (p[i].revents == 0) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            open = n > 0 && ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
          }
        }
      }
      ::close(up);
      ::close(c);
    }
  }

  bool refuse_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// HTTPS goes through the environment's https_proxy as a tunnel, the server's certificate still
// checked end to end; not at all for a host no_proxy names, nor for the insecure client; and a
// refused tunnel is a failure without an answer.
TEST_F(HTTPClientTest, HttpsThroughTheEnvironmentsProxyTunnel) {
  TrustedAuthority authority;
  SelfSignedServer server(kSecret, authority.leaf, authority.key);
  const std::string port = PortOf(server.base());
  {
    TunnelProxy proxy;
    setenv("https_proxy", proxy.base().c_str(), 1);
    HTTPClient normal;
    HTTPResult r = normal.Get("https://localhost:" + port + "/");
    ASSERT_TRUE(r.ok()) << r.error_text;
    EXPECT_EQ(r.response.body, "secret");
    ASSERT_EQ(proxy.asked().size(), 1u);
    EXPECT_EQ(proxy.asked()[0], "CONNECT localhost:" + port + " HTTP/1.1");
    // The tunnel does not stand in for the server: a name the certificate lacks still fails.
    EXPECT_EQ(normal.Get("https://127.0.0.1:" + port + "/").failure, HTTPFailure::kCertificate);
    EXPECT_EQ(proxy.asked().size(), 2u);

    HTTPClientOptions opts;
    opts.insecure = true;
    HTTPClient insecure(opts);
    ASSERT_TRUE(insecure.Get("https://localhost:" + port + "/").ok());
    setenv("no_proxy", "example.org, localhost", 1);
    HTTPClient bypass;
    ASSERT_TRUE(bypass.Get("https://localhost:" + port + "/").ok());
    unsetenv("no_proxy");
    EXPECT_EQ(proxy.asked().size(), 2u);
  }
  {
    TunnelProxy refusing(/*refuse=*/true);
    setenv("https_proxy", refusing.base().c_str(), 1);
    HTTPClient normal;
    HTTPResult r = normal.Get("https://localhost:" + port + "/");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.response.status, 0);
    EXPECT_NE(r.error_text.find("403"), std::string::npos) << r.error_text;
  }
  unsetenv("https_proxy");
}

}  // namespace
}  // namespace corvane::net
