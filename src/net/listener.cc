/*
 * Opens a listening IPv4 socket and hands each connection it accepts to a detached thread.
 * ListenTCP has to come first, since it makes the socket and the wake pipe that RunAcceptLoop
 * polls. The loop and its threads share a running flag and a thread count under one mutex and
 * signal the condition variable as they finish, which is what a closing server waits on.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace corvane::net {

void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // A hard limit of 4096 gives 4096, an unlimited one 65536; a soft limit already higher is left
  // alone.
  const rlim_t want = r.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(r.rlim_max, 65536);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

Result<std::string> ListenTCP(const std::string& ip, int port, int& listen_fd, int wake[2]) {
  const std::string where = ip + ":" + std::to_string(port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Checked before the cast below, where 65536 would wrap to 0 and bind a port of the system's
  // choice.
  if (port < 0 || port > 65535) return Error("listen tcp " + where + ": invalid port");
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    return Error("listen tcp " + ip + ": not an IPv4 address");
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return Error("listen tcp " + where + ": " + why);
  }
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  // With port 0 the system picks the port, so the real one is read back for the returned text.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen_fd = fd;
  return ip + ":" + std::to_string(ntohs(sa.sin_port));
}

Status RunAcceptLoop(const AcceptLoop& loop, const char* closed_text) {
  const std::string proto(loop.proto);
  {
    // Test and set under one lock, so that two callers cannot both become the loop.
    MutexLock lock(loop.mu);
    if (loop.listen_fd < 0)
      return loop.closed ? Error(ErrorKind::kCancelled, closed_text) : Error(proto + ": not listening");
    if (*loop.serving) return Error(proto + ": already serving");
    *loop.serving = true;
  }
  // Its destructor runs on every return below, so a closer waiting on cv is woken after errors
  // too.
  struct Done {
    const AcceptLoop& loop;
    ~Done() {
      MutexLock lock(loop.mu);
      *loop.serving = false;
      loop.cv.notify_all();
    }
  } done{loop};
  for (;;) {
    if (loop.closed) return Error(ErrorKind::kCancelled, closed_text);
    pollfd p[2] = {{loop.listen_fd, POLLIN, 0}, {loop.wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (loop.closed) return Error(ErrorKind::kCancelled, closed_text);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(proto + ": poll: " + std::strerror(errno));
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(loop.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        loop.log(std::string("accept: ") + std::strerror(errno) + "; pausing");
        // The waiting connection keeps the socket readable, so polling it again at once would
        // spin; sleeping on the wake pipe lets a close cut the pause short.
        pollfd w{loop.wake_fd, POLLIN, 0};
        ::poll(&w, 1, 100);
        continue;
      }
      return Error(proto + ": accept: " + std::strerror(errno));
    }
    {
      // Counted before the thread exists, so that a closer cannot see zero while this connection
      // is about to start.
      MutexLock lock(loop.mu);
      ++*loop.active;
    }
    try {
      // The copy of `serve` keeps the server's state, and so mu, cv and active, alive until the
      // thread has counted itself out.
      std::thread([serve = loop.serve, fd, &mu = loop.mu, &cv = loop.cv, active = loop.active] {
        serve(fd);
        MutexLock lock(mu);
        --*active;
        cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      loop.log(std::string("cannot start a connection thread: ") + e.what());
      ::close(fd);
      MutexLock lock(loop.mu);
      --*loop.active;
    }
  }
}

}  // namespace corvane::net
