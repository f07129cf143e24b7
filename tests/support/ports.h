// Loopback ports for tests: one that refuses every connection for as long as it is held, and a
// free one for a server that binds it later (which may lose a race and so must retry).
// Header-only and free of test frameworks, so fuzz targets and benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane::test {

// A loopback TCP port that nobody listens on. The socket stays bound, without listening and
// without SO_REUSEADDR, for the object's lifetime: no other program can take the port meanwhile,
// and a connection to it is refused at once.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();  // no loopback socket at all: nothing in the suite could run
    }
    port_ = ntohs(sa.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string http() const { return "http://" + hostPort(); }
  std::string https() const { return "https://" + hostPort(); }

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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace corvane::test
