#include "app/platform/keyring.h"

#include <cstring>

#include "app/platform/glib_api.h"
#include "app/platform/notify.h"

namespace corvane::app::platform {
namespace {

constexpr char kSecretsName[] = "org.freedesktop.secrets";

const SecretSchema* Schema() {
  static const SecretSchema kS = {
      "app.corvane.Unlock",
      SECRET_SCHEMA_NONE,
      {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kS;
}

constexpr char kNoLibrary[] = "the keyring library (libsecret) could not be loaded";

Error KeyringError(const GIOAPI& g, const char* what, GError* err) {
  std::string why = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  g.g_clear_error(&err);
  return Error(std::string(what) + ": " + why);
}

// Whether `name` has an owner on the bus, or is one the bus can start.
bool OnBus(const GIOAPI& g, GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  GVariant* has = g.g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g.g_variant_new("(s)", name), VariantType("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
      nullptr, &err);
  if (has == nullptr) {
    g.g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g.g_variant_get(has, "(b)", &owned);
  g.g_variant_unref(has);
  if (owned) return true;
  GVariant* names = g.g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, VariantType("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  if (names == nullptr) {
    g.g_clear_error(&err);
    return false;
  }
  bool found = false;
  GVariantIter* it = nullptr;
  const gchar* n = nullptr;
  g.g_variant_get(names, "(as)", &it);
  while (!found && g.g_variant_iter_next(it, "&s", &n)) found = std::strcmp(n, name) == 0;
  g.g_variant_iter_free(it);
  g.g_variant_unref(names);
  return found;
}

}  // namespace

bool SecretServiceAvailable() {
  const std::string address = SessionBusAddress();
  if (address.empty()) return false;
  const GIOAPI* gio = GIO();
  if (gio == nullptr || Secret() == nullptr) return false;
  const GIOAPI& g = *gio;
  GError* err = nullptr;
  GDBusConnection* bus = g.g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus == nullptr) {
    g.g_clear_error(&err);
    return false;
  }
  const bool ok = OnBus(g, bus, kSecretsName);
  g.g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g.g_object_unref(bus);
  return ok;
}

Status StoreUnlockSecret(const std::string& folder, const std::string& passphrase) {
  const GIOAPI* gio = GIO();
  const SecretAPI* s = Secret();
  if (gio == nullptr || s == nullptr) return Error(kNoLibrary);
  const GIOAPI& g = *gio;
  GError* err = nullptr;
  if (!s->secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT,
                                     "Corvane: unlock on this computer", passphrase.c_str(),
                                     nullptr, &err, "folder", folder.c_str(), nullptr)) {
    return KeyringError(g, "the keyring did not keep the passphrase", err);
  }
  return Ok();
}

Result<bool> HasUnlockSecret(const std::string& folder) {
  const GIOAPI* gio = GIO();
  const SecretAPI* s = Secret();
  if (gio == nullptr || s == nullptr) return Error(kNoLibrary);
  const GIOAPI& g = *gio;
  GError* err = nullptr;
  GList* found = s->secret_password_search_sync(Schema(), SECRET_SEARCH_NONE, nullptr, &err,
                                                "folder", folder.c_str(), nullptr);
  if (err != nullptr) return KeyringError(g, "the keyring could not be read", err);
  const bool any = found != nullptr;
  g.g_list_free_full(found, g.g_object_unref);
  return any;
}

Result<std::optional<std::string>> LookupUnlockSecret(const std::string& folder) {
  const GIOAPI* gio = GIO();
  const SecretAPI* s = Secret();
  if (gio == nullptr || s == nullptr) return Error(kNoLibrary);
  const GIOAPI& g = *gio;
  GError* err = nullptr;
  gchar* found =
      s->secret_password_lookup_sync(Schema(), nullptr, &err, "folder", folder.c_str(), nullptr);
  if (err != nullptr) return KeyringError(g, "the keyring could not be read", err);
  if (found == nullptr) return std::optional<std::string>();
  std::optional<std::string> out(found);
  s->secret_password_free(found);  // wipes it
  return out;
}

Status ClearUnlockSecret(const std::string& folder) {
  const GIOAPI* gio = GIO();
  const SecretAPI* s = Secret();
  if (gio == nullptr || s == nullptr) return Error(kNoLibrary);
  const GIOAPI& g = *gio;
  GError* err = nullptr;
  (void)s->secret_password_clear_sync(Schema(), nullptr, &err, "folder", folder.c_str(), nullptr);
  if (err != nullptr) return KeyringError(g, "the keyring could not forget the passphrase", err);
  return Ok();
}

}  // namespace corvane::app::platform
