// One running corvane program against a node, with its own home folder, driven through its
// guarded local API as the page would.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/server/local_client.h"
#include "app/server/session.h"
#include "base/json.h"
#include "process.h"

namespace e2e {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a corvane program prints when it lost the race for its port: the start fails, or the
// port's holder answers as a running copy.
inline const std::vector<std::string> kPortTaken = {"could not start on port",
                                                    "Corvane is already running at"};

class Agent {
 public:
  // `env` adds variables to the program's environment ("SSL_CERT_FILE=...").
  explicit Agent(const std::string& api, const std::string& tag = "agent-e2e",
                 std::vector<std::string> env = {})
      : home_(TempDir(tag)), api_(api), env_(std::move(env)) {
    start();
  }
  // Stops the program (by `sig`) and starts it again on the same home folder (and so the same
  // vault).
  void Restart(int sig = SIGTERM) {
    proc_->Signal(sig);
    proc_->Wait(std::chrono::seconds(15));
    start();
  }
  // Stops the program through the page's Quit and starts it again on the same home folder; the
  // exit status of the stopped program (-2 when it had not ended within 15 s).
  int QuitAndRestart() {
    call("/api/quit", "POST");
    const int status = proc_->Wait(std::chrono::seconds(15));
    start();
    return status;
  }
  ~Agent() {
    proc_->Signal(SIGTERM);
    proc_->Wait(std::chrono::seconds(15));
    std::filesystem::remove_all(home_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  bool started() const { return started_ && !token_.empty(); }
  // Everything the program printed, both streams.
  std::string err() { return proc_->Err() + proc_->Out(); }
  const std::string& home() const { return home_; }
  const std::string& token() const { return token_; }
  std::string DataDir() const { return home_ + "/.config/Corvane"; }
  std::string VaultText() const { return ReadFile(DataDir() + "/identity.json"); }

  // A guarded call; the answer object (an {"error"} one included).
  corvane::json::object call(const std::string& path, const std::string& method = "GET",
                             const corvane::json::value& body = nullptr) {
    auto r = corvane::app::LocalRequest(
        port_, method, path, {{"X-Corvane", token_}, {"Content-Type", "application/json"}},
        body.is_null() ? "" : corvane::ToJSON(body), std::chrono::seconds(60), 32 << 20);
    if (!r.ok()) return corvane::json::object{{"error", "transport: " + r.error().text()}};
    auto v = corvane::ParseJSON(r->body);
    if (!v.ok() || !v->is_object()) return corvane::json::object{{"error", "not JSON: " + r->body}};
    return v->as_object();
  }
  corvane::json::object post(const std::string& path, const corvane::json::object& body) {
    return call(path, "POST", body);
  }
  corvane::json::object status() { return call("/api/status"); }

 private:
  void start() {
    auto s = StartOnFreePort(
        [&](int port) {
          std::vector<std::string> argv = {CORVANE_BIN, "-no-browser", "-port",
                                           std::to_string(port), "-api", api_, "-insecure-node"};
          std::vector<std::string> env = env_;
          env.push_back("HOME=" + home_);
          env.push_back("XDG_CONFIG_HOME=");
          return std::make_unique<Process>(argv, env);
        },
        "to stop.\n", kPortTaken);
    proc_ = std::move(s.proc);
    port_ = s.port;
    started_ = s.ready;
    token_ = ReadFile(DataDir() + "/session-token");
  }

  std::string home_;
  std::string api_;
  std::vector<std::string> env_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
  bool started_ = false;
  std::string token_;
};

}  // namespace e2e
