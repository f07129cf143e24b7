// GLib with GIO (the session bus) and libsecret (the keyring), opened at their first use: an
// agent that never talks to the desktop carries none of them nor the dozen libraries they load
// (about 2.5 MB resident together).
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "app/platform/shared_library.h"

namespace corvane::app::platform {

#define CORVANE_GIO_FUNCTIONS(X)                                                                \
  X(g_clear_error)                                                                              \
  X(g_dbus_connection_call_sync) X(g_dbus_connection_close_sync)                                \
      X(g_dbus_connection_new_for_address_sync) X(g_free) X(g_list_free_full) X(g_object_unref) \
          X(g_utf8_make_valid) X(g_utf8_validate) X(g_variant_builder_add)                      \
              X(g_variant_builder_init) X(g_variant_get) X(g_variant_iter_free)                 \
                  X(g_variant_iter_next) X(g_variant_new) X(g_variant_new_byte)                 \
                      X(g_variant_new_string) X(g_variant_unref)

#define CORVANE_SECRET_FUNCTIONS(X)                                                     \
  X(secret_password_clear_sync)                                                         \
  X(secret_password_free) X(secret_password_lookup_sync) X(secret_password_search_sync) \
      X(secret_password_store_sync)

struct GIOAPI {
  CORVANE_GIO_FUNCTIONS(CORVANE_API_MEMBER)
};

struct SecretAPI {
  CORVANE_SECRET_FUNCTIONS(CORVANE_API_MEMBER)
};

// G_VARIANT_TYPE without its check, which would call into GLib directly: the types written here
// are constant and valid.
inline const GVariantType* VariantType(const char* type) {
  return reinterpret_cast<const GVariantType*>(type);
}

// GIO and GLib, opened at the first call from any thread; null when they cannot be (the reason
// logged once).
const GIOAPI* GIO();
// libsecret, the same way; GIO() first, as its results are GLib's.
const SecretAPI* Secret();

}  // namespace corvane::app::platform
