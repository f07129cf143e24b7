#include "devnode/smtp_mailer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::devnode {
namespace {

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Status Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return Error("the SMTP server stopped taking data");
      off += static_cast<size_t>(n);
    }
    return Ok();
  }
  // One reply, possibly of several lines; returns its code and the last line.
  Result<int> Reply(std::string* text) {
    for (;;) {
      auto line = ReadLine();
      if (!line.ok()) return line.error();
      if (line->size() < 3) return Error("the SMTP server sent a malformed reply");
      if (line->size() == 3 || (*line)[3] == ' ') {
        if (text) *text = *line;
        return std::atoi(line->substr(0, 3).c_str());
      }
      if ((*line)[3] != '-') return Error("the SMTP server sent a malformed reply");
    }
  }

 private:
  Result<std::string> ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > 8192) return Error("the SMTP server sent an over-long line");
      char chunk[1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return Error("the SMTP server closed the connection or did not answer in time");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string buf_;
};

Status Expect(Conn& c, int want, const char* step, int also = 0) {
  std::string text;
  auto code = c.Reply(&text);
  if (!code.ok()) return code.error();
  if (*code != want && (also == 0 || *code != also)) {
    return Error(std::string("the SMTP server refused ") + step + ": " + text);
  }
  return Ok();
}

bool PlainAddress(const std::string& a) {
  if (a.empty() || a.size() > 254) return false;
  for (char c : a)
    if (c == '<' || c == '>' || c == '\r' || c == '\n' || c == ' ') return false;
  return a.find('@') != std::string::npos;
}

std::string Rfc5322Date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

Status SendMail(const std::string& server, const MailMessage& m, std::chrono::seconds timeout) {
  if (!PlainAddress(m.from) || !PlainAddress(m.to)) {
    return Error("a mail address is not a plain address");
  }
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) return Error("the SMTP server must be given as host:port");
  std::string host = server.substr(0, colon);
  const std::string port = server.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error("the SMTP server " + server + " cannot be found: " + gai_strerror(rc));
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Error("could not connect to the SMTP server " + server);
  Conn c(fd);

  std::string body;
  size_t start = 0;
  while (start <= m.body.size()) {
    size_t nl = m.body.find('\n', start);
    std::string line =
        m.body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') line.insert(0, ".");  // dot-stuffing
    body += line + "\r\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::string message_id =
      HexEncode(crypto::RandomOrDie(12, "no randomness for a message id")) + "@corvane-devnode";
  const std::string data = "From: Corvane development node <" + m.from + ">\r\n" + "To: <" + m.to +
                           ">\r\n" + "Subject: " + m.subject + "\r\n" + "Date: " + Rfc5322Date() +
                           "\r\n" + "Message-ID: <" + message_id + ">\r\n" +
                           "MIME-Version: 1.0\r\n" + "Content-Type: text/plain; charset=utf-8\r\n" +
                           "Content-Transfer-Encoding: 8bit\r\n\r\n" + body + ".\r\n";

  if (auto st = Expect(c, 220, "the connection"); !st.ok()) return st;
  if (auto st = c.Send("EHLO localhost\r\n"); !st.ok()) return st;
  if (auto st = Expect(c, 250, "EHLO"); !st.ok()) return st;
  if (auto st = c.Send("MAIL FROM:<" + m.from + ">\r\n"); !st.ok()) return st;
  if (auto st = Expect(c, 250, "the sender"); !st.ok()) return st;
  if (auto st = c.Send("RCPT TO:<" + m.to + ">\r\n"); !st.ok()) return st;
  if (auto st = Expect(c, 250, "the recipient", 251); !st.ok()) return st;
  if (auto st = c.Send("DATA\r\n"); !st.ok()) return st;
  if (auto st = Expect(c, 354, "DATA"); !st.ok()) return st;
  if (auto st = c.Send(data); !st.ok()) return st;
  if (auto st = Expect(c, 250, "the message"); !st.ok()) return st;
  (void)c.Send("QUIT\r\n");
  return Ok();
}

}  // namespace corvane::devnode
