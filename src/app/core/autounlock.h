// "Unlock automatically on this computer": the passphrase kept in the desktop's keyring (the
// Secret Service) for this data folder, so that the agent unlocks itself when it starts. Off
// until the person turns it on with their passphrase; offered only where a keyring service is.
#pragma once

#include <memory>

#include "base/json.h"

namespace corvane::app {

class App;
class Identity;

inline constexpr char kAutoUnlockNoKeyring[] =
    "this computer has no keyring service to keep the passphrase in";
inline constexpr char kAutoUnlockWrongPassphrase[] =
    "that is not the passphrase of this identity";

// "/api/autounlock": {"available", "enabled"}: whether a keyring service is there, and whether
// it keeps the passphrase for this data folder.
json::value HandleAutoUnlockStatus();
// "/api/autounlock/set": {"enabled": true, "passphrase"} keeps the passphrase (the identity
// must be unlocked with that very passphrase); {"enabled": false} forgets it.
Result<json::value> HandleAutoUnlockSet(const Identity& identity, const json::object& req);
// At start: unlocks with the kept passphrase when there is one; true when it did.
bool AutoUnlock(App& app);

}  // namespace corvane::app
