// Plain-HTTP connections of the development node.
#include "devnode/http_serve.h"

namespace corvane::devnode::internal {

asio::awaitable<void> PlainSession(const Core& core, asio::ip::tcp::socket socket) {
  beast::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  co_await Serve(core, stream, peer);
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace corvane::devnode::internal
