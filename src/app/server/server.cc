#include "app/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <optional>

#include "app/incoming/watcher.h"
#include "app/server/session.h"
#include "app/server/static_files.h"
#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kCodeLifetime = std::chrono::seconds(120);
constexpr size_t kHandshakeLimit = 1024;
constexpr int kMaxConnections = 512;

std::string lower(std::string_view s) { return ASCIILower(s); }

std::string portError(int port) { return "could not start on port " + std::to_string(port) + ": "; }

bool originAllowed(const std::string& origin) {
  return origin.empty() || origin.rfind("http://127.0.0.1:", 0) == 0 ||
         origin.rfind("http://localhost:", 0) == 0;
}

}  // namespace

std::string Call::header(const std::string& lower_name) const {
  auto it = headers_.find(lower_name);
  return it == headers_.end() ? std::string() : it->second;
}

Result<json::object> Call::Decode() {
  if (method_ != "POST") return Error("method not allowed");
  auto body = ReadBody(kDecodeLimit);
  if (!body) return body.error();
  if (body->bytes.size() >= kDecodeLimit || !body->complete) return Error(kTooLarge);
  auto v = ParseJSON(body->bytes);
  if (!v) return v.error();
  if (v->is_null()) return json::object();
  if (!v->is_object()) return Error("invalid JSON: the request must be an object");
  return std::move(v->as_object());
}

namespace {

// The host part of "host:port" or "[host]:port" by the usual rules: a port must be present, a
// bracketed host is followed directly by the port's colon, an unbracketed host holds no colon,
// and no stray bracket is left. Empty when the value does not split.
std::optional<std::string_view> splitHost(std::string_view v) {
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = v.substr(1, close - 1);
    j = 1;
    k = close + 1;
  } else {
    host = v.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (v.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (v.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

bool localHost(std::string_view host) {
  // A value that does not split into host and port is taken whole.
  std::string_view h = splitHost(host).value_or(host);
  return h == "127.0.0.1" || h == "localhost";
}

Server::Server(std::shared_ptr<App> app, std::string token)
    : app_(std::move(app)), token_(std::move(token)) {
  registerRoutes();
}

Server::~Server() {
  (void)Stop();
  // Stop waits only a moment for handlers; the members they use must outlive them all.
  std::unique_lock<std::mutex> lock(conn_mu_);
  conn_cv_.wait(lock, [&] { return active_ == 0; });
}

void Server::Route(const std::string& path, Handler h) { routes_[path] = std::move(h); }

std::string Server::Token() {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

bool Server::tokenOK(std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_.empty() || value.size() != token_.size()) return false;
  return ConstantTimeEqual(AsBytes(token_), AsBytes(value));
}

std::string Server::newCode() {
  std::string code = randomHex(16, "corvane: no randomness: ");
  auto now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (it->second < now) it = codes_.erase(it); else ++it;
  }
  codes_[code] = now + kCodeLifetime;
  return code;
}

Result<std::string> Server::Start(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(portError(port) + std::strerror(errno));
  // SO_REUSEADDR lets a restart bind past TIME_WAIT; it never allows two listeners on Linux.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 128) != 0) {
    std::string why = port < 0 || port > 65535 ? "invalid port" : std::strerror(errno);
    ::close(fd);
    return Error(portError(port) + "listen tcp 127.0.0.1:" +
                 std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  addr_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  if (auto st = writeSessionToken(Token()); !st) {
    ::close(fd);
    return st.error().Wrap("could not keep the session key: ");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return Error(portError(port) + std::strerror(errno));
  }
  listen_fd_ = fd;
  started_ = true;
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return addr_;
}

void Server::installWatcher(std::shared_ptr<IMAPWatcher> w) {
  std::shared_ptr<IMAPWatcher> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(watcher_, std::move(w));
  }
  if (old) old->Stop();
}

std::shared_ptr<IMAPWatcher> Server::currentWatcher() {
  std::lock_guard<std::mutex> lock(mu_);
  return watcher_;
}

void Server::resumeWatcher() {
  ResumeWatcher(app_, [this](std::shared_ptr<IMAPWatcher> w) { installWatcher(std::move(w)); });
}

Status Server::Stop() {
  installWatcher(nullptr);
  if (!started_) return Ok();
  started_ = false;
  {
    std::string token = Token();
    std::lock_guard<std::mutex> file(token_file_mu_);
    removeSessionToken(token);
  }
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    stopping_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  // Connection threads end once their sockets are shut; a handler in a long network call is
  // not waited for past a moment.
  std::unique_lock<std::mutex> lock(conn_mu_);
  conn_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return active_ == 0; });
  return Ok();
}

void Server::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory the connection stays queued and the listener stays
      // readable: pause instead of spinning, but wake at once for Stop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd w{wake_[0], POLLIN, 0};
        if (::poll(&w, 1, 50) > 0) return;
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      if (stopping_ || active_ >= kMaxConnections) {
        ::close(c);
        continue;
      }
      conns_.insert(c);
      ++active_;
    }
    try {
      std::thread([this, c] {
        serveConnection(c);
        std::lock_guard<std::mutex> lock(conn_mu_);
        conns_.erase(c);
        ::close(c);
        --active_;
        conn_cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): drop this connection, keep serving the rest.
      std::lock_guard<std::mutex> lock(conn_mu_);
      conns_.erase(c);
      ::close(c);
      --active_;
      conn_cv_.notify_all();
    }
  }
}

// One connection on its own thread with its own io_context: the header read runs
// asynchronously under a deadline, the rest synchronously.
void Server::serveConnection(int fd) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  int dupfd = ::dup(fd);  // the socket object owns the duplicate; `fd` stays for shutdown()
  if (dupfd < 0) return;
  boost::system::error_code ec;
  stream.socket().assign(tcp::v4(), dupfd, ec);
  if (ec) {
    ::close(dupfd);
    return;
  }
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> hp;
    hp.header_limit(1 << 20);
    hp.body_limit(boost::none);
    stream.expires_after(kHeaderTimeout);
    boost::system::error_code rec;
    http::async_read_header(stream, buf, hp,
                            [&](boost::system::error_code e, size_t) { rec = e; });
    ioc.restart();
    ioc.run();
    stream.expires_never();
    if (rec) {
      if (rec != http::error::end_of_stream && rec != beast::error::timeout &&
          rec != asio::error::connection_reset && rec != asio::error::eof) {
        // A malformed request line or header: answer 400 and close, as HTTP servers do.
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        boost::system::error_code wec;
        http::write(stream.socket(), bad, wec);
      }
      break;
    }
    auto& req = hp.get();
    std::map<std::string, std::string> headers;
    for (const auto& f : req) {
      std::string name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (!headers.count(name)) headers[name] = std::string(f.value());
    }
    bool has_body = hp.chunked() || (hp.content_length() && *hp.content_length() > 0);
    bool body_done = !has_body;
    bool sent_continue = false;
    http::request_parser<http::buffer_body> bp(std::move(hp));
    bp.body_limit(boost::none);
    std::string target(bp.get().target());
    std::string expect = headers.count("expect") ? lower(headers["expect"]) : "";

    Call::BodyReader reader = [&](size_t limit) -> Result<Call::Body> {
      Call::Body out;
      if (body_done) return out;
      if (expect == "100-continue" && !sent_continue) {
        sent_continue = true;
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code wec;
        asio::write(stream.socket(), asio::buffer(kContinue, sizeof kContinue - 1), wec);
      }
      std::vector<char> chunk(65536);
      while (!bp.is_done() && out.bytes.size() < limit) {
        size_t want = std::min(chunk.size(), limit - out.bytes.size());
        bp.get().body().data = chunk.data();
        bp.get().body().size = want;
        boost::system::error_code e;
        http::read(stream.socket(), buf, bp, e);
        if (e == http::error::need_buffer) e = {};
        if (e) return Error("read request body: " + e.message());
        out.bytes.append(chunk.data(), want - bp.get().body().size);
      }
      out.complete = bp.is_done();
      body_done = true;
      return out;
    };
    std::string path = target.substr(0, target.find('?'));
    Call call(std::string(bp.get().method_string()), path, std::move(headers), reader);
    Answer a = dispatch(call);

    // A body left unread (or read only in part) cannot be skipped safely: close instead.
    bool keep = bp.get().keep_alive() && (!has_body || (body_done && bp.is_done()));
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    for (auto& [k, v] : a.headers) res.set(k, v);
    res.body() = std::move(a.body);
    res.keep_alive(keep);
    res.prepare_payload();
    boost::system::error_code wec;
    http::write(stream.socket(), res, wec);
    if (wec || !keep) break;
  }
  boost::system::error_code ignore;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
  stream.socket().close(ignore);
}

Server::Answer Server::dispatch(Call& call) {
  if (call.path() == "/api/session") return handshake(call);
  auto it = routes_.find(call.path());
  if (it != routes_.end()) return guarded(call, it->second);
  return files(call);
}

Server::Answer Server::guarded(Call& call, const Handler& h) {
  if (!tokenOK(call.header("x-corvane")) || !localHost(call.header("host")))
    return {403, "text/plain; charset=utf-8", std::string(kGuardRefusal) + "\n", {}};
  if (!originAllowed(call.header("origin")))
    return {403, "text/plain; charset=utf-8", std::string(kCrossOrigin) + "\n", {}};
  Result<json::value> r = h(call);
  json::value v;
  if (r.ok()) {
    v = std::move(r).value();
  } else {
    v = json::object{{"error", r.error().text()}};
  }
  return {200, "application/json", ToJSON(v) + "\n", {}};
}

Server::Answer Server::handshake(Call& call) {
  auto refuse = [](const char* text) {
    return Answer{403, "text/plain; charset=utf-8", std::string(text) + "\n", {}};
  };
  if (!localHost(call.header("host")) || call.method() != "POST" ||
      call.header("content-type").rfind("application/json", 0) != 0)
    return refuse(kGuardRefusal);
  if (!originAllowed(call.header("origin"))) return refuse(kCrossOrigin);

  auto body = call.ReadBody(kHandshakeLimit);
  std::string code;
  if (body) {
    // The first JSON value within the first 1,024 bytes; what follows it is not read.
    json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(body->bytes.data(), body->bytes.size(), ec);
    if (!ec && p.done()) {
      json::value v = p.release();
      if (v.is_object()) {
        if (const json::value* c = FindFold(v.as_object(), "code"); c && c->is_string())
          code = std::string(c->as_string());
      }
    }
  }
  if (code.empty()) return refuse("no code");

  bool found = false, was_spent = false;
  std::chrono::steady_clock::time_point expiry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = codes_.find(code);
    was_spent = spent_.count(code) > 0;
    if (it != codes_.end()) {
      found = true;
      expiry = it->second;
      codes_.erase(it);
      spent_.insert(code);
    }
  }
  if (was_spent) {
    std::string fresh = newSessionToken();
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lock(mu_);
      token_ = fresh;
      seq = ++token_seq_;
    }
    {
      // Of concurrent replacements the file keeps the last one made, the server's token.
      std::lock_guard<std::mutex> file(token_file_mu_);
      if (seq > file_seq_) {
        (void)writeSessionToken(fresh);
        file_seq_ = seq;
      }
    }
    return refuse("this link was already used");
  }
  if (!found || expiry < now_()) return refuse("this link has expired");
  json::object out{{"token", Token()}};
  return {200, "application/json", ToJSON(out) + "\n", {}};
}

Server::Answer Server::files(const Call& call) {
  std::string path = call.path();
  if (path == "/") path = "/index.html";
  const StaticFile* f = FindStaticFile(path.substr(1));
  if (!f) return {404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  Answer a{200, f->content_type, std::string(f->data, f->size), {}};
  a.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return a;
}

}  // namespace corvane::app
