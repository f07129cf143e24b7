// For tests only: a scripted IMAP server on a loopback port. Each connection runs the test's
// script on its own thread, over TLS from the first byte or plain (until the script starts TLS).
// The certificate is a fresh self-signed one for 127.0.0.1 (made with the openssl program).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::net::internal {

// A self-signed certificate for IP 127.0.0.1 in a fresh folder.
class TestCert {
 public:
  TestCert() {
    dir_ = corvane::test::MakeTempDir("imap-cert");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir_ + "/key.pem -out " +
                      dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~TestCert() { std::filesystem::remove_all(dir_); }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

// One client connection as the script sees it.
class TestIMAPPeer {
 public:
  TestIMAPPeer(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx) {}
  ~TestIMAPPeer() {
    if (ssl_) SSL_free(ssl_);
  }

  bool StartTLS() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  // False once the client has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<size_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One line without its CRLF; none when the client closed.
  std::optional<std::string> ReadLine() {
    for (;;) {
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Exactly n bytes (a literal the client sends).
  std::optional<std::string> ReadBytes(size_t n) {
    while (in_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }
  // The tag of a command line ("C3 UID FETCH ..." -> "C3").
  static std::string Tag(const std::string& line) { return line.substr(0, line.find(' ')); }
  size_t sent() const { return sent_; }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool fill() {
    char buf[16384];
    long n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  std::string in_;
  size_t sent_ = 0;
};

class TestIMAPServer {
 public:
  using Script = std::function<void(TestIMAPPeer&)>;

  // `tls`: TLS from the first byte; else the script calls StartTLS itself if it wants.
  TestIMAPServer(const TestCert& cert, bool tls, Script script)
      : tls_(tls), script_(std::move(script)) {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.cert().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key().c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof(sin);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestIMAPServer() { Stop(); }

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) return;
      if (stopped_) return;
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopped_) return;
        continue;
      }
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        TestIMAPPeer peer(fd, ctx_);
        if (tls_ && !peer.StartTLS()) return;
        script_(peer);
        peer.Shutdown();
      });
    }
  }

  bool tls_;
  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// The usual opening of a scripted session: greeting, then LOGIN answered OK. False when the
// client went away or sent something else first.
inline bool GreetAndLogin(TestIMAPPeer& p, const std::string& caps = "IMAP4rev1 IDLE") {
  if (!p.Send("* OK [CAPABILITY " + caps + "] ready\r\n")) return false;
  auto line = p.ReadLine();
  if (!line || line->find(" LOGIN ") == std::string::npos) return false;
  return p.Send(TestIMAPPeer::Tag(*line) + " OK [CAPABILITY " + caps + "] logged in\r\n");
}

}  // namespace corvane::net::internal
