// Helpers for end-to-end tests: temporary folders, free loopback ports, child processes with
// captured output, stopped by their PID.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/temp_dir.h"

extern char** environ;

namespace e2e {

// A new folder under $TMPDIR, removed with everything in it at the latest when the test program
// ends (see support/temp_dir.h).
inline std::string TempDir(const std::string& tag = "corvane-e2e") {
  return corvane::test::MakeTempDir(tag);
}

// A port that was free a moment ago; a server given it may lose a race for it: start servers
// through StartOnFreePort below.
inline int FreePort() { return corvane::test::FreePort(); }

// A child process whose standard output and error are collected in the background.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env_overrides = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool overridden = false;
      for (const auto& o : env_overrides)
        if (kv.substr(0, kv.find('=') + 1) == o.substr(0, o.find('=') + 1)) overridden = true;
      if (!overridden) env.push_back(kv);
    }
    for (const auto& o : env_overrides) env.push_back(o);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    close(devnull);
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1 for a signal death; waits at most `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (exited_) return status_;
    if (pid_ <= 0) return -1;  // never started: waitpid(-1) would reap another child
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        for (auto& t : readers_)
          if (t.joinable()) t.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string Out() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  // Waits until standard output or error contains `text`; false at once when the process ended
  // without printing it.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto printed = [&] {
      return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (printed()) return true;
      if (Exited()) return printed();  // the readers have drained both streams
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the process has ended (without waiting).
  bool Exited() { return Wait(std::chrono::milliseconds(0)) != -2; }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// Starts a server that takes its port on the command line: `start(port)` with a fresh free port
// until the server prints `ready`. Another program may take a free port before the server binds
// it; such a start ends at once with one of `busy` in its output, and the next attempt takes
// another port. The last attempt is returned as it is, for the caller to report.
struct Started {
  std::unique_ptr<Process> proc;
  int port = 0;
  bool ready = false;
};
template <typename StartFn>
Started StartOnFreePort(StartFn start, const std::string& ready,
                        const std::vector<std::string>& busy,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Started s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.port = FreePort();
    s.proc = start(s.port);
    s.ready = s.proc->WaitForOutput(ready, limit);
    if (s.ready || !s.proc->Exited()) return s;
    const std::string said = s.proc->Out() + s.proc->Err();
    bool lost_race = false;
    for (const auto& b : busy) lost_race = lost_race || said.find(b) != std::string::npos;
    if (!lost_race) return s;
  }
  return s;
}

}  // namespace e2e
