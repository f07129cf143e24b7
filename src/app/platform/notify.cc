#include "app/platform/notify.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/platform/glib_api.h"

namespace corvane::app::platform {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr std::chrono::milliseconds kTimeout{2000};

// Notification bodies may carry a small HTML-like markup: the text is shown as written.
std::string EscapeMarkup(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Unref {
  const GIOAPI* g;
  void operator()(GDBusConnection* c) const {
    g->g_dbus_connection_close_sync(c, nullptr, nullptr);
    g->g_object_unref(c);
  }
};

// Valid UTF-8 only: D-Bus refuses anything else.
std::string UTF8(const GIOAPI& g, const std::string& s) {
  if (g.g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g.g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g.g_free(fixed);
  return out;
}

}  // namespace

std::string SessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return "";
  const std::string socket = std::string(run) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket;
}

bool Notify(const DesktopNotice& notice) {
  const std::string address = SessionBusAddress();
  if (address.empty()) return false;
  const GIOAPI* gio = GIO();
  if (gio == nullptr) return false;
  const GIOAPI& g = *gio;
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, Unref> bus(
      g.g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err),
      Unref{gio});
  if (!bus) {
    g.g_clear_error(&err);
    return false;
  }
  // Only a service that runs now: none is started for a notification.
  GVariant* owner = g.g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g.g_variant_new("(s)", kService), VariantType("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kTimeout.count()), nullptr, &err);
  if (owner == nullptr) {
    g.g_clear_error(&err);
    return false;
  }
  gboolean has = FALSE;
  g.g_variant_get(owner, "(b)", &has);
  g.g_variant_unref(owner);
  if (!has) return false;

  GVariantBuilder hints;
  g.g_variant_builder_init(&hints, VariantType("a{sv}"));
  g.g_variant_builder_add(&hints, "{sv}", "urgency", g.g_variant_new_byte(notice.urgent ? 2 : 1));
  g.g_variant_builder_add(&hints, "{sv}", "desktop-entry", g.g_variant_new_string("corvane"));
  const std::string summary = UTF8(g, notice.summary);
  const std::string body = EscapeMarkup(UTF8(g, notice.body));
  static const char* const kNoActions[] = {nullptr};
  GVariant* answer = g.g_dbus_connection_call_sync(
      bus.get(), kService, kPath, kService, "Notify",
      g.g_variant_new("(susss^asa{sv}i)", "Corvane", 0u, "dialog-warning", summary.c_str(),
                      body.c_str(), kNoActions, &hints, -1),
      VariantType("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kTimeout.count()),
      nullptr, &err);
  if (answer == nullptr) {
    g.g_clear_error(&err);
    return false;
  }
  g.g_variant_unref(answer);
  return true;
}

}  // namespace corvane::app::platform
