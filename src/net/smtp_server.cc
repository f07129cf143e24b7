/*
 * Accepts TCP connections and speaks SMTP on them, with one detached thread per connection. Serve
 * polls the listening socket and hands an accepted descriptor to serveConnection, which asks the
 * backend for a session and runs a Dialogue that turns command lines into session calls and their
 * results into replies. What the threads share sits in State, held by shared_ptr, so a thread that
 * outlasts the SmtpServer still finds it alive. Close sets the closed flag first, then wakes
 * Serve, then interrupts the connections listed as live. Listen must succeed before Serve is
 * called.
 */
#include "net/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "net/smtp_conn.h"
#include "net/smtp_protocol.h"

namespace corvane::net {

using smtp_internal::Clock;
using smtp_internal::Conn;

struct SmtpServer::State {
  std::shared_ptr<SmtpBackend> backend;
  SmtpServerOptions options;
  int listen_fd = -1;
  // A pipe that gets Serve out of poll. Close writes one byte and nobody reads it, so the read end
  // stays readable and a later poll on it returns at once too.
  int wake[2] = {-1, -1};
  // Set once and never cleared, so a closed server cannot serve again. Atomic because Serve also
  // tests it without holding mu.
  std::atomic<bool> closed{false};
  bool serving = false;    // guarded by mu: Serve is running

  std::mutex mu;
  // Signalled when serving turns false and when a connection thread lowers active, the two things
  // Close waits for.
  std::condition_variable cv;
  struct Live {
    // Neither pointer owns: both point at locals of serveConnection. They are valid while the
    // entry is in the list, because that function erases the entry under mu before the locals die.
    Conn* conn;
    SmtpSession* session;
  };
  std::vector<Live> live;  // guarded by mu
  size_t active = 0;       // guarded by mu: connection threads running

  // Runs when the last holder lets go, which may be a connection thread. Close sets listen_fd to
  // -1 after closing it, so the socket is not closed twice.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

namespace {

void logError(std::string_view text) { LogPlain("smtp/server " + std::string(text)); }

// Runs the protocol on one connection until QUIT, a time-out, a closed socket or Close.
class Dialogue {
 public:
  Dialogue(SmtpServer::State& st, Conn& c, SmtpSession& s) : st_(st), opt_(st.options), c_(c), s_(s) {}

  void Run() {
    if (!reply(220, "", {opt_.domain + " ESMTP Service Ready"})) return;
    std::string line;
    bool first = true;
    for (;;) {
      auto rs = c_.ReadLine(line, opt_.max_line, readDeadline());
      // The deadline is set afresh for each line, so the time-out measures one line and not the
      // whole connection.
      if (rs == Conn::ReadStatus::kTimeout) {
        reply(421, "4.4.2", {opt_.domain + " Idle timeout, closing connection"});
        return;
      }
      if (rs == Conn::ReadStatus::kClosed) return;
      if (rs == Conn::ReadStatus::kError) {
        if (!c_.interrupted()) logError("read error from " + c_.peer() + ": " + c_.last_error());
        return;
      }
      if (rs == Conn::ReadStatus::kTooLong) {
        // An overlong line counts as the first one, so the HTTP test is not applied to what
        // follows it.
        first = false;
        if (!reply(500, "5.5.2", {"Error: line too long"})) return;
        continue;
      }
      trimLineEnd(line);
      // The body of an HTTP request could carry SMTP commands on its later lines. Ending here,
      // before another line is read, keeps them from being run.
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
  static void trimLineEnd(std::string& l) {
    // Takes off one LF and then at most one CR, so a command may end in a bare LF, unlike the dot
    // that ends DATA.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  Clock::time_point readDeadline() const { return Clock::now() + opt_.read_timeout; }

  bool reply(int code, std::string_view enhanced, const std::vector<std::string>& lines) {
    auto st = c_.Write(FormatReply(code, enhanced, lines), Clock::now() + opt_.write_timeout);
    // A write that fails because Close interrupted the connection is expected and stays out of the
    // log.
    if (!st && !c_.interrupted()) logError("write error to " + c_.peer() + ": " + st.error().text());
    return st.ok();
  }
  // An error that carries its own SMTP code is sent as it is, without the prefix: text "try later"
  // with 451 and 4.4.0 becomes "451 4.4.0 try later". Without a code the caller's fallback
  // applies: "upstream said no" after DATA becomes "554 5.0.0 Error: transaction failed: upstream
  // said no".
  bool replyError(const Error& e, int code, std::string_view enhanced, std::string_view prefix) {
    if (e.smtp_code() != 0) return reply(e.smtp_code(), e.enhanced_code(), {e.text()});
    return reply(code, enhanced, {std::string(prefix) + e.text()});
  }
  // Clears the session's side and this side together; the two must agree on whether a transaction
  // is open. The greeting and the login survive.
  void resetTransaction() {
    s_.Reset();
    in_mail_ = false;
    rcpts_ = 0;
  }

  // False when the connection is to end.
  bool command(const std::string& line) {
    SmtpCommand cmd = ParseSmtpCommand(line);
    const std::string& v = cmd.verb;
    if (v == "HELO" || v == "EHLO") return hello(cmd);
    if (v == "NOOP") return reply(250, "2.0.0", {"OK"});
    if (v == "RSET") {
      resetTransaction();
      return reply(250, "2.0.0", {"OK"});
    }
    if (v == "QUIT") {
      reply(221, "2.0.0", {"Bye"});
      return false;
    }
    if (v == "VRFY") return reply(252, "2.5.0", {"Cannot VRFY user, but will accept message"});
    if (v == "HELP") return reply(214, "2.0.0", {"See RFC 5321"});
    if (v == "MAIL" || v == "RCPT" || v == "DATA" || v == "AUTH") {
      // The four verbs that reach the mail or login state need a greeting first. NOOP, RSET, QUIT,
      // VRFY and HELP are answered above without one.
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

  bool hello(const SmtpCommand& cmd) {
    if (cmd.arg.empty()) return reply(501, "5.5.4", {"Syntax: " + cmd.verb + " hostname"});
    greeted_ = true;
    // A repeated greeting drops an open transaction, just as RSET does, but keeps authed_.
    resetTransaction();
    if (cmd.verb == "HELO") return reply(250, "", {opt_.domain});
    std::vector<std::string> lines = {opt_.domain + " Hello " + cmd.arg, "PIPELINING", "8BITMIME",
                                      "ENHANCEDSTATUSCODES",
                                      "SIZE " + std::to_string(opt_.max_message_bytes)};
    // AUTH is left out once the client has logged in, and also when the session does not list
    // PLAIN, the one mechanism auth can carry out.
    if (opt_.allow_insecure_auth && !authed_) {
      std::string mechs;
      for (const auto& m : s_.AuthMechanisms())
        if (m == "PLAIN") mechs += " " + m;
      if (!mechs.empty()) lines.push_back("AUTH" + mechs);
    }
    return reply(250, "", lines);
  }

  bool mail(const SmtpCommand& cmd) {
    if (in_mail_) return reply(503, "5.5.1", {"Error: nested MAIL command"});
    // Cleared before parsing, so that a SIZE from an earlier MAIL cannot set the buffer size of
    // this message.
    size_hint_ = 0;
    auto p = ParseSmtpPath(cmd.arg, "FROM");
    if (!p) return reply(501, "5.5.4", {"Error: " + p.error().text()});
    for (const auto& [k, val] : p->params) {
      if (k == "SIZE") {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(val.c_str(), &end, 10);
        // The empty value needs its own test: strtoull then stops at the terminating NUL, which
        // looks like a full parse. A value such as "12x" fails on *end, and one too large for the
        // type sets ERANGE, which is why errno is zeroed first.
        if (val.empty() || *end != '\0' || errno == ERANGE)
          return reply(501, "5.5.4", {"Error: bad SIZE parameter"});
        if (n > opt_.max_message_bytes)
          return reply(552, "5.3.4", {"Error: message size exceeds the limit"});
        size_hint_ = static_cast<size_t>(n);
      } else if (k == "BODY") {
        std::string b = val;
        for (char& ch : b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (b != "7BIT" && b != "8BITMIME") return reply(501, "5.5.4", {"Error: bad BODY parameter"});
      } else if (k != "AUTH") {
        return reply(555, "5.5.4", {"Error: unsupported MAIL parameter " + k});
      }
    }
    // The session hears of the sender only after every parameter has passed, and in_mail_ is set
    // only if it agrees. A refused MAIL can therefore be followed by another MAIL without RSET.
    if (auto st = s_.Mail(p->address); !st) return replyError(st.error(), 451, "4.3.0", "Error: ");
    in_mail_ = true;
    return reply(250, "2.1.0", {"OK"});
  }

  bool rcpt(const SmtpCommand& cmd) {
    if (!in_mail_) return reply(503, "5.5.1", {"Error: send MAIL first"});
    auto p = ParseSmtpPath(cmd.arg, "TO");
    if (!p) return reply(501, "5.5.4", {"Error: " + p.error().text()});
    if (p->address.empty()) return reply(501, "5.1.3", {"Error: empty recipient address"});
    if (!p->params.empty())
      return reply(555, "5.5.4", {"Error: unsupported RCPT parameter " + p->params[0].first});
    // Only accepted recipients count. With a limit of 3 the fourth gets 452, and the transaction
    // stays open with the first three.
    if (rcpts_ >= opt_.max_recipients) return reply(452, "4.5.3", {"Error: too many recipients"});
    if (auto st = s_.Rcpt(p->address); !st) return replyError(st.error(), 451, "4.3.0", "Error: ");
    ++rcpts_;
    return reply(250, "2.1.5", {"OK"});
  }

  bool data(const SmtpCommand& cmd) {
    if (!cmd.arg.empty()) return reply(501, "5.5.4", {"Syntax: DATA"});
    if (!in_mail_ || rcpts_ == 0) return reply(503, "5.5.1", {"Error: send RCPT first"});
    if (!reply(354, "", {"End data with <CR><LF>.<CR><LF>"})) return false;
    std::string msg, line;
    // The size the client announced (already checked against the limit) saves the copies of
    // a growing buffer; it is only a hint.
    if (size_hint_ > 0) msg.reserve(size_hint_ + 2);
    bool too_big = false, too_long = false, after_crlf = true;
    for (;;) {
      auto rs = c_.ReadLine(line, opt_.max_line, readDeadline());
      if (rs == Conn::ReadStatus::kTimeout) {
        reply(421, "4.4.2", {opt_.domain + " Timeout while reading the message, closing connection"});
        return false;
      }
      if (rs == Conn::ReadStatus::kClosed || rs == Conn::ReadStatus::kError) return false;
      if (rs == Conn::ReadStatus::kTooLong) {
        // The message is already lost, but reading goes on to the final dot, since the rest of it
        // would otherwise be taken for commands.
        too_long = true;
        msg.clear();
        after_crlf = true;
        continue;
      }
      const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
      // Only CR LF "." CR LF ends the data: a bare LF never does.
      if (after_crlf && line == ".\r\n") break;
      after_crlf = crlf;
      if (too_big || too_long) continue;
      // Undoes dot-stuffing: the client doubles a leading dot, so one is removed. "..two" is
      // stored as ".two", and a lone dot ended by a bare LF leaves just the LF.
      size_t skip = line[0] == '.' ? 1 : 0;
      // The removed dot is not counted, and a message of exactly the limit passes. With a limit of
      // 1000, two lines of 602 bytes fail at the second: 602 + 602 = 1204.
      if (msg.size() + line.size() - skip > opt_.max_message_bytes) {
        too_big = true;
        // Swapping with an empty string gives the memory back now; clear() could keep the capacity
        // while the rest of the message is read and dropped.
        std::string().swap(msg);
        continue;
      }
      msg.append(line, skip, std::string::npos);
    }
    if (too_big) {
      resetTransaction();
      return reply(552, "5.3.4", {"Error: message size exceeds the limit"});
    }
    if (too_long) {
      resetTransaction();
      return reply(500, "5.5.2", {"Error: line too long in the message"});
    }
    auto st = s_.Data(std::move(msg));
    // Done whether or not the session took the message, so the client has to start again with MAIL
    // either way.
    resetTransaction();
    if (st) return reply(250, "2.0.0", {"OK: queued"});
    return replyError(st.error(), 554, "5.0.0", "Error: transaction failed: ");
  }

  bool auth(const SmtpCommand& cmd) {
    if (authed_) return reply(503, "5.5.1", {"Error: already authenticated"});
    if (in_mail_) return reply(503, "5.5.1", {"Error: AUTH not allowed during a mail transaction"});
    if (!opt_.allow_insecure_auth) return reply(538, "5.7.11", {"Error: encryption required"});
    // The argument has the same shape as a command line, so the same parser splits "PLAIN
    // <response>" into mechanism and initial response.
    SmtpCommand a = ParseSmtpCommand(cmd.arg);
    bool offered = false;
    for (const auto& m : s_.AuthMechanisms()) offered |= m == a.verb;
    if (a.verb != "PLAIN" || !offered)
      return reply(504, "5.5.4", {"Error: unsupported authentication mechanism"});
    std::string response = a.arg;
    if (response.empty()) {
      // No initial response came with the command: an empty 334 challenge asks for it on a line of
      // its own. "*" on that line cancels, and the connection stays usable.
      if (!reply(334, "", {""})) return false;
      auto rs = c_.ReadLine(response, opt_.max_line, readDeadline());
      if (rs == Conn::ReadStatus::kTooLong) return reply(500, "5.5.2", {"Error: line too long"});
      if (rs != Conn::ReadStatus::kLine) return false;
      trimLineEnd(response);
      if (response == "*") return reply(501, "5.7.0", {"Error: authentication cancelled"});
    } else if (response == "=") {
      response.clear();
    }
    auto creds = DecodeAuthPlain(response);
    if (!creds) return reply(501, "5.5.2", {"Error: " + creds.error().text()});
    if (auto st = s_.AuthPlain(creds->identity, creds->user, creds->password); !st)
      return replyError(st.error(), 535, "5.7.8", "Error: authentication failed: ");
    authed_ = true;
    return reply(235, "2.7.0", {"Authentication succeeded"});
  }

  SmtpServer::State& st_;
  const SmtpServerOptions& opt_;
  Conn& c_;
  SmtpSession& s_;
  bool greeted_ = false;
  bool authed_ = false;
  bool in_mail_ = false;
  size_t rcpts_ = 0;
  size_t size_hint_ = 0;  // MAIL's SIZE parameter
};

void serveConnection(std::shared_ptr<SmtpServer::State> st, int fd) {
  // The context has to outlive the socket made on it. Declared first, it is destroyed last, after
  // conn, which takes the socket over.
  boost::asio::io_context tmp;
  boost::asio::ip::tcp::socket sock(tmp);
  boost::system::error_code ec;
  sock.assign(boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  Conn conn(std::move(sock));
  std::unique_ptr<SmtpSession> session = st->backend->NewSession(conn.peer());
  bool over_limit = false;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    over_limit = st->live.size() >= st->options.max_connections;
    // Tested under mu because Close sets closed before it takes mu. Either the entry is in the
    // list when Close walks it, or closed is seen here and no dialogue starts.
    if (!over_limit && !st->closed) st->live.push_back({&conn, session.get()});
  }
  if (over_limit) {
    (void)conn.Write(FormatReply(421, "4.3.2", {"Error: too many connections, try again later"}),
                     Clock::now() + std::chrono::seconds(5));
  } else if (!st->closed) {
    Dialogue(*st, conn, *session).Run();
  }
  // Runs for a refused connection too, since its session already exists. The entry is still listed
  // at this point, so Close may call Cancel from its own thread while Logout runs.
  session->Logout();
  std::lock_guard<std::mutex> lock(st->mu);
  for (auto it = st->live.begin(); it != st->live.end(); ++it)
    if (it->conn == &conn) {
      st->live.erase(it);
      break;
    }
}

}  // namespace

SmtpServer::SmtpServer(std::shared_ptr<SmtpBackend> backend, SmtpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->backend = std::move(backend);
  state_->options = std::move(options);
}

SmtpServer::~SmtpServer() { Close(); }

namespace {
// Each connection holds a few descriptors (its socket and its io_context's), so the usual soft
// limit of 1024 would stop the server, and the page beside it, at a few hundred clients.
void raiseDescriptorLimit() {
  // Raises the soft limit as far as the hard limit allows, up to 65536: a hard limit of 4096 gives
  // 4096, an unlimited one 65536. A soft limit already higher is left alone, and a failure is not
  // reported.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = r.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(r.rlim_max, 65536);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}
}  // namespace

Result<std::string> SmtpServer::Listen(const std::string& ip, int port) {
  raiseDescriptorLimit();
  State& st = *state_;
  if (st.listen_fd >= 0) return Error("smtp: already listening");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (port < 0 || port > 65535) return Error("listen tcp " + ip + ":" + std::to_string(port) + ": invalid port");
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return Error("listen tcp " + ip + ": not an IPv4 address");
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
    // Copied before the close below, which may change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return Error("listen tcp " + ip + ":" + std::to_string(port) + ": " + why);
  }
  if (::pipe2(st.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  // With port 0 the kernel has picked a port by now; reading the address back gives the real
  // number for the result.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Stored last, so a failed attempt leaves the server as not listening and Listen can be called
  // again.
  st.listen_fd = fd;
  return ip + ":" + std::to_string(ntohs(sa.sin_port));
}

Status SmtpServer::Serve() {
  // A copy of its own keeps State alive until this function returns, even if the SmtpServer is
  // destroyed meanwhile.
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->listen_fd < 0) return Error(st->closed ? kClosed : "smtp: not listening");
    if (st->serving) return Error("smtp: already serving");
    st->serving = true;
  }
  // Clears serving on every way out of the loop, errors included; Close waits for this before it
  // closes the listening socket.
  struct Done {
    State& st;
    ~Done() {
      std::lock_guard<std::mutex> lock(st.mu);
      st.serving = false;
      st.cv.notify_all();
    }
  } done{*st};
  for (;;) {
    if (st->closed) return Error(kClosed);
    pollfd p[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    // Tested again because the wake byte may be what ended poll; no connection is accepted once
    // Close is seen here.
    if (st->closed) return Error(kClosed);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("smtp: poll: ") + std::strerror(errno));
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or memory, the waiting connection stays queued and the listening socket
      // stays readable, so an immediate retry would spin. The pause lasts at most 100 ms and
      // watches only the wake pipe, so Close still cuts it short.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logError(std::string("accept: ") + std::strerror(errno) + "; pausing");
        pollfd w{st->wake[0], POLLIN, 0};
        ::poll(&w, 1, 100);
        continue;
      }
      return Error(std::string("smtp: accept: ") + std::strerror(errno));
    }
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // Counted before the thread exists, so Close cannot see zero between the accept and the
      // thread's start.
      ++st->active;
    }
    try {
      std::thread([st, fd] {
        serveConnection(st, fd);
        std::lock_guard<std::mutex> lock(st->mu);
        --st->active;
        st->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      logError(std::string("cannot start a connection thread: ") + e.what());
      ::close(fd);
      std::lock_guard<std::mutex> lock(st->mu);
      --st->active;
    }
  }
}

void SmtpServer::Close() {
  std::shared_ptr<State> st = state_;
  // Only the first call does the work; a later or concurrent one returns at once, without waiting
  // for the threads.
  if (st->closed.exchange(true)) return;
  if (st->wake[1] >= 0) {
    char b = 1;
    (void)!::write(st->wake[1], &b, 1);
  }
  std::unique_lock<std::mutex> lock(st->mu);
  // The port is free again as soon as Close returns, whatever connections still finish.
  st->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !st->serving; });
  // If Serve has not returned within the wait, the descriptor may still be in use there, so it is
  // left open for ~State.
  if (!st->serving && st->listen_fd >= 0) {
    ::close(st->listen_fd);
    st->listen_fd = -1;
  }
  // Holding mu keeps each connection thread from erasing its entry and destroying the objects
  // behind these pointers during the walk.
  for (auto& l : st->live) {
    l.conn->Interrupt();
    l.session->Cancel();
  }
  // Gives up after five seconds. Threads that are still running hold their own reference to State
  // and finish later.
  st->cv.wait_for(lock, std::chrono::seconds(5), [&] { return st->active == 0; });
}

}  // namespace corvane::net
