// The agent's whole HTTP front end: the bytes of one connection in, the server's answers out,
// through the same code that serves a real socket. Requests without the session token reach
// the parser, the handshake (with its body read), the guard and the page files; nothing they
// can reach leaves the machine. Every answer is well formed and none is a 5xx but 501.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/core/app.h"
#include "app/server/server.h"
#include "support/temp_dir.h"

namespace {

corvane::app::Server& Server() {
  static corvane::app::Server* s = [] {
    // The page files and the data folder below a throw-away home; a node address nothing
    // answers on.
    static const std::string kHome = corvane::test::MakeTempDir("corvane-http-fuzz");
    setenv("HOME", kHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    auto* srv = new corvane::app::Server(corvane::app::App::New("https://127.0.0.1:9", false),
                                         std::string(64, 'f'));
    corvane::app::Server::Timeouts t;
    t.header = t.body = t.write = std::chrono::milliseconds(2000);
    srv->SetTimeoutsForTest(t);
    return srv;
  }();
  return *s;
}

void Check(const std::string& out) {
  if (out.empty()) return;
  if (out.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  for (size_t at = out.find("\r\n\r\nHTTP/1.1 5"); at != std::string::npos;
       at = out.find("\r\n\r\nHTTP/1.1 5", at + 1)) {
    if (out.compare(at + 4, 12, "HTTP/1.1 501") != 0) __builtin_trap();
  }
  if (out.rfind("HTTP/1.1 5", 0) == 0 && out.rfind("HTTP/1.1 501", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 150000) return 0;  // what one socket buffer holds without a reader
  corvane::app::Server& s = Server();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  for (size_t off = 0; off < size;) {
    ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  s.Serve(sv[1]);
  shutdown(sv[1], SHUT_RDWR);
  reader.join();
  close(sv[0]);
  close(sv[1]);
  Check(out);
  return 0;
}
