// An SMTP client for submission to the user's mail server: TCP or TLS from the first byte,
// STARTTLS, EHLO, AUTH PLAIN, MAIL, RCPT, DATA, RSET, QUIT. TLS is 1.2 or later with the
// certificate checked against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured)
// and against the host name, or the IP address when the host is one. Every exchange runs under
// the connection's deadline; Cancel from any thread ends the current wait.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "net/smtp_protocol.h"

namespace corvane::net {

namespace smtp_internal {
class Conn;
}

// "localhost" (any case, trimmed) or a loopback IP address (127.0.0.0/8, ::1, and ::ffff:127.x).
bool IsLoopbackHost(std::string_view host);

// An error for a reply the server gave where another was wanted: the reply's code and enhanced
// code (a default of the code's class when it named none) and its text after `prefix`.
Error SMTPRefusal(std::string_view prefix, const SMTPReply& reply);

// A TLS handshake the server refused (a certificate that does not verify, no common version or
// cipher), as opposed to one it left unanswered.
bool IsTLSRefusal(const Error& e);

// Errors of the client: those made of a reply carry the server's SMTP code; all others (the
// server did not answer, a TLS failure, a refusal of the client's own) carry none, and then
// broken() tells whether the connection is gone.
class SMTPClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects (TLS from the first byte when `implicit_tls`) within `dial_timeout` and reads the
  // greeting; `host` is also the name the certificate must carry.
  static Result<std::unique_ptr<SMTPClient>> Dial(const std::string& host, int port,
                                                  bool implicit_tls,
                                                  std::chrono::milliseconds dial_timeout);
  ~SMTPClient();
  SMTPClient(const SMTPClient&) = delete;
  SMTPClient& operator=(const SMTPClient&) = delete;

  // The deadline of every later exchange (the dial has its own time-out).
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  Status Hello(const std::string& local_name = "localhost");
  // Whether EHLO offered `ext` (upper case); its parameters in `params`.
  bool Extension(const std::string& ext, std::string* params = nullptr) const;
  Status StartTLS();
  bool tls() const;
  // The connection is unusable: the server closed it, did not answer in time, or it broke.
  bool broken() const { return broken_; }
  // Refused, with nothing sent, over a connection that is neither TLS nor to a loopback host.
  Status AuthPlain(const std::string& user, const std::string& password);
  // With `size` (the message's size in bytes) as SIZE when the server offers the extension.
  Status Mail(const std::string& from, size_t size = 0);
  Status Rcpt(const std::string& to);
  // DATA and its 354; a refusal is an error here, before any of the message is sent.
  Status DataStart();
  // The message (dot-stuffed, CR LF line ends) and the final dot; the server's reply to it.
  Status DataSend(std::string_view message);
  // The same in pieces: DataWrite for each (every piece but the first begins where a line
  // begins), then DataEnd for the final dot and the reply.
  Status DataWrite(std::string_view piece);
  Status DataEnd();
  // The same for a message that is already dot-stuffed and ends with ".\r\n".
  Status DataSendStuffed(std::string_view stuffed);
  Status Reset();
  Status Quit();
  // Ends any wait in another thread at once; later calls fail.
  void Cancel();

  // The reply to the last command.
  const SMTPReply& last_reply() const { return last_; }

 private:
  SMTPClient(std::unique_ptr<smtp_internal::Conn> conn, std::string host);
  Result<SMTPReply> ReadReply();
  Status command(const std::string& line, int want, int want_alt = 0);
  Status FinishData();

  std::unique_ptr<smtp_internal::Conn> conn_;
  std::string host_;
  Clock::time_point deadline_;
  std::map<std::string, std::string> ext_;
  SMTPReply last_;
  bool broken_ = false;
  bool data_ends_line_ = true;  // what DataWrite sent last ends with CR LF
};

}  // namespace corvane::net
