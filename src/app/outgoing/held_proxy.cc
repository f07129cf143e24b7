/*
 * Reads a proxy's start request into settings and then judges those settings. The two steps are
 * separate: ReadProxyStart reports a member it cannot read, CheckProxySettings values out of
 * range.
 */
#include "app/outgoing/held_proxy.h"

#include "base/text.h"

namespace corvane::app {

Status ReadProxyStart(const json::object& req, int default_listen, OutgoingSettings& s) {
  auto host = GetString(req, "host", true);
  if (!host) return host.error();
  auto port = GetInt(req, "port", true);
  if (!port) return port.error();
  auto implicit = GetBool(req, "implicittls", true);
  if (!implicit) return implicit.error();
  auto listen = GetInt(req, "listenport", true);
  if (!listen) return listen.error();
  // Settings are written after the last member has been read, so a failed request leaves `s`
  // untouched.
  s.host = TrimSpace(*host);
  s.port = *port;
  s.implicit_tls = *implicit;
  s.listen_port = *listen == 0 ? default_listen : *listen;
  return Ok();
}

Status CheckProxySettings(const OutgoingSettings& s, const char* missing, const char* bad_port) {
  // Port 0 counts as a missing server, not as a bad port.
  if (s.host.empty() || s.port == 0) return Error(missing);
  if (s.port < 0 || s.port > 65535) return Error(bad_port);
  if (s.listen_port < 0 || s.listen_port > 65535)
    return Error("the listening port must be 1 to 65535");
  return Ok();
}

}  // namespace corvane::app
