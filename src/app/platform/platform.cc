#include "app/platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvane::app::platform {

OS Current() {
#ifdef __APPLE__
  return OS::kMacOS;
#else
  return OS::kLinux;
#endif
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return Error("$HOME is not defined");
}

Result<std::string> ConfigDir(OS os) {
  if (os == OS::kLinux) {
    // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x);
  }
  auto home = HomeDir();
  if (!home) return home.error();
  if (os == OS::kMacOS) return *home + "/Library/Application Support";
  return *home + "/.config";
}

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child starts clean: no signal blocked (the entry blocks SIGINT and SIGTERM to wait for
  // them), default dispositions (SIGPIPE is ignored here, and ignoring survives exec), and its
  // standard streams on /dev/null so that a browser's chatter stays out of the terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

Status OpenBrowser(const std::string& address) {
  return SpawnDetached({Current() == OS::kMacOS ? "open" : "xdg-open", address});
}

}  // namespace corvane::app::platform
