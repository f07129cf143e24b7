/*
 * Fills the default mail ports once, letting environment variables replace the built-in numbers.
 */
#include "app/core/default_ports.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace corvane::app {
namespace {

void FromEnv(const char* name, int* port) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  int n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  // The whole text must be a number: "993x" stops before the end and leaves the default, as do "0"
  // and "70000".
  if (ec == std::errc() && p == end && n >= 1 && n <= 65535) *port = n;
}

}  // namespace

const DefaultPorts& MailDefaultPorts() {
  // The static is initialised once, so later changes to the environment have no effect.
  static const DefaultPorts kPorts = [] {
    DefaultPorts d;
    FromEnv("CORVANE_DEFAULT_IMAPS_PORT", &d.imaps);
    FromEnv("CORVANE_STARTTLS_IMAP_PORT", &d.starttls_imap);
    FromEnv("CORVANE_DEFAULT_PROXY_PORT", &d.proxy);
    return d;
  }();
  return kPorts;
}

}  // namespace corvane::app
