// The request loop of one connection of the development node, plain or TLS alike.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devnode/http_session.h"
#include "devnode/http_stream.h"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with its operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::devnode::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Holds `n` bytes of the unsent budget while an answer is written.
class UnsentBytes {
 public:
  UnsentBytes(const Core& core, size_t n) : core_(core) {
    size_t now = core.unsent.load();
    while (now + n <= core.options.max_unsent || now == 0) {
      if (core.unsent.compare_exchange_weak(now, now + n)) {
        held_ = n;
        ok_ = true;
        return;
      }
    }
  }
  ~UnsentBytes() {
    if (ok_) core_.unsent.fetch_sub(held_);
  }
  UnsentBytes(const UnsentBytes&) = delete;
  UnsentBytes& operator=(const UnsentBytes&) = delete;
  bool ok() const { return ok_; }

 private:
  const Core& core_;
  size_t held_ = 0;
  bool ok_ = false;
};

// Writes `out` (its body moved into the message). False when the write failed, or the answer
// did not fit the unsent budget and a 503 was sent in its place: the connection then ends.
asio::awaitable<bool> WriteResponse(const Core& core, AnyStream& stream, Response out,
                                    unsigned version, bool keep_alive, bool head) {
  const size_t size = head ? 0 : out.body.size();
  UnsentBytes held(core, size);
  if (!held.ok()) {
    out = ErrorResponse(503, "the development node is busy; try again");
    keep_alive = false;
  }
  http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
  res.set(http::field::server, "corvane-devnode");
  res.set(http::field::content_type, out.content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : out.headers) res.set(name, value);
  res.body() = std::move(out.body);
  res.keep_alive(keep_alive);
  // An HTTP/1.0 client keeps the connection only when told so.
  if (keep_alive && version < 11) res.set(http::field::connection, "keep-alive");
  res.prepare_payload();
  beast::error_code ec;
  stream.expires_after(core.options.io_timeout);
  if (head) {
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && held.ok();
}

// The handler's answer, on whatever executor this is spawned on.
asio::awaitable<Response> CallHandler(const Core& core, const Request& r) {
  co_return core.Call(r);
}

}  // namespace

asio::awaitable<bool> Serve(const Core& core, AnyStream& stream, asio::ip::tcp::endpoint peer) {
  beast::flat_buffer buffer(kReadBuffer);
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The header is checked against the largest limit; its path then gives the one that holds.
    size_t widest = core.options.max_body;
    for (const auto& [path, limit] : core.options.body_limits) widest = std::max(widest, limit);
    parser.body_limit(widest);
    parser.header_limit(kHeaderLimit);
    beast::error_code ec;
    stream.expires_after(core.options.io_timeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      const size_t limit = BodyLimitFor(core.options, parser.get().target());
      if (parser.content_length() && *parser.content_length() > limit) ec = http::error::body_limit;
      parser.body_limit(limit);
      std::vector<std::string> codings;
      for (const auto& f : parser.get())
        if (f.name() == http::field::transfer_encoding) codings.emplace_back(f.value());
      if (!OnlyChunked(codings)) {
        // Read as no body, an unknown coding would take the body for the next request.
        co_await WriteResponse(core, stream,
                               ErrorResponse(501, "this transfer coding is not supported"), 11,
                               false, false);
        co_return false;
      }
    }
    // Clients that ask first (curl does for large bodies) get the go-ahead at once; an HTTP/1.0
    // client's expectation is ignored, as it must be.
    if (!ec && !parser.is_done() && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, 11};
      co_await http::async_write(stream, go, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && !parser.is_done()) {
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == http::error::end_of_stream) co_return true;
    if (ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated) {
      co_return false;
    }
    if (ec == http::error::body_limit) {
      co_await WriteResponse(core, stream, ErrorResponse(413, "the request body is too large"), 11,
                             false, false);
      co_return false;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await WriteResponse(core, stream, ErrorResponse(431, "the request header is too large"),
                             11, false, false);
      co_return false;
    }
    if (ec) {
      // A malformed request: say so once and close, since the stream position is unknown.
      co_await WriteResponse(core, stream, ErrorResponse(400, "malformed HTTP request"), 11, false,
                             false);
      co_return false;
    }
    auto req = parser.release();
    bool keep_alive = req.keep_alive();
    unsigned version = req.version();
    bool head = req.method() == http::verb::head;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : req) fields.emplace_back(f.name_string(), f.value());
    Request r = MakeRequest(std::string(req.method_string()), std::string(req.target()),
                            std::move(fields), std::move(req.body()), peer);
    Response out;
    if (core.handlers == nullptr) {
      out = core.Call(r);
    } else {
      out = co_await asio::co_spawn(core.handlers->get_executor(), CallHandler(core, r),
                                    asio::use_awaitable);
    }
    if (out.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, out.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!co_await WriteResponse(core, stream, std::move(out), version, keep_alive, head))
      co_return false;
    if (!keep_alive) co_return true;
  }
}

}  // namespace corvane::devnode::internal
