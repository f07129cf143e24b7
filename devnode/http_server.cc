#include "devnode/http_server.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <exception>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "devnode/http_session.h"

namespace corvane::devnode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using TCP = asio::ip::tcp;

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

size_t BodyLimitFor(const ServerOptions& options, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  size_t limit = options.max_body;
  size_t best = 0;
  for (const auto& [key, value] : options.body_limits) {
    const bool applies = key.ends_with('/') ? path.starts_with(key) : path == key;
    if (applies && key.size() > best) {
      best = key.size();
      limit = value;
    }
  }
  return limit;
}

void ReturnLargeBlocksToTheSystem() {
  // A fixed threshold: glibc would otherwise raise it after the first large free, and keep
  // later large blocks in heaps it does not give back.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

Response ErrorResponse(int status, const std::string& text) {
  Response r;
  r.status = status;
  json::object o;
  o["error"] = text;
  r.body = ToJSON(o);
  return r;
}

namespace {

// Percent-decoding; a malformed escape is kept as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = PercentDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

namespace internal {

Response Core::Call(const Request& r) const {
  try {
    return handler(r);
  } catch (const std::exception& e) {
    LogWarning("devnode: handler failed", {{"path", r.path}, {"reason", e.what()}});
  } catch (...) {
    LogWarning("devnode: handler failed", {{"path", r.path}});
  }
  return ErrorResponse(500, "the development node failed on this request");
}

Request MakeRequest(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> fields, std::string body,
                    const TCP::endpoint& peer) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = ParseQuery(std::string_view(r.target).substr(q + 1));
  for (auto& [name, value] : fields) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(std::move(name), std::move(value));
  }
  r.body = std::move(body);
  r.loopback_peer =
      peer.address().is_loopback() ||
      (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped() &&
       asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).is_loopback());
  return r;
}

bool OnlyChunked(const std::vector<std::string>& transfer_encodings) {
  int chunked = 0, other = 0;
  for (const std::string& value : transfer_encodings) {
    std::string_view v = value;
    for (;;) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (beast::iequals(item, "chunked"))
        ++chunked;
      else
        ++other;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return transfer_encodings.empty() || (chunked == 1 && other == 0);
}

}  // namespace internal

struct HTTPServer::Impl {
  internal::Core core;
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  TCP::acceptor acceptor{io};
  uint16_t port = 0;
  std::unique_ptr<asio::thread_pool> handlers;  // stopped and joined before io goes
  std::atomic<int> connections{0};
  std::atomic<uint64_t> refused{0};

  explicit Impl(int threads) : io(threads) {}

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      // Each connection on a strand of its own: its operations, its deadline timer and its
      // coroutine never run on two of the pool's threads at once.
      auto strand = asio::make_strand(io);
      TCP::socket socket =
          co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a moment rather than spin.
        asio::steady_timer timer(io, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (connections.load() >= core.options.max_connections) {
        // Each connection holds buffers and an answer: past the cap, memory would have no
        // bound. Closed at once, the client learns it rather than waiting.
        refused.fetch_add(1);
        socket.close(ec);
        continue;
      }
      connections.fetch_add(1);
      socket.set_option(TCP::no_delay(true), ec);
      auto on_done = [this](std::exception_ptr e) {
        connections.fetch_sub(1);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          LogWarning("devnode: connection failed", {{"reason", x.what()}});
        } catch (...) {
        }
      };
      if (tls) {
        asio::co_spawn(strand, internal::TLSSession(core, *tls, std::move(socket)), on_done);
      } else {
        asio::co_spawn(strand, internal::PlainSession(core, std::move(socket)), on_done);
      }
    }
  }

  // Runs the io_context on this thread until it is stopped. An exception that escapes a
  // completion handler ends only the operation it came from.
  void RunGuarded() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        LogWarning("devnode: connection failed", {{"reason", e.what()}});
      } catch (...) {
        LogWarning("devnode: connection failed");
      }
    }
  }
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPServer::~HTTPServer() { Stop(); }

Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(const ServerOptions& options,
                                                      Handler handler) {
  auto impl = std::make_unique<Impl>(options.threads);
  impl->core.options = options;
  impl->core.handler = std::move(handler);
  if (options.handler_threads > 0) {
    impl->handlers = std::make_unique<asio::thread_pool>(options.handler_threads);
    impl->core.handlers = impl->handlers.get();
  }
  beast::error_code ec;
  if (options.tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain(asio::buffer(options.cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(options.key_pem), ssl::context::pem, ec);
    if (ec) return Error("the TLS certificate could not be loaded: " + ec.message());
  }
  TCP::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(TCP::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (ec == asio::error::address_in_use) {
    return Error("port " + std::to_string(options.port) +
                 " on 127.0.0.1 is already in use (is another corvane-devnode running?); "
                 "stop it or choose another port with --port");
  }
  if (ec == asio::error::access_denied) {
    return Error("port " + std::to_string(options.port) +
                 " on 127.0.0.1 may not be used by this user; choose another with --port");
  }
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                 ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, impl->AcceptLoop(), asio::detached);
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

uint16_t HTTPServer::port() const { return impl_->port; }
int HTTPServer::Connections() const { return impl_->connections.load(); }
uint64_t HTTPServer::Refused() const { return impl_->refused.load(); }

void HTTPServer::Run(bool handle_signals) {
  std::unique_ptr<asio::signal_set> signals;
  if (handle_signals) {
    signals = std::make_unique<asio::signal_set>(impl_->io, SIGINT, SIGTERM);
    signals->async_wait([this](const beast::error_code& ec, int) {
      if (!ec) impl_->io.stop();
    });
  }
  int n = impl_->core.options.threads < 1 ? 1 : impl_->core.options.threads;
  std::vector<std::thread> pool;
  for (int i = 1; i < n; ++i) pool.emplace_back([this] { impl_->RunGuarded(); });
  impl_->RunGuarded();
  for (auto& t : pool) t.join();
}

void HTTPServer::Stop() { impl_->io.stop(); }

}  // namespace corvane::devnode
