// The local SMTP proxy: the mail program submits to 127.0.0.1, and every message goes on to the
// user's real outgoing server with the same credentials, sender and recipients, protected on
// the way (encrypted and signed, or signed) or, when protection is impossible, unchanged. The
// upstream server is opened and addressed before anything is protected, so a wrong password or
// a refused recipient never publishes an attestation; a 250 is only given once the upstream
// server has accepted the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/vault.h"
#include "app/outgoing/held_proxy.h"
#include "app/outgoing/mime_rewrite.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "net/smtp_client.h"
#include "net/smtp_server.h"
#include "protect/attestation.h"

namespace corvane::app {

class App;

inline constexpr char kModeSecure[] = "secure";
inline constexpr char kModeSecureFailed[] = "secure-failed";
inline constexpr char kModeRaw[] = "raw";
inline constexpr char kProxySecurity[] =
    "None / no encryption (this connection never leaves your computer)";
inline constexpr char kNoLoginNothingSigned[] =
    "the mail program did not log in to the outgoing server, so nothing was signed";
inline constexpr char kNoStartTLS[] =
    "the outgoing server does not offer STARTTLS, so your password would be sent unencrypted. "
    "Check the port \xe2\x80\x94 587 or 465 is usually correct";
inline constexpr char kLockedHeld[] =
    "Corvane is locked: unlock it and your mail program will send this message again";

struct UpstreamConfig {
  std::string host;
  int port = 0;
  bool implicit_tls = false;
};

struct ProxyStats {
  bool running = false;
  std::string listen;
  std::string upstream;
  int64_t sent = 0;
  int64_t signed_mail = 0;
  int64_t encrypted = 0;
  int64_t secure = 0;
  int64_t passed_raw = 0;
  std::string last_error;
  std::string last_note;
  TimePoint last_at = ZeroTime();  // the first instant of year 1 until a message was sent

  static TimePoint ZeroTime();
  json::value ToJSON() const;
};

// What `protect` decided for one message.
struct ProtectOutcome {
  std::string message;  // the message to send (empty when there is an error)
  std::string mode;     // kModeEncrypted, kModeSigned, kModeSecure, kModeSecureFailed or ""
  std::string why;      // signed only: why it was not encrypted
  std::optional<Error> error;
};

// The secure-link branch of `protect`: whether a message asks for a secure link, and making
// one. Unset, no message is taken for a secure-link request.
struct SecureLinkHooks {
  std::function<bool(std::string_view message)> requested;
  std::function<Result<std::string>(App& app, std::string_view message, const std::string& sender,
                                    const std::vector<std::string>& recipients)>
      make;
};

// The upstream connections one session has open, so that closing the proxy ends their waits at
// once instead of at their deadlines.
class UpstreamSet {
 public:
  // False (and nothing kept) once CancelAll ran.
  bool Add(net::SMTPClient* c);
  void Remove(net::SMTPClient* c);
  void CancelAll();

 private:
  Mutex mu_;
  std::vector<net::SMTPClient*> live_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// A message sent on upstream while it still arrives, when what goes out begins with what came
// in (signed in place, or relayed as it is): the upstream server reads it while the mail program
// still writes. What goes out is compared with what was sent once it is known; where it differs
// (the message was sealed, or rewritten), the unfinished transaction is dropped and the message
// goes on a new connection.
struct EarlySend {
  enum class State { kUndecided, kOff, kWaiting, kSending, kStartFailed, kFailed };
  State state = State::kUndecided;
  std::string pending;  // arrived, not sent on: the header until decided, then the newest bytes
  size_t header_size = 0;  // of the message's header block, once it has come
  size_t sent = 0;      // bytes of the message sent on after DATA
  std::optional<Error> error;  // why DATA or sending on failed
  bool sealed = false;  // what was sent is the beginning of the sealed message, as it was made
  std::shared_ptr<protect::BodyHashStream> body_hash;  // of the body, when it is to be signed
};

// The upstream session of one client session. It is opened when the mail program logs in (the
// login is checked there) or at its first MAIL, and kept for the session's later messages while
// the credentials and the sender stay the same; anything else gets a session of its own.
struct UpstreamLink {
  std::unique_ptr<net::SMTPClient> client;
  std::string user, password;  // what it logged in with
  std::string sender;          // the address of its MAIL (empty until the first)
  bool in_transaction = false; // MAIL accepted upstream, the message not finished
  bool used = false;           // a message went over it already
  bool in_data = false;        // DATA accepted upstream and the message partly sent
  EarlySend early;             // the message that arrives now
};

class SMTPProxy : public std::enable_shared_from_this<SMTPProxy> {
 public:
  static std::shared_ptr<SMTPProxy> New(std::shared_ptr<App> app, UpstreamConfig upstream,
                                        bool require_tls = true);
  ~SMTPProxy();
  SMTPProxy(const SMTPProxy&) = delete;
  SMTPProxy& operator=(const SMTPProxy&) = delete;

  // Listens on 127.0.0.1:port and serves in the background; the listening address.
  Result<std::string> Start(int port);
  // Closes the SMTP server (connections end at once) and waits for the serving task.
  void Close();

  ProxyStats Stats() const;
  void SetStats(const std::function<void(ProxyStats&)>& change);

  const UpstreamConfig& upstream() const { return upstream_; }
  std::string UpstreamAddress() const;
  void SetSecureLinks(SecureLinkHooks hooks) { secure_ = std::move(hooks); }  // before Start
  // Off (the default): while the identity is locked every message is answered 451 and the mail
  // program sends it again later; on: it goes out unprotected.
  void SetSendUnprotectedWhenLocked(bool on) { unprotected_when_locked_ = on; }
  bool SendUnprotectedWhenLocked() const { return unprotected_when_locked_; }

  // With `sink`, a large message that is sealed may go to it as it is made (see ProtectRaw).
  ProtectOutcome protect(std::string_view message, const std::string& sender,
                         const std::vector<std::string>& recipients, bool logged_in,
                         const std::function<void(std::string_view)>* sink = nullptr,
                         const KnownBodyHash* known = nullptr);
  // Dials, secures and logs in (when `user` is not empty); the client's own error on failure,
  // with `no_answer` set when the server did not answer at all (nothing is left open).
  // With `set`, the client is in it until the caller removes it.
  Result<std::unique_ptr<net::SMTPClient>> ConnectUpstream(const std::string& user,
                                                           const std::string& password,
                                                           UpstreamSet* set, bool* no_answer);
  // ConnectUpstream, then MAIL and RCPT.
  Result<std::unique_ptr<net::SMTPClient>> OpenUpstream(const std::string& user,
                                                        const std::string& password,
                                                        const std::string& sender,
                                                        const std::vector<std::string>& recipients,
                                                        UpstreamSet* set = nullptr,
                                                        bool* no_answer = nullptr);
  Status relay(const std::string& user, const std::string& password, const std::string& sender,
               const std::vector<std::string>& recipients, std::string_view message,
               UpstreamSet* set = nullptr);

  // The client session's steps (public for the session type). Errors are the replies for the
  // mail program.
  Status SessionAuth(UpstreamLink& link, const std::string& user, const std::string& password,
                     UpstreamSet* set);
  Status SessionMail(UpstreamLink& link, const std::string& user, const std::string& password,
                     const std::string& sender, UpstreamSet* set);
  Status SessionRcpt(UpstreamLink& link, const std::string& recipient, UpstreamSet* set);
  void SessionReset(UpstreamLink& link, UpstreamSet* set);
  void SessionEnd(UpstreamLink& link, UpstreamSet* set);
  // A line of the message that arrives (see EarlySend).
  void DataArriving(UpstreamLink& link, std::string_view line, const std::string& sender,
                    const std::vector<std::string>& recipients, bool logged_in);
  // One message over the link that MAIL and RCPT addressed.
  Status deliver(UpstreamLink& link, const std::string& user, const std::string& password,
                 const std::string& sender, const std::vector<std::string>& recipients,
                 const std::string& message, UpstreamSet* set = nullptr);

  // Tests shorten the waits.
  struct Timeouts {
    std::chrono::milliseconds dial = std::chrono::seconds(30);
    std::chrono::milliseconds connection = std::chrono::minutes(10);
  };
  void SetTimeoutsForTest(Timeouts t) { timeouts_ = t; }
  void SetServerOptionsForTest(net::SMTPServerOptions o) { server_options_ = std::move(o); }

  App& app() { return *app_; }

 private:
  SMTPProxy(std::shared_ptr<App> app, UpstreamConfig upstream, bool require_tls);

  // The reply for the mail program when the upstream server failed: its own refusal (its code),
  // 451 4.4.2 (454 4.7.0 at login) when it did not answer, else 554 5.0.0.
  Error UpstreamError(const Error& e, bool no_answer, bool at_login) const;
  static bool IdentityExists();
  // Whether a message with this header goes out beginning with the bytes that came in; `signs`
  // tells whether it is to be signed (else it is relayed as it is).
  bool SendsAsItArrives(std::string_view header, const std::string& sender,
                        const std::vector<std::string>& recipients, bool logged_in, bool* signs);
  // Sends on what arrived of the message but the bytes held back, in whole lines.
  void SendOn(UpstreamLink& link, size_t hold);
  // Sends on `piece` of what goes out, DATA first.
  static void SendEarly(UpstreamLink& link, std::string_view piece);
  void DropLink(UpstreamLink& link, UpstreamSet* set, bool quit);
  void record(const std::vector<std::string>& recipients, std::string_view message,
              const std::string& protection, const std::string& reason);

  const std::shared_ptr<App> app_;
  const UpstreamConfig upstream_;
  const bool require_tls_;
  SecureLinkHooks secure_;
  Timeouts timeouts_;
  net::SMTPServerOptions server_options_;
  std::atomic<bool> unprotected_when_locked_{false};

  Mutex srv_mu_;
  std::shared_ptr<net::SMTPServer> srv_ GUARDED_BY(srv_mu_);
  std::thread serve_thread_ GUARDED_BY(srv_mu_);

  mutable Mutex mu_;
  ProxyStats stats_ GUARDED_BY(mu_);
};

// The one proxy the local server holds, and the proxy routes. The slot is read and replaced
// only under its lock; closing a proxy happens outside it.
class ProxyHolder {
 public:
  explicit ProxyHolder(std::shared_ptr<App> app) : app_(std::move(app)) {}
  ~ProxyHolder() { CloseAll(); }

  // "/api/proxy/start", "/api/proxy/stop", "/api/proxy/status".
  Result<json::value> HandleStart(const json::object& req);
  json::value HandleStop();
  json::value HandleStatus();
  // "/api/proxy/settings": {"sendunprotectedwhenlocked": bool} saves and applies the choice
  // (also to the running proxy); without the member it only answers. The answer:
  // {"send_unprotected_when_locked": bool}.
  Result<json::value> HandleSettings(const json::object& req);
  // Starts the proxy from the saved settings when the vault says it was running.
  void Resume();
  // The program stops: the held proxy is closed (the saved start flag stays).
  void CloseAll();

  std::shared_ptr<SMTPProxy> held();
  // Tests shorten the upstream waits of every proxy made here.
  void SetTimeoutsForTest(SMTPProxy::Timeouts t) { timeouts_ = t; }
  // The secure-link branch of every proxy made here; set once, before any proxy is made.
  void SetSecureLinks(SecureLinkHooks hooks) { secure_ = std::move(hooks); }

 private:
  std::shared_ptr<SMTPProxy> make(const OutgoingSettings& s);
  static bool SavedUnprotected();

  const std::shared_ptr<App> app_;
  std::optional<SMTPProxy::Timeouts> timeouts_;
  SecureLinkHooks secure_;  // set before requests are served
  HeldProxy<SMTPProxy> held_;
};

// DATA was accepted (`accepted`), and whether all went well. The session stays open.
struct FinishResult {
  bool accepted = false;
  Status status;
};
FinishResult FinishUpstream(net::SMTPClient& client, std::string_view message);

// "localhost" (any case, trimmed) or any loopback IP address.
bool IsLoopbackHost(std::string_view host);

}  // namespace corvane::app
