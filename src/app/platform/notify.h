// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the user's session bus, as GNOME, KDE and most desktops
// offer it). Where there is no session bus, or no notification service runs on it, nothing is
// shown and nothing waits: the service is never started on demand for this.
#pragma once

#include <string>

namespace corvane::app::platform {

struct DesktopNotice {
  std::string summary;  // one line
  std::string body;     // plain text; markup characters are escaped before it is sent
  bool urgent = false;  // shown as critical where the desktop tells urgencies apart
};

// Shows `notice`; true when the notification service took it. Waits at most about two seconds.
bool Notify(const DesktopNotice& notice);

// The session bus address: $DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// ($XDG_RUNTIME_DIR/bus) when it exists; empty when there is none.
std::string SessionBusAddress();

}  // namespace corvane::app::platform
