// Plain-HTTP connections of the development node.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "devnode/http_session.h"
#include "devnode/http_stream.h"

namespace corvane::devnode::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Lets the shared request loop drive a Beast tcp_stream, whose own timer enforces the deadlines
// set through expires_after.
class PlainStream final : public AnyStream {
 public:
  explicit PlainStream(asio::ip::tcp::socket s) : stream_(std::move(s)) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  void expires_after(std::chrono::steady_clock::duration d) override { stream_.expires_after(d); }
  void close() override { stream_.close(); }
  beast::tcp_stream& tcp() { return stream_; }

 protected:
  void ReadSome(asio::mutable_buffer b, Handler h) override {
    // Bound to the stream's own executor: Beast cannot post to the type-erased one.
    stream_.async_read_some(b, asio::bind_executor(stream_.get_executor(), std::move(h)));
  }
  // `b` may point into the base class's gathered_, so the next write must not start before `h` has
  // been called.
  void WriteSome(asio::const_buffer b, Handler h) override {
    stream_.async_write_some(b, asio::bind_executor(stream_.get_executor(), std::move(h)));
  }

 private:
  beast::tcp_stream stream_;
};

}  // namespace

asio::awaitable<void> PlainSession(const Core& core, asio::ip::tcp::socket socket) {
  beast::error_code ec;
  // Asked before the socket is moved into the stream; it fails when the client has already gone,
  // and then there is nobody to serve.
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  PlainStream stream(std::move(socket));
  co_await Serve(core, stream, peer);
  // Done however Serve ended, so its result is not looked at. An error is ignored too, as the
  // socket may already be closed after a timeout.
  stream.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace corvane::devnode::internal
