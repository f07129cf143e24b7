/*
 * Makes one blocking HTTP exchange with a loopback port and, on top of it, recognises a running
 * copy and builds the address that opens it. Each request runs its own event loop on the calling
 * thread. RunningInstance returns a base address in the form InstanceOpenURL takes; both read the
 * session token afresh and turn a failed request into a fallback, an empty string or the bare
 * address.
 */
#include "app/server/local_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "app/server/session.h"
#include "base/json.h"

namespace corvane::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

Result<LocalAnswer> LocalRequest(int port, const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, std::chrono::milliseconds timeout,
                                 size_t max_body) {
  // A port outside the range must not wrap round to another one.
  if (port < 0 || port > 65535) return Error("invalid port " + std::to_string(port));
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  http::request<http::string_body> req{http::string_to_verb(method), path, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // A field set here replaces one of the same name, so a caller's Host wins over the default
  // above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::response_parser<http::string_body> res;
  res.body_limit(max_body);
  boost::system::error_code result;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                             static_cast<unsigned short>(port));
  // Armed once and not renewed between steps, so connect, write and read share this one allowance.
  stream.expires_after(timeout);
  stream.async_connect(ep, [&](boost::system::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
      if (ec) {
        result = ec;
        return;
      }
      http::async_read(stream, buf, res, [&](boost::system::error_code ec, size_t) {
        // An answer longer than the limit keeps what fitted.
        if (ec && ec != http::error::body_limit) result = ec;
      });
    });
  });
  // Returns once the chain has ended, at its last step or its first error; the callbacks refer to
  // the locals above, which must live until then.
  ioc.run();
  // Only a failed exchange is an error: a 403 comes back as an ordinary answer, which
  // RunningInstance tests for.
  if (result) return Error(result.message());
  LocalAnswer a;
  a.status = static_cast<int>(res.get().result_int());
  a.body = std::move(res.get().body());
  return a;
}

std::string RunningInstance(int port) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string token = ReadSessionToken();
  std::string sent = token.empty() ? "1" : token;
  auto ask = [&](const std::string& value) {
    return LocalRequest(port, "GET", "/api/status", {{"X-Corvane", value}}, "",
                        std::chrono::seconds(2), 65536);
  };
  auto r = ask(sent);
  if (!r) return "";
  // A refused token gets one more try with "1"; if "1" went out first, the answer goes straight to
  // the check below.
  if (r->status == 403 && sent != "1") {
    r = ask("1");
    if (!r) return "";
  }
  auto v = ParseJSON(r->body);
  if (!v || !v->is_object()) return "";
  const json::value* app = FindFold(v->as_object(), "app");
  if (app && app->is_string() && app->as_string() == "corvane") return base;
  return "";
}

std::string InstanceOpenURL(const std::string& base) {
  std::string token = ReadSessionToken();
  if (token.empty()) return base + "/";
  auto colon = base.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(base.c_str() + colon + 1);
  auto r = LocalRequest(port, "POST", "/api/session/code",
                        {{"X-Corvane", token}, {"Content-Type", "application/json"}}, "{}",
                        std::chrono::seconds(2), 1024);
  if (!r) return base + "/";
  auto v = ParseJSON(r->body);
  if (v && v->is_object()) {
    const json::value* c = FindFold(v->as_object(), "code");
    // The code goes into the fragment, which a browser does not send with its request.
    if (c && c->is_string() && !c->as_string().empty())
      return base + "/#c=" + std::string(c->as_string());
  }
  return base + "/";
}

}  // namespace corvane::app
