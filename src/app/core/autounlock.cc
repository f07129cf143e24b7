/*
 * Keeps this identity's passphrase in the desktop keyring, looked up by the data folder's path,
 * and unlocks the app with it at start. Turning the feature on tests the passphrase against the
 * unlocked identity before storing it, and AutoUnlock later reads it back and passes it to
 * App::Unlock. A successful change answers with a fresh status, so the caller sees what the
 * keyring reports and not an echo of its request.
 */
#include "app/core/autounlock.h"

#include "app/core/app.h"
#include "app/core/data_dir.h"
#include "app/core/identity.h"
#include "app/core/vault.h"
#include "app/platform/keyring.h"
#include "base/log.h"

namespace corvane::app {

json::value HandleAutoUnlockStatus() {
  json::object out{{"available", false}, {"enabled", false}};
  if (!platform::SecretServiceAvailable()) return out;
  out["available"] = true;
  if (auto dir = DataDir()) {
    // A keyring lookup that fails reads as not enabled, because this answer has no field for an
    // error.
    if (auto kept = platform::HasUnlockSecret(*dir); kept && *kept) out["enabled"] = true;
  }
  return out;
}

Result<json::value> HandleAutoUnlockSet(const Identity& identity, const json::object& req) {
  auto enabled = GetBool(req, "enabled", true);
  if (!enabled) return enabled.error();
  auto passphrase = GetString(req, "passphrase", true);
  if (!passphrase) return passphrase.error();
  if (!platform::SecretServiceAvailable()) return Error(kAutoUnlockNoKeyring);
  auto dir = DataDir();
  if (!dir) return dir.error();
  // Turning it off works while the identity is locked and does not check the passphrase.
  if (!*enabled) {
    SecureWipe(*passphrase);
    if (auto st = platform::ClearUnlockSecret(*dir); !st) return st.error();
    return HandleAutoUnlockStatus();
  }
  if (!identity.current()) {
    SecureWipe(*passphrase);
    return Error(kUnlockFirst);
  }
  const bool right = identity.PassphraseIs(*passphrase);
  if (!right) {
    SecureWipe(*passphrase);
    return Error(kAutoUnlockWrongPassphrase);
  }
  auto st = platform::StoreUnlockSecret(*dir, *passphrase);
  // The wipe comes before the status is looked at, so it happens on success and on failure.
  SecureWipe(*passphrase);
  if (!st) return st.error();
  return HandleAutoUnlockStatus();
}

bool AutoUnlock(App& app) {
  auto vault = LoadVault();
  if (!vault || !*vault) return false;
  if (!platform::SecretServiceAvailable()) return false;
  auto dir = DataDir();
  if (!dir) return false;
  auto kept = platform::LookupUnlockSecret(*dir);
  if (!kept) {
    LogWarning("could not read the keyring to unlock automatically",
               {{"reason", kept.error().text()}});
    return false;
  }
  // Nothing kept is the ordinary "off" state, so it is not logged.
  if (!*kept) return false;
  auto st = app.Unlock(**kept);
  SecureWipe(**kept);
  if (!st) {
    LogWarning("the passphrase kept in the keyring did not unlock the identity; unlock it yourself",
               {{"reason", st.error().text()}});
    return false;
  }
  LogInfo("unlocked automatically with the passphrase kept in the keyring");
  return true;
}

}  // namespace corvane::app
