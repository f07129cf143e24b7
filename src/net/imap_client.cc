/*
 * Speaks the client side of IMAP over a TCP connection, with TLS from the start or after STARTTLS,
 * and gives callers blocking calls built on asynchronous Boost.Asio operations. Each wait runs the
 * connection's own io_context until the operation finishes, a deadline passes or Cancel is called.
 * Received bytes go from the read buffer to a pending string, then through an assembler that
 * frames whole responses, and are then parsed, or handed out raw by ReadRaw. Connect must succeed
 * before commands are sent, and StartIdle, WaitIdle and Done are used in that order. A failure
 * that leaves the exchange in an unknown state marks the client broken, and later commands then
 * return an error without touching the socket.
 */
#include "net/imap_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"

namespace corvane::net {

namespace asio = boost::asio;
using TCP = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Fallback for a client that was marked broken with no error recorded, as Close does. Otherwise
// broken_error_ tells the caller what first went wrong.
constexpr char kBroken[] = "the mail connection is no longer usable";

// Saturates instead of overflowing: the room left before the clock's maximum is compared with d
// first, so a caller may pass a huge duration to mean no limit.
Clock::time_point After(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + d;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s = ASCIILower(s);
  return s;
}

// The error of a failed read or write.
Error IoError(const error_code& ec) {
  // A TLS peer that drops the connection without its closing message gives stream_truncated, not
  // eof. Both become kClosed, which Logout accepts as a normal end.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error(ErrorKind::kClosed, kIMAPEndOfStream);
  }
  return Error("the mail connection failed: " + LowerFirst(ec.message()));
}

// Keywords go into commands unquoted, so this check keeps them to one word. Space, CR and LF fall
// under the 0x20 bound: "a b" fails at its space, and a line break cannot start a second command.
// The backslash is refused too, so a system flag such as \Seen does not pass as a keyword.
bool ValidAtom(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' ||
        c == '"' || c == '\\' || c == ']') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Member order matters: io and ctx come before the resolver, stream and timer built on them, and
// so are destroyed after them.
struct IMAPClient::Conn {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  TCP::resolver resolver{io};
  asio::ssl::stream<TCP::socket> stream{io, ctx};
  asio::steady_timer timer{io};
  // Chooses the layer that reads and writes use. It turns true only after a successful handshake;
  // until then bytes go straight to the TCP socket beneath the TLS stream.
  bool tls = false;

  // One read is outstanding at a time and may outlive the call that started it (an IDLE wait
  // that ends by its time limit leaves it pending for the answer to DONE).
  std::array<char, 64 * 1024> rbuf{};
  // Together these two flags give three states: both false is idle, reading means rbuf belongs to
  // the running operation, and read_done means a result waits to be taken. Whoever takes the
  // result must clear read_done, or StartRead will refuse to start another read.
  bool reading = false;
  bool read_done = false;
  error_code read_ec;
  size_t read_n = 0;
  std::string pending;  // bytes read but not yet given to the assembler
  size_t pending_off = 0;
  // Keeps a partly received response between calls, so one that is split over two reads, or begun
  // in WaitIdle and ended in Done, is still put together.
  IMAPResponseAssembler assembler;

  // Identifies the current wait. A timer handler that was already queued with success when the
  // timer was set again carries an older number and is ignored, so it cannot end a later wait
  // early.
  uint64_t timer_gen = 0;
  bool timer_fired = false;
  bool cancel_seen = false;

  explicit Conn(const IMAPLimits& limits) : assembler(limits) {}

  void ArmTimer(Clock::time_point deadline) {
    uint64_t gen = ++timer_gen;
    timer_fired = false;
    timer.expires_at(deadline);
    timer.async_wait([this, gen](const error_code& ec) {
      if (!ec && gen == timer_gen) timer_fired = true;
    });
  }

  // Runs handlers until `done`, the deadline or a cancel. True when `done`.
  template <typename Done>
  bool RunUntil(Done done, Clock::time_point deadline, const std::atomic<bool>& cancelled) {
    ArmTimer(deadline);
    // An io_context that has run out of work stays stopped, and run_one would then return at once
    // without running anything. The armed timer gives the loop below at least one handler to wait
    // for.
    io.restart();
    while (!done() && !timer_fired && !cancel_seen && !cancelled.load()) io.run_one();
    // Retires this wait's timer handler. timer_fired itself is left as it is, because callers read
    // it afterwards to tell a time-out from a cancel.
    ++timer_gen;
    timer.cancel();
    // Asked again rather than inferred from the loop's exit, so an operation that completed just
    // as a cancel arrived still counts as a success.
    return done();
  }

  // After a hard failure: stop the socket's operations and let their handlers finish.
  template <typename Done>
  void abort(Done done) {
    error_code ignored;
    // The pending handlers often hold references to the caller's local variables. They must run
    // before the caller returns, or they would write to a dead stack frame; cancelling makes them
    // complete promptly with an error.
    stream.lowest_layer().cancel(ignored);
    resolver.cancel();
    io.restart();
    while (!done()) {
      if (io.run_one() == 0) break;
    }
  }

  // Starts a read unless one is outstanding or its bytes are still to be taken.
  void StartRead() {
    // Makes the call harmless when a read was left over from WaitIdle: the next reader simply
    // waits for that one, and two reads never share rbuf.
    if (reading || read_done) return;
    reading = true;
    read_done = false;
    // Captures only the Conn and no locals of a caller, which is what allows a read to outlive the
    // call that started it.
    auto handler = [this](const error_code& ec, size_t n) {
      read_ec = ec;
      read_n = n;
      read_done = true;
      reading = false;
    };
    if (tls) {
      stream.async_read_some(asio::buffer(rbuf), handler);
    } else {
      stream.next_layer().async_read_some(asio::buffer(rbuf), handler);
    }
  }
};

IMAPClient::IMAPClient(const IMAPDialOptions& options)
    : options_(options), conn_(std::make_unique<Conn>(options.limits)) {}

IMAPClient::~IMAPClient() { Close(); }

// The flag alone would not wake a thread blocked in run_one, so a handler is posted as well. The
// socket and resolver are then cancelled on the thread that runs the io_context, not on the
// caller's. Nothing here resets either flag, so a cancelled client stays cancelled.
void IMAPClient::Cancel() {
  cancelled_.store(true);
  Conn* c = conn_.get();
  asio::post(c->io, [c] {
    c->cancel_seen = true;
    error_code ignored;
    c->stream.lowest_layer().cancel(ignored);
    c->resolver.cancel();
  });
}

// Records no error of its own, so later calls report the earlier broken_error_ if there is one and
// kBroken if not. Errors from closing are dropped, which makes a second call, such as the
// destructor's, harmless.
void IMAPClient::Close() {
  error_code ignored;
  conn_->stream.lowest_layer().close(ignored);
  broken_ = true;
}

Result<std::unique_ptr<IMAPClient>> IMAPClient::Dial(const IMAPDialOptions& options) {
  std::unique_ptr<IMAPClient> client = New(options);
  if (auto st = client->Connect(); !st) return st.error();
  return client;
}

// Does no network work. The holder therefore has an object to call Cancel on while Connect is
// still blocked.
std::unique_ptr<IMAPClient> IMAPClient::New(const IMAPDialOptions& options) {
  return std::unique_ptr<IMAPClient>(new IMAPClient(options));
}

// Closes on any failure, including those where dial returns without marking the client broken,
// such as a failed name look-up.
Status IMAPClient::Connect() {
  if (auto st = dial(); !st) {
    Close();
    return st.error();
  }
  return Ok();
}

Status IMAPClient::dial() {
  Conn& c = *conn_;
  const std::string address = options_.host + ":" + std::to_string(options_.port);
  // Waits for one step of the set-up. On a time-out or cancel it drains the handlers first, since
  // they refer to dial's locals, and a cancel takes precedence when both happened.
  auto hard = [&](bool& done, Clock::time_point deadline) -> Status {
    if (c.RunUntil([&] { return done; }, deadline, cancelled_)) return Ok();
    bool timed_out = c.timer_fired;
    c.abort([&] { return done; });
    broken_ = true;
    if (cancelled_) return Error(ErrorKind::kCancelled, kIMAPCancelled);
    return timed_out ? Error(ErrorKind::kTimeout, kIMAPTimedOut)
                     : Error(ErrorKind::kCancelled, kIMAPCancelled);
  };

  // Name look-up and connection.
  bool done = false;
  error_code ec;
  TCP::resolver::results_type endpoints;
  c.resolver.async_resolve(options_.host, std::to_string(options_.port),
                           [&](const error_code& e, TCP::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                             done = true;
                           });
  // Each step gets a fresh step_timeout, so the limits add up: with 10 seconds, the look-up,
  // connection, handshake and greeting may together take about 40.
  if (auto st = hard(done, After(options_.step_timeout)); !st) return st;
  if (ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data) {
      return Error(ErrorKind::kNotFound, "lookup " + options_.host + ": no such host");
    }
    return Error("lookup " + options_.host + ": " + LowerFirst(ec.message()));
  }
  // The flag is shared with the look-up; left true, the next wait would return before the
  // connection was made.
  done = false;
  // Tries the resolved addresses in turn until one accepts. One step_timeout covers all the
  // attempts, and on failure ec is that of the last one.
  asio::async_connect(c.stream.lowest_layer(), endpoints,
                      [&](const error_code& e, const TCP::endpoint&) {
                        ec = e;
                        done = true;
                      });
  if (auto st = hard(done, After(options_.step_timeout)); !st) return st;
  if (ec) {
    return Error(
        ec == asio::error::connection_refused ? ErrorKind::kConnectionRefused : ErrorKind::kOther,
        "dial tcp " + address + ": " + LowerFirst(ec.message()));
  }
  // A command written in pieces (a literal after its go-ahead) must not wait for an ACK.
  c.stream.lowest_layer().set_option(TCP::no_delay(true), ec);

  // TLS settings: at least 1.2, the system's roots, the certificate checked for the host.
  SSL_CTX_set_min_proto_version(c.ctx.native_handle(), TLS1_2_VERSION);
  c.ctx.set_default_verify_paths(ec);
  if (!options_.ca_file.empty()) {
    // These certificates are added to the system's roots; they do not replace them.
    c.ctx.load_verify_file(options_.ca_file, ec);
    if (ec) return Error("could not read the certificate file " + options_.ca_file);
  }
  SSL* ssl = c.stream.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code ip_ec;
  // Serves only to learn whether the host is a literal IP address; the parsed value is dropped. A
  // literal address is checked against the certificate's IP entries, and no server name is sent,
  // because that TLS extension carries only DNS names.
  asio::ip::make_address(options_.host, ip_ec);
  if (!ip_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str());
  } else {
    // Refuses a wildcard that covers part of a label, such as "m*", while a "*" standing for a
    // whole label still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), options_.host.size());
    SSL_set_tlsext_host_name(ssl, options_.host.c_str());
  }

  // Runs at one of two points: before the greeting when TLS comes first, or after the server has
  // accepted STARTTLS.
  auto handshake = [&]() -> Status {
    bool hs_done = false;
    error_code hs_ec;
    c.stream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      hs_ec = e;
      hs_done = true;
    });
    if (auto st = hard(hs_done, After(options_.step_timeout)); !st) return st;
    if (hs_ec) {
      broken_ = true;
      if (hs_ec == asio::error::eof || hs_ec == asio::ssl::error::stream_truncated) {
        return Error(ErrorKind::kClosed, kIMAPEndOfStream);
      }
      std::string why = LowerFirst(hs_ec.message());
      // The handshake error alone does not say whether the certificate was at fault. The verify
      // result does, and it decides between kCertificate and kTLS.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        why = std::string("certificate verify failed: ") +
              X509_verify_cert_error_string(verify);
      }
      return Error(verify != X509_V_OK ? ErrorKind::kCertificate : ErrorKind::kTLS,
                   "TLS handshake with " + address + " failed: " + why);
    }
    c.tls = true;
    return Ok();
  };

  if (!options_.starttls) {
    if (auto st = handshake(); !st) return st;
  }
  // A rate of zero keeps the deadline fixed, so bytes that trickle in cannot stretch the wait for
  // the greeting.
  Budget greet{Clock::now(), options_.step_timeout, 0, 0, 0};
  auto greeting = ReadResponse(greet);
  if (!greeting) return greeting.error();
  if (greeting->kind != IMAPResponse::Kind::kUntagged ||
      (greeting->status != "OK" && greeting->status != "PREAUTH")) {
    broken_ = true;
    if (greeting->status == "BYE") {
      return Error(ErrorKind::kEnded, "the mail server refused the connection: " + greeting->text);
    }
    return Error("the mail server did not greet as an IMAP server");
  }
  if (ASCIIStartsWithFold(greeting->code, "CAPABILITY ")) SetCapabilities(greeting->code);
  if (!options_.starttls) return Ok();

  // Sent whether or not the greeting listed STARTTLS. A refusal ends the dial, so there is no fall
  // back to an unencrypted session.
  if (auto st = command({"STARTTLS\r\n"}, nullptr); !st) {
    return broke(Error("the mail server would not start TLS: " + st.error().text()));
  }
  // Anything sent after the go-ahead and before the handshake could be injected by a third
  // party: refuse it.
  if (c.pending_off < c.pending.size() || c.assembler.Held() > 0 || c.reading) {
    return broke(Error("the mail server sent data before the TLS handshake"));
  }
  // Capabilities heard in plain text may have been forged. After this HasCapability finds nothing
  // until a later answer, such as the one Login obtains, fills the set again.
  caps_.clear();
  return handshake();
}

// The deadline moves out as data arrives. With a rate of 10,000 bytes a second and 5,000,000 bytes
// counted, extra is 500,000 ms, so the command gets 500 seconds on top of its base. The extra is
// capped at 24 hours, and a rate of zero adds nothing and avoids the division.
Clock::time_point IMAPClient::Budget::deadline() const {
  auto extra = std::chrono::milliseconds::zero();
  if (rate > 0) {
    extra = std::chrono::milliseconds(
        std::min<uint64_t>(bytes * 1000 / rate, 24ull * 3600 * 1000));
  }
  const auto total = base + extra;
  if (total > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)) {
    return Clock::time_point::max();
  }
  return start + total;
}

IMAPClient::Budget IMAPClient::budget() const {
  return Budget{Clock::now(), options_.command_timeout, options_.min_rate, 0, 0};
}

// Returns one response and leaves the remaining pending bytes for the next call, so two responses
// that came in one read need only that read. Buffered bytes are used up before the broken and
// cancelled checks. With a malformed slot, the first parse error is stored there and reading goes
// on; without one, a parse error breaks the connection.
Result<IMAPResponse> IMAPClient::ReadResponse(Budget& budget, std::optional<Error>* malformed) {
  Conn& c = *conn_;
  for (;;) {
    if (c.pending_off < c.pending.size()) {
      auto used = c.assembler.Feed(std::string_view(c.pending).substr(c.pending_off));
      if (!used) return broke(used.error());
      c.pending_off += *used;
      if (c.assembler.Ready()) {
        auto parsed = ParseIMAPResponse(c.assembler.Take());
        if (!parsed) {
          // The framing held, so the next response can still be read.
          if (malformed == nullptr) return broke(parsed.error());
          if (!*malformed) *malformed = parsed.error();
          // Unreadable responses have their own count, because the caller does not see them and
          // could not limit them.
          if (++budget.skipped > options_.max_untagged) return broke(Error(kIMAPTooManyAnswers));
          continue;
        }
        return parsed;
      }
      continue;
    }
    if (broken_) return broken_error_.value_or(Error(kBroken));
    if (cancelled_) return Error(ErrorKind::kCancelled, kIMAPCancelled);
    c.pending.clear();
    c.pending_off = 0;
    c.StartRead();
    // Whichever comes first: the end of the whole command or one silent step. With 40 seconds of
    // budget left and a step of 30, this read waits 30; with 10 left, it waits 10.
    auto step = std::min(budget.deadline(), After(options_.step_timeout));
    if (!c.RunUntil([&] { return c.read_done; }, step, cancelled_)) {
      bool timed_out = c.timer_fired;
      c.abort([&] { return c.read_done; });
      return broke(timed_out && !cancelled_ ? Error(ErrorKind::kTimeout, kIMAPTimedOut)
                                             : Error(ErrorKind::kCancelled, kIMAPCancelled));
    }
    c.read_done = false;
    if (c.read_ec) {
      return broke(IoError(c.read_ec));
    }
    budget.bytes += c.read_n;
    c.pending.assign(c.rbuf.data(), c.read_n);
  }
}

// The asynchronous write does not copy the bytes, so this returns only once its handler has run. A
// read left by WaitIdle may complete during the wait; its handler just stores the result in Conn
// for the next reader.
Status IMAPClient::write(std::string_view bytes, const Budget& budget) {
  Conn& c = *conn_;
  if (broken_) return broken_error_.value_or(Error(kBroken));
  if (cancelled_) return Error(ErrorKind::kCancelled, kIMAPCancelled);
  bool done = false;
  error_code ec;
  auto handler = [&](const error_code& e, size_t) {
    ec = e;
    done = true;
  };
  if (c.tls) {
    asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()), handler);
  } else {
    asio::async_write(c.stream.next_layer(), asio::buffer(bytes.data(), bytes.size()), handler);
  }
  if (!c.RunUntil([&] { return done; }, std::min(budget.deadline(), After(options_.step_timeout)),
                  cancelled_)) {
    bool timed_out = c.timer_fired;
    c.abort([&] { return done; });
    // Part of the bytes may already have gone out, and the server would take whatever follows as
    // their continuation, so the connection cannot be used again.
    return broke(timed_out && !cancelled_ ? Error(ErrorKind::kTimeout, kIMAPTimedOut)
                                             : Error(ErrorKind::kCancelled, kIMAPCancelled));
  }
  if (ec) {
    return broke(IoError(ec));
  }
  return Ok();
}

// Keeps the first error, since later ones are usually its consequences, but hands back the one it
// was given so that callers can return it directly.
Error IMAPClient::broke(Error e) {
  if (!broken_error_) broken_error_ = e;
  broken_ = true;
  return e;
}

std::string IMAPClient::NextTag() { return "C" + std::to_string(++tag_seq_); }

// Handles what a server may send during any command. Callers must stop on an error from here,
// because a BYE has already marked the client broken.
Status IMAPClient::UntaggedCommon(const IMAPResponse& r) {
  if (r.status == "BYE") {
    return broke(Error(ErrorKind::kEnded, "the mail server ended the session: " + r.text));
  }
  if (r.name == "EXISTS" && r.number && on_exists_) {
    // Clamped, not cut down: 4294967296 is reported as 4294967295, where a plain cast would give
    // 0.
    on_exists_(static_cast<uint32_t>(std::min<uint64_t>(*r.number, UINT32_MAX)));
  }
  if (r.name == "CAPABILITY") {
    // SetCapabilities drops the first word of its input, so the name has to be put back in front
    // of the items.
    std::string list = "CAPABILITY";
    for (const auto& item : r.items) list += " " + item.text;
    SetCapabilities(list);
  }
  if (!r.status.empty() && ASCIIStartsWithFold(r.code, "CAPABILITY ")) SetCapabilities(r.code);
  return Ok();
}

// Every piece but the last must end in a literal header, because the server's go-ahead is awaited
// before the next one is sent. Only the first piece gets the tag. The same answer count and budget
// cover both the sending and the final wait.
Status IMAPClient::command(const std::vector<std::string>& pieces,
                           const std::function<Status(IMAPResponse&)>& untagged,
                           std::string* ok_code) {
  Budget budget = this->budget();
  const std::string tag = NextTag();
  size_t answers = 0;
  auto too_many = [&] { return ++answers > options_.max_untagged; };
  std::optional<Error> malformed;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = i == 0 ? tag + " " + pieces[0] : pieces[i];
    if (auto st = write(piece, budget); !st) return st;
    if (i + 1 == pieces.size()) break;
    // A literal follows: wait for the server's go-ahead.
    for (;;) {
      auto r = ReadResponse(budget);
      if (!r) return r.error();
      if (r->kind == IMAPResponse::Kind::kContinuation) break;
      if (r->kind == IMAPResponse::Kind::kTagged) {
        // The server refused the command at the literal. The remaining pieces are not sent, and
        // the connection stays usable because the command is already finished.
        if (r->tag == tag) return Error(r->text.empty() ? r->status : r->text);
        continue;
      }
      if (too_many()) return broke(Error(kIMAPTooManyAnswers));
      if (auto st = UntaggedCommon(*r); !st) return st;
    }
  }
  for (;;) {
    auto r = ReadResponse(budget, &malformed);
    if (!r) return r.error();
    switch (r->kind) {
      case IMAPResponse::Kind::kContinuation:
        // All pieces are out, so there is nothing to answer with, and the server would read the
        // next command as the data it wants.
        return broke(Error("the mail server asked for more than the command holds"));
      case IMAPResponse::Kind::kUntagged:
        if (too_many()) return broke(Error(kIMAPTooManyAnswers));
        if (auto st = UntaggedCommon(*r); !st) return st;
        if (untagged) {
          if (auto st = untagged(*r); !st) {
            // Stopping here leaves the rest of this command's answers unread, where the next
            // command would meet them, so a callback's error also ends the connection.
            return broke(st.error());
          }
        }
        break;
      case IMAPResponse::Kind::kTagged:
        if (r->tag != tag) {  // an older command's late answer
          if (too_many()) return broke(Error(kIMAPTooManyAnswers));
          break;
        }
        if (ASCIIStartsWithFold(r->code, "CAPABILITY ")) SetCapabilities(r->code);
        if (r->status != "OK") return Error(r->text.empty() ? r->status : r->text);
        // An answer that could not be read is this command's failure, not the connection's.
        if (malformed) return *malformed;
        if (ok_code) *ok_code = r->code;
        return Ok();
    }
  }
}

// Needs at least one piece to append to. If IMAPQuoted declines a 5-byte string, the current piece
// gains "{5}" and a line break, and the five bytes start a new piece. The caller's next text then
// follows them there.
void IMAPClient::AppendString(std::vector<std::string>& pieces, std::string_view s) {
  if (auto q = IMAPQuoted(s)) {
    pieces.back() += *q;
    return;
  }
  pieces.back() += "{" + std::to_string(s.size()) + "}\r\n";
  pieces.emplace_back(s);
}

// Replaces the whole set. "CAPABILITY IMAP4rev1 idle" gives IMAP4REV1 and IDLE: the first word is
// skipped, the others are upper-cased, and doubled spaces yield empty words that are ignored.
void IMAPClient::SetCapabilities(std::string_view list) {
  caps_.clear();
  size_t start = 0;
  bool first = true;
  while (start < list.size()) {
    size_t sp = list.find(' ', start);
    if (sp == std::string_view::npos) sp = list.size();
    std::string word(list.substr(start, sp - start));
    if (!first && !word.empty()) {
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      caps_.insert(word);
    }
    first = false;
    start = sp + 1;
  }
}

// An exact match against the upper-cased set, so a name in lower case is never found.
bool IMAPClient::HasCapability(std::string_view upper_name) const {
  return caps_.count(std::string(upper_name)) > 0;
}

Status IMAPClient::Login(std::string_view username, std::string_view password) {
  if (username.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    return Error("the username or password holds a character IMAP cannot send");
  }
  // If both values need literals, this grows to three pieces: the command with the name's length,
  // the name with the password's length, and the password with the line end.
  std::vector<std::string> pieces{"LOGIN "};
  AppendString(pieces, username);
  pieces.back() += " ";
  AppendString(pieces, password);
  pieces.back() += "\r\n";
  // What the server offered before the login may change with it.
  caps_.clear();
  if (auto st = command(pieces, nullptr); !st) return st;
  // Still empty means that no answer to the login carried a capability list, so one is requested.
  if (caps_.empty()) return Capability();
  return Ok();
}

Status IMAPClient::Capability() { return command({"CAPABILITY\r\n"}, nullptr); }

// The message count the server reports on selection arrives as an untagged EXISTS and reaches
// on_exists_ through UntaggedCommon.
Status IMAPClient::Select(std::string_view mailbox) {
  std::vector<std::string> pieces{"SELECT "};
  AppendString(pieces, ModifiedUTF7(mailbox));
  pieces.back() += "\r\n";
  return command(pieces, nullptr);
}

Result<std::vector<uint32_t>> IMAPClient::SearchUnkeyword(std::string_view keyword) {
  if (!ValidAtom(keyword)) return Error("not a keyword IMAP can search for");
  // The RETURN form is sent only to a server that announced ESEARCH, since others may reject it.
  const bool esearch = HasCapability("ESEARCH");
  std::string cmd = esearch ? "UID SEARCH RETURN (ALL) UNKEYWORD " : "UID SEARCH UNKEYWORD ";
  cmd += std::string(keyword) + "\r\n";
  std::vector<uint32_t> uids;
  auto st = command({cmd}, [&](IMAPResponse& r) -> Status {
    // The limit covers all search responses of the command together: with max_search 1000 and 400
    // UIDs held, the next one may add 600. The inner min keeps the unsigned subtraction from
    // wrapping.
    size_t room = options_.max_search - std::min(options_.max_search, uids.size());
    auto got = SearchResult(r, room);
    if (!got) return got.error();
    if (*got) uids.insert(uids.end(), (*got)->begin(), (*got)->end());
    return Ok();
  });
  if (!st) return st.error();
  return uids;
}

// The callback returns true when a response held what it wanted. If the server says OK without
// sending data for this UID, the result is still Ok, and the callers below report an empty
// optional.
Status IMAPClient::FetchUID(uint32_t uid, std::string_view items,
                            const std::function<bool(IMAPFetched&)>& take) {
  bool taken = false;
  std::optional<Error> unreadable;
  std::string cmd = "UID FETCH " + std::to_string(uid) + " (" + std::string(items) + ")\r\n";
  auto st = command({cmd}, [&](IMAPResponse& r) -> Status {
    if (r.name != "FETCH") return Ok();
    auto f = ReadFetch(r);
    if (!f) {
      // Whole and framed, only not readable: the command still ends as usual.
      if (!unreadable) unreadable = f.error();
      return Ok();
    }
    if (!f->has_uid || f->uid != uid) return Ok();  // news about another message
    if (take(*f)) taken = true;
    return Ok();
  });
  if (!st) return st;
  // An unreadable response may have been about another message, so it counts as a failure only
  // when nothing was taken for this one.
  if (unreadable && !taken) return *unreadable;
  return Ok();
}

Result<std::optional<IMAPMessage>> IMAPClient::FetchMessage(uint32_t uid) {
  std::optional<IMAPMessage> msg;
  // PEEK reads the body without setting the \Seen flag. The envelope and body may come in separate
  // responses, so each one fills in only the parts it holds.
  auto st = FetchUID(uid, "ENVELOPE BODY.PEEK[]", [&](IMAPFetched& f) {
    if (!msg) {
      msg.emplace();
      msg->uid = uid;
    }
    if (f.envelope) msg->envelope = std::move(*f.envelope);
    if (f.body) msg->body = std::move(*f.body);
    return true;
  });
  if (!st) return st.error();
  return msg;
}

Result<std::optional<uint64_t>> IMAPClient::FetchSize(uint32_t uid) {
  std::optional<uint64_t> size;
  auto st = FetchUID(uid, "RFC822.SIZE", [&](IMAPFetched& f) {
    // A FETCH without a size, such as a flag change, does not count as taken, so an unreadable
    // answer is still reported.
    if (!f.size) return false;
    size = f.size;
    return true;
  });
  if (!st) return st.error();
  return size;
}

Status IMAPClient::AddKeywords(uint32_t uid, const std::vector<std::string>& keywords) {
  std::string list;
  for (const auto& k : keywords) {
    // The names are all checked before anything is sent, so one bad keyword means that none are
    // stored.
    if (!ValidAtom(k)) return Error("not a keyword IMAP can store");
    if (!list.empty()) list += " ";
    list += k;
  }
  return command({"UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (" + list + ")\r\n"},
                 nullptr);
}

// Does not go through command, because the tagged answer to IDLE comes only after DONE. Success
// here means the server has given its go-ahead and is now sending news.
Status IMAPClient::StartIdle() {
  Budget budget = this->budget();
  const std::string tag = NextTag();
  if (auto st = write(tag + " IDLE\r\n", budget); !st) return st;
  size_t answers = 0;
  for (;;) {
    auto r = ReadResponse(budget);
    if (!r) return r.error();
    if (r->kind == IMAPResponse::Kind::kContinuation) break;
    if (++answers > options_.max_untagged) return broke(Error(kIMAPTooManyAnswers));
    if (r->kind == IMAPResponse::Kind::kTagged) {
      if (r->tag != tag) continue;
      return Error(r->status == "OK" ? "the mail server ended IDLE at once" : r->text);
    }
    if (auto st = UntaggedCommon(*r); !st) return st;
  }
  // Set only after the go-ahead, so Done sends nothing when IDLE never began.
  idle_tag_ = tag;
  return Ok();
}

// The wake function is asked before each read and after each response, not while a read is
// blocked. A change made by on_exists_ is therefore seen on the next round. The limit is max
// alone; the command and step time-outs do not apply.
Result<IdleEnd> IMAPClient::WaitIdle(std::chrono::milliseconds max,
                                     const std::function<bool()>& wake) {
  Conn& c = *conn_;
  const auto deadline = After(max);
  size_t answers = 0;
  for (;;) {
    if (cancelled_) return IdleEnd::kCancelled;
    if (wake && wake()) return IdleEnd::kWoken;
    if (broken_) return broken_error_.value_or(Error(kBroken));
    // Whole responses already read are handled first.
    if (c.pending_off >= c.pending.size()) {
      c.StartRead();
      if (!c.RunUntil([&] { return c.read_done; }, deadline, cancelled_)) {
        if (cancelled_) return IdleEnd::kCancelled;
        return IdleEnd::kTimeout;  // the read stays pending for the answer to DONE
      }
      c.read_done = false;
      if (c.read_ec) {
        return broke(IoError(c.read_ec));
      }
      c.pending.assign(c.rbuf.data(), c.read_n);
      c.pending_off = 0;
    }
    auto used = c.assembler.Feed(std::string_view(c.pending).substr(c.pending_off));
    if (!used) {
      return broke(used.error());
    }
    c.pending_off += *used;
    if (!c.assembler.Ready()) continue;
    auto r = ParseIMAPResponse(c.assembler.Take());
    if (!r) {
      return broke(r.error());
    }
    if (r->kind == IMAPResponse::Kind::kTagged) {
      return broke(Error("the mail server ended IDLE: " + r->text));
    }
    if (++answers > options_.max_untagged) return broke(Error(kIMAPTooManyAnswers));
    if (auto st = UntaggedCommon(*r); !st) return st.error();
  }
}

Status IMAPClient::Done() {
  if (idle_tag_.empty()) return Ok();
  // Taken and cleared before writing, so a second call returns at once even if this one fails. The
  // clear is needed because a moved-from string is not guaranteed to be empty.
  const std::string tag = std::move(idle_tag_);
  idle_tag_.clear();
  Budget budget = this->budget();
  if (auto st = write("DONE\r\n", budget); !st) return st;
  size_t answers = 0;
  for (;;) {
    auto r = ReadResponse(budget);
    if (!r) return r.error();
    if (++answers > options_.max_untagged) return broke(Error(kIMAPTooManyAnswers));
    if (r->kind == IMAPResponse::Kind::kTagged && r->tag == tag) {
      if (r->status != "OK") return Error(r->text.empty() ? r->status : r->text);
      return Ok();
    }
    // News that arrives before the tagged answer is still handled, so a message announced while
    // IDLE is ending is not lost.
    if (auto st = UntaggedCommon(*r); !st) return st;
  }
}

// Only looks at what is already in memory and runs no handlers. A response held half-built in the
// assembler does not count.
bool IMAPClient::HasBuffered() const {
  return conn_->pending_off < conn_->pending.size() || conn_->read_done;
}

Status IMAPClient::SendRaw(std::string_view bytes) {
  Budget b = budget();
  b.bytes = bytes.size();  // a large message earns the time it takes at the least rate
  return write(bytes, b);
}

// Returns framed but unparsed responses, so a BYE, EXISTS or CAPABILITY read here changes nothing
// in the client. When the wait runs out the result is an empty optional, and the read stays
// outstanding for the next call.
Result<std::optional<IMAPRawResponse>> IMAPClient::ReadRaw(std::chrono::milliseconds wait) {
  Conn& c = *conn_;
  const auto deadline = After(wait);
  for (;;) {
    if (c.pending_off < c.pending.size()) {
      auto used = c.assembler.Feed(std::string_view(c.pending).substr(c.pending_off));
      if (!used) return broke(used.error());
      c.pending_off += *used;
      if (c.assembler.Ready()) return std::optional<IMAPRawResponse>(c.assembler.Take());
      continue;
    }
    if (broken_) return broken_error_.value_or(Error(kBroken));
    if (cancelled_) return Error(ErrorKind::kCancelled, kIMAPCancelled);
    c.StartRead();
    if (!c.RunUntil([&] { return c.read_done; }, deadline, cancelled_)) {
      if (cancelled_) return broke(Error(ErrorKind::kCancelled, kIMAPCancelled));
      return std::optional<IMAPRawResponse>();
    }
    c.read_done = false;
    if (c.read_ec) return broke(IoError(c.read_ec));
    c.pending.assign(c.rbuf.data(), c.read_n);
    c.pending_off = 0;
  }
}

// A BYE makes UntaggedCommon mark the client broken before command returns, so even a successful
// logout leaves it unusable for further commands.
Status IMAPClient::Logout() {
  auto st = command({"LOGOUT\r\n"}, nullptr);
  // The BYE that LOGOUT asks for, or the server closing right after it, is the expected end.
  if (!st && (st.error().Is(ErrorKind::kEnded) || st.error().Is(ErrorKind::kClosed))) {
    return Ok();
  }
  return st;
}

}  // namespace corvane::net
