// The development node's HTTP front end: the bytes of one connection in over loopback, the
// answers out. The handler decodes a JSON body and looks members up as the node's handlers do.
// Every answer is well formed and none is a 5xx but 501.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/json.h"
#include "devnode/http_server.h"
#include "support/ports.h"

namespace {

int Port() {
  static int p = [] {
    corvane::devnode::ServerOptions o;
    o.port = 0;
    o.tls = false;
    o.threads = 2;
    o.io_timeout = std::chrono::seconds(2);
    o.max_body = 1 << 20;
    auto s = corvane::devnode::HTTPServer::Start(o, [](const corvane::devnode::Request& r) {
      corvane::devnode::Response out;
      auto v = corvane::ParseJSON(r.body);
      if (!v.ok() || !v->is_object()) return corvane::devnode::ErrorResponse(400, "not JSON");
      for (const char* key : {"email", "address", "code", "ed_pub"})
        (void)corvane::GetString(v->as_object(), key, true);
      out.body = "{}";
      return out;
    });
    if (!s.ok()) __builtin_trap();
    auto* server = s->release();
    std::thread([server] { server->Run(false); }).detach();
    return static_cast<int>(server->port());
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (corvane::test::ConnectSurvivingSignals(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    __builtin_trap();
  }
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  for (size_t off = 0; off < size;) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  reader.join();
  close(fd);
  if (out.empty()) return 0;
  if (out.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  for (size_t at = out.find("HTTP/1.1 5"); at != std::string::npos;
       at = out.find("HTTP/1.1 5", at + 1)) {
    if (out.compare(at, 12, "HTTP/1.1 501") != 0) __builtin_trap();
  }
  return 0;
}
