// A small SMTP submission server for loopback use: EHLO/HELO, AUTH PLAIN, MAIL, RCPT, DATA,
// RSET, NOOP, VRFY (refused), QUIT; PIPELINING, 8BITMIME, SIZE and ENHANCEDSTATUSCODES offered,
// STARTTLS not. Each connection runs on its own thread (one descriptor each) and calls one
// `SMTPSession` made for it by the backend. Every read and write has a deadline, and so has a
// whole transaction; Close ends every connection at once. Nothing a client does ends the
// process: every failure in a connection ends that connection only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::net {

struct SMTPServerOptions {
  std::string domain = "localhost";  // the greeting name
  size_t max_line = 2000;            // bytes of one line with its line end
  std::chrono::milliseconds read_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(120);
  // The wait for a command until the client has logged in.
  std::chrono::milliseconds login_timeout = std::chrono::seconds(30);
  // From MAIL to the reply to the message.
  std::chrono::milliseconds transaction_timeout = std::chrono::minutes(10);
  size_t max_message_bytes = 41943040;
  size_t max_recipients = 100;
  bool allow_insecure_auth = true;  // AUTH on the unencrypted connection (loopback only)
  // At most this many connections, and never more than the descriptor limit leaves room for.
  // A new connection beyond it takes the place of the longest idle one (one not logged in
  // first); when every one is busy it gets 421 and is closed.
  size_t max_connections = 1000;
  // Memory: a message is held in memory up to `memory_per_message` bytes, and all messages being
  // received together up to `memory_total`; beyond that it is spooled to an unnamed file (0600)
  // in `spool_dir`. All spooled messages together stay below `spool_total`; past it (or when the
  // spool fails) a message is refused with 452. Without a `spool_dir` every message is held in memory
  // (up to max_message_bytes). Messages are handed to the session one at a time
  // once their sizes together pass `processing_total`.
  size_t memory_per_message = 512u << 10;
  size_t memory_total = 32u << 20;
  std::string spool_dir;
  size_t spool_total = 512u << 20;
  size_t processing_total = 96u << 20;
};

// One connection's view of the mail it is given. Errors become SMTP replies: an Error with an
// SMTP code is answered with that code, enhanced code and text.
class SMTPSession {
 public:
  virtual ~SMTPSession() = default;
  // The SASL mechanisms to offer; the server itself speaks only "PLAIN".
  virtual std::vector<std::string> AuthMechanisms() = 0;
  virtual Status AuthPlain(const std::string& identity, const std::string& user,
                           const std::string& password) = 0;
  virtual Status Mail(const std::string& from) = 0;
  virtual Status Rcpt(const std::string& to) = 0;
  // The whole message as received (dot-stuffing undone, line ends as sent); no error is
  // answered 250 2.0.0 "OK: queued", an error without a code 554 5.0.0 "Error: transaction
  // failed: " and its text.
  virtual Status Data(std::string message) = 0;
  // The message's lines as they arrive (dot-stuffing undone), before Data has them whole. A
  // message refused on the way (too large, a line too long, no room) gets Reset, not Data.
  virtual void DataArriving(std::string_view line) { (void)line; }
  virtual void Reset() = 0;
  virtual void Logout() = 0;
  // Called from another thread when the server closes: end any long wait soon.
  virtual void Cancel() {}
};

class SMTPBackend {
 public:
  virtual ~SMTPBackend() = default;
  // `peer` is "address:port" of the client.
  virtual std::unique_ptr<SMTPSession> NewSession(const std::string& peer) = 0;
};

class SMTPServer {
 public:
  // The text of Serve's result when Close ended it.
  static constexpr char kClosed[] = "smtp: server closed";

  SMTPServer(std::shared_ptr<SMTPBackend> backend, SMTPServerOptions options = {});
  ~SMTPServer();
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  // Binds and listens on `ip`:`port` (port 0: the kernel chooses); the address "ip:port".
  Result<std::string> Listen(const std::string& ip, int port);
  // Accepts until Close (then an error of kind kCancelled, text kClosed) or until accepting fails.
  Status Serve();
  // Stops accepting, ends every connection and waits a moment for their threads (those still
  // inside a session call finish on their own; they keep what they use alive).
  void Close();

  // What the server holds now.
  struct Counts {
    size_t connections = 0;   // open
    size_t limit = 0;         // the cap in force
    size_t memory = 0;        // message bytes held in memory while receiving
    size_t spooled = 0;       // message bytes in spool files
    uint64_t reclaimed = 0;   // idle connections closed to make room
    uint64_t refused = 0;     // connections refused (421) because all were busy
  };
  Counts counts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::net
