// A whole client session against the real SMTP server over loopback TCP. The input's first byte
// gives the length (0-7) of a tape of backend decisions that follows it; the rest is what the
// client sends. Each backend call takes its next two bits from the tape (none: every call
// succeeds): succeed, refuse with an SMTP code, fail without one, or succeed while the server is
// being closed from another thread (as stopping the proxy does).
// Checked: every reply line is well formed and a multi-line reply keeps its code; nothing follows
// 221 or 421; an HTTP-looking first line gets nothing after the greeting; the backend is called
// in protocol order only (no RCPT without MAIL, no DATA without RCPT, nothing after Logout, at
// most the recipient limit); a message handed over is within the size limit and ends with its
// last line's CR LF; and a DATA ends in 250 exactly as often as the backend accepted one (never
// more often once the server was closed under it).
// Hangs and memory are libFuzzer's -timeout and -rss_limit_mb.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/smtp_protocol.h"
#include "net/smtp_server.h"
#include "support/ports.h"
#include "support/raw_socket.h"

using namespace corvane;
using namespace corvane::net;

namespace {

// Small limits, so that the size, line and recipient paths are within a short input's reach.
constexpr size_t kMaxLine = 512;
constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxRecipients = 4;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// What one input's session did, as the backend saw it.
struct Record {
  std::vector<uint8_t> tape;
  size_t bit = 0;
  // Written by the connection's thread, read here once the server has closed the socket.
  std::atomic<int> accepted{0};  // Data calls that succeeded
  std::atomic<int> data_calls{0};
  std::atomic<int> logouts{0};
  std::function<void()> close_server;  // starts closing the server; set before the session
  std::atomic<bool> closing{false};

  // 0: succeed, 1: refuse with a code, 2: fail without one, 3: succeed.
  int next() {
    if (tape.empty()) return 0;
    size_t at = bit % (tape.size() * 8);
    bit += 2;
    return (tape[at / 8] >> (at % 8)) & 3;
  }
};

class Session : public SMTPSession {
 public:
  explicit Session(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  std::vector<std::string> AuthMechanisms() override { return {"PLAIN"}; }
  Status AuthPlain(const std::string&, const std::string&, const std::string&) override {
    alive();
    Require(!authed_ && !in_mail_);
    Status st = decide("535", "5.7.8");
    authed_ = st.ok();
    return st;
  }
  Status Mail(const std::string& from) override {
    alive();
    Require(!in_mail_);
    Require(from.find_first_of("<>\r\n") == std::string::npos);
    Status st = decide("451", "4.3.0");
    in_mail_ = st.ok();
    rcpts_ = 0;
    return st;
  }
  Status Rcpt(const std::string& to) override {
    alive();
    Require(in_mail_ && rcpts_ < kMaxRecipients && !to.empty());
    Require(to.find_first_of("<>\r\n") == std::string::npos);
    Status st = decide("550", "5.1.1");
    if (st) ++rcpts_;
    return st;
  }
  Status Data(std::string m) override {
    alive();
    Require(in_mail_ && rcpts_ > 0);
    Require(m.size() <= kMaxMessage);
    Require(m.empty() || (m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0));
    ++r_->data_calls;
    Status st = decide("554", "5.7.0");
    if (st) ++r_->accepted;
    return st;
  }
  void Reset() override {
    alive();
    in_mail_ = false;
    rcpts_ = 0;
  }
  void Logout() override {
    alive();
    ++r_->logouts;
  }

 private:
  void alive() const { Require(r_->logouts == 0); }
  Status decide(const char* code, const char* enhanced) {
    switch (r_->next()) {
      case 1: return Error("refused", std::atoi(code), enhanced);
      case 2: return Error("failed\r\nwith a line break");  // the reply must stay one line
      case 3:
        if (!r_->closing.exchange(true)) r_->close_server();
        return Ok();
      default: return Ok();
    }
  }

  std::shared_ptr<Record> r_;
  bool authed_ = false;
  bool in_mail_ = false;
  size_t rcpts_ = 0;
};

class Backend : public SMTPBackend {
 public:
  std::unique_ptr<SMTPSession> NewSession(const std::string&) override {
    std::lock_guard<std::mutex> l(mu);
    return std::make_unique<Session>(current);
  }
  std::mutex mu;
  std::shared_ptr<Record> current;  // guarded by mu
};

// One server per input: Close waits for the connection's thread, so nothing of it is still
// being freed when the next input starts (or when the leak check looks).
class Running {
 public:
  explicit Running(std::shared_ptr<Backend> backend) {
    SMTPServerOptions o;
    o.domain = "fuzz.local";
    o.max_line = kMaxLine;
    o.max_message_bytes = kMaxMessage;
    o.max_recipients = kMaxRecipients;
    // The client always ends its side, so no read waits this long; a hang shows as one.
    o.read_timeout = o.write_timeout = std::chrono::seconds(20);
    server_ = std::make_unique<SMTPServer>(std::move(backend), o);
    // Every input's server takes the same port, so that each client connection has the same
    // address pair and its TIME_WAIT predecessors are reused: a new port per input would run
    // the loopback out of ports within a minute.
    static int port = 0;
    auto addr = server_->Listen("127.0.0.1", port);
    for (int i = 0; !addr && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      addr = server_->Listen("127.0.0.1", port);
    }
    if (!addr) std::abort();
    port_ = port = std::stoi(addr->substr(addr->rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Running() {
    {
      // The closer's Close waits for the connection; a second Close would return at once.
      std::lock_guard<std::mutex> l(mu_);
      if (closer_.joinable()) closer_.join();
    }
    server_->Close();
    thread_.join();
  }
  // Close from another thread, as the proxy's stop does, while a session is in a call. The
  // client may see the close before this returns, so the destructor waits on `mu_`.
  void CloseSoon() {
    std::lock_guard<std::mutex> l(mu_);
    closer_ = std::thread([this] { server_->Close(); });
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<SMTPServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::thread closer_;  // guarded by mu_
  int port_ = 0;
};

// A connection to the server from the next of 250 loopback source addresses. The client closes
// first, so each input leaves a TIME_WAIT connection; from 127.0.0.1 alone two workers run out
// of source ports within minutes.
int ConnectFrom(int port) { return corvane::test::ConnectFromLoopback(port, "smtp_session_fuzz"); }

struct Reply {
  int code = 0;
  std::string text;  // the last line's, after the code and separator
};

// Splits the server's output into replies, checking the form of every line. A last line
// without its line end is allowed only when the connection was reset under it.
std::vector<Reply> ParseReplies(std::string_view out, bool reset) {
  std::vector<Reply> replies;
  int open_code = 0;  // the code of a multi-line reply still open
  while (!out.empty()) {
    size_t end = out.find("\r\n");
    if (end == std::string_view::npos) {
      Require(reset);
      break;
    }
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 2);
    Require(line.size() >= 3);
    Require(line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '5' &&
            line[2] >= '0' && line[2] <= '9');
    for (char ch : line)
      Require((static_cast<unsigned char>(ch) >= 0x20 || ch == '\t') && ch != 0x7f);
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    Require(line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (open_code != 0) Require(code == open_code);
    if (line.size() > 3 && line[3] == '-') {
      open_code = code;
      continue;
    }
    open_code = 0;
    replies.push_back({code, std::string(line.substr(line.size() > 3 ? 4 : 3))});
  }
  Require(open_code == 0 || reset);
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 200000) return 0;
  auto rec = std::make_shared<Record>();
  size_t tape = data[0] & 7;
  if (1 + tape > size) return 0;
  rec->tape.assign(data + 1, data + 1 + tape);
  std::string_view in(reinterpret_cast<const char*>(data) + 1 + tape, size - 1 - tape);
  auto backend = std::make_shared<Backend>();
  backend->current = rec;
  auto server = std::make_unique<Running>(backend);
  rec->close_server = [s = server.get()] { s->CloseSoon(); };

  int fd = ConnectFrom(server->port());

  std::string out;
  bool reset = false;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      reset = n < 0;
      break;
    }
  });
  corvane::test::SendAll(fd, in);  // stops early when the server has ended the session
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  server.reset();

  // Logout runs before the server closes its socket, so the record is complete by now.
  Require(rec->logouts == 1);
  // A close may cut a reply short, as a reset may.
  const bool cut = reset || rec->closing;
  std::vector<Reply> replies = ParseReplies(out, cut);
  Require(!replies.empty() || cut);
  if (replies.empty()) return 0;
  Require(replies[0].code == 220);

  size_t lf = in.find('\n');
  std::string_view first = in.substr(0, lf);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (lf != std::string_view::npos && first.find('\0') == std::string_view::npos &&
      first.size() + 2 <= kMaxLine && LooksLikeHTTP(first))
    Require(replies.size() == 1);

  int data_250 = 0, data_starts = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    const Reply& r = replies[i];
    if (r.code == 221 || r.code == 421) Require(i + 1 == replies.size());
    if (r.code == 354) {
      ++data_starts;
      if (i + 1 < replies.size() && replies[i + 1].code == 250) ++data_250;
    }
  }
  Require(rec->data_calls <= data_starts);
  // A reset may cost the client the last replies, never add one.
  Require(cut ? data_250 <= rec->accepted : data_250 == rec->accepted);
  return 0;
}
