// One HTTP/1.1 connection of the local server: its requests, their bodies and their answers.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/server/call.h"
#include "app/server/connection_slots.h"
#include "base/mutex.h"

namespace boost::asio {
class io_context;
}

namespace corvane::app {

// How long a connection may take: to send a request header (also the keep-alive idle limit),
// to send the body once the handler asks for it, and to take an answer.
struct ConnectionTimeouts {
  std::chrono::milliseconds header{10000};
  std::chrono::milliseconds body{30000};
  std::chrono::milliseconds write{30000};
};

// What a blocked worker waits for: one operation run on the I/O side.
struct Waiter {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  boost::system::error_code ec;
  size_t bytes = 0;

  void set(boost::system::error_code e, size_t n);
  bool finished();
};

// How a connection's blocking half runs: on a worker (a served socket) or on the caller's own
// thread (Server::Serve).
struct ConnectionMode {
  std::function<bool(std::function<void()>)> submit;  // false: nothing will run the job
  std::function<void(Waiter&)> block;                  // returns once the waiter is done
};

// What a connection uses of the server that accepted it; outlives every connection.
struct ConnectionContext {
  ConnectionSlots& slots;
  std::function<ConnectionTimeouts()> timeouts;
  std::function<Answer(Call&)> dispatch;
  // Tried first, on the I/O side, for a request without a body: an answer that needs no wait
  // (a page file, a status already known), or none when the request must go to a worker.
  std::function<std::optional<Answer>(Call&)> quick;
};

// Its request header is read on the I/O threads (on its own strand, under the header deadline);
// a request without a body that the quick dispatch answers is answered there, any other goes
// to a worker, which runs the handler and reads the body and writes the
// answer through the strand, blocking only itself. Whatever the parser or a handler throws ends
// this connection only.
class HTTPConnection {
 public:
  // Serves `fd` (which the caller keeps; the connection reads and writes a duplicate). Throws
  // when the connection cannot be made.
  static std::shared_ptr<HTTPConnection> New(const ConnectionContext& context, int fd,
                                             boost::asio::io_context& ioc,
                                             const ConnectionMode& mode);
  virtual ~HTTPConnection() = default;

  // False when no duplicate of the socket could be had: Start would do nothing.
  virtual bool open() const = 0;
  // The slot is given back (and `fd` closed) when the connection ends.
  virtual void OwnSlot() = 0;
  virtual void Start() = 0;
};

}  // namespace corvane::app
