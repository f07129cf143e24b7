// TLS connections of the development node.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "devnode/http_serve.h"

namespace corvane::devnode::internal {

asio::awaitable<void> TlsSession(const Core& core, asio::ssl::context& tls,
                                 asio::ip::tcp::socket socket) {
  beast::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  beast::get_lowest_layer(stream).expires_after(core.options.io_timeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // a client that does not trust us hangs up here: nothing to report
  if (!co_await Serve(core, stream, peer)) {
    // After a timeout or an error the connection is of no further use: no closing handshake,
    // whose deadline could not be set while the timed-out operations are still winding down.
    beast::get_lowest_layer(stream).close();
    co_return;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace corvane::devnode::internal
