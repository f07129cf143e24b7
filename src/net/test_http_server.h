// For tests only: a tiny HTTP/1.1 server on a loopback port, one thread per connection, one
// request per connection (or, with keep_alive, requests one after another until the client or a
// reply with `close` ends it). A handler decides each answer; it may also hold the connection open
// without answering until the server stops.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace corvane::net::internal {

// Filled by ReadRequest. Headers keep their order and spelling as sent, and a repeated name keeps
// every entry.
struct TestRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute address when used as a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case and the first match wins. A missing header and an empty one
  // both give "". The sizes are compared first because std::equal reads as many characters of
  // `name` as `k` has.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
};

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // accept the request and never answer
  // With keep_alive: answer as if the connection stayed open, then close it anyway (as a server
  // whose idle limit ran out does).
  bool close = false;
};

class TestHTTPServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The acceptor thread starts last, since it uses the listening socket and the pipe at
  // once.
  explicit TestHTTPServer(Handler handler, bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof(sin);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestHTTPServer() { Stop(); }

  // Later calls return at once, so the destructor may follow an explicit Stop. It must not be
  // called from a handler: the worker would end up joining itself.
  void Stop() {
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    // One byte makes the pipe's read end readable, which ends the acceptor's poll; that poll has
    // no timeout.
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    // Once the acceptor is gone no worker can be added, so the swap below takes them all.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      MutexLock lock(mu_);
      // Wakes workers blocked in read, which then returns 0 and makes ReadRequest fail.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are joined outside the lock because each worker takes mu_ at the end of serve.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so a stop wins over a connection that is ready at the same time.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      MutexLock lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Returns false if the peer closes or a read fails before the head and the whole body have
  // arrived.
  static bool ReadRequest(int fd, TestRequest& req) {
    std::string buf;
    char chunk[4096];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, head_end);
    std::string rest = buf.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index
    // 4.
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The head was cut before its final blank line, so the last header has no CR LF of its own.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    // Without the header this is atoll(""), which is 0, so the body stays empty.
    size_t want = static_cast<size_t>(std::atoll(req.Header("Content-Length").c_str()));
    while (rest.size() < want) {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) return false;
      rest.append(chunk, static_cast<size_t>(n));
    }
    req.body = rest.substr(0, want);
    return true;
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into
  // an error return instead of a SIGPIPE that would end the test process.
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int fd) {
    for (;;) {
      TestRequest req;
      if (!ReadRequest(fd, req)) break;
      // Counted before the handler runs, so requests left hanging are included.
      requests_.fetch_add(1);
      TestReply reply = handler_(req);
      if (reply.hang) {
        MutexLock lock(mu_);
        // The predicate is tested before sleeping, so a request that gets here after Stop has set
        // the flag does not wait.
        cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return stopped_; });
        break;
      }
      const bool again = keep_alive_ && !reply.close;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      // Depends on keep_alive_, not on `again`: a reply with `close` still promises an open
      // connection.
      out += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
      out += reply.body;
      WriteAll(fd, out);
      if (!again) break;
    }
    // Held through the close below, so Stop cannot shut down a descriptor number that was already
    // closed and reused.
    MutexLock lock(mu_);
    for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
      if (*it == fd) {
        open_fds_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  // Called on the connection threads, possibly several at once, so state it shares needs its own
  // locking.
  Handler handler_;
  const bool keep_alive_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  Mutex mu_;
  std::condition_variable cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  // Finished threads stay here until Stop joins them.
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

}  // namespace corvane::net::internal
