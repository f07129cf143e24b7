// The few places where the program depends on the desktop it runs on.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::app::platform {

enum class OS { kMacOS, kLinux };
// The operating system this binary was built for.
OS Current();

// The per-user configuration folder: "~/Library/Application Support" on macOS; on Linux
// $XDG_CONFIG_HOME when it is an absolute path, else "~/.config". Fails without a home folder.
Result<std::string> ConfigDir(OS os = Current());
// The home folder ($HOME, else the password database).
Result<std::string> HomeDir();

// Starts the system's "show this address" command (`open` on macOS, `xdg-open` on Linux) with
// `address` as its only argument and does not wait for it. Fails only when it cannot be started.
Status OpenBrowser(const std::string& address);

// Starts `argv` without a shell and without waiting; the child is reaped in the background.
Status SpawnDetached(const std::vector<std::string>& argv);

}  // namespace corvane::app::platform
