// The local HTTP server on 127.0.0.1: the page files, the session handshake and the guarded
// JSON API, with its life cycle (listening, accepting, stopping).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/server/call.h"
#include "app/server/connection_slots.h"
#include "app/server/http_connection.h"
#include "app/server/session.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

class App;
class IMAPWatcher;
class WatcherSlot;
class ProxyHolder;
class IMAPProxyHolder;

class Server {
 public:
  Server(std::shared_ptr<App> app, std::string token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port, writes the session-token file and serves in the background.
  // Returns the base address ("http://127.0.0.1:PORT").
  Result<std::string> Start(int port);
  Status Stop();

  const OneShotEvent& QuitChan() { return *quit_; }
  void RaiseQuit() { quit_->Raise(); }
  std::string NewCode() { return session_.NewCode(); }
  bool TokenOK(std::string_view value) { return session_.TokenOK(value); }
  std::string Token() { return session_.Token(); }

  // A route through the guard; registered before Start.
  void Route(const std::string& path, Handler h);
  // The same with an answer that may be known without waiting: `quick` runs on the I/O side
  // for a request without a body and gives the answer as JSON text, or none when `h` must run on
  // a worker.
  using QuickHandler = std::function<std::optional<std::string>(Call&)>;
  void Route(const std::string& path, Handler h, QuickHandler quick);
  // The paths of every guarded route, in order.
  std::vector<std::string> RoutePaths() const;

  // Starts watching incoming mail from the stored settings (after every unlock).
  void ResumeSavedWatcher();
  // Unlocks in the background with the passphrase the desktop's keyring keeps, when the person
  // chose "Unlock automatically on this computer"; then resumes as an unlock does.
  void AutoUnlock();

  // Serves one connected socket on the calling thread until the exchange ends (the fuzz target
  // drives the whole front end through it). The caller keeps and closes `fd`.
  void Serve(int fd);

  using Clock = Session::Clock;
  // Tests move time forward to expire session codes.
  void SetClockForTest(Clock c) { session_.SetClockForTest(std::move(c)); }

  using Timeouts = ConnectionTimeouts;
  void SetTimeoutsForTest(Timeouts t) {
    MutexLock lock(settings_mu_);
    timeouts_ = t;
  }
  // The quit route's wait; tests hold it to see the order of events.
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  void SetSleepForTest(Sleep s) { sleep_ = std::move(s); }
  // Connection slots in place of the number worked out from the descriptor limit; before Start.
  void SetMaxConnectionsForTest(int n) { slots_.SetMax(n); }
  // Called each time the accept loop pauses because the system has no descriptor to give.
  void SetAcceptPauseHookForTest(std::function<void()> f) {
    MutexLock lock(settings_mu_);
    on_accept_pause_ = std::move(f);
  }

 private:
  struct Loop;

  Answer dispatch(Call& call);
  std::optional<Answer> QuickDispatch(Call& call);
  Answer WithCommonHeaders(const Call& call, Answer a);
  Answer guarded(Call& call, const Handler& h);
  Answer files(const Call& call);
  void AcceptLoop();
  Timeouts timeouts();
  void RegisterRoutes();
  // Puts `w` in place of the current watcher and stops that one; null only removes it.
  void InstallWatcher(std::shared_ptr<IMAPWatcher> w);
  std::shared_ptr<IMAPWatcher> CurrentWatcher();
  // Starts the outgoing proxy from the saved settings when it was running (after Start).
  void ResumeProxy();
  // Routes that do more than call one handler.
  json::value SessionCode();
  Result<json::value> unlock(const json::object& req);
  json::value lock();
  Result<json::value> WatchStart(const json::object& req);
  std::shared_ptr<IMAPWatcher> TakeWatcher();
  json::value QuitSoon();

  std::shared_ptr<App> app_;
  // The held outgoing proxy (its slot has its own lock); made in the constructor.
  std::shared_ptr<ProxyHolder> proxy_;
  // The held incoming (IMAP) proxy, likewise.
  std::shared_ptr<IMAPProxyHolder> imap_proxy_;
  // The current watcher and the one being started (the slot has its own lock); shared with a
  // resume that runs in the background.
  std::shared_ptr<WatcherSlot> watchers_;  // made in the constructor
  Session session_;
  Sleep sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::map<std::string, Handler> routes_;  // fixed once Start runs
  std::map<std::string, QuickHandler> quick_routes_;  // likewise
  std::string addr_;
  // Shared so that a delayed quit still running when the server goes away touches live memory.
  std::shared_ptr<OneShotEvent> quit_ = std::make_shared<OneShotEvent>();

  Mutex settings_mu_;
  Timeouts timeouts_ GUARDED_BY(settings_mu_);
  std::function<void()> on_accept_pause_ GUARDED_BY(settings_mu_);

  ConnectionSlots slots_;
  // What every connection uses of this server; outlives them all.
  ConnectionContext context_{slots_, [this] { return timeouts(); },
                             [this](Call& call) { return dispatch(call); },
                             [this](Call& call) { return QuickDispatch(call); }};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  // The I/O threads that read request headers and the workers that run handlers; made by Start,
  // ended by the destructor once no connection is left.
  std::unique_ptr<Loop> loop_;
  bool started_ = false;
};

}  // namespace corvane::app
