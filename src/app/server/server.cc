#include "app/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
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
// Connections served at once: a sixth of the descriptors the process may open, within these
// bounds. Each takes two, and as many again may still be ending after being closed to make room,
// so two thirds at most go to connections; the rest stay for files, the node and mail. A
// connection waiting for its request costs no thread, only its socket and read buffer. When all
// are taken, the one that has waited longest for a request is closed to make room; only
// connections whose request passed the guard are never taken.
constexpr int kMinConnections = 64;
constexpr int kMaxConnections = 4096;
// A body up to this size (with its length given and no 100-continue asked for) is read on the
// I/O threads before the request goes to a worker, so a stalled one holds no thread.
constexpr size_t kEarlyBody = 4096;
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

// The client waits for "100 Continue" before it sends the body (HTTP/1.1 only: a 1.0 client's
// expectation is ignored, as it must be).
bool expectsContinue(const http::request_parser<http::empty_body>::value_type& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() &&
         ASCIIEqualFold(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

}  // namespace

Server::Timeouts Server::timeouts() {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return timeouts_;
}

namespace {

// What a worker waits for: one operation run on the I/O side.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  boost::system::error_code ec;
  size_t bytes = 0;

  void set(boost::system::error_code e, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    ec = e;
    bytes = n;
    cv.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
};

// The completion handler of such an operation. It reports when run, and also when it is
// destroyed without having run (something thrown inside the operation), so that no worker waits
// for an operation that is gone.
struct Report {
  struct Hold {
    explicit Hold(std::shared_ptr<Waiter> waiter) : w(std::move(waiter)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { w->set(asio::error::operation_aborted, 0); }
    std::shared_ptr<Waiter> w;
  };
  std::shared_ptr<Hold> hold;
  void operator()(boost::system::error_code e, size_t n) const { hold->w->set(e, n); }
};

// Threads that run handlers, which may block for as long as a network call takes. A request
// never waits for a busy worker: when none is idle a new one starts, and one left idle for a
// while ends, down to a few kept.
class Workers {
 public:
  ~Workers() {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

  // False when no thread could be had to run `job`.
  bool Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    if (idle_ > 0) {
      --idle_;  // claimed: that worker takes this job, never the time-out
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this, first = std::move(job)]() mutable { run(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      return false;  // a process limit
    }
    ++threads_;
    return true;
  }

 private:
  static constexpr int kKept = 4;
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  void run(std::function<void()> job) {
    for (;;) {
      if (job) {
        try {
          job();
        } catch (const std::exception& e) {
          LogWarning("a request ended on an error", {{"reason", e.what()}});
        }
        job = nullptr;
      }
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleEnd, [&] { return !jobs_.empty() || stop_; });
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        continue;
      }
      if (got || threads_ > kKept) {  // stopping, or one idle worker too many
        --idle_;
        --threads_;
        gone_.notify_all();
        return;
      }
      --idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  int idle_ = 0;                            // guarded by mu_: waiting and not yet claimed
  int threads_ = 0;                         // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
};

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

// How a connection's blocking half runs: on a worker (a served socket) or on the caller's own
// thread (Serve).
struct ConnectionMode {
  std::function<bool(std::function<void()>)> submit;  // false: nothing will run the job
  std::function<void(Waiter&)> block;                  // returns once the waiter is done
};

// The shared I/O threads and the workers of a started server.
struct Server::Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  Workers workers;
  ConnectionMode mode;

  Loop() {
    mode.submit = [this](std::function<void()> job) { return workers.Submit(std::move(job)); };
    mode.block = [](Waiter& w) {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.done; });
    };
    // Headers are read by a thread or two; what is read is small and parsing it quick.
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            // Thrown inside one connection's operation: that connection has ended.
            LogWarning("connection ended on an error", {{"reason", e.what()}});
          }
        }
      });
  }
  ~Loop() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

// One connection. Its request header is read on the I/O threads (on its own strand, under the
// header deadline); a complete request goes to a worker, which runs the handler and reads the
// body and writes the answer through the strand, blocking only itself. Whatever the parser or a
// handler throws ends this connection only.
class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server& server, int fd, asio::io_context& ioc, const ConnectionMode& mode)
      : slot_{server, fd}, server_(server), fd_(fd), mode_(mode), strand_(asio::make_strand(ioc)),
        stream_(strand_) {
    int dupfd = ::dup(fd);  // the socket object owns the duplicate; `fd` stays for shutdown()
    if (dupfd < 0) return;
    boost::system::error_code ec;
    stream_.socket().assign(tcp::v4(), dupfd, ec);
    if (ec) {
      ::close(dupfd);
      return;
    }
    open_ = true;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return open_; }
  // The slot is given back when the connection ends (its last member to go).
  void ownSlot() { slot_.owned = true; }
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  struct Slot {
    Server& server;
    int fd;
    bool owned = false;
    ~Slot() {
      if (owned) server.release(fd);
    }
  };

  // On the strand from here to onHeader.
  void readHeader() {
    server_.markWaiting(fd_, true);
    t_ = server_.timeouts();
    early_.reset();
    early_body_.clear();
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    header_->body_limit(boost::none);
    stream_.expires_after(t_.header);
    http::async_read_header(stream_, buf_, *header_,
                            [self = shared_from_this()](boost::system::error_code e, size_t) {
                              self->onHeader(e);
                            });
  }

  void onHeader(boost::system::error_code ec) {
    stream_.expires_never();
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return refuse(http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::broken_pipe) {
        // A malformed request line or header: answer 400 and close, as HTTP servers do.
        return refuse(http::status::bad_request, "400 Bad Request");
      }
      return finish();
    }
    const auto& req = header_->get();
    if (!onlyChunked(req)) return refuse(http::status::not_implemented, "501 Not Implemented");
    // Origin form only: a path that begins with "/".
    if (req.target().empty() || req.target().front() != '/')
      return refuse(http::status::bad_request, "400 Bad Request");
    server_.markBusy(fd_);
    auto len = header_->content_length();
    if (!header_->chunked() && len && *len > 0 && *len <= kEarlyBody && !expectsContinue(req))
      return readEarlyBody(static_cast<size_t>(*len));
    toWorker();
  }

  // A small body, read here under the body deadline; the connection may be closed to make room
  // meanwhile, as any connection waiting for its client.
  void readEarlyBody(size_t len) {
    early_.emplace(std::move(*header_));
    early_->body_limit(boost::none);
    early_body_.resize(len);
    early_->get().body().data = early_body_.data();
    early_->get().body().size = len;
    server_.markWaiting(fd_, false);
    stream_.expires_after(t_.body);
    http::async_read(stream_, buf_, *early_,
                     [self = shared_from_this()](boost::system::error_code e, size_t) {
                       self->stream_.expires_never();
                       self->server_.markBusy(self->fd_);
                       if (e == http::error::need_buffer) e = {};
                       if (e || !self->early_->is_done())
                         return self->refuse(http::status::bad_request, "400 Bad Request");
                       self->toWorker();
                     });
  }

  void toWorker() {
    bool queued = mode_.submit([self = shared_from_this()]() mutable {
      bool keep = self->handle();
      Strand strand = self->strand_;
      // The connection goes on (or ends) on its strand, where its last reference then goes.
      asio::post(strand, [self = std::move(self), keep] {
        if (keep) self->readHeader(); else self->finish();
      });
    });
    if (!queued) finish();
  }

  // A plain answer of the server's own, then the close.
  void refuse(http::status status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>(plainAnswer(status, text));
    stream_.expires_after(t_.write);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](boost::system::error_code, size_t) {
                        self->finish();
                      });
  }

  void finish() {
    boost::system::error_code ignore;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignore);
    stream_.close();
  }

  // From a worker: runs `start(report)` on the strand and waits until the report comes.
  template <class Start>
  std::pair<boost::system::error_code, size_t> await(Start start) {
    auto w = std::make_shared<Waiter>();
    {
      Report r{std::make_shared<Report::Hold>(w)};
      asio::post(strand_, [this, start = std::move(start), r = std::move(r)]() mutable {
        try {
          start(r);
        } catch (const std::exception&) {
          stream_.expires_never();
          r(http::error::bad_value, 0);
        }
      });
    }
    mode_.block(*w);
    return {w->ec, w->bytes};
  }
  // The operation's own completion handler: the deadline ends with it.
  auto reporting(Report r) {
    return [this, r = std::move(r)](boost::system::error_code e, size_t n) {
      stream_.expires_never();
      r(e, n);
    };
  }

  bool send(http::response<http::string_body>& res, bool head) {
    auto [ec, n] = await([&](Report r) {
      stream_.expires_after(t_.write);
      if (head) {
        sr_.emplace(res);
        http::async_write_header(stream_, *sr_, reporting(std::move(r)));
      } else {
        http::async_write(stream_, res, reporting(std::move(r)));
      }
    });
    sr_.reset();
    return !ec;
  }

  // On a worker: one request through its handler and its answer. True when the connection
  // may carry another request.
  bool handle() {
    try {
      return exchange();
    } catch (const std::exception& e) {
      LogWarning("connection ended on an error", {{"reason", e.what()}});
      return false;
    }
  }

  bool exchange() {
    std::optional<http::request_parser<http::buffer_body>> own;
    if (!early_) {
      own.emplace(std::move(*header_));
      own->body_limit(boost::none);
    }
    http::request_parser<http::buffer_body>& bp = early_ ? *early_ : *own;
    auto& req = bp.get();
    std::string target(req.target());
    std::map<std::string, std::string> headers;
    for (const auto& f : req) {
      std::string name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (!headers.count(name)) headers[name] = std::string(f.value());
    }
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool has_body = bp.chunked() || (bp.content_length() && *bp.content_length() > 0);
    bool body_done = !has_body;
    bool body_bad = false;  // the body did not parse: the answer is 400 whatever the handler says
    bool sent_continue = false;
    // An HTTP/1.0 client's expectation is ignored, as it must be.
    std::string expect =
        headers.count("expect") && version >= 11 ? lower(headers["expect"]) : "";

    Call::BodyReader reader = [&](size_t limit) -> Result<Call::Body> {
      Call::Body out;
      if (body_done) return out;
      body_done = true;
      if (early_) {
        out.bytes.assign(early_body_, 0, std::min(limit, early_body_.size()));
        out.complete = limit >= early_body_.size();
        return out;
      }
      auto deadline = SteadyClock::now() + t_.body;
      server_.markWaiting(fd_, false);
      struct Busy {
        Server& s;
        int fd;
        ~Busy() { s.markBusy(fd); }
      } busy{server_, fd_};
      if (expect == "100-continue" && !sent_continue) {
        sent_continue = true;
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, n] = await([&](Report r) {
          stream_.expires_at(deadline);
          asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                            reporting(std::move(r)));
        });
        if (wec) {
          body_bad = true;
          return Error("read request body: " + wec.message());
        }
      }
      std::vector<char> chunk(std::min<size_t>(65536, std::max<size_t>(limit, 1)));
      while (!bp.is_done() && out.bytes.size() < limit) {
        size_t want = std::min(chunk.size(), limit - out.bytes.size());
        auto [e, n] = await([&](Report r) {
          bp.get().body().data = chunk.data();
          bp.get().body().size = want;
          stream_.expires_at(deadline);
          http::async_read(stream_, buf_, bp, reporting(std::move(r)));
        });
        if (e == http::error::need_buffer) e = {};
        if (e) {
          body_bad = true;
          return Error("read request body: " + e.message());
        }
        out.bytes.append(chunk.data(), want - bp.get().body().size);
      }
      out.complete = bp.is_done();
      return out;
    };
    std::string path = target.substr(0, target.find('?'));
    Call call(std::string(bp.get().method_string()), path, std::move(headers), reader);
    call.on_trusted_ = [this] { server_.markTrusted(fd_); };
    Answer a = server_.dispatch(call);
    if (body_bad) {
      auto res = plainAnswer(http::status::bad_request, "400 Bad Request");
      send(res, false);
      return false;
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
    return send(res, head) && keep;
  }

  Slot slot_;  // first: given back after everything else of the connection is gone
  Server& server_;
  const int fd_;
  const ConnectionMode& mode_;
  Strand strand_;
  beast::tcp_stream stream_;
  bool open_ = false;
  Timeouts t_;
  beast::flat_buffer buf_{kReadBuffer};
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::buffer_body>> early_;  // a body read early, in early_body_
  std::string early_body_;
  std::optional<http::serializer<false, http::string_body>> sr_;
};

void Server::Serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    Conn& c = conns_[fd];
    c = Conn{false, false, ++wait_seq_, true};
    waiting_.insert({c.since, fd});
  }
  {
    // The same connection code, with the caller's thread as both I/O thread and worker.
    asio::io_context ioc;
    std::function<void()> next;
    ConnectionMode mode;
    mode.submit = [&](std::function<void()> job) {
      next = std::move(job);
      return true;
    };
    mode.block = [&](Waiter& w) {
      ioc.restart();
      while (!w.finished() && ioc.run_one() > 0) {
      }
    };
    try {
      auto conn = std::make_shared<Connection>(*this, fd, ioc, mode);
      if (conn->open()) conn->start();
    } catch (const std::exception& e) {
      LogWarning("connection dropped", {{"reason", e.what()}});
    }
    for (;;) {
      try {
        ioc.restart();
        ioc.run();
      } catch (const std::exception& e) {
        LogWarning("connection ended on an error", {{"reason", e.what()}});
        continue;
      }
      if (!next) break;
      auto job = std::move(next);
      next = nullptr;
      try {
        job();
      } catch (const std::exception& e) {
        LogWarning("connection ended on an error", {{"reason", e.what()}});
      }
    }
  }
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end() && it->second.waiting) waiting_.erase({it->second.since, fd});
  conns_.erase(fd);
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
  // Stop waits only a moment for handlers; the members they use must outlive them all, and the
  // I/O threads must run until the last connection has written its answer.
  {
    std::unique_lock<std::mutex> lock(conn_mu_);
    conn_cv_.wait(lock, [&] { return active_ == 0; });
  }
  loop_.reset();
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
  try {
    loop_ = std::make_unique<Loop>();
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
    return Error(portError(port) + e.what());
  }
  rlimit files{};
  rlim_t nofile = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
  if (max_slots_ <= 0)
    max_slots_ = static_cast<int>(std::clamp<rlim_t>(nofile / 6, kMinConnections, kMaxConnections));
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
  conn_cv_.notify_all();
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
    {
      // Connections closed to make room that are still ending count against a new one: until
      // they are gone, new connections wait in the listen queue rather than being refused.
      std::unique_lock<std::mutex> lock(conn_mu_);
      conn_cv_.wait(lock, [&] { return stopping_ || active_ < 2 * max_slots_; });
      if (stopping_) return;
    }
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
        std::function<void()> hook;
        {
          std::lock_guard<std::mutex> lock(conn_mu_);
          hook = on_accept_pause_;
        }
        if (hook) hook();
        pollfd w{wake_[0], POLLIN, 0};
        if (::poll(&w, 1, 50) > 0) return;
      }
      continue;
    }
    Admission a = admit(c, false);
    for (int tries = 1; a == Admission::kBusy; ++tries) {
      std::unique_lock<std::mutex> lock(conn_mu_);
      conn_cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping_; });
      lock.unlock();
      a = admit(c, tries >= 50);
    }
    if (a != Admission::kAdmitted) {
      ::close(c);
      continue;
    }
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(*this, c, loop_->ioc, loop_->mode);
    } catch (const std::exception& e) {
      LogWarning("a connection could not be served", {{"reason", e.what()}});
      release(c);
      continue;
    }
    // From here the slot is given back when the connection goes; without a descriptor for its
    // own copy of the socket it goes at once.
    conn->ownSlot();
    try {
      if (conn->open()) conn->start();
    } catch (const std::exception& e) {
      LogWarning("a connection could not be served", {{"reason", e.what()}});
    }
  }
}

// Takes a slot for a new connection, closing the connection that has waited longest for a
// request when all are taken. False when none can be had.
Server::Admission Server::admit(int fd, bool any) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  if (stopping_) return Admission::kRefused;
  if (slots_ >= max_slots_) {
    // Every slot serves a request that passed the guard, or connections closed to make room
    // are still ending: counting those too keeps a flood from piling them up.
    if (waiting_.empty() || active_ >= 2 * max_slots_) return Admission::kRefused;
    // One whose request has arrived and waits to be read is not waiting for its client any
    // more: the next oldest goes instead. When all the oldest have bytes unread, the I/O
    // threads are behind: the caller waits a moment for them before taking the oldest anyway.
    auto victim = waiting_.end();
    int looked = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && looked < 16; ++it, ++looked) {
      int unread = 0;
      if (::ioctl(it->second, FIONREAD, &unread) == 0 && unread > 0) continue;
      victim = it;
      break;
    }
    if (victim == waiting_.end()) {
      if (!any) return Admission::kBusy;
      victim = waiting_.begin();
    }
    int vfd = victim->second;
    waiting_.erase(victim);
    ::shutdown(vfd, SHUT_RDWR);
    Conn& v = conns_[vfd];
    v.reclaimed = true;
    v.waiting = false;
    --slots_;
  }
  Conn& c = conns_[fd];
  c = Conn{false, false, ++wait_seq_, true};
  waiting_.insert({c.since, fd});
  ++slots_;
  ++active_;
  return Admission::kAdmitted;
}

void Server::forget(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (it->second.waiting) waiting_.erase({it->second.since, fd});
  if (!it->second.reclaimed) --slots_;
  conns_.erase(it);
}

void Server::release(int fd) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  forget(fd);
  ::close(fd);
  --active_;
  conn_cv_.notify_all();
}

void Server::markWaiting(int fd, bool next_request) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.reclaimed) return;
  Conn& c = it->second;
  if (next_request) c.trusted = false;
  if (c.trusted) return;
  if (c.waiting) waiting_.erase({c.since, fd});
  c.since = ++wait_seq_;
  c.waiting = true;
  waiting_.insert({c.since, fd});
}

void Server::markBusy(int fd) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || !it->second.waiting) return;
  waiting_.erase({it->second.since, fd});
  it->second.waiting = false;
}

void Server::markTrusted(int fd) {
  markBusy(fd);
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) it->second.trusted = true;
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
