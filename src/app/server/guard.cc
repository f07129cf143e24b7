#include "app/server/guard.h"

#include <optional>
#include <string>

namespace corvane::app {

namespace {

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host part of "host:port": the port digits, at least one, and the host without a colon or
// a bracket (a bracketed host is an IPv6 literal, never one of the names below). Empty when the
// value is not of that form.
std::optional<std::string_view> SplitHost(std::string_view v) {
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = v.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// The port after the host's colon, as the value was split by SplitHost.
std::string_view PortPart(std::string_view v) { return v.substr(v.rfind(':') + 1); }

}  // namespace

bool LocalHost(std::string_view host) {
  // A value that does not split into host and port is taken whole; a port is one digit or more
  // and nothing else, so neither "localhost:1@evil.example" nor "127.0.0.1:" names a local host.
  auto split = SplitHost(host);
  if (split && (PortPart(host).empty() || !AllDigits(PortPart(host)))) return false;
  std::string_view h = split.value_or(host);
  return h == "127.0.0.1" || h == "localhost";
}

bool OriginAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"})
    if (origin.rfind(prefix, 0) == 0) return AllDigits(origin.substr(prefix.size()));
  return false;
}

const char* GuardRefusal(const Call& call, bool token_ok) {
  if (!token_ok || !LocalHost(call.header("host"))) return kGuardRefusal;
  if (!OriginAllowed(call.header("origin"))) return kCrossOrigin;
  return nullptr;
}

Answer Refusal(const char* text) {
  return Answer{403, "text/plain; charset=utf-8", std::string(text) + "\n", {}};
}

}  // namespace corvane::app
