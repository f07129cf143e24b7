// The listening socket and accept loop that the connection-per-thread servers (SMTP, IMAP)
// share: poll(2) on the socket and a wake pipe, one detached thread per connection, counted so
// that Close can wait for them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::net {

// The usual soft limit of 1024 would stop a server, and the page beside it, at a few hundred
// clients: the soft limit goes up to the hard one (at most 65536).
void RaiseDescriptorLimit();

// A listening IPv4 socket on ip:port (port 0 picks one) and a wake pipe, both close-on-exec.
// Returns "ip:port" with the port bound; on failure nothing is left open.
Result<std::string> ListenTCP(const std::string& ip, int port, int& listen_fd, int wake[2]);

// A server's own state as its accept loop sees it. Every reference outlives the loop and, through
// `serve` (which holds the server's state), the connection threads it starts.
struct AcceptLoop {
  std::string_view proto;  // "smtp", "imap": the start of the loop's error texts
  const int& listen_fd;
  const int& wake_fd;
  const std::atomic<bool>& closed;
  Mutex& mu;
  std::condition_variable& cv;                // told when the loop or a connection thread ends
  bool* const serving PT_GUARDED_BY(mu);      // the loop is running
  size_t* const active PT_GUARDED_BY(mu);     // connection threads running
  // How a failure to accept or to start a thread is logged.
  std::function<void(const std::string&)> log;
  // Runs one connection to its end on its own thread; the descriptor is its to close.
  std::function<void(int fd)> serve;
};

// Accepts until `closed` is set (the error `closed_text`, of kind kCancelled) or accepting fails for good; one loop
// at a time, and only once listening. Running out of descriptors or memory pauses accepting for
// 100 ms rather than ending it.
Status RunAcceptLoop(const AcceptLoop& loop, const char* closed_text);

// The same for a server whose state holds listen_fd, wake, closed, mu, cv, serving and active
// under those names; `serve(st, fd)` runs one connection.
template <typename State>
Status ServeAccepted(std::string_view proto, const std::shared_ptr<State>& st,
                     std::function<void(const std::string&)> log,
                     void (*serve)(const std::shared_ptr<State>&, int), const char* closed_text) {
  const AcceptLoop loop{
      proto,       st->listen_fd, st->wake[0],    st->closed,
      st->mu,      st->cv,        &st->serving,   &st->active,
      std::move(log), [st, serve](int fd) { serve(st, fd); }};
  return RunAcceptLoop(loop, closed_text);
}

// The first steps of Close for such a server: marks it closed and wakes its loop (false when it
// was closed already), then, with `lock` on mu, waits up to 5 s for the loop to end and closes
// the listening socket, so that the port is free again as soon as Close returns.
template <typename State>
bool WakeToClose(State& st) {
  if (st.closed.exchange(true)) return false;
  if (st.wake[1] >= 0) {
    char b = 1;
    (void)!::write(st.wake[1], &b, 1);
  }
  return true;
}
template <typename State>
void ReleaseListener(State& st, MutexLock& lock) REQUIRES(st.mu) {
  st.cv.wait_for(lock.native(), std::chrono::seconds(5),
                 [&]() REQUIRES(st.mu) { return !st.serving; });
  if (!st.serving && st.listen_fd >= 0) {
    ::close(st.listen_fd);
    st.listen_fd = -1;
  }
}

}  // namespace corvane::net
