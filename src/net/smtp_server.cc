/*
 * Serves SMTP to many clients at once, each connection handled from start to end by one call of
 * ServeConnection. That call asks the backend for a session, takes a place in the shared list of
 * live connections, and lets a Dialogue read commands and pass senders, recipients, credentials
 * and messages to the session. An arriving message gathers in memory or in a spool file, then
 * waits for its turn before the session gets it whole. The shared state holds the list, the byte
 * totals and the closing flag. Other threads never touch a dialogue itself: they only interrupt
 * its socket or cancel its session.
 */
#include "net/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "net/listener.h"
#include "net/smtp_protocol.h"

namespace corvane::net {

namespace {

using Clock = std::chrono::steady_clock;

void LogError(std::string_view text) { LogPlain("smtp/server " + std::string(text)); }

// One accepted connection: its socket alone (no event loop of its own), read and written with
// poll(2) under deadlines. Interrupt from another thread ends any wait at once.
class ServerConn {
 public:
  enum class ReadStatus { kLine, kTooLong, kTimeout, kClosed, kError };

  // Takes ownership of fd, which the destructor closes. The socket is made non-blocking because
  // every wait must happen in poll, where a deadline and an interrupt can end it. A peer whose
  // address cannot be read is called "?".
  explicit ServerConn(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Replies are short and the client waits for them, so they go out without being held back for
    // more data.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      char ip[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
      peer_ = std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
    } else {
      peer_ = "?";
    }
  }
  ~ServerConn() {
    // Waits for a SendNow or Interrupt in progress. Without the lock they could act on a
    // descriptor number that was closed and already given to another connection.
    MutexLock l(mu_);
    ::close(fd_);
    fd_ = -1;
  }
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // The next line with its LF into `line`; a line over `max` bytes is consumed up to its LF and
  // reported as kTooLong.
  ReadStatus ReadLine(std::string& line, size_t max, Clock::time_point deadline) {
    // Input is taken from the buffer in pieces, and fill is called only when the buffer holds no
    // LF. With max 5 and "abcdefgh" LF, the line is dropped but still read to its LF, so the next
    // call starts at a true line start and memory stays bounded by max plus the buffer.
    line.clear();
    bool too_long = false;
    for (;;) {
      const char* start = rbuf_.data() + rpos_;
      const size_t avail = rbuf_.size() - rpos_;
      const void* lf = avail ? std::memchr(start, '\n', avail) : nullptr;
      // The LF is part of the line and counts towards max.
      const size_t take = lf ? static_cast<const char*>(lf) - start + 1 : avail;
      if (!too_long && line.size() + take <= max) line.append(start, take);
      else too_long = true, line.clear();
      rpos_ += take;
      if (lf) return too_long ? ReadStatus::kTooLong : ReadStatus::kLine;
      ReadStatus st = fill(deadline);
      // From fill, kLine only means that more bytes came, not that a line is complete.
      if (st != ReadStatus::kLine) return st;
    }
  }

  Status Write(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (interrupted_) return Error("write: interrupted");
      // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
      // could end the whole process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // A send may take only part of the data; the loop goes on with what is left.
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::string("write: ") + std::strerror(errno));
      if (!wait(POLLOUT, deadline)) return Error(interrupted_ ? "write: interrupted" : "write: i/o timeout");
    }
    return Ok();
  }

  // Sends what the socket takes now, without waiting; safe from another thread.
  void SendNow(std::string_view data) {
    // The lock keeps the descriptor open during the send. Bytes the socket does not take at once
    // are dropped, so a slow client cannot hold up the caller.
    MutexLock l(mu_);
    if (fd_ >= 0) (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Ends every wait now and every later one at once; safe from any thread.
  void Interrupt() {
    // The flag is set before the shutdown, so that a poll woken by it finds the flag and reports
    // an interrupt instead of an ordinary close.
    interrupted_ = true;
    MutexLock l(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool interrupted() const { return interrupted_; }
  const std::string& last_error() const { return last_error_; }
  const std::string& peer() const { return peer_; }
  // Unread bytes are buffered (the client pipelined).
  bool Buffered() const { return rpos_ < rbuf_.size(); }

 private:
  static constexpr size_t kChunk = 16 * 1024;

  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (interrupted_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      // The cast to milliseconds rounds down, so one is added to avoid waking too early: 2.7 ms
      // left polls for 3. The cap of a minute keeps the value within an int; the loop then polls
      // again if time remains.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      // Also true for a hang-up or an error on the socket, which the caller's next send or recv
      // then reports.
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  ReadStatus fill(Clock::time_point deadline) {
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
      // An idle connection keeps no more than one chunk.
      if (rbuf_.capacity() > 2 * kChunk) std::string().swap(rbuf_);
    } else if (rpos_ > kChunk) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    const size_t old = rbuf_.size();
    // The buffer grows by a chunk before recv and must be cut back on every way out, or the unused
    // zero bytes would later be read as input.
    rbuf_.resize(old + kChunk);
    for (;;) {
      if (interrupted_) {
        rbuf_.resize(old);
        last_error_ = "connection closed";
        return ReadStatus::kClosed;
      }
      ssize_t n = ::recv(fd_, rbuf_.data() + old, kChunk, 0);
      if (n > 0) {
        rbuf_.resize(old + static_cast<size_t>(n));
        return ReadStatus::kLine;
      }
      // A reset by the peer is treated like an orderly close, so it does not reach the log as a
      // read error.
      if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
        rbuf_.resize(old);
        last_error_ = "connection closed";
        return ReadStatus::kClosed;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        rbuf_.resize(old);
        last_error_ = std::strerror(errno);
        return ReadStatus::kError;
      }
      if (!wait(POLLIN, deadline)) {
        rbuf_.resize(old);
        // wait returns false for a passed deadline and for an interrupt alike. The flag tells them
        // apart, since only a time-out is answered with a 421.
        if (interrupted_) {
          last_error_ = "connection closed";
          return ReadStatus::kClosed;
        }
        return ReadStatus::kTimeout;
      }
    }
  }

  int fd_;
  std::string rbuf_;
  size_t rpos_ = 0;
  std::atomic<bool> interrupted_{false};
  Mutex mu_;  // the descriptor against Interrupt and SendNow from other threads
  std::string last_error_;
  std::string peer_;
};

// Where a connection is, as the reclaiming of idle ones sees it.
enum class Phase { kIdleBeforeLogin, kIdle, kBusy };

}  // namespace

struct SMTPServer::State {
  std::shared_ptr<SMTPBackend> backend;
  SMTPServerOptions options;
  size_t limit = 0;  // the connection cap, set at Listen
  int listen_fd = -1;
  // Both stay -1 until Listen sets them, which is why the destructor tests each before closing it.
  int wake[2] = {-1, -1};
  std::atomic<bool> closed{false};
  bool serving GUARDED_BY(mu) = false;  // Serve is running

  mutable Mutex mu;
  std::condition_variable cv;
  // The pointers are borrowed from the locals of ServeConnection. They are valid only while the
  // entry is in the list, and the entry is erased under mu before those objects are destroyed.
  struct Live {
    ServerConn* conn;
    SMTPSession* session;
    Phase phase;
    Clock::time_point since;  // when it became idle
  };
  std::vector<Live> live GUARDED_BY(mu);
  size_t active GUARDED_BY(mu) = 0;  // connection threads running
  uint64_t reclaimed GUARDED_BY(mu) = 0;
  uint64_t refused GUARDED_BY(mu) = 0;

  // Message bytes held while receiving, and handed to sessions.
  std::atomic<size_t> memory{0};
  std::atomic<size_t> spooled{0};
  // Guards the turns of ProcessingTurn apart from mu, so waiting for a turn does not hold up
  // accepting, reclaiming or counting.
  Mutex gate_mu;
  std::condition_variable gate_cv;
  size_t processing GUARDED_BY(gate_mu) = 0;

  // Finds the entry by its connection pointer, and does nothing for a connection that is not
  // listed. Setting the time with every change makes idle time count from the last command, not
  // from the start of the connection.
  void SetPhase(ServerConn* c, Phase p) {
    MutexLock l(mu);
    for (auto& e : live)
      if (e.conn == c) {
        e.phase = p;
        e.since = Clock::now();
        return;
      }
  }

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

namespace {

// The bytes of one message while it arrives: in memory while small, then in an unnamed spool
// file, within the server's totals. Its shares of the totals are given back when it goes.
class MessageBuffer {
 public:
  explicit MessageBuffer(SMTPServer::State& st) : st_(st) {}
  ~MessageBuffer() { clear(); }

  // False once the message no longer fits anywhere (the rest is then ignored).
  bool Append(std::string_view piece) {
    // full_ is never cleared again, so a message that has lost a piece cannot start to collect
    // later ones.
    if (full_) return false;
    if (st_.options.spool_dir.empty()) {  // nowhere to spool: memory it is
      st_.memory.fetch_add(piece.size());
      mem_.append(piece);
      return true;
    }
    if (fd_ < 0) {
      // With 1000 bytes allowed per message, 990 held and a piece of 20, want is 1010: the 990
      // bytes move to a file and the piece follows them. The shared total can force the same move
      // for a smaller message.
      const size_t want = mem_.size() + piece.size();
      if (want <= st_.options.memory_per_message &&
          st_.memory.fetch_add(piece.size()) + piece.size() <= st_.options.memory_total) {
        mem_.append(piece);
        return true;
      }
      // Undoes the addition made in the condition above. It took place only if the first half
      // held, so the same test is repeated; without it the total would lose bytes never added.
      if (want <= st_.options.memory_per_message) st_.memory.fetch_sub(piece.size());
      if (!spill()) return refuse();
    }
    if (!reserve(piece.size())) return refuse();
    // Pieces are collected up to kFlush before they are written, so that a message of many short
    // lines does not cost a system call for each.
    pending_.append(piece);
    if (pending_.size() >= kFlush && !flush()) return refuse();
    size_ += piece.size();
    return true;
  }
  bool full() const { return full_; }
  size_t size() const { return fd_ >= 0 ? size_ : mem_.size(); }

  // The whole message; false when the spool file could not be read back.
  bool Take(std::string& out) {
    if (fd_ < 0) {
      out = std::move(mem_);
      // The bytes leave the memory total here although the caller now holds them; from then on the
      // processing share bounds them.
      st_.memory.fetch_sub(out.size());
      mem_.clear();
      return true;
    }
    // The tail below kFlush is still in pending_ and must reach the file before it is read back.
    if (!flush()) return false;
    out.resize(size_);
    size_t at = 0;
    while (at < size_) {
      // Reads at explicit offsets, since the file position stands at the end after the writes. A
      // file shorter than size_ gives 0 and counts as a failure.
      ssize_t n = ::pread(fd_, out.data() + at, size_ - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    clear();
    return true;
  }

  // Gives back exactly what this message holds and sets its shares to zero, so that repeated
  // calls, and the one in the destructor, subtract nothing twice. Swapping with an empty string
  // frees the storage, which clearing alone need not do.
  void clear() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    st_.spooled.fetch_sub(reserved_);
    reserved_ = 0;
    size_ = 0;
    std::string().swap(pending_);
    st_.memory.fetch_sub(mem_.size());
    std::string().swap(mem_);
  }

 private:
  static constexpr size_t kFlush = 64 * 1024;

  bool refuse() {
    full_ = true;
    clear();
    return false;
  }
  bool reserve(size_t n) {
    // Adding first and checking afterwards keeps two connections from both taking the last room.
    // With a total of 100 and 90 in use, two requests for 8 see 98 and 106: the second is undone
    // and refused.
    if (st_.spooled.fetch_add(n) + n > st_.options.spool_total) {
      st_.spooled.fetch_sub(n);
      return false;
    }
    reserved_ += n;
    return true;
  }
  // Moves what is in memory into a new spool file.
  bool spill() {
    if (st_.options.spool_dir.empty()) return false;
    fd_ = ::open(st_.options.spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors can mean that the file system or kernel has no unnamed files, so a named one is
    // created and unlinked at once. Any other error is logged and refuses the message.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string name = st_.options.spool_dir + "/.smtp-spool-XXXXXX";
      // mkostemp writes the chosen name into the string, and the unlink below needs that name.
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) {
        ::fchmod(fd_, 0600);
        ::unlink(name.c_str());  // nothing left behind, whatever happens
      }
    }
    if (fd_ < 0) {
      LogError(std::string("cannot spool a message: ") + std::strerror(errno));
      return false;
    }
    const size_t n = mem_.size();
    // On failure the bytes are still in mem_ and in the memory total; the caller's refuse gives
    // them back and closes the file.
    if (!reserve(n)) return false;
    pending_ = std::move(mem_);
    // A moved-from string has no specified content. It must be empty here, because clear subtracts
    // its size from the memory total, from which these bytes are about to be taken.
    mem_.clear();
    st_.memory.fetch_sub(n);
    size_ = n;
    return flush();
  }
  bool flush() {
    size_t at = 0;
    while (at < pending_.size()) {
      ssize_t n = ::write(fd_, pending_.data() + at, pending_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        LogError(std::string("cannot spool a message: ") + std::strerror(errno));
        return false;
      }
      at += static_cast<size_t>(n);
    }
    pending_.clear();
    return true;
  }

  SMTPServer::State& st_;
  std::string mem_;
  std::string pending_;  // spooled bytes not yet written
  int fd_ = -1;
  size_t size_ = 0;      // bytes of a spooled message
  size_t reserved_ = 0;  // its share of the spool total
  bool full_ = false;
};

// A share of the bytes handed to sessions at once: large messages take their turns, so that
// what protecting them costs stays bounded however many arrive together.
class ProcessingTurn {
 public:
  // Takes nothing yet: a share is held only after Wait has returned true, and the destructor
  // returns it only then.
  ProcessingTurn(SMTPServer::State& st, size_t n) : st_(st), n_(n) {}
  ~ProcessingTurn() {
    if (!held_) return;
    MutexLock l(st_.gate_mu);
    st_.processing -= n_;
    st_.gate_cv.notify_all();
  }
  // False when the deadline passed or the server closed first.
  bool Wait(Clock::time_point deadline) {
    MutexLock l(st_.gate_mu);
    // A message larger than the whole total would never fit, so it may go when nothing else is
    // being processed. With a total of 100, one of 150 waits for zero, while one of 40 can join up
    // to 60 already there.
    held_ = st_.gate_cv.wait_until(l.native(), deadline, [&]() REQUIRES(st_.gate_mu) {
      return st_.closed || st_.processing == 0 ||
             st_.processing + n_ <= st_.options.processing_total;
    });
    // Closing also ends the wait, but gives no turn: nothing is added, so the destructor must not
    // subtract.
    if (held_ && st_.closed) held_ = false;
    if (held_) st_.processing += n_;
    return held_;
  }

 private:
  SMTPServer::State& st_;
  const size_t n_;
  bool held_ = false;
};

// Runs the protocol on one connection until QUIT, a time-out, a closed socket or Close.
class Dialogue {
 public:
  Dialogue(SMTPServer::State& st, ServerConn& c, SMTPSession& s)
      : st_(st), opt_(st.options), c_(c), s_(s) {}

  void Run() {
    if (!reply(220, "", {opt_.domain + " ESMTP Service Ready"})) return;
    std::string line;
    bool first = true;
    for (;;) {
      // Only the wait for a command counts as idle. The connection is marked busy as soon as the
      // read returns, so reclaiming does not pick it in the middle of a command or a message.
      idle();
      auto rs = c_.ReadLine(line, opt_.max_line, CommandDeadline());
      st_.SetPhase(&c_, Phase::kBusy);
      if (rs == ServerConn::ReadStatus::kTimeout) {
        reply(421, "4.4.2", {opt_.domain + (in_mail_ ? " Transaction took too long" : " Idle timeout") +
                             ", closing connection"});
        return;
      }
      // An interrupt from reclaiming or Close arrives here too, and ends the dialogue without a
      // further reply.
      if (rs == ServerConn::ReadStatus::kClosed) return;
      if (rs == ServerConn::ReadStatus::kError) {
        if (!c_.interrupted()) LogError("read error from " + c_.peer() + ": " + c_.last_error());
        return;
      }
      if (rs == ServerConn::ReadStatus::kTooLong) {
        // The test for HTTP applies to the very first line alone, even when that line was too long
        // to be looked at.
        first = false;
        if (!reply(500, "5.5.2", {"Error: line too long"})) return;
        continue;
      }
      TrimLineEnd(line);
      if (first && LooksLikeHTTP(line)) return;  // no reply: this is not a mail client
      first = false;
      if (line.find('\0') != std::string::npos) {
        if (!reply(500, "5.5.2", {"Error: NUL byte in command"})) return;
        continue;
      }
      if (!command(line)) return;
    }
  }

 private:
  static void TrimLineEnd(std::string& l) {
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  // A connection waiting for its client's next command may be reclaimed.
  void idle() { st_.SetPhase(&c_, authed_ ? Phase::kIdle : Phase::kIdleBeforeLogin); }
  // Each read gets a fresh time-out, the shorter of the two before login. Inside a transaction its
  // fixed deadline is the upper bound, so a client sending one line at a time cannot stretch it
  // without end.
  Clock::time_point ReadDeadline() const {
    auto d = Clock::now() + (authed_ ? opt_.read_timeout : std::min(opt_.read_timeout, opt_.login_timeout));
    return in_mail_ ? std::min(d, transaction_deadline_) : d;
  }
  Clock::time_point CommandDeadline() const { return ReadDeadline(); }

  // Returns whether the write succeeded, not whether the command did. Handlers return this value
  // directly, so a refused command keeps the connection open and a failed write ends it.
  bool reply(int code, std::string_view enhanced, const std::vector<std::string>& lines) {
    auto st = c_.Write(FormatReply(code, enhanced, lines), Clock::now() + opt_.write_timeout);
    if (!st && !c_.interrupted())
      LogError("write error to " + c_.peer() + ": " + st.error().text());
    return st.ok();
  }
  bool ReplyError(const Error& e, int code, std::string_view enhanced, std::string_view prefix) {
    // An error that brings its own SMTP code is passed on with its text unprefixed. Otherwise the
    // caller's code and prefix apply, as in "451 4.3.0 Error: " and the text.
    if (e.smtp_code() != 0) return reply(e.smtp_code(), e.enhanced_code(), {e.text()});
    return reply(code, enhanced, {std::string(prefix) + e.text()});
  }
  // The session and the local flags must be reset together, or the next MAIL would meet a session
  // still holding the old sender and recipients.
  void ResetTransaction() {
    s_.Reset();
    in_mail_ = false;
    rcpts_ = 0;
  }

  // False when the connection is to end.
  bool command(const std::string& line) {
    SMTPCommand cmd = ParseSMTPCommand(line);
    const std::string& v = cmd.verb;
    if (v == "HELO" || v == "EHLO") return hello(cmd);
    if (v == "NOOP") return reply(250, "2.0.0", {"OK"});
    if (v == "RSET") {
      ResetTransaction();
      return reply(250, "2.0.0", {"OK"});
    }
    if (v == "QUIT") {
      reply(221, "2.0.0", {"Bye"});
      return false;
    }
    if (v == "VRFY") return reply(252, "2.5.0", {"Cannot VRFY user, but will accept message"});
    if (v == "HELP") return reply(214, "2.0.0", {"See RFC 5321"});
    if (v == "MAIL" || v == "RCPT" || v == "DATA" || v == "AUTH") {
      // Unlike NOOP, RSET or QUIT, these four need a greeting first.
      if (!greeted_) return reply(503, "5.5.1", {"Error: send HELO or EHLO first"});
      if (v == "MAIL") return mail(cmd);
      if (v == "RCPT") return rcpt(cmd);
      if (v == "DATA") return data(cmd);
      return auth(cmd);
    }
    if (v == "STARTTLS" || v == "EXPN" || v == "TURN" || v == "ETRN" || v == "BDAT" ||
        v == "ATRN")
      return reply(502, "5.5.1", {"Error: command not implemented"});
    return reply(500, "5.5.2", {"Error: command not recognized"});
  }

  bool hello(const SMTPCommand& cmd) {
    if (cmd.arg.empty()) return reply(501, "5.5.4", {"Syntax: " + cmd.verb + " hostname"});
    greeted_ = true;
    // A repeated greeting drops an open transaction but keeps the login, which is also why AUTH is
    // no longer listed for a client that has logged in.
    ResetTransaction();
    if (cmd.verb == "HELO") return reply(250, "", {opt_.domain});
    // The client's own argument is echoed here; FormatReply replaces the control characters in it
    // that could split the line.
    std::vector<std::string> lines = {opt_.domain + " Hello " + cmd.arg, "PIPELINING", "8BITMIME",
                                      "ENHANCEDSTATUSCODES",
                                      "SIZE " + std::to_string(opt_.max_message_bytes)};
    if (opt_.allow_insecure_auth && !authed_) {
      std::string mechs;
      // Only mechanisms that auth can carry out are announced, whatever else the session lists.
      for (const auto& m : s_.AuthMechanisms())
        if (m == "PLAIN") mechs += " " + m;
      if (!mechs.empty()) lines.push_back("AUTH" + mechs);
    }
    return reply(250, "", lines);
  }

  bool mail(const SMTPCommand& cmd) {
    if (in_mail_) return reply(503, "5.5.1", {"Error: nested MAIL command"});
    auto p = ParseSMTPPath(cmd.arg, "FROM");
    if (!p) return reply(501, "5.5.4", {"Error: " + p.error().text()});
    for (const auto& [k, val] : p->params) {
      if (k == "SIZE") {
        char* end = nullptr;
        // strtoull reports overflow only through errno and leaves it alone on success, so an old
        // ERANGE would refuse a good number. "12x" stops at the x and is refused as well.
        errno = 0;
        unsigned long long n = std::strtoull(val.c_str(), &end, 10);
        if (val.empty() || *end != '\0' || errno == ERANGE)
          return reply(501, "5.5.4", {"Error: bad SIZE parameter"});
        if (n > opt_.max_message_bytes)
          return reply(552, "5.3.4", {"Error: message size exceeds the limit"});
        // Announced, not yet arrived: only a hint that there is no room now.
        if (!opt_.spool_dir.empty() && n > opt_.memory_per_message &&
            st_.spooled.load() + n > opt_.spool_total)
          return reply(452, "4.3.1", {"Error: insufficient system storage, try again later"});
      } else if (k == "BODY") {
        std::string b = val;
        for (char& ch : b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (b != "7BIT" && b != "8BITMIME") return reply(501, "5.5.4", {"Error: bad BODY parameter"});
      } else if (k != "AUTH") {
        return reply(555, "5.5.4", {"Error: unsupported MAIL parameter " + k});
      }
    }
    // The transaction opens only after the session has accepted the sender. After a refusal the
    // client can send another MAIL straight away.
    if (auto st = s_.Mail(p->address); !st) return ReplyError(st.error(), 451, "4.3.0", "Error: ");
    in_mail_ = true;
    transaction_deadline_ = Clock::now() + opt_.transaction_timeout;
    return reply(250, "2.1.0", {"OK"});
  }

  bool rcpt(const SMTPCommand& cmd) {
    if (!in_mail_) return reply(503, "5.5.1", {"Error: send MAIL first"});
    auto p = ParseSMTPPath(cmd.arg, "TO");
    if (!p) return reply(501, "5.5.4", {"Error: " + p.error().text()});
    if (p->address.empty()) return reply(501, "5.1.3", {"Error: empty recipient address"});
    if (!p->params.empty())
      return reply(555, "5.5.4", {"Error: unsupported RCPT parameter " + p->params[0].first});
    // Counts accepted recipients only. One too many is refused by itself, and those accepted
    // before stay in the transaction.
    if (rcpts_ >= opt_.max_recipients) return reply(452, "4.5.3", {"Error: too many recipients"});
    if (auto st = s_.Rcpt(p->address); !st) return ReplyError(st.error(), 451, "4.3.0", "Error: ");
    ++rcpts_;
    return reply(250, "2.1.5", {"OK"});
  }

  bool data(const SMTPCommand& cmd) {
    if (!cmd.arg.empty()) return reply(501, "5.5.4", {"Syntax: DATA"});
    if (!in_mail_ || rcpts_ == 0) return reply(503, "5.5.1", {"Error: send RCPT first"});
    // This must be sent before the first read, because the client holds the message back until it
    // sees the 354.
    if (!reply(354, "", {"End data with <CR><LF>.<CR><LF>"})) return false;
    MessageBuffer msg(st_);
    std::string line;
    size_t total = 0;
    // Any of the first three flags marks the message as lost, yet reading goes on to the final
    // dot. Stopping earlier would make the rest of the message run as commands. after_crlf starts
    // true, so a dot on the first line ends an empty message.
    bool too_big = false, too_long = false, no_room = false, after_crlf = true;
    for (;;) {
      auto rs = c_.ReadLine(line, opt_.max_line, ReadDeadline());
      if (rs == ServerConn::ReadStatus::kTimeout) {
        reply(421, "4.4.2", {opt_.domain + " Timeout while reading the message, closing connection"});
        return false;
      }
      if (rs == ServerConn::ReadStatus::kClosed || rs == ServerConn::ReadStatus::kError) return false;
      if (rs == ServerConn::ReadStatus::kTooLong) {
        too_long = true;
        msg.clear();
        after_crlf = true;
        continue;
      }
      const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
      // Only CR LF "." CR LF ends the data: a bare LF never does.
      if (after_crlf && line == ".\r\n") break;
      // After "a" with a bare LF, the line "." CR LF is content and not the end, because the line
      // before it did not end in CR LF.
      after_crlf = crlf;
      if (too_big || too_long || no_room) continue;
      // Removes the dot that the client added: ".." at a line start becomes ".". A line always
      // holds at least its LF, so the first character exists.
      const size_t skip = line[0] == '.' ? 1 : 0;
      // The limit applies to the message without the added dots, but with its line ends.
      total += line.size() - skip;
      if (total > opt_.max_message_bytes) {
        too_big = true;
        msg.clear();
        continue;
      }
      if (!msg.Append(std::string_view(line).substr(skip))) no_room = true;
      else s_.DataArriving(std::string_view(line).substr(skip));
    }
    // Read now because Take and clear empty the buffer, after which the size would be 0; the turn
    // and the trimming below still need it.
    const size_t size = msg.size();
    if (too_big || too_long || no_room) {
      msg.clear();
      ResetTransaction();
      if (too_big) return reply(552, "5.3.4", {"Error: message size exceeds the limit"});
      if (too_long) return reply(500, "5.5.2", {"Error: line too long in the message"});
      return reply(452, "4.3.1", {"Error: insufficient system storage, try again later"});
    }
    // Held until data returns, so the share covers the session's whole work on the message.
    ProcessingTurn turn(st_, size);
    if (!turn.Wait(transaction_deadline_)) {
      msg.clear();
      ResetTransaction();
      return reply(451, "4.3.0", {"Error: too busy to take the message now, try again later"});
    }
    std::string whole;
    if (!msg.Take(whole)) {
      ResetTransaction();
      return reply(451, "4.3.0", {"Error: the message could not be read back, try again later"});
    }
    Status st = s_.Data(std::move(whole));
    // Done whether Data succeeded or not: each message needs a new MAIL. The result is kept in st
    // for the reply.
    ResetTransaction();
    // A large message leaves large free blocks behind: hand them back.
    if (size > opt_.memory_per_message) ::malloc_trim(0);
    if (st) return reply(250, "2.0.0", {"OK: queued"});
    return ReplyError(st.error(), 554, "5.0.0", "Error: transaction failed: ");
  }

  bool auth(const SMTPCommand& cmd) {
    if (authed_) return reply(503, "5.5.1", {"Error: already authenticated"});
    if (in_mail_) return reply(503, "5.5.1", {"Error: AUTH not allowed during a mail transaction"});
    if (!opt_.allow_insecure_auth) return reply(538, "5.7.11", {"Error: encryption required"});
    // The argument has the shape of a command itself: "plain" and a response give the verb PLAIN
    // and the response as its argument.
    SMTPCommand a = ParseSMTPCommand(cmd.arg);
    bool offered = false;
    for (const auto& m : s_.AuthMechanisms()) offered |= m == a.verb;
    if (a.verb != "PLAIN" || !offered)
      return reply(504, "5.5.4", {"Error: unsupported authentication mechanism"});
    std::string response = a.arg;
    // Without a response on the command line, an empty 334 asks for it and the next line is taken
    // as the response, not as a command. A client can give up there with "*".
    if (response.empty()) {
      if (!reply(334, "", {""})) return false;
      auto rs = c_.ReadLine(response, opt_.max_line, ReadDeadline());
      if (rs == ServerConn::ReadStatus::kTooLong) return reply(500, "5.5.2", {"Error: line too long"});
      if (rs != ServerConn::ReadStatus::kLine) return false;
      TrimLineEnd(response);
      if (response == "*") return reply(501, "5.7.0", {"Error: authentication cancelled"});
    } else if (response == "=") {
      response.clear();
    }
    auto creds = DecodeAuthPlain(response);
    if (!creds) return reply(501, "5.5.2", {"Error: " + creds.error().text()});
    if (auto st = s_.AuthPlain(creds->identity, creds->user, creds->password); !st)
      return ReplyError(st.error(), 535, "5.7.8", "Error: authentication failed: ");
    // Set only after the session has accepted the credentials. From here on the longer read
    // time-out applies and the connection is no longer among the first to be reclaimed.
    authed_ = true;
    return reply(235, "2.7.0", {"Authentication succeeded"});
  }

  SMTPServer::State& st_;
  const SMTPServerOptions& opt_;
  ServerConn& c_;
  SMTPSession& s_;
  bool greeted_ = false;
  bool authed_ = false;
  bool in_mail_ = false;
  size_t rcpts_ = 0;
  Clock::time_point transaction_deadline_{};
};

// Makes room for one more connection at the cap: the connection idle longest, one not logged
// in before any other, is told and closed. False when every one is busy.
bool ReclaimOne(SMTPServer::State& st) REQUIRES(st.mu) {
  // A connection idle before login since 10:05 goes before a logged-in one idle since 10:00;
  // within the same phase the earlier time decides.
  SMTPServer::State::Live* pick = nullptr;
  for (auto& e : st.live) {
    if (e.phase == Phase::kBusy) continue;
    if (!pick || (e.phase == Phase::kIdleBeforeLogin && pick->phase != Phase::kIdleBeforeLogin) ||
        (e.phase == pick->phase && e.since < pick->since))
      pick = &e;
  }
  if (!pick) return false;
  pick->conn->SendNow(FormatReply(421, "4.4.2", {st.options.domain + " Idle too long, closing connection"}));
  // The 421 goes out before the shutdown, as nothing can be sent afterwards. The entry stays in
  // the list until its own thread removes it, so the list can be one over the cap for a moment.
  pick->conn->Interrupt();
  pick->phase = Phase::kBusy;  // not picked twice
  ++st.reclaimed;
  return true;
}

void ServeConnection(const std::shared_ptr<SMTPServer::State>& st, int fd) {
  ServerConn conn(fd);
  std::unique_ptr<SMTPSession> session;
  bool listed = false;
  try {
    // Called before mu is taken, so a slow backend does not block the other connections. If it
    // throws, session stays null and nothing is listed.
    session = st->backend->NewSession(conn.peer());
    bool room = false;
    {
      MutexLock lock(st->mu);
      // Checked under the lock with which Close goes through the list, so a connection that is
      // listed before that is interrupted along with the others.
      if (!st->closed) {
        room = st->live.size() < st->limit || ReclaimOne(*st);
        if (room) {
          st->live.push_back({&conn, session.get(), Phase::kBusy, Clock::now()});
          listed = true;
        } else {
          ++st->refused;
        }
      }
    }
    // The dialogue runs without mu, which SetPhase takes for itself.
    if (listed) {
      Dialogue(*st, conn, *session).Run();
    } else if (!st->closed) {
      (void)conn.Write(FormatReply(421, "4.3.2", {"Error: too many connections, try again later"}),
                       Clock::now() + std::chrono::seconds(5));
    }
  } catch (const std::exception& e) {
    LogError("connection from " + conn.peer() + " ended: " + e.what());
  } catch (...) {
    LogError("connection from " + conn.peer() + " ended by an unknown failure");
  }
  // Runs after a normal end, a refusal or an exception alike. It has its own handlers so that a
  // failing logout cannot skip the removal from the list below.
  try {
    if (session) session->Logout();
  } catch (...) {
    LogError("connection from " + conn.peer() + ": the session could not be ended cleanly");
  }
  // Declared last, so it is released first; the session and then the connection are destroyed
  // after the entry is gone.
  MutexLock lock(st->mu);
  if (listed)
    for (auto it = st->live.begin(); it != st->live.end(); ++it)
      if (it->conn == &conn) {
        st->live.erase(it);
        break;
      }
}

// Each connection holds its socket, and once logged in an upstream connection of a few more;
// the descriptors left over are kept for the rest of the program (the page, the stores).
size_t ConnectionCap(size_t wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  constexpr size_t kReserve = 256, kPerConnection = 4;
  const size_t n = static_cast<size_t>(r.rlim_cur);
  // With a limit of 1024 descriptors, (1024 - 256) / 4 gives 192 connections: 500 wanted become
  // 192, and 100 stay 100. The comparison keeps the unsigned subtraction from wrapping around when
  // the limit is below the reserve.
  const size_t fits = n > kReserve + kPerConnection ? (n - kReserve) / kPerConnection : 1;
  return std::max<size_t>(1, std::min(wanted, fits));
}

}  // namespace

SMTPServer::SMTPServer(std::shared_ptr<SMTPBackend> backend, SMTPServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->backend = std::move(backend);
  state_->options = std::move(options);
}

SMTPServer::~SMTPServer() { Close(); }

Result<std::string> SMTPServer::Listen(const std::string& ip, int port) {
  // Comes before ConnectionCap, which works out the cap from the descriptor limit it finds at that
  // moment.
  RaiseDescriptorLimit();
  State& st = *state_;
  if (st.listen_fd >= 0) return Error("smtp: already listening");
  st.limit = ConnectionCap(st.options.max_connections);
  return ListenTCP(ip, port, st.listen_fd, st.wake);
}

Status SMTPServer::Serve() {
  return ServeAccepted<State>(
      "smtp", state_, [](const std::string& text) { LogError(text); }, ServeConnection, kClosed);
}

void SMTPServer::Close() {
  // Its own reference keeps the state alive for the whole of Close.
  std::shared_ptr<State> st = state_;
  if (!WakeToClose(*st)) return;
  {
    // Taken so that the wake-up cannot fall between a waiter's check of closed and its going to
    // sleep, which would leave it waiting until its deadline.
    MutexLock l(st->gate_mu);
    st->gate_cv.notify_all();
  }
  MutexLock lock(st->mu);
  ReleaseListener(*st, lock);
  for (auto& l : st->live) {
    // The interrupt ends waits on the client's socket, and Cancel addresses the session, where the
    // thread may be instead.
    l.conn->Interrupt();
    l.session->Cancel();
  }
  // Waiting releases mu, which each connection needs to take itself off the list. After five
  // seconds Close returns even if some are still running.
  st->cv.wait_for(lock.native(), std::chrono::seconds(5),
                  [&]() REQUIRES(st->mu) { return st->active == 0; });
}

SMTPServer::Counts SMTPServer::counts() const {
  const State& st = *state_;
  Counts c;
  MutexLock l(st.mu);
  c.connections = st.live.size();
  c.limit = st.limit;
  // The two byte totals are atomics outside mu, so they may be slightly newer or older than the
  // counts read beside them.
  c.memory = st.memory.load();
  c.spooled = st.spooled.load();
  c.reclaimed = st.reclaimed;
  c.refused = st.refused;
  return c;
}

}  // namespace corvane::net
