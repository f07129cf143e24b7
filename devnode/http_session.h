// Internal to the development node's HTTP server: what one connection's task needs of the
// server, the request loop (http_serve.cc) and the two kinds of connection, each in its own
// translation unit (http_session_plain.cc, http_session_tls.cc).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include "devnode/http_server.h"

namespace corvane::devnode::internal {

// A request header (trailers included) must fit in this; a larger one is refused.
inline constexpr size_t kHeaderLimit = 64 * 1024;
// The read buffer of one connection: the whole header must fit, a body streams through it.
inline constexpr size_t kReadBuffer = kHeaderLimit + 4096;

struct Core {
  ServerOptions options;
  Handler handler;
  // Bytes of answers being written (see ServerOptions::max_unsent).
  mutable std::atomic<size_t> unsent{0};
  // Where the handler runs; none: on the connection's own thread.
  boost::asio::thread_pool* handlers = nullptr;
  // The handler's answer; whatever it throws becomes a 500 answer.
  Response Call(const Request& r) const;
};

// Builds the handler's view of a request.
Request MakeRequest(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> fields, std::string body,
                    const boost::asio::ip::tcp::endpoint& peer);

// True when the Transfer-Encoding values name no coding but "chunked" (or there are none).
bool OnlyChunked(const std::vector<std::string>& transfer_encodings);

class AnyStream;

// Reads and answers requests on one connection until it closes or misbehaves. True when it
// ended in order (the peer closed, or the last answer said so), false after a timeout or error.
boost::asio::awaitable<bool> Serve(const Core& core, AnyStream& stream,
                                   boost::asio::ip::tcp::endpoint peer);

boost::asio::awaitable<void> PlainSession(const Core& core, boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> TLSSession(const Core& core, boost::asio::ssl::context& tls,
                                        boost::asio::ip::tcp::socket socket);

}  // namespace corvane::devnode::internal
