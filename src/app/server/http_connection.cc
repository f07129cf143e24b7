#include "app/server/http_connection.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace corvane::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using TCP = asio::ip::tcp;

void Waiter::set(boost::system::error_code e, size_t n) {
  MutexLock lock(mu);
  if (done) return;
  done = true;
  ec = e;
  bytes = n;
  cv.notify_all();
}

bool Waiter::finished() {
  MutexLock lock(mu);
  return done;
}

namespace {

// A body up to this size (with its length given and no 100-continue asked for) is read on the
// I/O threads before the request goes to a worker, so a stalled one holds no thread.
constexpr size_t kEarlyBody = 4096;
// A browser's request header fits many times over; larger ones are answered 431.
constexpr size_t kHeaderLimit = 16 * 1024;
// The read buffer of one connection: a body streams through it, and a chunked body's trailer
// must fit in it whole.
constexpr size_t kReadBuffer = 32 * 1024;

using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

std::string Lower(std::string_view s) { return ASCIILower(s); }

// A plain-text answer from the server itself (not a handler), after which the connection closes.
http::response<http::string_body> PlainAnswer(http::status status, const std::string& text) {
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
bool OnlyChunked(const http::request_parser<http::empty_body>::value_type& req) {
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
bool ExpectsContinue(const http::request_parser<http::empty_body>::value_type& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() &&
         ASCIIEqualFold(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

// The completion handler of an operation a worker waits for. It reports when run, and also when
// it is destroyed without having run (something thrown inside the operation), so that no worker
// waits for an operation that is gone.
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

class Connection final : public HTTPConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(const ConnectionContext& context, int fd, asio::io_context& ioc,
             const ConnectionMode& mode)
      : slot_{context.slots, fd}, ctx_(context), fd_(fd), mode_(mode),
        strand_(asio::make_strand(ioc)), stream_(strand_) {
    int dupfd = ::dup(fd);  // the socket object owns the duplicate; `fd` stays for shutdown()
    if (dupfd < 0) return;
    boost::system::error_code ec;
    stream_.socket().assign(TCP::v4(), dupfd, ec);
    if (ec) {
      ::close(dupfd);
      return;
    }
    // Answers and the interim 100 Continue go out at once, not held back for a delayed ACK.
    stream_.socket().set_option(TCP::no_delay(true), ec);
    open_ = true;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const override { return open_; }
  // The slot is given back when the connection ends (its last member to go).
  void OwnSlot() override { slot_.owned = true; }
  void Start() override {
    asio::post(strand_, [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  struct Slot {
    ConnectionSlots& slots;
    int fd;
    bool owned = false;
    ~Slot() {
      if (owned) slots.Release(fd);
    }
  };

  // On the strand from here to OnHeader.
  void ReadHeader() {
    ctx_.slots.MarkWaiting(fd_, ConnectionSlots::Wait::kRequest);
    t_ = ctx_.timeouts();
    early_.reset();
    early_body_.clear();
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    header_->body_limit(boost::none);
    stream_.expires_after(t_.header);
    http::async_read_header(
        stream_, buf_, *header_,
        [self = shared_from_this()](boost::system::error_code e, size_t) { self->OnHeader(e); });
  }

  void OnHeader(boost::system::error_code ec) {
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
    // Which Host or Origin counts would be a guess: the guard reads one of each.
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
      return refuse(http::status::bad_request, "400 Bad Request");
    if (!OnlyChunked(req)) return refuse(http::status::not_implemented, "501 Not Implemented");
    // Origin form only: a path that begins with "/".
    if (req.target().empty() || req.target().front() != '/')
      return refuse(http::status::bad_request, "400 Bad Request");
    ctx_.slots.MarkBusy(fd_);
    auto len = header_->content_length();
    if (!header_->chunked() && len && *len > 0 && *len <= kEarlyBody && !ExpectsContinue(req))
      return ReadEarlyBody(static_cast<size_t>(*len));
    if (!header_->chunked() && (!len || *len == 0) && ctx_.quick && AnswerHere()) return;
    ToWorker();
  }

  // On the strand, a request without a body: answered here when the quick dispatch can, with no
  // hand-off to a worker and back. False: it goes to a worker as any other.
  bool AnswerHere() {
    Reply reply;
    try {
      const auto& req = header_->get();
      std::string target(req.target());
      Call call(std::string(req.method_string()), target.substr(0, target.find('?')),
                HeaderMap(req), [](size_t) -> Result<Call::Body> { return Call::Body{}; });
      call.SetOnTrusted([this] { ctx_.slots.MarkTrusted(fd_); });
      std::optional<Answer> a = ctx_.quick(call);
      if (!a) return false;
      reply = MakeReply(std::move(*a), req.method() == http::verb::head, req.version(),
                        req.keep_alive());
    } catch (const std::exception& e) {
      LogWarning("connection ended on an error", {{"reason", e.what()}});
      finish();
      return true;
    }
    WriteAnswer(reply.head, reply.keep);
    return true;
  }

  // A small body, read here under the body deadline; the connection may be closed to make room
  // meanwhile, as any connection waiting for its client.
  void ReadEarlyBody(size_t len) {
    early_.emplace(std::move(*header_));
    early_->body_limit(boost::none);
    early_body_.resize(len);
    early_->get().body().data = early_body_.data();
    early_->get().body().size = len;
    ctx_.slots.MarkWaiting(fd_, ConnectionSlots::Wait::kBody);
    stream_.expires_after(t_.body);
    http::async_read(stream_, buf_, *early_,
                     [self = shared_from_this()](boost::system::error_code e, size_t) {
                       self->stream_.expires_never();
                       self->ctx_.slots.MarkBusy(self->fd_);
                       if (e == http::error::need_buffer) e = {};
                       if (e || !self->early_->is_done())
                         return self->refuse(http::status::bad_request, "400 Bad Request");
                       self->ToWorker();
                     });
  }

  // What a worker leaves for the strand: the answer in res_, to be written (only its header
  // with `head`), and whether the connection may carry another request after it.
  struct Reply {
    bool write = false;
    bool head = false;
    bool keep = false;
  };

  void ToWorker() {
    bool queued = mode_.submit([self = shared_from_this()]() mutable {
      Reply reply = self->handle();
      Strand strand = self->strand_;
      // The answer is written (and the connection goes on or ends) on its strand, where its
      // last reference then goes; the worker is free at once.
      asio::post(strand, [self = std::move(self), reply] {
        if (reply.write)
          self->WriteAnswer(reply.head, reply.keep);
        else
          self->finish();
      });
    });
    if (!queued) finish();
  }

  // On the strand: res_ to the client. Until it has taken the answer the connection waits for
  // its client, and may be closed to make room like one waiting for a request.
  void WriteAnswer(bool head, bool keep) {
    ctx_.slots.MarkWaiting(fd_, ConnectionSlots::Wait::kReader);
    stream_.expires_after(t_.write);
    auto done = [self = shared_from_this(), keep](boost::system::error_code ec, size_t) {
      self->stream_.expires_never();
      self->sr_.reset();
      self->res_.reset();
      if (!ec && keep)
        self->ReadHeader();
      else
        self->finish();
    };
    if (head) {
      sr_.emplace(*res_);
      http::async_write_header(stream_, *sr_, std::move(done));
    } else {
      http::async_write(stream_, *res_, std::move(done));
    }
  }

  // A plain answer of the server's own, then the close.
  void refuse(http::status status, const char* text) {
    res_.emplace(PlainAnswer(status, text));
    WriteAnswer(false, false);
  }

  void finish() {
    boost::system::error_code ignore;
    stream_.socket().shutdown(TCP::socket::shutdown_both, ignore);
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

  // On a worker: one request through its handler, and its answer made.
  Reply handle() {
    try {
      return exchange();
    } catch (const std::exception& e) {
      LogWarning("connection ended on an error", {{"reason", e.what()}});
      return Reply{};
    }
  }

  Reply exchange() {
    std::optional<http::request_parser<http::buffer_body>> own;
    if (!early_) {
      own.emplace(std::move(*header_));
      own->body_limit(boost::none);
    }
    http::request_parser<http::buffer_body>& bp = early_ ? *early_ : *own;
    auto& req = bp.get();
    std::string target(req.target());
    std::map<std::string, std::string> headers = HeaderMap(req);
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool has_body = bp.chunked() || (bp.content_length() && *bp.content_length() > 0);
    bool body_done = !has_body;
    bool body_bad = false;  // the body did not parse: the answer is 400 whatever the handler says
    bool sent_continue = false;
    // An HTTP/1.0 client's expectation is ignored, as it must be.
    std::string expect = headers.count("expect") && version >= 11 ? Lower(headers["expect"]) : "";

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
      ctx_.slots.MarkWaiting(fd_, ConnectionSlots::Wait::kBody);
      struct Busy {
        ConnectionSlots& s;
        int fd;
        ~Busy() { s.MarkBusy(fd); }
      } busy{ctx_.slots, fd_};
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
    call.SetOnTrusted([this] { ctx_.slots.MarkTrusted(fd_); });
    Answer a = ctx_.dispatch(call);
    if (body_bad) {
      res_.emplace(PlainAnswer(http::status::bad_request, "400 Bad Request"));
      return Reply{true, false, false};
    }

    // A body left unread (or read only in part) cannot be skipped safely: close instead.
    bool keep = bp.get().keep_alive() && (!has_body || (body_done && bp.is_done()));
    return MakeReply(std::move(a), head, version, keep);
  }

  // A handler's view of the header fields: lower-case names, the first of each name.
  template <class Fields>
  static std::map<std::string, std::string> HeaderMap(const Fields& req) {
    std::map<std::string, std::string> headers;
    for (const auto& f : req) {
      std::string name = Lower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (!headers.count(name)) headers[name] = std::string(f.value());
    }
    return headers;
  }

  // The handler's answer made into res_.
  Reply MakeReply(Answer a, bool head, unsigned version, bool keep) {
    auto& res = res_.emplace(static_cast<http::status>(a.status), 11);
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    for (auto& [k, v] : a.headers) res.set(k, v);
    res.body() = std::move(a.body);
    res.keep_alive(keep);
    // An HTTP/1.0 client keeps the connection only when told so.
    if (keep && version < 11) res.set(http::field::connection, "keep-alive");
    res.prepare_payload();
    return Reply{true, head, keep};
  }

  Slot slot_;  // first: given back after everything else of the connection is gone
  const ConnectionContext& ctx_;
  const int fd_;
  const ConnectionMode& mode_;
  Strand strand_;
  beast::tcp_stream stream_;
  bool open_ = false;
  ConnectionTimeouts t_;
  beast::flat_buffer buf_{kReadBuffer};
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::buffer_body>> early_;  // a body read early, in early_body_
  std::string early_body_;
  std::optional<http::response<http::string_body>> res_;  // the answer being written
  std::optional<http::serializer<false, http::string_body>> sr_;
};

}  // namespace

std::shared_ptr<HTTPConnection> HTTPConnection::New(const ConnectionContext& context, int fd,
                                                    asio::io_context& ioc,
                                                    const ConnectionMode& mode) {
  return std::make_shared<Connection>(context, fd, ioc, mode);
}

}  // namespace corvane::app
