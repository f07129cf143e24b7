#include "app/server/guard.h"

#include <optional>
#include <string>

namespace corvane::app {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host part of "host:port" or "[host]:port" by the usual rules: a port must be present, a
// bracketed host is followed directly by the port's colon, an unbracketed host holds no colon,
// and no stray bracket is left. Empty when the value does not split.
std::optional<std::string_view> splitHost(std::string_view v) {
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = v.substr(1, close - 1);
    j = 1;
    k = close + 1;
  } else {
    host = v.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (v.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (v.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

// The port after the host's colon, as the value was split by splitHost.
std::string_view portPart(std::string_view v) { return v.substr(v.rfind(':') + 1); }

}  // namespace

bool localHost(std::string_view host) {
  // A value that does not split into host and port is taken whole; a port is digits only, so
  // "localhost:1@evil.example" names no local host.
  auto split = splitHost(host);
  if (split && !allDigits(portPart(host))) return false;
  std::string_view h = split.value_or(host);
  return h == "127.0.0.1" || h == "localhost";
}

bool OriginAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"})
    if (origin.rfind(prefix, 0) == 0) return allDigits(origin.substr(prefix.size()));
  return false;
}

const char* GuardRefusal(const Call& call, bool token_ok) {
  if (!token_ok || !localHost(call.header("host"))) return kGuardRefusal;
  if (!OriginAllowed(call.header("origin"))) return kCrossOrigin;
  return nullptr;
}

Answer Refusal(const char* text) {
  return Answer{403, "text/plain; charset=utf-8", std::string(text) + "\n", {}};
}

}  // namespace corvane::app
