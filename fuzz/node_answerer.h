// The node as the agent hears it, for fuzz targets: an HTTP answerer on loopback, in this
// process, that gives every request the agent makes the next answer of the input.
//
// Answers are separated by NUL bytes, each "NNN " (its status) or nothing (200) and a body.
// "$POSTED" in a body stands for the last body the agent posted in this input, so an answer can
// hand the agent's own attestation back, and "$BINDING" for the identity it published when it was
// set up; a target may name further placeholders of its own (SetPlaceholder). Requests beyond
// the answers get 404 {"found":false}; the organisation look-up, which
// runs on a thread of its own at no fixed point among the others, always does, so that an input
// means the same every time. CORVANE_FUZZ_TRACE=1 prints each request and the answer it got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace corvane::fuzz {

// One request at a time, each on its own connection (the answers close them).
class NodeAnswerer {
 public:
  NodeAnswerer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      __builtin_trap();
    port_ = ntohs(sa.sin_port);
    trace_ = std::getenv("CORVANE_FUZZ_TRACE") != nullptr;
    std::thread([this] { serve(); }).detach();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Load(std::string_view input) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clear();
    echoed_ = false;
    kept_.clear();
    posted_.clear();
    while (!input.empty()) {
      const size_t end = input.find('\0');
      answers_.emplace_back(input.substr(0, end));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
  }
  // `name` in an answer stands for `value` from now on (before any answer is given).
  void SetPlaceholder(std::string name, std::string value) {
    std::lock_guard<std::mutex> lock(mu_);
    placeholders_.emplace_back(std::move(name), std::move(value));
  }
  bool Tracing() const { return trace_; }
  // Whether an answer to a POST of `path` said {"ok":true} (the node kept what was posted).
  bool Kept(std::string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.count(std::string(path)) != 0;
  }
  bool AttestationKept() { return Kept("/api/protect/attest"); }
  // Whether an answer handed a posted body back.
  bool Echoed() {
    std::lock_guard<std::mutex> lock(mu_);
    return echoed_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      answer(c);
      close(c);
    }
  }

  void answer(int c) {
    std::string in;
    char buf[16384];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    if (size_t at = in.find("\r\nContent-Length: "); at != std::string::npos && at < head_end)
      length = std::strtoul(in.c_str() + at + 18, nullptr, 10);
    while (in.size() < head_end + 4 + length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string request_line = in.substr(0, in.find("\r\n"));
    std::string status = "200", body = R"({"found":false})";
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string posted_path;
      if (in.rfind("POST ", 0) == 0) {
        posted_ = in.substr(head_end + 4, length);
        posted_path = request_line.substr(5, request_line.find(' ', 5) - 5);
        if (posted_path == "/api/protect/publish") binding_ = posted_;
      }
      if (answers_.empty() || in.find(" /api/protect/org?") < in.find("\r\n")) {
        status = "404";
      } else {
        body = std::move(answers_.front());
        answers_.pop_front();
        if (body.size() >= 4 && body[3] == ' ' && body[0] >= '1' && body[0] <= '5' &&
            isdigit(static_cast<unsigned char>(body[1])) &&
            isdigit(static_cast<unsigned char>(body[2]))) {
          status = body.substr(0, 3);
          body.erase(0, 4);
        }
        for (size_t at = body.find("$POSTED"); at != std::string::npos;
             at = body.find("$POSTED", at + posted_.size())) {
          body.replace(at, 7, posted_);
          echoed_ = echoed_ || !posted_.empty();
        }
        for (size_t at = body.find("$BINDING"); at != std::string::npos;
             at = body.find("$BINDING", at + binding_.size()))
          body.replace(at, 8, binding_);
        for (const auto& [name, value] : placeholders_)
          for (size_t at = body.find(name); at != std::string::npos;
               at = body.find(name, at + value.size()))
            body.replace(at, name.size(), value);
      }
      if (!posted_path.empty()) {
        auto v = corvane::ParseJSON(body);
        const corvane::json::value* ok =
            v.ok() && v->is_object() ? v->as_object().if_contains("ok") : nullptr;
        if (ok != nullptr && ok->is_bool() && ok->as_bool()) kept_.insert(posted_path);
      }
    }
    if (trace_)
      std::fprintf(stderr, "%s -> %s %.200s\n", request_line.c_str(), status.c_str(),
                   body.c_str());
    const std::string out = "HTTP/1.1 " + status + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool trace_ = false;
  std::mutex mu_;
  std::deque<std::string> answers_;  // guarded by mu_
  std::string posted_;               // guarded by mu_
  std::string binding_;              // guarded by mu_
  bool echoed_ = false;              // guarded by mu_
  std::set<std::string> kept_;       // guarded by mu_: POST paths answered {"ok":true}
  std::vector<std::pair<std::string, std::string>> placeholders_;  // guarded by mu_
};

}  // namespace corvane::fuzz
