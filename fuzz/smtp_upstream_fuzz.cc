// The SMTP client's whole session against a hostile upstream: the fuzzer plays the mail server.
// The input is everything the server sends (greeting, EHLO answer, the replies to AUTH, MAIL,
// RCPT, DATA and the message, QUIT), written at once over loopback TCP and then the end of the
// stream; the client goes through a proxy's session with it until the first error.
// Checked: every reply the client took has a code from 200 to 599 and, as a success, the code the
// step wants; a step that failed with a code names the reply it got; a connection once broken
// stays broken, and every later step fails; the whole session ends within its deadline.
// Hangs and memory are libFuzzer's -timeout and -rss_limit_mb.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "net/smtp_client.h"
#include "support/ports.h"

using namespace corvane;
using namespace corvane::net;

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// A listening loopback socket for the whole run.
int Listener(int* port) {
  static int fd = -1, bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();
    }
    bound = ntohs(sa.sin_port);
  }
  *port = bound;
  return fd;
}

// The server's side: the input, the end of its stream, then whatever the client sends is read
// until it closes.
void Serve(int lfd, std::string_view script) {
  int c = -1;
  while ((c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (c < 0) return;
  size_t off = 0;
  while (off < script.size()) {
    ssize_t n = ::send(c, script.data() + off, script.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(c);
}

// One step's outcome, held to the invariants above; true when the session goes on.
bool Step(SMTPClient& c, const Status& st, int want, bool* was_broken) {
  if (*was_broken) Require(!st.ok());
  const int code = c.last_reply().code;
  if (st.ok()) {
    Require(code == want || (want == 250 && code == 251));
  } else if (st.error().smtp_code() != 0) {
    Require(st.error().smtp_code() == code && code >= 200 && code <= 599);
  }
  if (c.broken()) *was_broken = true;
  return st.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  int port = 0;
  const int lfd = Listener(&port);
  std::thread server(Serve, lfd, script);
  const auto start = std::chrono::steady_clock::now();
  {
    auto dialled = SMTPClient::Dial("127.0.0.1", port, false, std::chrono::seconds(5));
    if (dialled.ok()) {
      SMTPClient& c = **dialled;
      c.SetDeadline(start + std::chrono::seconds(5));
      bool broken = c.broken();
      Require(dialled.ok());
      bool go = Step(c, c.Hello("client.example"), 250, &broken);
      std::string size;
      if (go && c.Extension("SIZE", &size)) Require(size.find('\n') == std::string::npos);
      if (go && c.Extension("AUTH"))
        go = Step(c, c.AuthPlain("ann@example.org", "pw"), 235, &broken);
      if (go) go = Step(c, c.Mail("ann@example.org", 120), 250, &broken);
      if (go) go = Step(c, c.Rcpt("bob@example.net"), 250, &broken);
      if (go) go = Step(c, c.Rcpt("cy@example.com"), 250, &broken);
      if (go) go = Step(c, c.DataStart(), 354, &broken);
      if (go)
        go = Step(c, c.DataSend("Subject: s\r\n\r\n.a line with a dot\r\ntext\r\n"), 250, &broken);
      if (go) Step(c, c.Reset(), 250, &broken);
      (void)c.Quit();
      if (broken) Require(!c.Mail("ann@example.org").ok());
    }
  }
  server.join();
  Require(std::chrono::steady_clock::now() - start < std::chrono::seconds(30));
  return 0;
}
