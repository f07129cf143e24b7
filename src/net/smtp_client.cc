#include "net/smtp_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/text.h"
#include "net/smtp_conn.h"

namespace corvane::net {

namespace asio = boost::asio;
using smtp_internal::Conn;

namespace {

constexpr size_t kMaxReplyLine = 4096;

// One client context for the process: TLS 1.2 or later, peers verified against the default
// roots (read once; SSL_CERT_FILE and SSL_CERT_DIR are looked at then).
asio::ssl::context& TLSContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    c->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(asio::ssl::verify_peer, ec);
    return c;
  }();
  return *ctx;
}

std::string TrimmedLower(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Error SMTPRefusal(std::string_view prefix, const SMTPReply& r) {
  std::string enhanced = r.enhanced;
  if (enhanced.empty()) enhanced = r.code >= 500 ? "5.0.0" : r.code >= 400 ? "4.0.0" : "";
  return Error(std::string(prefix) + r.String(), r.code, enhanced);
}

bool IsTLSRefusal(const Error& e) { return e.Is(ErrorKind::kTLS) || e.Is(ErrorKind::kCertificate); }

bool IsLoopbackHost(std::string_view host) {
  std::string h = TrimmedLower(host);
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

SMTPClient::SMTPClient(std::unique_ptr<Conn> conn, std::string host)
    : conn_(std::move(conn)),
      host_(std::move(host)),
      deadline_(Clock::now() + std::chrono::minutes(10)) {}

SMTPClient::~SMTPClient() = default;

Result<std::unique_ptr<SMTPClient>> SMTPClient::Dial(const std::string& host, int port,
                                                     bool implicit_tls,
                                                     std::chrono::milliseconds dial_timeout) {
  const auto deadline = Clock::now() + dial_timeout;
  auto conn = Conn::Dial(host, port, deadline);
  if (!conn) return conn.error();
  if (implicit_tls) {
    if (auto st = (*conn)->StartTLSClient(TLSContext(), host, deadline); !st) return st.error();
  }
  std::unique_ptr<SMTPClient> c(new SMTPClient(std::move(*conn), host));
  c->deadline_ = deadline;
  auto greeting = c->ReadReply();
  if (!greeting) return greeting.error();
  if (greeting->code != 220) return SMTPRefusal("the server refused the connection: ", *greeting);
  c->deadline_ = Clock::now() + std::chrono::minutes(10);
  return c;
}

Result<SMTPReply> SMTPClient::ReadReply() {
  if (broken_) return Error("the connection to the server is closed");
  SMTPReplyParser parser;
  std::string line;
  for (;;) {
    auto rs = conn_->ReadLine(line, kMaxReplyLine, deadline_);
    if (rs != Conn::ReadStatus::kLine) {
      broken_ = true;
      switch (rs) {
        case Conn::ReadStatus::kTimeout: return Error("timed out waiting for the server's reply");
        case Conn::ReadStatus::kTooLong: return Error("the server sent a reply line that is too long");
        case Conn::ReadStatus::kClosed:
          return Error(conn_->interrupted() ? "cancelled" : "the server closed the connection");
        default: return Error("reading the server's reply: " + conn_->last_error());
      }
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto st = parser.Feed(line);
    if (st == SMTPReplyParser::State::kError) {
      broken_ = true;
      return Error(parser.error());
    }
    if (st == SMTPReplyParser::State::kDone) {
      last_ = parser.reply();
      return last_;
    }
  }
}

Status SMTPClient::command(const std::string& line, int want, int want_alt) {
  if (broken_) return Error("the connection to the server is closed");
  if (auto st = conn_->Write(line + "\r\n", deadline_); !st) {
    broken_ = true;
    return st;
  }
  auto r = ReadReply();
  if (!r) return r.error();
  if (r->code != want && (want_alt == 0 || r->code != want_alt)) return SMTPRefusal("", *r);
  return Ok();
}

Status SMTPClient::Hello(const std::string& local_name) {
  ext_.clear();
  auto st = command("EHLO " + local_name, 250);
  if (!st) {
    if (last_.code < 500 || last_.code > 502) return st;
    // An old server without ESMTP.
    return command("HELO " + local_name, 250);
  }
  for (size_t i = 1; i < last_.lines.size(); ++i) {
    const std::string& l = last_.lines[i];
    size_t sp = l.find(' ');
    std::string k = l.substr(0, sp);
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext_[k] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return Ok();
}

bool SMTPClient::Extension(const std::string& ext, std::string* params) const {
  auto it = ext_.find(ext);
  if (it == ext_.end()) return false;
  if (params) *params = it->second;
  return true;
}

bool SMTPClient::tls() const { return conn_->tls(); }

Status SMTPClient::StartTLS() {
  if (auto st = command("STARTTLS", 220); !st) return st;
  // Anything the server sent before the handshake must not be read as if it came over TLS.
  conn_->DropBuffered();
  if (auto st = conn_->StartTLSClient(TLSContext(), host_, deadline_); !st) {
    broken_ = true;
    return st;
  }
  return Hello();
}

Status SMTPClient::AuthPlain(const std::string& user, const std::string& password) {
  if (!conn_->tls() && !IsLoopbackHost(host_))
    return Error("the connection to the server is not encrypted, so the password was not sent");
  if (!Extension("AUTH")) return Error("the server does not offer AUTH");
  return command("AUTH PLAIN " + EncodeAuthPlain(user, password), 235);
}

Status SMTPClient::Mail(const std::string& from, size_t size) {
  for (char c : from)
    if (c == '\r' || c == '\n' || c == '<' || c == '>') return Error("the sender address has a forbidden character");
  std::string line = "MAIL FROM:<" + from + ">";
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (size > 0 && Extension("SIZE")) line += " SIZE=" + std::to_string(size);
  return command(line, 250);
}

Status SMTPClient::Rcpt(const std::string& to) {
  for (char c : to)
    if (c == '\r' || c == '\n' || c == '<' || c == '>') return Error("a recipient address has a forbidden character");
  return command("RCPT TO:<" + to + ">", 250, 251);
}

Status SMTPClient::DataStart() { return command("DATA", 354); }

Status SMTPClient::DataSend(std::string_view message) {
  data_ends_line_ = true;
  if (auto st = DataWrite(message); !st) return st;
  return DataEnd();
}

Status SMTPClient::DataEnd() {
  return DataSendStuffed(data_ends_line_ ? ".\r\n" : "\r\n.\r\n");
}

Status SMTPClient::DataWrite(std::string_view message) {
  if (broken_) return Error("the connection to the server is closed");
  // In pieces that end at a line end, so that a large message is never copied whole.
  constexpr size_t kPiece = 256 * 1024;
  std::string buf;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.size();
    if (message.size() - pos > kPiece) {
      size_t lf = message.find('\n', pos + kPiece);
      end = lf == std::string_view::npos ? message.size() : lf + 1;
    }
    buf.clear();
    AppendDotStuffed(message.substr(pos, end - pos), buf);
    data_ends_line_ = buf.size() >= 2 && buf[buf.size() - 2] == '\r' && buf.back() == '\n';
    if (auto st = conn_->Write(buf, deadline_); !st) {
      broken_ = true;
      return st;
    }
    pos = end;
  }
  return Ok();
}

Status SMTPClient::DataSendStuffed(std::string_view stuffed) {
  if (broken_) return Error("the connection to the server is closed");
  if (auto st = conn_->Write(stuffed, deadline_); !st) {
    broken_ = true;
    return st;
  }
  return FinishData();
}

Status SMTPClient::FinishData() {
  auto r = ReadReply();
  if (!r) return r.error();
  if (r->code != 250) return SMTPRefusal("", *r);
  return Ok();
}

Status SMTPClient::Reset() { return command("RSET", 250); }

Status SMTPClient::Quit() {
  auto st = command("QUIT", 221);
  broken_ = true;
  conn_->Close();
  return st;
}

void SMTPClient::Cancel() { conn_->Interrupt(); }

}  // namespace corvane::net
