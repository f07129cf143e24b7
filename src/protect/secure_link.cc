/*
 * Builds the address a secure message is opened at and picks the host name to show for an address.
 * SecureLink puts the key behind "#", so it stays out of the HTTP request. LinkHost tries HostOf
 * on the given text, then on the configured viewer base, and falls back to that base as written.
 */
#include "protect/secure_link.h"

#include <cctype>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "corvane_config.h"

namespace corvane::protect {

// ---- links ----

std::string SecureLink(std::string_view base, std::string_view id, ByteView link_key) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/m/" + ToLowerSimple(id) + "#" + Base64URLEncode(link_key);
}

namespace {
// The host of scheme://[userinfo@]host[:port][/...], brackets of an IPv6 literal removed.
std::optional<std::string> HostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : url.substr(0, scheme))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view auth = url.substr(scheme + 3);
  // The authority is cut off before the search for "@", so an "@" or ":" in a path, query or
  // fragment cannot be mistaken for userinfo or a port.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  // Brackets are handled before the port, since an IPv6 literal contains colons itself.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}
}  // namespace

std::string LinkHost(std::string_view address) {
  if (auto h = HostOf(address)) return *h;
  if (auto h = HostOf(config::kViewerBase)) return *h;
  return std::string(config::kViewerBase);
}

}  // namespace corvane::protect
