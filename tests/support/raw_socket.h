// Raw loopback connections for tests that speak a protocol byte by byte, as a hostile or broken
// client would: connect, send everything, and read to a marker, to the end of one SMTP reply,
// for a while, or to the peer's close. Every read has a deadline or a hang guard.
// Header-only and free of test frameworks, so fuzz targets and benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::test {

// A connection to 127.0.0.1:`port`, with a receive time-out of `guard_seconds` as a hang guard
// for blocking reads (0: none); -1 when it is refused.
inline int ConnectLoopback(int port, int guard_seconds = 30) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  if (guard_seconds > 0) {
    timeval tv{guard_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// A listening socket on 127.0.0.1 with a port the kernel chose (into `port`); -1 on failure.
inline int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// Sends all of `bytes`; false when the peer closed first (what it answered can still be read).
inline bool SendAll(int fd, std::string_view bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes (`closed` true, a reset included) or a blocking
// read's hang guard fires (`closed` false).
inline std::string ReadToClose(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (closed) *closed = n == 0 || errno == ECONNRESET;
    return out;
  }
}

// Sends `bytes` on a fresh connection and reads until the server closes it.
inline std::string Exchange(int port, std::string_view bytes, bool* closed = nullptr) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendAll(fd, bytes);
  std::string out = ReadToClose(fd, closed);
  ::close(fd);
  return out;
}

// The first line of an HTTP answer.
inline std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// One connection with a read buffer, for line protocols: a read takes what it asked for and
// leaves the rest for the next one.
class RawConn {
 public:
  using Ms = std::chrono::milliseconds;

  explicit RawConn(int port) : fd_(ConnectLoopback(port, 0)) {}
  ~RawConn() { Close(); }
  RawConn(RawConn&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), closed_(o.closed_) {}
  RawConn& operator=(RawConn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
      closed_ = o.closed_;
    }
    return *this;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The peer closed (or reset) the connection; what it sent before stays readable.
  bool closed() const { return closed_; }
  bool Send(std::string_view bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Everything up to and including `marker`, waiting at most `wait`; "" when it did not come
  // (what was read stays buffered).
  std::string ReadUntil(std::string_view marker, Ms wait = Ms(10000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t at = buf_.find(marker);
      if (at != std::string::npos) return take(at + marker.size());
      if (!fill(end)) return "";
    }
  }

  // One whole SMTP reply, every line with its CR LF ("250-a\r\n250 b\r\n"); "" when it did not
  // come complete within `wait`.
  std::string ReadReply(Ms wait = Ms(10000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (size_t from = 0;;) {
      size_t lf = buf_.find("\r\n", from);
      if (lf == std::string::npos) {
        if (!fill(end)) return "";
        continue;
      }
      if (lf - from < 4 || buf_[from + 3] != '-') return take(lf + 2);
      from = lf + 2;
    }
  }

  // Everything that arrives within `wait` (or until the peer closes).
  std::string ReadFor(Ms wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fill(end)) {
    }
    return take(buf_.size());
  }

  // Everything until the peer closes, waiting at most `wait`; closed() tells which it was.
  std::string ReadToClose(Ms wait = Ms(30000)) { return ReadFor(wait); }

 private:
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Reads what is there before `end`; false at the deadline or the close.
  bool fill(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || closed_) return false;
    int left = static_cast<int>(
        std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char tmp[8192];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace corvane::test
