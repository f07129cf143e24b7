#include "app/platform/autostart.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/text.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace corvane::app::platform {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Runs `argv` without a shell and waits for it; its outcome is of no interest to the callers.
void RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Text that a UTF-8 XML or desktop file can carry: valid UTF-8 without control characters other
// than tab, line feed and carriage return.
bool Writable(std::string_view s) {
  if (!ValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Character references, so that a reader does not normalise them away.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Writes the entry with mode 0644, making its folder (0755) when it is missing.
Status WriteEntry(const std::string& path, std::string_view content) {
  const std::string dir = ParentOf(path);
  if (!Exists(dir)) {
    if (auto st = MakeDirs(dir, 0755); !st) return st.error();
  }
  if (auto st = WriteFileAtomic(path, content); !st) return st.error();
  if (::chmod(path.c_str(), 0644) != 0) return Error("chmod " + path + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace

json::value AutostartStatus::ToJSON() const {
  json::object o;
  o["supported"] = supported;
  o["enabled"] = enabled;
  if (!method.empty()) o["method"] = method;
  if (!detail.empty()) o["detail"] = detail;
  return o;
}

Result<std::string> LaunchAgentPath() {
  auto home = HomeDir();
  if (!home) return home.error();
  return *home + "/Library/LaunchAgents/" + kAutostartLabel + ".plist";
}

Result<std::string> AutostartPath(OS os) {
  if (os == OS::kMacOS) return LaunchAgentPath();
  auto cfg = ConfigDir(OS::kLinux);
  if (!cfg) return cfg.error();
  return *cfg + "/autostart/" + kAutostartLabel + ".desktop";
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error("remove " + path + ": " + std::strerror(errno));
  return Ok();
}

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (size == 0 || _NSGetExecutablePath(raw.data(), &size) != 0) return Error(kNoExecutable);
  raw.resize(std::strlen(raw.c_str()));
  // A relative path is resolved against the working folder, which the program never changes.
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return Error(kNoExecutable);
  return std::string(resolved);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Error(kNoExecutable);
  std::string path(buf, static_cast<size_t>(n));
  // After the program was replaced on disk (an upgrade) the link names the old file so marked;
  // the new one at the same place is the one to start next time.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted) && !Exists(path)) path.resize(path.size() - kDeleted.size());
  return path;
#endif
}

Result<std::string> LaunchAgentPlist(std::string_view label,
                                     const std::vector<std::string>& program) {
  if (!Writable(label)) return Error("the launch agent's label cannot be written");
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" +
      XMLEscape(label) +
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n";
  for (const std::string& arg : program) {
    if (!Writable(arg))
      return Error("the program's path or arguments cannot be written to a launch agent");
    out += "    <string>" + XMLEscape(arg) + "</string>\n";
  }
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::string DesktopExecArg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";  // a single "%" would start a field code
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  // The value's own escapes come on top of the quoting.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Result<std::string> DesktopEntry(const std::vector<std::string>& program) {
  std::string exec;
  for (const std::string& arg : program) {
    if (!Writable(arg))
      return Error("the program's path or arguments cannot be written to an autostart entry");
    if (!exec.empty()) exec.push_back(' ');
    exec += DesktopExecArg(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane\n"
         "Comment=Protects your e-mail; starts when you log in\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartStatus Autostart(OS os) {
  AutostartStatus s;
  auto path = AutostartPath(os);
  if (!path) {
    s.detail = path.error().text();
    return s;
  }
  s.supported = true;
  s.enabled = Exists(*path);
  s.method = os == OS::kMacOS ? "launchagent" : "xdg-autostart";
  s.detail = *path;
  return s;
}

Status SetAutostart(bool enable, const std::vector<std::string>& arguments, OS os) {
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  auto path = AutostartPath(os);
  if (!path) return path.error();

  if (!enable) {
    if (os == OS::kMacOS) RunAndWait({"launchctl", "unload", *path});
    return RemoveIfExists(*path);
  }
  std::vector<std::string> program = {*exe};
  program.insert(program.end(), arguments.begin(), arguments.end());
  auto content =
      os == OS::kMacOS ? LaunchAgentPlist(kAutostartLabel, program) : DesktopEntry(program);
  if (!content) return content.error();
  if (auto st = WriteEntry(*path, *content); !st) return st.error();
  if (os == OS::kMacOS) RunAndWait({"launchctl", "load", *path});
  return Ok();
}

}  // namespace corvane::app::platform
