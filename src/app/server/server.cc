#include "app/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/core/app.h"
#include "app/core/autounlock.h"
#include "app/core/data_dir.h"
#include "app/core/publisher.h"
#include "app/incoming/imap_proxy.h"
#include "app/incoming/watcher.h"
#include "app/outgoing/smtp_proxy.h"
#include "app/secure/secure_mail.h"
#include "app/server/guard.h"
#include "app/server/page_policy.h"
#include "app/server/static_files.h"
#include "app/server/worker_pool.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"

namespace corvane::app {

namespace asio = boost::asio;

namespace {

std::string PortError(int port) { return "could not start on port " + std::to_string(port) + ": "; }

// The largest backlog the system allows, so a burst of connections waits in the queue rather
// than for the client's retransmission.
int ListenBacklog() {
  int n = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n > 0 ? n : SOMAXCONN;
}

// Removes the "<name>.tmp" files that a write cut short (the program was killed between writing
// and renaming) left in the data folder, but none that a writer holds. Run once this copy owns
// its port.
void RemoveLeftoverTemporaries() {
  auto dir = DataDir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Another copy sharing this data folder may be writing one right now: it holds the lock.
    if (name.size() > 4 && name.ends_with(".tmp") && entry.is_regular_file(ec) &&
        RemoveAbandonedTemporary(entry.path().string())) {
      LogInfo("removed an unfinished write", {{"file", name}});
    }
  }
}

}  // namespace

// The I/O threads and the workers of a started server. Each I/O thread runs an I/O context of
// its own, and a connection stays on one: its reads, parsing and quick answers never wake
// another thread.
struct Server::Loop {
  struct Shard {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  };
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  WorkerPool workers;
  ConnectionMode mode;

  Loop() {
    mode.submit = [this](std::function<void()> job) { return workers.Submit(std::move(job)); };
    mode.block = [](Waiter& w) {
      MutexLock lock(w.mu);
      w.cv.wait(lock.native(), [&]() REQUIRES(w.mu) { return w.done; });
    };
    // Headers are read by a thread or two; what is read is small and parsing it quick.
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
    for (auto& shard : shards)
      threads.emplace_back([&ioc = shard->ioc] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            // Thrown inside one connection's operation: that connection has ended.
            LogWarning("connection ended on an error", {{"reason", e.what()}});
          }
        }
      });
  }
  ~Loop() {
    for (auto& shard : shards) {
      shard->work.reset();
      shard->ioc.stop();
    }
    for (auto& t : threads) t.join();
  }
  // The I/O context of a new connection, taken in turn.
  asio::io_context& take() { return shards[next++ % shards.size()]->ioc; }
};

void Server::Serve(int fd) {
  slots_.Track(fd);
  {
    // The same connection code, with the caller's thread as both I/O thread and worker.
    asio::io_context ioc;
    std::function<void()> next;
    ConnectionMode mode;
    mode.submit = [&](std::function<void()> job) {
      next = std::move(job);
      return true;
    };
    mode.block = [&](Waiter& w) {
      ioc.restart();
      while (!w.finished() && ioc.run_one() > 0) {
      }
    };
    try {
      auto conn = HTTPConnection::New(context_, fd, ioc, mode);
      if (conn->open()) conn->Start();
    } catch (const std::exception& e) {
      LogWarning("connection dropped", {{"reason", e.what()}});
    }
    for (;;) {
      try {
        ioc.restart();
        ioc.run();
      } catch (const std::exception& e) {
        LogWarning("connection ended on an error", {{"reason", e.what()}});
        continue;
      }
      if (!next) break;
      auto job = std::move(next);
      next = nullptr;
      try {
        job();
      } catch (const std::exception& e) {
        LogWarning("connection ended on an error", {{"reason", e.what()}});
      }
    }
  }
  slots_.Untrack(fd);
}

Server::Server(std::shared_ptr<App> app, std::string token)
    : app_(std::move(app)), proxy_(std::make_shared<ProxyHolder>(app_)),
      imap_proxy_(std::make_shared<IMAPProxyHolder>(app_)),
      watchers_(std::make_shared<WatcherSlot>()),
      session_(std::move(token)) {
  // A message whose subject asks for it goes as a secure link, never as mail.
  proxy_->SetSecureLinks(
      SecureLinkHooks{[](std::string_view message) { return SecureRequested(message); },
                      [](App& app, std::string_view message, const std::string&,
                         const std::vector<std::string>& recipients) {
                        return SecureRaw(app, message, recipients);
                      }});
  RegisterRoutes();
}

Server::~Server() {
  (void)Stop();
  // Stop waits only a moment for handlers; the members they use must outlive them all, and the
  // I/O threads must run until the last connection has written its answer.
  slots_.WaitUntilEmpty(std::nullopt);
  loop_.reset();
}

void Server::Route(const std::string& path, Handler h) { routes_[path] = std::move(h); }

void Server::Route(const std::string& path, Handler h, QuickHandler quick) {
  routes_[path] = std::move(h);
  quick_routes_[path] = std::move(quick);
}

std::vector<std::string> Server::RoutePaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, handler] : routes_) paths.push_back(path);
  return paths;
}

Server::Timeouts Server::timeouts() {
  MutexLock lock(settings_mu_);
  return timeouts_;
}

Result<std::string> Server::Start(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(PortError(port) + std::strerror(errno));
  // SO_REUSEADDR lets a restart bind past TIME_WAIT; it never allows two listeners on Linux.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, ListenBacklog()) != 0) {
    std::string why = port < 0 || port > 65535 ? "invalid port" : std::strerror(errno);
    ::close(fd);
    return Error(PortError(port) + "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  addr_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  RemoveLeftoverTemporaries();
  if (auto st = session_.WriteFile(); !st) {
    ::close(fd);
    return st.error().Wrap("could not keep the session key: ");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return Error(PortError(port) + std::strerror(errno));
  }
  try {
    loop_ = std::make_unique<Loop>();
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
    return Error(PortError(port) + e.what());
  }
  rlimit files{};
  rlim_t nofile = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
  if (slots_.max() <= 0) slots_.SetMax(ConnectionSlots::ForDescriptorLimit(nofile));
  listen_fd_ = fd;
  started_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  ResumeProxy();
  return addr_;
}

void Server::InstallWatcher(std::shared_ptr<IMAPWatcher> w) { watchers_->Install(std::move(w)); }

std::shared_ptr<IMAPWatcher> Server::CurrentWatcher() { return watchers_->Current(); }

void Server::ResumeSavedWatcher() { (void)ResumeWatcher(app_, watchers_); }

void Server::AutoUnlock() {
  // The keyring may ask the person to unlock it first: nothing waits for that.
  std::thread([app = app_, slot = watchers_] {
    if (!app::AutoUnlock(*app)) return;
    (void)ResumeWatcher(app, slot);
    (void)app->publisher().RepairPublication();
  }).detach();
}

Status Server::Stop() {
  InstallWatcher(nullptr);
  if (!started_) return Ok();
  started_ = false;
  proxy_->CloseAll();
  imap_proxy_->CloseAll();
  session_.RemoveFile();
  slots_.Stop();
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  // Connection threads end once their sockets are shut; a handler in a long network call is
  // not waited for past a moment.
  slots_.WaitUntilEmpty(std::chrono::seconds(2));
  return Ok();
}

void Server::AcceptLoop() {
  for (;;) {
    if (!slots_.WaitForRoom()) return;
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory the connection stays queued and the listener stays
      // readable: pause instead of spinning, but wake at once for Stop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::function<void()> hook;
        {
          MutexLock lock(settings_mu_);
          hook = on_accept_pause_;
        }
        if (hook) hook();
        pollfd w{wake_[0], POLLIN, 0};
        if (::poll(&w, 1, 50) > 0) return;
      }
      continue;
    }
    using Admission = ConnectionSlots::Admission;
    Admission a = slots_.Admit(c, false);
    for (int tries = 1; a == Admission::kBusy; ++tries) {
      slots_.Pause(std::chrono::milliseconds(1));
      a = slots_.Admit(c, tries >= 50);
    }
    if (a != Admission::kAdmitted) {
      ::close(c);
      continue;
    }
    std::shared_ptr<HTTPConnection> conn;
    try {
      conn = HTTPConnection::New(context_, c, loop_->take(), loop_->mode);
    } catch (const std::exception& e) {
      LogWarning("a connection could not be served", {{"reason", e.what()}});
      slots_.Release(c);
      continue;
    }
    // From here the slot is given back when the connection goes; without a descriptor for its
    // own copy of the socket it goes at once.
    conn->OwnSlot();
    try {
      if (conn->open()) conn->Start();
    } catch (const std::exception& e) {
      LogWarning("a connection could not be served", {{"reason", e.what()}});
    }
  }
}

Answer Server::dispatch(Call& call) {
  Answer a;
  if (call.path() == "/api/session") {
    a = session_.Handshake(call);
  } else if (auto it = routes_.find(call.path()); it != routes_.end()) {
    a = guarded(call, it->second);
  } else {
    a = files(call);
  }
  return WithCommonHeaders(call, std::move(a));
}

// What needs no wait: page files, refusals by the guard and the quick routes' known answers,
// through the same checks as on a worker.
std::optional<Answer> Server::QuickDispatch(Call& call) {
  if (call.path() == "/api/session") return std::nullopt;
  Answer a;
  if (auto it = routes_.find(call.path()); it != routes_.end()) {
    if (const char* refusal = GuardRefusal(call, session_.TokenOK(call.header("x-corvane")))) {
      a = Refusal(refusal);
    } else {
      auto q = quick_routes_.find(call.path());
      if (q == quick_routes_.end()) return std::nullopt;
      std::optional<std::string> text = q->second(call);
      if (!text) return std::nullopt;
      call.Trusted();
      text->push_back('\n');
      a = {200, "application/json", std::move(*text), {}};
    }
  } else {
    a = files(call);
  }
  return WithCommonHeaders(call, std::move(a));
}

Answer Server::WithCommonHeaders(const Call& call, Answer a) {
  a.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // API answers carry the session token, the recovery phrase and the user's data: never kept.
  if (call.path().rfind("/api/", 0) == 0) a.headers.push_back({"Cache-Control", "no-store"});
  return a;
}

Answer Server::guarded(Call& call, const Handler& h) {
  if (const char* refusal = GuardRefusal(call, session_.TokenOK(call.header("x-corvane"))))
    return Refusal(refusal);
  call.Trusted();
  Result<json::value> r = h(call);
  json::value v;
  if (r.ok()) {
    v = std::move(r).value();
  } else {
    v = json::object{{"error", r.error().text()}};
  }
  return {200, "application/json", ToJSON(v) + "\n", {}};
}

Answer Server::files(const Call& call) {
  std::string path = call.path();
  if (path == "/") path = "/index.html";
  const StaticFile* f = path.empty() || path[0] != '/' ? nullptr : FindStaticFile(path.substr(1));
  if (!f) return {404, "text/plain; charset=utf-8", "404 page not found\n", {}};
  Answer a{200, f->content_type, std::string(f->data, f->size), {}};
  if (std::string_view(f->content_type).rfind("text/html", 0) == 0) {
    // Worked out once from the page built into the program, so it follows every change of it.
    static const std::string kPolicy = [] {
      const StaticFile* page = FindStaticFile("index.html");
      return PagePolicy(page ? std::string_view(page->data, page->size) : std::string_view());
    }();
    a.headers.push_back({"Content-Security-Policy", kPolicy});
    a.headers.push_back({"X-Frame-Options", "DENY"});
    a.headers.push_back({"Referrer-Policy", "no-referrer"});
  }
  return a;
}

}  // namespace corvane::app
