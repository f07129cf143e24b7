// A byte stream for the SMTP server and client: TCP, optionally upgraded to TLS, where every
// read, write and handshake runs under a deadline on the connection's own io_context, and
// Interrupt() from any thread ends whatever it waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.h"
#include "base/mutex.h"

namespace corvane::net::smtp_internal {

using Clock = std::chrono::steady_clock;

// The handshake's failures where the server went away rather than refused.
inline constexpr char kTLSTimedOut[] = "TLS handshake: i/o timeout";
inline constexpr char kTLSDropped[] = "TLS handshake: the server closed the connection";

class Conn {
 public:
  enum class ReadStatus { kLine, kTooLong, kTimeout, kClosed, kError };

  explicit Conn(boost::asio::ip::tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a TCP connection to host:port before `deadline`.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& host, int port,
                                            Clock::time_point deadline);

  // The TLS client handshake; `host` is checked against the certificate (as an IP address
  // when it is one) and sent as the server name.
  Status StartTLSClient(boost::asio::ssl::context& ctx, const std::string& host,
                        Clock::time_point deadline);
  bool tls() const { return tls_ != nullptr; }

  // The next line with its LF (CR LF or LF) into `line`. A line longer than `max` bytes is
  // consumed up to its LF and reported as kTooLong.
  ReadStatus ReadLine(std::string& line, size_t max, Clock::time_point deadline);
  Status Write(std::string_view data, Clock::time_point deadline);
  // Buffered bytes not yet handed out (pipelined commands).
  bool Buffered() const { return rpos_ < rbuf_.size(); }
  // Drops buffered input (after STARTTLS nothing read before it may count).
  void DropBuffered() { rbuf_.clear(), rpos_ = 0; }

  // Ends every wait now and every later one at once; safe from any thread.
  void Interrupt();
  bool interrupted() const { return interrupted_; }
  void Close();
  const std::string& last_error() const { return last_error_; }
  std::string peer() const;

 private:
  template <typename Start>
  boost::system::error_code run(Start start, Clock::time_point deadline, size_t* n, bool* timed_out);
  ReadStatus fill(Clock::time_point deadline);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string rbuf_;
  size_t rpos_ = 0;
  bool quick_ack_ = false;  // acknowledge at once what arrives (a connection this side dialled)
  std::atomic<bool> interrupted_{false};
  Mutex fd_mu_;  // Interrupt from another thread against Close
  std::string last_error_;
};

}  // namespace corvane::net::smtp_internal
