#include "net/smtp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"

namespace corvane::net::smtp_internal {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr size_t kChunk = 64 * 1024;

std::string Describe(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string why = ec.message();
    unsigned long e = ERR_peek_last_error();
    if (e != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      why = buf;
    }
    return "TLS: " + why;
  }
  return ec.message();
}
}  // namespace

Conn::Conn(tcp::socket socket) : sock_(ioc_) {
  // The socket moves onto this connection's own io_context.
  boost::system::error_code ec;
  auto proto = socket.local_endpoint(ec).protocol();
  int fd = socket.release(ec);
  if (!ec) sock_.assign(proto, fd, ec);
  sock_.set_option(tcp::no_delay(true), ec);
}

Conn::~Conn() { Close(); }

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, int port,
                                        Clock::time_point deadline) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  const std::string where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  bool done = false;
  tcp::resolver::results_type results;
  resolver.async_resolve(host, std::to_string(port), [&](auto e, auto r) {
    ec = e;
    results = r;
    done = true;
  });
  ioc.run_until(deadline);
  if (!done) {
    resolver.cancel();
    ioc.restart();
    ioc.run();
    return Error("dial tcp " + where + ": i/o timeout");
  }
  if (ec) return Error("dial tcp " + where + ": " + ec.message());
  done = false;
  asio::async_connect(sock, results, [&](auto e, auto) {
    ec = e;
    done = true;
  });
  ioc.restart();
  ioc.run_until(deadline);
  if (!done) {
    sock.close(ec);
    ioc.restart();
    ioc.run();
    return Error("dial tcp " + where + ": i/o timeout");
  }
  if (ec) return Error("dial tcp " + where + ": " + ec.message());
  auto conn = std::make_unique<Conn>(std::move(sock));
  conn->quick_ack_ = true;
  return conn;
}

template <typename Start>
boost::system::error_code Conn::run(Start start, Clock::time_point deadline, size_t* n,
                                    bool* timed_out) {
  *timed_out = false;
  if (interrupted_) return asio::error::operation_aborted;
  boost::system::error_code ec;
  bool done = false;
  start([&](const boost::system::error_code& e, size_t k) {
    ec = e;
    if (n) *n = k;
    done = true;
  });
  ioc_.restart();
  ioc_.run_until(deadline);
  if (!done) {
    *timed_out = !interrupted_;
    // Closed, not cancelled: a composed operation (the TLS handshake) whose next step was
    // already queued would start a new read after a cancel and wait for ever; on a closed
    // socket that read fails at once. The connection is of no further use after a timeout.
    boost::system::error_code ignore;
    sock_.close(ignore);
    ioc_.restart();
    ioc_.run();
    return asio::error::timed_out;
  }
  if (interrupted_ && !ec) ec = asio::error::operation_aborted;
  return ec;
}

Status Conn::StartTLSClient(asio::ssl::context& ctx, const std::string& host,
                            Clock::time_point deadline) {
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, ctx);
  SSL* ssl = tls_->native_handle();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  bool timed_out = false;
  ec = run([&](auto h) {
        tls_->async_handshake(asio::ssl::stream_base::client,
                              [h](const boost::system::error_code& e) mutable { h(e, 0); });
      }, deadline, nullptr, &timed_out);
  if (timed_out) return Error(ErrorKind::kTimeout, kTLSTimedOut);
  if (ec) {
    long v = SSL_get_verify_result(ssl);
    if (v == X509_V_OK && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                           ec == asio::error::operation_aborted)) {
      tls_.reset();
      return Error(ErrorKind::kClosed, kTLSDropped);
    }
    std::string why = v != X509_V_OK ? std::string("certificate not trusted for ") + host + ": " +
                                           X509_verify_cert_error_string(v)
                                     : Describe(ec);
    tls_.reset();
    return Error(v != X509_V_OK ? ErrorKind::kCertificate : ErrorKind::kTLS,
                 "TLS handshake: " + why);
  }
  (void)ip;
  return Ok();
}

Conn::ReadStatus Conn::fill(Clock::time_point deadline) {
  if (rpos_ > 0 && rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  } else if (rpos_ > kChunk && rpos_ * 2 > rbuf_.size()) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  if (quick_ack_) {
    // The server may hold a small reply back (Nagle) until its last small write is
    // acknowledged; a delayed acknowledgement from here would stall every such reply by the
    // kernel's 40 ms. Linux clears the flag as it goes, so it is set before each read.
    int one = 1;
    (void)::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  const size_t old = rbuf_.size();
  rbuf_.resize(old + kChunk);
  size_t n = 0;
  bool timed_out = false;
  auto ec = run([&](auto h) {
        auto buf = asio::buffer(rbuf_.data() + old, kChunk);
        if (tls_) tls_->async_read_some(buf, h); else sock_.async_read_some(buf, h);
      }, deadline, &n, &timed_out);
  rbuf_.resize(old + (ec ? 0 : n));
  if (timed_out) return ReadStatus::kTimeout;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == asio::error::shut_down) {
    last_error_ = "connection closed";
    return ReadStatus::kClosed;
  }
  if (ec) {
    last_error_ = Describe(ec);
    return ReadStatus::kError;
  }
  return ReadStatus::kLine;
}

Conn::ReadStatus Conn::ReadLine(std::string& line, size_t max, Clock::time_point deadline) {
  line.clear();
  bool too_long = false;
  for (;;) {
    const char* start = rbuf_.data() + rpos_;
    const size_t avail = rbuf_.size() - rpos_;
    const void* lf = avail ? std::memchr(start, '\n', avail) : nullptr;
    if (lf) {
      size_t len = static_cast<const char*>(lf) - start + 1;
      if (!too_long && line.size() + len <= max) line.append(start, len);
      else too_long = true;
      rpos_ += len;
      if (too_long) line.clear();
      return too_long ? ReadStatus::kTooLong : ReadStatus::kLine;
    }
    if (!too_long && line.size() + avail <= max) line.append(start, avail);
    else too_long = true, line.clear();
    rpos_ += avail;
    ReadStatus st = fill(deadline);
    if (st != ReadStatus::kLine) return st;
  }
}

Status Conn::Write(std::string_view data, Clock::time_point deadline) {
  bool timed_out = false;
  auto ec = run([&](auto h) {
        auto buf = asio::buffer(data.data(), data.size());
        if (tls_) asio::async_write(*tls_, buf, h); else asio::async_write(sock_, buf, h);
      }, deadline, nullptr, &timed_out);
  if (timed_out) return Error("write: i/o timeout");
  if (ec) return Error("write: " + Describe(ec));
  return Ok();
}

void Conn::Interrupt() {
  interrupted_ = true;
  // shutdown(2) wakes a read or write waiting on this socket in another thread at once.
  MutexLock lock(fd_mu_);
  if (sock_.is_open()) ::shutdown(sock_.native_handle(), SHUT_RDWR);
}

void Conn::Close() {
  boost::system::error_code ec;
  tls_.reset();
  MutexLock lock(fd_mu_);
  sock_.close(ec);
}

std::string Conn::peer() const {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace corvane::net::smtp_internal
