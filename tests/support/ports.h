// Loopback ports for tests: one that refuses every connection for as long as it is held, and a
// free one for a server that binds it later (which may lose a race and so must retry).
// Header-only and free of test frameworks, so fuzz targets and benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane::test {

// connect() on a blocking socket that a signal may interrupt (libFuzzer's alarm with -timeout):
// after EINTR the connection goes on in the background, so this waits for it and returns its
// outcome, 0 or -1 with errno set, as connect() itself would.
inline int ConnectSurvivingSignals(int fd, const sockaddr* to, socklen_t len) {
  if (::connect(fd, to, len) == 0) return 0;
  if (errno != EINTR) return -1;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
}

// A connection to 127.0.0.1:port from a loopback address of its own (127.0.0.2 up, in turn), so
// that a fuzz target's many short connections never run out of source ports; aborts naming `who`
// when it cannot connect.
inline int ConnectFromLoopback(int port, const char* who) {
  static std::atomic<unsigned> next{0};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next++ % 250);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ConnectSurvivingSignals(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "%s: connect: %s\n", who, std::strerror(errno));
    std::abort();
  }
  return fd;
}

// A loopback TCP socket bound to a port the kernel picks (stored in `port`), listening with
// `backlog` unless that is negative. Aborts without a loopback socket: nothing in the suite
// could run.
inline int BindLoopback(int& port, int backlog = -1) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// A loopback TCP port that nobody listens on. The socket stays bound, without listening and
// without SO_REUSEADDR, for the object's lifetime: no other program can take the port meanwhile,
// and a connection to it is refused at once.
class ClosedPort {
 public:
  ClosedPort() { fd_ = BindLoopback(port_); }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string http() const { return "http://" + HostPort(); }
  std::string https() const { return "https://" + HostPort(); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port someone else listens on (and never accepts from) for as long as the object
// lives: a server of the program under test cannot bind it.
class ListeningPort {
 public:
  ListeningPort() { fd_ = BindLoopback(port_, 1); }
  ~ListeningPort() { ::close(fd_); }
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Keeps a given loopback port from other programs while a server of the test's own is down, so
// that it can come back on the same address. The socket is bound with SO_REUSEADDR and never
// listens: on Linux a later server with SO_REUSEADDR may still bind and listen on the port,
// while a socket without it (a free-port probe, the port of an outgoing connection) may not.
class PortHold {
 public:
  explicit PortHold(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~PortHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A port the kernel chose a moment ago and released. Another program may take it before the
// caller binds it: start servers through a retry (see e2e::StartOnFreePort), or prefer binding
// port 0 in the test's own process.
inline int FreePort() {
  int port = 0;
  ::close(BindLoopback(port));
  return port;
}

}  // namespace corvane::test
