// The local HTTP server on 127.0.0.1: the page files, the session handshake and the guarded
// JSON API.
#pragma once

#include <chrono>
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
  std::string method_, path_;
  std::map<std::string, std::string> headers_;
  BodyReader reader_;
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

  // Starts watching incoming mail from the stored settings (after every unlock).
  void resumeWatcher();

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Tests move time forward to expire session codes.
  void SetClockForTest(Clock c) { now_ = std::move(c); }

 private:
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Listener;

  Answer dispatch(Call& call);
  Answer guarded(Call& call, const Handler& h);
  Answer handshake(Call& call);
  Answer files(const Call& call);
  void acceptLoop();
  void serveConnection(int fd);
  void registerRoutes();
  // Puts `w` in place of the current watcher and stops that one; null only removes it.
  void installWatcher(std::shared_ptr<IMAPWatcher> w);
  std::shared_ptr<IMAPWatcher> currentWatcher();

  std::shared_ptr<App> app_;
  Clock now_ = [] { return std::chrono::steady_clock::now(); };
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
  std::set<int> conns_;  // guarded by conn_mu_: open connection sockets
  int active_ = 0;       // guarded by conn_mu_: connection threads still running
  std::condition_variable conn_cv_;
  bool stopping_ = false;  // guarded by conn_mu_

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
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
