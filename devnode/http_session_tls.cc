// TLS connections of the development node.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "devnode/http_session.h"
#include "devnode/http_stream.h"

namespace corvane::devnode::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class TLSStream final : public AnyStream {
 public:
  TLSStream(asio::ip::tcp::socket s, asio::ssl::context& tls) : stream_(std::move(s), tls) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  void expires_after(std::chrono::steady_clock::duration d) override {
    beast::get_lowest_layer(stream_).expires_after(d);
  }
  void close() override { beast::get_lowest_layer(stream_).close(); }
  beast::ssl_stream<beast::tcp_stream>& tls() { return stream_; }

 protected:
  void ReadSome(asio::mutable_buffer b, Handler h) override {
    // Bound to the stream's own executor: Beast cannot post to the type-erased one.
    stream_.async_read_some(b, asio::bind_executor(stream_.get_executor(), std::move(h)));
  }
  void WriteSome(asio::const_buffer b, Handler h) override {
    stream_.async_write_some(b, asio::bind_executor(stream_.get_executor(), std::move(h)));
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

asio::awaitable<void> TLSSession(const Core& core, asio::ssl::context& tls,
                                 asio::ip::tcp::socket socket) {
  beast::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  TLSStream stream(std::move(socket), tls);
  stream.expires_after(core.options.io_timeout);
  co_await stream.tls().async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // a client that does not trust us hangs up here: nothing to report
  if (!co_await Serve(core, stream, peer)) {
    // After a timeout or an error the connection is of no further use: no closing handshake,
    // whose deadline could not be set while the timed-out operations are still winding down.
    stream.close();
    co_return;
  }
  stream.expires_after(std::chrono::seconds(2));
  co_await stream.tls().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace corvane::devnode::internal
