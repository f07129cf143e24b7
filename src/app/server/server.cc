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
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "app/incoming/watcher.h"
#include "app/outgoing/smtp_proxy.h"
#include "app/secure/secure_mail.h"
#include "app/server/page_policy.h"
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

constexpr auto kCodeLifetime = std::chrono::seconds(120);
constexpr size_t kHandshakeLimit = 1024;
// Connections served at once. When all are taken, the one that has waited longest for a request
// is closed to make room; only connections whose request passed the guard are never taken.
constexpr int kMaxConnections = 512;
// A browser's request header fits many times over; larger ones are answered 431.
constexpr size_t kHeaderLimit = 16 * 1024;
// The read buffer of one connection: a body streams through it, and a chunked body's trailer
// must fit in it whole.
constexpr size_t kReadBuffer = 32 * 1024;

std::string lower(std::string_view s) { return ASCIILower(s); }

std::string portError(int port) { return "could not start on port " + std::to_string(port) + ": "; }

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An Origin of the page itself: "http://127.0.0.1:" or "http://localhost:" and a port, which is
// digits and nothing more (any port, since the page may have been opened on another one).
bool originAllowed(const std::string& origin) {
  if (origin.empty()) return true;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"})
    if (origin.rfind(prefix, 0) == 0) return allDigits(std::string_view(origin).substr(prefix.size()));
  return false;
}

// The largest backlog the system allows, so a burst of connections waits in the queue rather
// than for the client's retransmission.
int listenBacklog() {
  int n = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n > 0 ? n : SOMAXCONN;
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

// The port after the host's colon, as the value was split by splitHost.
std::string_view portPart(std::string_view v) { return v.substr(v.rfind(':') + 1);
}

}  // namespace

bool localHost(std::string_view host) {
  // A value that does not split into host and port is taken whole; a port is digits only, so
  // "localhost:1@evil.example" names no local host.
  auto split = splitHost(host);
  if (split && !allDigits(portPart(host))) return false;
  std::string_view h = split.value_or(host);
  return h == "127.0.0.1" || h == "localhost";
}

Server::Server(std::shared_ptr<App> app, std::string token)
    : app_(std::move(app)), proxy_(std::make_shared<ProxyHolder>(app_)), token_(std::move(token)) {
  // A message whose subject asks for it goes as a secure link, never as mail.
  proxy_->SetSecureLinks(SecureLinkHooks{
      [](std::string_view message) { return secureRequested(message); },
      [](App& app, std::string_view message, const std::string&,
         const std::vector<std::string>& recipients) {
        return SecureRaw(app, message, recipients);
      }});
  registerRoutes();
}

Server::~Server() {
  (void)Stop();
  // Stop waits only a moment for handlers; the members they use must outlive them all.
  std::unique_lock<std::mutex> lock(conn_mu_);
  conn_cv_.wait(lock, [&] { return active_ == 0; });
}

void Server::Route(const std::string& path, Handler h) { routes_[path] = std::move(h); }

std::vector<std::string> Server::RoutePaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, handler] : routes_) paths.push_back(path);
  return paths;
}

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
      ::listen(fd, listenBacklog()) != 0) {
    std::string why = port < 0 || port > 65535 ? "invalid port" : std::strerror(errno);
    ::close(fd);
    return Error(portError(port) + "listen tcp 127.0.0.1:" +
                 std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  addr_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  removeLeftoverTemporaries();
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
  resumeProxy();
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
  proxy_->CloseAll();
  {
    std::string token = Token();
    std::lock_guard<std::mutex> file(token_file_mu_);
    removeSessionToken(token);
  }
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    stopping_ = true;
    for (const auto& [c, conn] : conns_) ::shutdown(c, SHUT_RDWR);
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
        if (on_accept_pause_) on_accept_pause_();
        pollfd w{wake_[0], POLLIN, 0};
        if (::poll(&w, 1, 50) > 0) return;
      }
      continue;
    }
    if (!admit(c)) {
      ::close(c);
      continue;
    }
    try {
      std::thread([this, c] {
        // Setting up the connection's io_context needs descriptors of its own; without them
        // Asio throws before serveConnection's own guard: drop this connection only.
        try {
          serveConnection(c);
        } catch (const std::exception& e) {
          LogWarning("a connection could not be served", {{"reason", e.what()}});
        }
        release(c);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): drop this connection, keep serving the rest.
      release(c);
    }
  }
}

// Takes a slot for a new connection, closing the connection that has waited longest for a
// request when all are taken. False when none can be had.
bool Server::admit(int fd) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  if (stopping_) return false;
  if (slots_ >= kMaxConnections) {
    int victim = -1;
    uint64_t oldest = UINT64_MAX;
    for (const auto& [cfd, conn] : conns_) {
      if (!conn.trusted && !conn.reclaimed && conn.since < oldest) {
        oldest = conn.since;
        victim = cfd;
      }
    }
    // Every slot serves a request that passed the guard; threads of reclaimed connections
    // still ending count too, so that a flood cannot pile them up.
    if (victim < 0 || active_ >= 2 * kMaxConnections) return false;
    ::shutdown(victim, SHUT_RDWR);
    conns_[victim].reclaimed = true;
    --slots_;
  }
  conns_[fd] = Conn{false, false, ++wait_seq_};
  ++slots_;
  ++active_;
  return true;
}

void Server::release(int fd) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) {
    if (!it->second.reclaimed) --slots_;
    conns_.erase(it);
  }
  ::close(fd);
  --active_;
  conn_cv_.notify_all();
}

void Server::markWaiting(int fd) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.trusted = false;
  it->second.since = ++wait_seq_;
}

void Server::markTrusted(int fd) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) it->second.trusted = true;
}

void Server::Serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    conns_[fd] = Conn{false, false, ++wait_seq_};
  }
  try {
    serveConnection(fd);
  } catch (const std::exception& e) {
    LogWarning("connection dropped", {{"reason", e.what()}});
  }
  std::lock_guard<std::mutex> lock(conn_mu_);
  conns_.erase(fd);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A plain-text answer from the server itself (not a handler), after which the connection closes.
http::response<http::string_body> plainAnswer(http::status status, const std::string& text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  return res;
}

// Only "chunked" is a transfer coding this server can read; anything else is refused rather
// than read as a request without a body (which would take the body for the next request).
bool onlyChunked(const http::request_parser<http::empty_body>::value_type& req) {
  bool present = false;
  int chunked = 0, other = 0;
  for (const auto& f : req) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view v(f.value().data(), f.value().size());
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string_view item = v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (ASCIIEqualFold(item, "chunked")) ++chunked; else ++other;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return !present || (chunked == 1 && other == 0);
}

}  // namespace

// One connection on its own thread with its own io_context. Every read and write runs under a
// deadline; whatever the parser or a handler throws ends this connection only.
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
  // Runs what was started on the stream to its end.
  auto run = [&] {
    ioc.restart();
    ioc.run();
  };
  auto send = [&](auto& res, bool head) {
    boost::system::error_code wec;
    stream.expires_after(timeouts_.write);
    if (head) {
      http::serializer<false, http::string_body> sr(res);
      http::async_write_header(stream, sr, [&](boost::system::error_code e, size_t) { wec = e; });
      run();
    } else {
      http::async_write(stream, res, [&](boost::system::error_code e, size_t) { wec = e; });
      run();
    }
    stream.expires_never();
    return !wec;
  };
  try {
    beast::flat_buffer buf(kReadBuffer);
    for (;;) {
      markWaiting(fd);
      http::request_parser<http::empty_body> hp;
      hp.header_limit(kHeaderLimit);
      hp.body_limit(boost::none);
      stream.expires_after(timeouts_.header);
      boost::system::error_code rec;
      http::async_read_header(stream, buf, hp,
                              [&](boost::system::error_code e, size_t) { rec = e; });
      run();
      stream.expires_never();
      if (rec) {
        if (rec == http::error::header_limit || rec == http::error::buffer_overflow) {
          auto res = plainAnswer(http::status::request_header_fields_too_large,
                                 "431 Request Header Fields Too Large");
          send(res, false);
        } else if (rec != http::error::end_of_stream && rec != beast::error::timeout &&
                   rec != asio::error::connection_reset && rec != asio::error::eof &&
                   rec != asio::error::operation_aborted && rec != asio::error::broken_pipe) {
          // A malformed request line or header: answer 400 and close, as HTTP servers do.
          auto res = plainAnswer(http::status::bad_request, "400 Bad Request");
          send(res, false);
        }
        break;
      }
      auto& req = hp.get();
      std::string target(req.target());
      if (!onlyChunked(req)) {
        auto res = plainAnswer(http::status::not_implemented, "501 Not Implemented");
        send(res, false);
        break;
      }
      // Origin form only: a path that begins with "/".
      if (target.empty() || target.front() != '/') {
        auto res = plainAnswer(http::status::bad_request, "400 Bad Request");
        send(res, false);
        break;
      }
      std::map<std::string, std::string> headers;
      for (const auto& f : req) {
        std::string name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
        if (!headers.count(name)) headers[name] = std::string(f.value());
      }
      bool head = req.method() == http::verb::head;
      unsigned version = req.version();
      bool has_body = hp.chunked() || (hp.content_length() && *hp.content_length() > 0);
      bool body_done = !has_body;
      bool body_bad = false;  // the body did not parse: the answer is 400 whatever the handler says
      bool sent_continue = false;
      http::request_parser<http::buffer_body> bp(std::move(hp));
      bp.body_limit(boost::none);
      // An HTTP/1.0 client's expectation is ignored, as it must be.
      std::string expect =
          headers.count("expect") && version >= 11 ? lower(headers["expect"]) : "";

      Call::BodyReader reader = [&](size_t limit) -> Result<Call::Body> {
        Call::Body out;
        if (body_done) return out;
        body_done = true;
        auto deadline = SteadyClock::now() + timeouts_.body;
        if (expect == "100-continue" && !sent_continue) {
          sent_continue = true;
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          boost::system::error_code wec;
          stream.expires_at(deadline);
          asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1),
                            [&](boost::system::error_code e, size_t) { wec = e; });
          run();
          if (wec) {
            stream.expires_never();
            body_bad = true;
            return Error("read request body: " + wec.message());
          }
        }
        std::vector<char> chunk(std::min<size_t>(65536, std::max<size_t>(limit, 1)));
        while (!bp.is_done() && out.bytes.size() < limit) {
          size_t want = std::min(chunk.size(), limit - out.bytes.size());
          bp.get().body().data = chunk.data();
          bp.get().body().size = want;
          boost::system::error_code e;
          stream.expires_at(deadline);
          try {
            http::async_read(stream, buf, bp, [&](boost::system::error_code x, size_t) { e = x; });
            run();
          } catch (const std::exception& x) {
            e = http::error::bad_value;
          }
          if (e == http::error::need_buffer) e = {};
          if (e) {
            stream.expires_never();
            body_bad = true;
            return Error("read request body: " + e.message());
          }
          out.bytes.append(chunk.data(), want - bp.get().body().size);
        }
        stream.expires_never();
        out.complete = bp.is_done();
        return out;
      };
      std::string path = target.substr(0, target.find('?'));
      Call call(std::string(bp.get().method_string()), path, std::move(headers), reader);
      call.on_trusted_ = [this, fd] { markTrusted(fd); };
      Answer a = dispatch(call);
      if (body_bad) {
        auto res = plainAnswer(http::status::bad_request, "400 Bad Request");
        send(res, false);
        break;
      }

      // A body left unread (or read only in part) cannot be skipped safely: close instead.
      bool keep = bp.get().keep_alive() && (!has_body || (body_done && bp.is_done()));
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
      for (auto& [k, v] : a.headers) res.set(k, v);
      res.body() = std::move(a.body);
      res.keep_alive(keep);
      // An HTTP/1.0 client keeps the connection only when told so.
      if (keep && version < 11) res.set(http::field::connection, "keep-alive");
      res.prepare_payload();
      if (!send(res, head) || !keep) break;
    }
  } catch (const std::exception& e) {
    LogWarning("connection ended on an error", {{"reason", e.what()}});
  }
  boost::system::error_code ignore;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
  stream.socket().close(ignore);
}

Server::Answer Server::dispatch(Call& call) {
  Answer a;
  if (call.path() == "/api/session") {
    a = handshake(call);
  } else if (auto it = routes_.find(call.path()); it != routes_.end()) {
    a = guarded(call, it->second);
  } else {
    a = files(call);
  }
  a.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // API answers carry the session token, the recovery phrase and the user's data: never kept.
  if (call.path().rfind("/api/", 0) == 0) a.headers.push_back({"Cache-Control", "no-store"});
  return a;
}

Server::Answer Server::guarded(Call& call, const Handler& h) {
  if (!tokenOK(call.header("x-corvane")) || !localHost(call.header("host")))
    return {403, "text/plain; charset=utf-8", std::string(kGuardRefusal) + "\n", {}};
  if (!originAllowed(call.header("origin")))
    return {403, "text/plain; charset=utf-8", std::string(kCrossOrigin) + "\n", {}};
  if (call.on_trusted_) call.on_trusted_();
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
  const StaticFile* f = path.empty() || path[0] != '/' ? nullptr : FindStaticFile(path.substr(1));
  if (!f) return {404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  Answer a{200, f->content_type, std::string(f->data, f->size), {}};
  if (std::string_view(f->content_type).rfind("text/html", 0) == 0) {
    // Worked out once from the page built into the program, so it follows every change of it.
    static const std::string kPolicy = [] {
      const StaticFile* page = FindStaticFile("index.html");
      return PagePolicy(page ? std::string_view(page->data, page->size) : std::string_view());
    }();
    a.headers.push_back({"Content-Security-Policy", kPolicy});
    a.headers.push_back({"X-Frame-Options", "DENY"});
    a.headers.push_back({"Referrer-Policy", "no-referrer"});
  }
  return a;
}

}  // namespace corvane::app
