#include "app/server/session.h"

#include <sys/random.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/core/data_dir.h"
#include "app/server/server.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string randomHex(size_t n, const char* fatal_prefix) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A fatal log line: date and time in front, as every line on standard error.
      LogPlain(std::string(fatal_prefix) + std::strerror(errno));
      std::exit(1);
    }
    got += static_cast<size_t>(r);
  }
  return HexEncode(b);
}

std::string newSessionToken() { return randomHex(32, "corvane: no randomness for the session token: "); }

Result<std::string> sessionTokenPath() { return DataPath("session-token"); }

void removeLeftoverTemporaries() {
  auto dir = DataDir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Another copy sharing this data folder may be writing one right now: it holds the lock.
    if (name.size() > 4 && name.ends_with(".tmp") && entry.is_regular_file(ec) &&
        RemoveAbandonedTemporary(entry.path().string())) {
      LogInfo("removed an unfinished write", {{"file", name}});
    }
  }
}

Status writeSessionToken(const std::string& token) {
  auto path = sessionTokenPath();
  if (!path) return path.error();
  return WriteFileAtomic(*path, token);
}

std::string readSessionToken() {
  auto path = sessionTokenPath();
  if (!path) return "";
  auto content = ReadFile(*path, 4096);
  if (!content) return "";
  return TrimSpace(*content);
}

void removeSessionToken(const std::string& token) {
  if (token.empty()) return;
  auto path = sessionTokenPath();
  if (!path) return;
  auto content = ReadFile(*path, 4096);
  if (content && TrimSpace(*content) == token) ::unlink(path->c_str());
}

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
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::response_parser<http::string_body> res;
  res.body_limit(max_body);
  boost::system::error_code result;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                             static_cast<unsigned short>(port));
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
  ioc.run();
  if (result) return Error(result.message());
  LocalAnswer a;
  a.status = static_cast<int>(res.get().result_int());
  a.body = std::move(res.get().body());
  return a;
}

std::string RunningInstance(int port) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string token = readSessionToken();
  std::string sent = token.empty() ? "1" : token;
  auto ask = [&](const std::string& value) {
    return LocalRequest(port, "GET", "/api/status", {{"X-Corvane", value}}, "",
                        std::chrono::seconds(2), 65536);
  };
  auto r = ask(sent);
  if (!r) return "";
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
  std::string token = readSessionToken();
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
    if (c && c->is_string() && !c->as_string().empty())
      return base + "/#c=" + std::string(c->as_string());
  }
  return base + "/";
}

}  // namespace corvane::app
