// The local HTTP server on 127.0.0.1: the page files, the session handshake and the guarded
// JSON API.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/json.h"

namespace corvane::app {

class App;
class IMAPWatcher;
class ProxyHolder;

// The largest request body `decode` accepts is kDecodeLimit - 1 bytes.
inline constexpr size_t kDecodeLimit = 25165825;
inline constexpr char kTooLarge[] =
    "this is too large: a secure link can carry at most 10 MB of files together";
inline constexpr char kGuardRefusal[] = "only this application's own page may use this";
inline constexpr char kCrossOrigin[] = "cross-origin requests are not accepted";

// What a handler sees of one request. The body is read on demand, at most once.
class Call {
 public:
  struct Body {
    std::string bytes;
    bool complete = true;  // false when reading stopped at the limit
  };
  using BodyReader = std::function<Result<Body>(size_t limit)>;

  Call(std::string method, std::string path, std::map<std::string, std::string> headers,
       BodyReader reader)
      : method_(std::move(method)), path_(std::move(path)), headers_(std::move(headers)),
        reader_(std::move(reader)) {}

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  // Header value by lower-case name, empty when absent.
  std::string header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const { return headers_.count(lower_name) > 0; }

  // Reads up to `limit` bytes of the body.
  Result<Body> ReadBody(size_t limit) { return reader_(limit); }
  // POST only; the body through the decode limit, parsed as one JSON object (null counts as
  // empty). Member names are matched by the caller without regard to case (base/json.h).
  Result<json::object> Decode();

 private:
  friend class Server;
  std::string method_, path_;
  std::map<std::string, std::string> headers_;
  BodyReader reader_;
  std::function<void()> on_trusted_;  // set by the server: the guard let this request through
};

using Handler = std::function<Result<json::value>(Call&)>;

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

  const OneShotEvent& quitChan() { return *quit_; }
  void RaiseQuit() { quit_->Raise(); }
  std::string newCode();
  bool tokenOK(std::string_view value);
  std::string Token();

  // A route through the guard; registered before Start.
  void Route(const std::string& path, Handler h);
  // The paths of every guarded route, in order.
  std::vector<std::string> RoutePaths() const;

  // Starts watching incoming mail from the stored settings (after every unlock).
  void resumeWatcher();

  // Serves one connected socket on the calling thread until the exchange ends (the fuzz target
  // drives the whole front end through it). The caller keeps and closes `fd`.
  void Serve(int fd);

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Tests move time forward to expire session codes.
  void SetClockForTest(Clock c) { now_ = std::move(c); }

  // How long a connection may take: to send a request header (also the keep-alive idle limit),
  // to send the body once the handler asks for it, and to take an answer.
  struct Timeouts {
    std::chrono::milliseconds header{10000};
    std::chrono::milliseconds body{30000};
    std::chrono::milliseconds write{30000};
  };
  void SetTimeoutsForTest(Timeouts t) {
    std::lock_guard<std::mutex> lock(conn_mu_);
    timeouts_ = t;
  }
  // The quit route's wait; tests hold it to see the order of events.
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  void SetSleepForTest(Sleep s) { sleep_ = std::move(s); }
  // Connection slots in place of the number worked out from the descriptor limit; before Start.
  void SetMaxConnectionsForTest(int n) { max_slots_ = n; }
  // Called each time the accept loop pauses because the system has no descriptor to give.
  void SetAcceptPauseHookForTest(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(conn_mu_);
    on_accept_pause_ = std::move(f);
  }

 private:
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  class Connection;
  struct Loop;
  struct Conn {
    bool trusted = false;    // its request passed the guard: never reclaimed
    bool reclaimed = false;  // shut to make room; its slot is free already
    uint64_t since = 0;      // when it last began waiting (a sequence number)
    bool waiting = true;     // in waiting_
  };

  Answer dispatch(Call& call);
  Answer guarded(Call& call, const Handler& h);
  Answer handshake(Call& call);
  Answer files(const Call& call);
  void acceptLoop();
  enum class Admission { kAdmitted, kRefused, kBusy };
  // kBusy: every slot is taken and each of the oldest waiting connections has bytes unread;
  // with `any` the oldest is closed even then.
  Admission admit(int fd, bool any);
  void release(int fd);
  void forget(int fd);  // with conn_mu_ held
  // The connection waits for bytes of its client: a request header (`next_request`), or a body
  // its handler asked for. Only a waiting connection may be closed to make room.
  void markWaiting(int fd, bool next_request);
  void markBusy(int fd);
  void markTrusted(int fd);
  Timeouts timeouts();
  void registerRoutes();
  // Puts `w` in place of the current watcher and stops that one; null only removes it.
  void installWatcher(std::shared_ptr<IMAPWatcher> w);
  std::shared_ptr<IMAPWatcher> currentWatcher();
  // Starts the outgoing proxy from the saved settings when it was running (after Start).
  void resumeProxy();

  std::shared_ptr<App> app_;
  // The held outgoing proxy (its slot has its own lock); made in the constructor.
  std::shared_ptr<ProxyHolder> proxy_;
  Clock now_ = [] { return std::chrono::steady_clock::now(); };
  Timeouts timeouts_;  // guarded by conn_mu_
  Sleep sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::function<void()> on_accept_pause_;  // guarded by conn_mu_
  std::map<std::string, Handler> routes_;  // fixed once Start runs
  std::string addr_;
  // Shared so that a delayed quit still running when the server goes away touches live memory.
  std::shared_ptr<OneShotEvent> quit_ = std::make_shared<OneShotEvent>();

  std::mutex mu_;
  std::string token_;                                                          // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> codes_;         // guarded by mu_
  std::set<std::string> spent_;                                                // guarded by mu_
  uint64_t token_seq_ = 0;                                                     // guarded by mu_
  std::shared_ptr<IMAPWatcher> watcher_;                                       // guarded by mu_
  // Serialises writing and removing the session-token file; taken without mu_.
  std::mutex token_file_mu_;
  uint64_t file_seq_ = 0;  // guarded by token_file_mu_: the token_seq_ the file holds

  std::mutex conn_mu_;
  std::map<int, Conn> conns_;  // guarded by conn_mu_: open connection sockets
  int active_ = 0;             // guarded by conn_mu_: connections not yet ended
  int slots_ = 0;              // guarded by conn_mu_: connections not reclaimed
  int max_slots_ = 0;          // set by Start unless a test set it
  uint64_t wait_seq_ = 0;      // guarded by conn_mu_
  // guarded by conn_mu_: the connections that may be closed to make room, by `since`
  std::set<std::pair<uint64_t, int>> waiting_;
  std::condition_variable conn_cv_;
  bool stopping_ = false;  // guarded by conn_mu_

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  // The I/O threads that read request headers and the workers that run handlers; made by Start,
  // ended by the destructor once no connection is left.
  std::unique_ptr<Loop> loop_;
  bool started_ = false;
};

// Session-token file helpers.
std::string newSessionToken();
Result<std::string> sessionTokenPath();
Status writeSessionToken(const std::string& token);
std::string readSessionToken();
void removeSessionToken(const std::string& token);

// A running copy of this program on `port`: its base address, or empty.
std::string RunningInstance(int port);
// The address that opens that copy's interface with a fresh session code.
std::string InstanceOpenURL(const std::string& base);

bool localHost(std::string_view host);

}  // namespace corvane::app
