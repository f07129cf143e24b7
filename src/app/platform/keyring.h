// "Unlock automatically on this computer": the passphrase kept in the desktop's Secret Service
// (GNOME Keyring, KWallet; org.freedesktop.secrets on the session bus) through libsecret, under
// the data folder it unlocks. The keyring guards it with the person's login; nothing of it is
// written to the data folder.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::app::platform {

// True when a Secret Service runs on the session bus, or the bus can start one.
bool SecretServiceAvailable();

// Keeps `passphrase` for `folder`, replacing what was kept for it.
Status StoreUnlockSecret(const std::string& folder, const std::string& passphrase);
// Whether something is kept for `folder`, without asking the person to unlock the keyring.
Result<bool> HasUnlockSecret(const std::string& folder);
// The passphrase kept for `folder`; none when nothing is.
Result<std::optional<std::string>> LookupUnlockSecret(const std::string& folder);
// Forgets it; nothing kept is no error.
Status ClearUnlockSecret(const std::string& folder);

}  // namespace corvane::app::platform
