// Start at login: a launchd agent in ~/Library/LaunchAgents on macOS, an XDG autostart entry on
// Linux. Either starts the running executable with the given arguments when the user logs in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/platform/platform.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::app::platform {

// The agent's label; it also names the file (label + ".plist" or label + ".desktop").
inline constexpr char kAutostartLabel[] = "com.corvane.agent";
inline constexpr char kNoExecutable[] = "cannot find executable path";

// The answer of "/api/autostart".
struct AutostartStatus {
  bool supported = false;  // the entry's path could be worked out
  bool enabled = false;    // the entry's file exists
  std::string method;      // "launchagent" or "xdg-autostart" when supported
  std::string detail;      // the entry's path when supported; otherwise the error text
  // {"supported", "enabled", "method", "detail"} in this order; empty texts left out.
  json::value ToJSON() const;
};

AutostartStatus Autostart(OS os = Current());

// Writes (enable) or removes the entry. On macOS "launchctl load" or "unload" runs as well; its
// outcome is not reported, so "enabled" reflects the file alone.
Status SetAutostart(bool enable, const std::vector<std::string>& arguments, OS os = Current());

// The entry's path: ~/Library/LaunchAgents/<label>.plist on macOS,
// <config folder>/autostart/<label>.desktop on Linux.
Result<std::string> AutostartPath(OS os = Current());
Result<std::string> LaunchAgentPath();
// Deletes the file; a file that does not exist is not an error.
Status RemoveIfExists(const std::string& path);
// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// The launch agent property list running `program` (the executable, then its arguments).
// Fails for text that XML 1.0 cannot hold (control characters other than tab and line breaks,
// or invalid UTF-8).
Result<std::string> LaunchAgentPlist(std::string_view label,
                                     const std::vector<std::string>& program);
// The XDG autostart entry running `program`.
Result<std::string> DesktopEntry(const std::vector<std::string>& program);
// One argument as the Exec key of a desktop entry writes it: quoted when it holds a reserved
// character, "%" doubled, then the key's own backslash escapes.
std::string DesktopExecArg(std::string_view arg);

// The "/api/autostart" route: GET reads the status; a POST {"enable": boolean} changes it with
// the single argument "-no-browser" and answers the new status. `C` is the server's Call (a
// template so that this library does not link the server).
template <typename C>
Result<json::value> HandleAutostart(C& call, OS os = Current()) {
  if (call.method() != "GET") {
    auto req = call.Decode();
    if (!req) return req.error();
    if (FindFold(*req, "enable") == nullptr) return Error("\"enable\" must be true or false");
    auto enable = GetBool(*req, "enable", /*fold=*/true);
    if (!enable) return enable.error();
    if (auto st = SetAutostart(*enable, {"-no-browser"}, os); !st) return st.error();
  }
  return Autostart(os).ToJSON();
}

}  // namespace corvane::app::platform
