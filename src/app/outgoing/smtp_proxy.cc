/*
 * Runs a local SMTP server for the user's mail program and passes its messages on to the real
 * outgoing server, signed, sealed, replaced by a secure link or unchanged. A ProxySession keeps
 * the envelope and one UpstreamLink, and forwards AUTH, MAIL and RCPT as they come, so the real
 * server's refusals reach the mail program at once. DataArriving may start sending a large message
 * while it is still coming in; deliver then calls protect, finishes or repeats the sending and
 * records the outcome, with EarlySend's state tying the two together. ProxyHolder starts, stops
 * and resumes the proxy from requests and saved settings.
 */
#include "app/outgoing/smtp_proxy.h"

#include <cstdio>

#include "app/core/activity.h"
#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/data_dir.h"
#include "app/core/default_ports.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/core/status_notes.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/encoded_words.h"
#include "net/smtp_protocol.h"

namespace corvane::app {

namespace {

constexpr char kUnprotectedWhenLockedKey[] = "sendunprotectedwhenlocked";

constexpr char kSecureNoLogin[] =
    "your mail program did not log in to the outgoing server; set it to log in (with your "
    "address and password) to send secure links";

// Turns the server's SMTP callbacks into calls on the proxy. Login, envelope and upstream link
// live here and are passed in as arguments, so the proxy's session methods can serve several
// sessions. p_ is null when the proxy was already gone as the session opened: AUTH, MAIL and RCPT
// then answer 421. Otherwise it keeps the proxy alive as long as the session.
class ProxySession : public net::SMTPSession {
 public:
  explicit ProxySession(std::shared_ptr<SMTPProxy> p) : p_(std::move(p)) {}

  std::vector<std::string> AuthMechanisms() override { return {"PLAIN"}; }
  // The credentials are checked by logging in to the real server with them now.
  Status AuthPlain(const std::string&, const std::string& user, const std::string& pass) override {
    if (!p_) return Error("the outgoing proxy was stopped", 421, "4.3.0");
    if (auto st = p_->SessionAuth(link_, user, pass, &upstreams_); !st) return st;
    // Kept only once the real server has accepted them: a non-empty user_ is what later counts as
    // logged in, and protect signs for a remote upstream only then.
    user_ = user;
    pass_ = pass;
    return Ok();
  }
  Status Mail(const std::string& from) override {
    if (!p_) return Error("the outgoing proxy was stopped", 421, "4.3.0");
    if (auto st = p_->SessionMail(link_, user_, pass_, from, &upstreams_); !st) return st;
    from_ = from;
    return Ok();
  }
  Status Rcpt(const std::string& to) override {
    if (!p_) return Error("the outgoing proxy was stopped", 421, "4.3.0");
    if (auto st = p_->SessionRcpt(link_, to, &upstreams_); !st) return st;
    // Holds just the recipients the real server took, so that deliver's list matches the open
    // transaction: of three given with one refused, two are kept.
    rcpts_.push_back(to);
    return Ok();
  }
  // Both see the line ends DATA will send: a bare CR or LF read as a line break only upstream
  // would hide a header (a [secure] subject) from the checks, and change what was signed. (The
  // lines end at LF, so line by line is the same as the whole message at once.)
  void DataArriving(std::string_view line) override {
    if (!p_) return;
    if (!net::HasBareLineEnd(line)) {
      p_->DataArriving(link_, line, from_, rcpts_, !user_.empty());
      return;
    }
    // A line "a\n" is handed on as "a\r\n", so the bytes counted and hashed early are the same
    // ones that Data passes to deliver.
    const std::string whole = net::WithCRLFLineEnds(std::string(line));
    p_->DataArriving(link_, whole, from_, rcpts_, !user_.empty());
  }
  Status Data(std::string message) override {
    if (!p_) return Error("the outgoing proxy was stopped");
    return p_->deliver(link_, user_, pass_, from_, rcpts_,
                       net::WithCRLFLineEnds(std::move(message)), &upstreams_);
  }
  // Goes through the set, which has its own lock, and leaves link_ alone, since link_ has none and
  // may be in use by a running call.
  void Cancel() override { upstreams_.CancelAll(); }
  void Reset() override {
    // The envelope goes but the login stays, so the next message of this session can use the same
    // upstream connection.
    from_.clear();
    rcpts_.clear();
    if (p_) p_->SessionReset(link_, &upstreams_);
  }
  void Logout() override {
    if (p_) p_->SessionEnd(link_, &upstreams_);
    std::fill(pass_.begin(), pass_.end(), '\0');
    user_.clear();
    pass_.clear();
  }

 private:
  std::shared_ptr<SMTPProxy> p_;
  UpstreamSet upstreams_;
  UpstreamLink link_;
  std::string user_, pass_, from_;
  std::vector<std::string> rcpts_;
};

// Holds the proxy weakly: the proxy owns the server and the server owns this backend, so a
// shared_ptr here would close a cycle and the proxy would never be destroyed.
class ProxyBackend : public net::SMTPBackend {
 public:
  explicit ProxyBackend(std::weak_ptr<SMTPProxy> p) : p_(std::move(p)) {}
  std::unique_ptr<net::SMTPSession> NewSession(const std::string&) override {
    return std::make_unique<ProxySession>(p_.lock());
  }

 private:
  std::weak_ptr<SMTPProxy> p_;
};

// Sending on while a message arrives: only messages past kHold + kPiece are, and the newest
// kHold bytes wait, so that a footer at the text's end finds them unsent.
constexpr size_t kEarlyHold = 32 * 1024;
// With both sizes, nothing is sent early before 98304 bytes (32768 + 65536) are pending. SendOn
// then takes at most the first 65536 of them, cut back to the last line end.
constexpr size_t kEarlyPiece = 64 * 1024;
// A header that passes this size without its blank line turns early sending off, and the message
// waits as a whole for deliver.
constexpr size_t kEarlyMaxHeader = 64 * 1024;

// Case-sensitive search used to sort secure link failures into "try again" and "refused". It
// depends on the wording of those errors: rewording one can turn a 451 into a 554.
bool ContainsAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// Registers a connection that CancelAll can then reach. A false result means the session was
// cancelled before, and the caller must give the connection up; without this check, one opened
// just after CancelAll would run on.
bool UpstreamSet::Add(net::SMTPClient* c) {
  MutexLock lock(mu_);
  if (cancelled_) return false;
  live_.push_back(c);
  return true;
}

// Must come before the client is destroyed, because the set holds plain pointers and does not own
// them. The lock also makes it wait for a CancelAll that is still walking the list.
void UpstreamSet::Remove(net::SMTPClient* c) {
  MutexLock lock(mu_);
  std::erase(live_, c);
}

void UpstreamSet::CancelAll() {
  MutexLock lock(mu_);
  cancelled_ = true;
  for (auto* c : live_) c->Cancel();
}

TimePoint ProxyStats::ZeroTime() {
  TimePoint t;
  // From year 1 to 1970 there are 719162 days, and 719162 * 86400 gives 62135596800 seconds.
  t.unix_seconds = -62135596800;  // 0001-01-01T00:00:00Z
  return t;
}

json::value ProxyStats::ToJSON() const {
  json::object o;
  o["running"] = running;
  // Empty texts are left out of the object, while the counters and last_at are written even when
  // nothing was sent yet.
  if (!listen.empty()) o["listen"] = listen;
  if (!upstream.empty()) o["upstream"] = upstream;
  o["sent"] = sent;
  o["signed"] = signed_mail;
  o["encrypted"] = encrypted;
  o["secure"] = secure;
  o["passed_raw"] = passed_raw;
  if (!last_error.empty()) o["last_error"] = last_error;
  if (!last_note.empty()) o["last_note"] = last_note;
  o["last_at"] = FormatRFC3339(last_at);
  return o;
}

bool IsLoopbackHost(std::string_view host) { return net::IsLoopbackHost(host); }

std::shared_ptr<SMTPProxy> SMTPProxy::New(std::shared_ptr<App> app, UpstreamConfig upstream,
                                          bool require_tls) {
  // Start calls weak_from_this, which gives an empty pointer for an object not owned by a
  // shared_ptr, so proxies are made through here.
  return std::shared_ptr<SMTPProxy>(new SMTPProxy(std::move(app), std::move(upstream), require_tls));
}

SMTPProxy::SMTPProxy(std::shared_ptr<App> app, UpstreamConfig upstream, bool require_tls)
    : app_(std::move(app)), upstream_(std::move(upstream)), require_tls_(require_tls) {
  server_options_.domain = "corvane.localhost";
}

SMTPProxy::~SMTPProxy() { Close(); }

std::string SMTPProxy::UpstreamAddress() const {
  return upstream_.host + ":" + std::to_string(upstream_.port);
}

Result<std::string> SMTPProxy::Start(int port) {
  MutexLock lock(srv_mu_);
  // srv_ stays set until Close, even if the serve thread has ended on its own, so a restart needs
  // Close first.
  if (srv_) return Error("the outgoing proxy is already running");
  net::SMTPServerOptions options = server_options_;
  // Large messages wait in the data folder (in unnamed files) rather than in memory.
  if (options.spool_dir.empty())
    if (auto dir = DataDir()) options.spool_dir = *dir;
  auto srv =
      std::make_shared<net::SMTPServer>(std::make_shared<ProxyBackend>(weak_from_this()), options);
  auto addr = srv->Listen("127.0.0.1", port);
  if (!addr) {
    return Error("could not start the outgoing proxy on port " + std::to_string(port) + ": " +
                 addr.error().text());
  }
  // Set before the thread starts: if Serve returned at once, its running = false would otherwise
  // be overwritten by this running = true.
  SetStats([&](ProxyStats& s) {
    s.running = true;
    s.listen = *addr;
    s.upstream = UpstreamAddress();
  });
  srv_ = srv;
  // The thread uses this without owning the proxy, which holds because the destructor calls Close
  // and Close joins the thread. The captured srv keeps the server alive until Serve has returned.
  serve_thread_ = std::thread([this, srv] {
    Status st = srv->Serve();
    if (!st && !st.error().Is(ErrorKind::kCancelled))
      LogWarning("outgoing proxy stopped", {{"error", st.error().text()}});
    SetStats([](ProxyStats& s) { s.running = false; });
  });
  return *addr;
}

void SMTPProxy::Close() {
  std::shared_ptr<net::SMTPServer> srv;
  std::thread t;
  {
    MutexLock lock(srv_mu_);
    // Both are moved out under the lock and closed outside it, so the wait for the thread does not
    // hold srv_mu_. A second Close finds them empty and does nothing.
    srv = std::move(srv_);
    t = std::move(serve_thread_);
  }
  if (srv) srv->Close();
  if (t.joinable()) {
    // A thread cannot join itself, and this may run on the serve thread, for instance if the last
    // reference to the proxy is let go there.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

ProxyStats SMTPProxy::Stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void SMTPProxy::SetStats(const std::function<void(ProxyStats&)>& change) {
  // The change runs under mu_, so it should do no more than edit the stats it is given. Start
  // already holds srv_mu_ here, so code under mu_ must not take srv_mu_.
  MutexLock lock(mu_);
  change(stats_);
}

ProtectOutcome SMTPProxy::protect(std::string_view message, const std::string& sender,
                                  const std::vector<std::string>& recipients, bool logged_in,
                                  const std::function<void(std::string_view)>* sink,
                                  const KnownBodyHash* known) {
  // Signing or making a link in the user's name needs a login the real server accepted. An
  // upstream on this computer is exempt.
  const bool allowed = logged_in || IsLoopbackHost(upstream_.host);
  ProtectOutcome out;
  // Decides what goes out. The two kinds of failure differ for deliver: kModeSecureFailed means
  // nothing may be sent, while an error without it means the message is relayed as it came. A
  // requested secure link is therefore settled first and never falls through to the other cases.
  if (secure_.requested && secure_.requested(message)) {
    if (!allowed) {
      out.mode = kModeSecureFailed;
      out.error = Error(kSecureNoLogin);
      return out;
    }
    auto m = secure_.make ? secure_.make(*app_, message, sender, recipients)
                          : Result<std::string>(Error("secure links are not available"));
    if (!m) {
      out.mode = kModeSecureFailed;
      out.error = m.error();
      return out;
    }
    out.message = std::move(*m);
    out.mode = kModeSecure;
    return out;
  }
  // From here on an error is only the reason for going unprotected. The sender must match the
  // identity's address, ignoring case, because the signature speaks for that address alone.
  auto cur = app_->identity().current();
  if (!cur) {
    out.error = Error("Corvane is locked");
  } else if (!allowed) {
    out.error = Error(kNoLoginNothingSigned);
  } else if (recipients.empty()) {
    out.error = Error("no recipients");
  } else if (!EqualFold(AddressOnly(sender), cur->email)) {
    out.error = Error("sending as " + QuoteText(sender, {.keep_utf8 = true}) + ", not " + cur->email);
  } else {
    // The sink may be given parts of a sealed message while it is still being made, and known
    // spares hashing a body that was already hashed on arrival. Either may be null.
    auto r = ProtectRaw(*app_, message, recipients, sink, known);
    if (!r) {
      out.error = r.error();
    } else {
      out.message = std::move(r->message);
      out.mode = std::move(r->mode);
      out.why = std::move(r->why);
    }
  }
  return out;
}

Result<std::unique_ptr<net::SMTPClient>> SMTPProxy::ConnectUpstream(const std::string& user,
                                                                    const std::string& password,
                                                                    UpstreamSet* set,
                                                                    bool* no_answer) {
  bool ignore = false;
  // Tells UpstreamError whether the server went silent, which is worth another try, or gave a real
  // answer. It points at a local when the caller does not ask.
  bool& silent = no_answer ? *no_answer : ignore;
  silent = false;
  auto c =
      net::SMTPClient::Dial(upstream_.host, upstream_.port, upstream_.implicit_tls, timeouts_.dial);
  if (!c) {
    // A greeting that refused carries its code; a TLS failure is the server's setting.
    silent = c.error().smtp_code() == 0 && !net::IsTLSRefusal(c.error());
    return c.error();
  }
  net::SMTPClient& client = **c;
  // On success the client stays in the set, and the caller must Remove it before letting it go.
  // DropLink and relay both do so.
  if (set && !set->Add(&client)) return Error("the outgoing proxy was stopped");
  client.SetDeadline(net::SMTPClient::Clock::now() + timeouts_.connection);
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<net::SMTPClient>> {
    silent = e.smtp_code() == 0 && client.broken() && !net::IsTLSRefusal(e);
    if (set) set->Remove(&client);
    client.Cancel();
    return e;
  };
  if (auto st = client.Hello(); !st) return fail(st.error());
  if (!upstream_.implicit_tls) {
    // STARTTLS comes before the login, so the password goes over TLS when the server offers it.
    // Without the offer, require_tls_ ends the attempt here, before any password is sent, unless
    // the upstream is on this computer.
    if (client.Extension("STARTTLS")) {
      if (auto st = client.StartTLS(); !st) return fail(st.error());
    } else if (require_tls_ && !IsLoopbackHost(upstream_.host)) {
      return fail(Error(kNoStartTLS));
    }
  }
  if (!user.empty()) {
    if (auto st = client.AuthPlain(user, password); !st) return fail(st.error());
  }
  return c;
}

Result<std::unique_ptr<net::SMTPClient>> SMTPProxy::OpenUpstream(
    const std::string& user, const std::string& password, const std::string& sender,
    const std::vector<std::string>& recipients, UpstreamSet* set, bool* no_answer) {
  // Opens a connection and repeats the whole envelope on it, for a message that cannot use the
  // session's link. One refused recipient fails the lot; the caller gets back either a client
  // ready for DATA or an error.
  auto c = ConnectUpstream(user, password, set, no_answer);
  if (!c) return c.error();
  net::SMTPClient& client = **c;
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<net::SMTPClient>> {
    if (no_answer) *no_answer = e.smtp_code() == 0 && client.broken();
    if (set) set->Remove(&client);
    client.Cancel();
    return e;
  };
  if (auto st = client.Mail(AddressOnly(sender)); !st) return fail(st.error());
  for (const auto& r : recipients)
    if (auto st = client.Rcpt(AddressOnly(r)); !st) return fail(st.error());
  return c;
}

FinishResult FinishUpstream(net::SMTPClient& client, std::string_view message) {
  FinishResult r;
  // accepted stays false only when DATA itself was refused, so no text has gone out and deliver
  // may try again. Once it is true, a failure must not be repeated, as the message could arrive
  // twice.
  if (auto st = client.DataStart(); !st) {
    r.status = st.error().Wrap("not accepted: ");
    return r;
  }
  r.accepted = true;
  r.status = client.DataSend(message);
  return r;
}

Status SMTPProxy::relay(const std::string& user, const std::string& password,
                        const std::string& sender, const std::vector<std::string>& recipients,
                        std::string_view message, UpstreamSet* set) {
  bool no_answer = false;
  // Sends one finished message on a connection of its own and closes it whatever the outcome. It
  // leaves the session's link untouched; deliver drops that link before calling this.
  auto c = OpenUpstream(user, password, sender, recipients, set, &no_answer);
  if (!c) return UpstreamError(c.error(), no_answer, false);
  FinishResult r = FinishUpstream(**c, message);
  Status st = r.status ? Ok() : UpstreamError(r.status.error(), (*c)->broken(), false);
  // QUIT is for a completed message; after a failure the connection is just cut.
  if (r.status) (void)(*c)->Quit();
  if (set) set->Remove(c->get());
  (*c)->Cancel();
  return st;
}

namespace {
// The text of a refusal without its reply code and enhanced code ("535 5.7.8 text" -> "text").
std::string ReplyText(const Error& e) {
  // Each prefix is removed only if it is there, so a text without codes comes back as it was.
  std::string_view t = e.text();
  const std::string code = std::to_string(e.smtp_code()) + " ";
  if (t.starts_with(code)) t.remove_prefix(code.size());
  if (!e.enhanced_code().empty() && t.starts_with(e.enhanced_code() + " "))
    t.remove_prefix(e.enhanced_code().size() + 1);
  return std::string(t);
}
}  // namespace

Error SMTPProxy::UpstreamError(const Error& e, bool no_answer, bool at_login) const {
  // Picks the reply the mail program sees, since its code decides between trying again and giving
  // up. A 550 goes through as 550; a 421 or a lost connection becomes 451, or 454 at login; a
  // failure with no code, such as refused TLS, becomes 554. At login the server's own text is
  // passed on without the "could not send via" prefix.
  const std::string via = "could not send via " + UpstreamAddress() + ": ";
  const int code = e.smtp_code();
  // A server closing the channel (421) has not refused the message: it did not take it.
  if (code >= 400 && code < 600 && code != 421) {
    if (at_login) return Error(ReplyText(e), code, e.enhanced_code());
    return Error(via + e.text(), code, e.enhanced_code());
  }
  if ((no_answer && !net::IsTLSRefusal(e)) || code == 421) {
    if (at_login) return Error(via + e.text(), 454, "4.7.0");
    return Error(via + e.text(), 451, "4.4.2");
  }
  return Error("Error: transaction failed: " + via + e.text(), 554, "5.0.0");
}

void SMTPProxy::DropLink(UpstreamLink& link, UpstreamSet* set, bool quit) {
  // Ends the connection and clears the whole link, including login, sender and early state, so
  // nothing carries over to the next one. Calling it on an empty link is harmless.
  if (!link.client) {
    link = UpstreamLink{};
    return;
  }
  // In the middle of DATA a QUIT would be read as the message's text: the connection just ends,
  // and the server drops the unfinished message.
  if (quit && !link.client->broken() && !link.in_data) {
    // A short goodbye: the server should not wait for a session that ends.
    link.client->SetDeadline(net::SMTPClient::Clock::now() + std::chrono::seconds(2));
    (void)link.client->Quit();
  }
  // Taken out of the set before reset destroys the client, or CancelAll could call into a freed
  // object.
  if (set) set->Remove(link.client.get());
  link.client->Cancel();
  link.client.reset();
  link = UpstreamLink{};
}

Status SMTPProxy::SessionAuth(UpstreamLink& link, const std::string& user,
                              const std::string& password, UpstreamSet* set) {
  // The old connection goes first, so a failed login leaves no link from an earlier one behind.
  DropLink(link, set, true);
  bool no_answer = false;
  auto c = ConnectUpstream(user, password, set, &no_answer);
  if (!c) return UpstreamError(c.error(), no_answer, /*at_login=*/true);
  link.client = std::move(*c);
  link.user = user;
  link.password = password;
  return Ok();
}

Status SMTPProxy::SessionMail(UpstreamLink& link, const std::string& user,
                              const std::string& password, const std::string& sender,
                              UpstreamSet* set) {
  const std::string from = AddressOnly(sender);
  // Another login or another sender never rides on a session opened for someone else.
  if (link.client && (link.user != user || link.password != password ||
                      (!link.sender.empty() && !EqualFold(link.sender, from)) ||
                      link.client->broken()))
    DropLink(link, set, true);
  for (int attempt = 0;; ++attempt) {
    // used is set by deliver, so only a connection that has already served a message counts as
    // reused. A fresh one that fails is reported at once.
    const bool reused = link.client && link.used;
    if (!link.client) {
      bool no_answer = false;
      auto c = ConnectUpstream(user, password, set, &no_answer);
      if (!c) return UpstreamError(c.error(), no_answer, false);
      link.client = std::move(*c);
      link.user = user;
      link.password = password;
    }
    net::SMTPClient& c = *link.client;
    c.SetDeadline(net::SMTPClient::Clock::now() + timeouts_.connection);
    // Early state left from the message before would make DataArriving count and hash wrongly for
    // this one.
    link.early = EarlySend{};
    Status st = c.Mail(from);
    if (st) {
      link.sender = from;
      link.in_transaction = true;
      return Ok();
    }
    // The loop runs at most twice: a kept connection answering 421 is dropped on attempt 0,
    // attempt 1 opens a new one, and its result is final. Any other refusal, such as 550 for the
    // sender, keeps the connection for another MAIL.
    const bool gone = c.broken() || st.error().smtp_code() == 421;
    // A kept session the server has meanwhile closed (its idle time-out): once more, anew.
    if (gone && reused && attempt == 0) {
      DropLink(link, set, false);
      continue;
    }
    Error e = UpstreamError(st.error(), c.broken(), false);
    if (gone) DropLink(link, set, false);
    return e;
  }
}

Status SMTPProxy::SessionRcpt(UpstreamLink& link, const std::string& recipient, UpstreamSet* set) {
  // Does not reconnect, because MAIL and the earlier recipients would be missing on a new
  // connection. The 451 makes the mail program start the message over.
  if (!link.client || !link.in_transaction)
    return Error("could not send via " + UpstreamAddress() +
                     ": the connection to the server was lost; send the message again",
                 451, "4.4.2");
  net::SMTPClient& c = *link.client;
  Status st = c.Rcpt(AddressOnly(recipient));
  if (st) return Ok();
  Error e = UpstreamError(st.error(), c.broken(), false);
  // A refused recipient leaves the transaction open for the others; only a lost or closing
  // connection is dropped.
  if (c.broken() || st.error().smtp_code() == 421) DropLink(link, set, false);
  return e;
}

void SMTPProxy::SessionReset(UpstreamLink& link, UpstreamSet* set) {
  link.early = EarlySend{};
  // After a finished message in_transaction is already false, so the connection is kept without
  // sending a needless RSET.
  if (!link.client || !link.in_transaction) return;
  if (link.in_data) {  // a message partly sent on cannot be taken back but by hanging up
    DropLink(link, set, false);
    return;
  }
  link.in_transaction = false;
  if (!link.client->Reset()) DropLink(link, set, false);
}

void SMTPProxy::SessionEnd(UpstreamLink& link, UpstreamSet* set) { DropLink(link, set, true); }

namespace {
// Resetting frees the pending bytes and any hash. The message itself is not lost, since Data
// passes it to deliver in full.
void TurnOff(EarlySend& e) {
  e = EarlySend{};
  e.state = EarlySend::State::kOff;
}
}  // namespace

bool SMTPProxy::SendsAsItArrives(std::string_view header, const std::string& sender,
                                 const std::vector<std::string>& recipients, bool logged_in,
                                 bool* signs) {
  *signs = false;
  // Held while locked, and a secure link is a message of its own.
  auto cur = app_->identity().current();
  // Foretells from the header alone what protect will do: true means the start of the message goes
  // out as it came, false means wait for all of it. A wrong guess is caught in deliver, which
  // compares what was sent with the final message.
  if (!cur) return false;
  if (secure_.requested && secure_.requested(header)) return false;
  // What protect relays unchanged.
  const bool allowed = logged_in || IsLoopbackHost(upstream_.host);
  if (!allowed || recipients.empty() || !EqualFold(AddressOnly(sender), cur->email)) return true;
  // Signed in place: one text part that takes the footer at its end as it is written (base64
  // would be encoded anew), for recipients who cannot all read sealed mail.
  auto parsed = ParseHeaderBlock(header);
  if (!parsed) return false;
  // A message without Content-Type is taken as plain text, the MIME default, and so passes.
  if (const std::string* ct = parsed->first.Find("Content-Type")) {
    auto mt = ParseMediaType(*ct);
    if (!mt || mt->type != "text/plain") return false;
  }
  if (EqualFold(TrimSpace(parsed->first.Get("Content-Transfer-Encoding")), "base64")) return false;
  *signs = !WouldSeal(*app_, recipients);
  // Recipients who would get sealed mail make this false, since a sealed message does not begin
  // like the one arriving.
  return *signs;
}

void SMTPProxy::SendOn(UpstreamLink& link, size_t hold) {
  EarlySend& e = link.early;
  if (e.pending.size() <= hold) return;
  // The size check above keeps this subtraction from wrapping. With 98400 bytes pending and a hold
  // of 32768, the last LF is sought in the first 65632 bytes; if there is none, everything waits
  // for more input.
  const size_t lf = std::string_view(e.pending).substr(0, e.pending.size() - hold).rfind('\n');
  if (lf == std::string_view::npos) return;
  const std::string_view piece = std::string_view(e.pending).substr(0, lf + 1);
  if (auto st = link.client->DataWrite(piece); !st) {
    e.state = EarlySend::State::kFailed;
    e.error = st.error();
    std::string().swap(e.pending);
    return;
  }
  // sent counts message bytes written, and deliver goes on from exactly that offset. It must grow
  // only after a successful write.
  e.sent += piece.size();
  e.pending.erase(0, piece.size());
}

void SMTPProxy::SendEarly(UpstreamLink& link, std::string_view piece) {
  using State = EarlySend::State;
  EarlySend& e = link.early;
  if (e.state == State::kStartFailed || e.state == State::kFailed) return;
  // The sink for sealed output. The first piece opens DATA, so a message that turns out not to be
  // sealed has started nothing. Unlike SendOn it holds nothing back, because these bytes are
  // final. After a failure, later pieces are ignored and deliver reads the stored error.
  if (e.state != State::kSending) {
    if (auto st = link.client->DataStart(); !st) {
      e.state = State::kStartFailed;
      e.error = st.error();
      return;
    }
    link.in_data = true;
    e.state = State::kSending;
  }
  if (auto st = link.client->DataWrite(piece); !st) {
    e.state = State::kFailed;
    e.error = st.error();
    return;
  }
  e.sent += piece.size();
}

void SMTPProxy::DataArriving(UpstreamLink& link, std::string_view line, const std::string& sender,
                             const std::vector<std::string>& recipients, bool logged_in) {
  using State = EarlySend::State;
  EarlySend& e = link.early;
  // Runs once per line. Undecided collects the header, Waiting collects until the size justifies a
  // decision, and Sending passes pieces on. Off and the failed states ignore the rest, leaving the
  // outcome to deliver.
  switch (e.state) {
    case State::kOff:
    case State::kStartFailed:
    case State::kFailed:
      return;
    case State::kUndecided:
      e.pending.append(line);
      if (line == "\r\n" || line == "\n") {
        // The blank line is counted in, so the body to be hashed starts exactly at this offset.
        e.header_size = e.pending.size();
        e.state = State::kWaiting;
      } else if (e.pending.size() > kEarlyMaxHeader) {
        TurnOff(e);
      }
      return;
    case State::kWaiting: {
      // Decided only for a message this large, so that small ones cost nothing.
      e.pending.append(line);
      if (e.pending.size() < kEarlyHold + kEarlyPiece) return;
      bool signs = false;
      if (!link.client || !link.in_transaction || link.client->broken() ||
          !SendsAsItArrives(std::string_view(e.pending).substr(0, e.header_size), sender,
                            recipients, logged_in, &signs)) {
        TurnOff(e);
        return;
      }
      // The text to sign is the body: hashed as it comes, it is ready when the message is.
      if (signs) {
        e.body_hash = std::make_shared<protect::BodyHashStream>(app_->network().hasher());
        // The body collected so far is hashed in one go; later lines are added one by one in the
        // Sending case. Together they must cover each body byte once, or the ready-made hash would
        // not fit the message.
        e.body_hash->Add(std::string_view(e.pending).substr(e.header_size));
      }
      if (auto st = link.client->DataStart(); !st) {
        e.state = State::kStartFailed;
        e.error = st.error();
        std::string().swap(e.pending);
        return;
      }
      link.in_data = true;
      e.state = State::kSending;
      SendOn(link, kEarlyHold);
      return;
    }
    case State::kSending:
      // Hashed on arrival rather than on sending, because the held-back bytes belong to the body
      // too.
      if (e.body_hash) e.body_hash->Add(line);
      e.pending.append(line);
      if (e.pending.size() >= kEarlyHold + kEarlyPiece) SendOn(link, kEarlyHold);
      return;
  }
}

bool SMTPProxy::IdentityExists() {
  auto v = LoadVault();
  return !v || v->has_value();  // an unreadable vault counts: the mail waits
}

void SMTPProxy::record(const std::vector<std::string>& recipients, std::string_view message,
                       const std::string& protection, const std::string& reason) {
  OutgoingActivity e;
  for (const auto& r : recipients) e.to.push_back(AddressOnly(r));
  // Only the first subject is recorded if there are several, and none at all leaves the field
  // empty.
  auto subjects = RawSubjects(message);
  if (!subjects.empty()) e.subject = net::DecodeEnvelopeSubject(subjects.front());
  e.protection = protection;
  e.reason = reason;
  app_->stores().activity()->RecordOutgoing(std::move(e));
}

Status SMTPProxy::deliver(UpstreamLink& link, const std::string& user, const std::string& password,
                          const std::string& sender, const std::vector<std::string>& recipients,
                          const std::string& message, UpstreamSet* set) {
  const std::string via = "could not send via " + UpstreamAddress() + ": ";
  if (!link.client || !link.in_transaction)
    return Error(via + "the connection to the server was lost; send the message again", 451,
                 "4.4.2");
  net::SMTPClient& upstream = *link.client;
  // Marks the connection as reused for the next SessionMail, which may then retry once if the
  // server has closed it meanwhile.
  link.used = true;
  upstream.SetDeadline(net::SMTPClient::Clock::now() + timeouts_.connection);
  // Sending on broke off while the message arrived: the server has not got it.
  if (link.early.state == EarlySend::State::kFailed) {
    const Error e = *link.early.error;
    const bool broken = upstream.broken();
    DropLink(link, set, false);
    return UpstreamError(e, broken, false);
  }

  // Locked: held, so that the mail program sends it again once the keys are back; unprotected
  // only when the user chose that. A secure link is never made without the keys.
  // (Without any identity on this computer there is nothing to wait for.)
  const bool secure_asked = secure_.requested && secure_.requested(message);
  if (!app_->identity().current() && (secure_asked || !SendUnprotectedWhenLocked()) &&
      IdentityExists()) {
    LogInfo("holding a message while Corvane is locked");
    // If part of the message has already gone out, this hangs up, so the server discards the
    // unfinished text; otherwise it resets the transaction and keeps the connection.
    SessionReset(link, set);
    record(recipients, message, kActivityHeld, kLockedHeld);
    return Error(kLockedHeld, 451, "4.3.0");
  }

  // A message that did not go on as it arrived may go on as it is sealed.
  std::function<void(std::string_view)> sink;
  // A DATA refused during arrival also lands here and is tried again. The state is set to Waiting
  // so that SendEarly opens DATA with the first sealed piece. If that never comes, FinishUpstream
  // sends the message below.
  if (link.early.state != EarlySend::State::kSending) {
    link.early = EarlySend{};
    link.early.state = EarlySend::State::kWaiting;
    link.early.sealed = true;
    sink = [&link](std::string_view piece) { SendEarly(link, piece); };
  }
  KnownBodyHash known;
  // Only a message sent on to its end has had every line hashed.
  if (link.early.body_hash && link.early.state == EarlySend::State::kSending) {
    known.from = link.early.header_size;
    known.hash = link.early.body_hash->Final();
  }
  link.early.body_hash.reset();
  ProtectOutcome p = protect(message, sender, recipients, !user.empty(), sink ? &sink : nullptr,
                             known.hash.empty() ? nullptr : &known);
  if (p.mode == kModeSecureFailed) {
    const std::string why = p.error ? p.error->text() : "";
    // Nothing goes out in place of a failed link, as the sender asked for protection. Causes that
    // may pass get 451 and a retry; others get 554.
    LogWarning("a secure link could not be made; nothing was sent", {{"reason", why}});
    SetStats([&](ProxyStats& s) { s.last_error = why; });
    SessionReset(link, set);
    Error e =
        ContainsAny(why, {"busy", "did not answer", "could not reach"})
            ? Error(
                  "Corvane could not make the secure link yet; your mail program will try again: " +
                      why,
                  451, "4.4.0")
            : Error("Corvane could not send this as a secure link, so it was not sent: " + why, 554,
                    "5.7.0");
    record(recipients, message, kActivityHeld, e.text());
    return e;
  }
  std::string reason;
  const std::string* out = &p.message;
  if (p.error) {
    reason = p.error->text();
    LogInfo("relaying unprotected", {{"reason", reason}});
    // The untouched original is sent, not whatever protect may have begun.
    out = &message;
    p.mode = kModeRaw;
  }
  FinishResult fin;
  bool resend = false;  // what was sent on early is not the beginning of what goes out
  // Taken out of the link before any DropLink, which would clear it. The code below still needs
  // its state, error and byte count.
  const EarlySend early = std::move(link.early);
  link.early = EarlySend{};
  if (early.state == EarlySend::State::kFailed) {
    // Sending the sealed message broke off.
    const bool broken = upstream.broken();
    DropLink(link, set, false);
    return UpstreamError(*early.error, broken, false);
  }
  if (early.state == EarlySend::State::kSending) {
    fin.accepted = true;
    // Checks that the bytes already sent are the beginning of what must go out. Sealed pieces
    // count if the result really is the encrypted message; otherwise the prefixes are compared.
    // With 70000 bytes sent and a signed message of 100400, the remaining 30400 follow and DATA
    // ends.
    const bool begins_so =
        early.sealed ? !p.error && p.mode == kModeEncrypted
                     : out->size() >= early.sent && std::string_view(*out).substr(0, early.sent) ==
                                                        std::string_view(message).substr(0, early.sent);
    if (begins_so) {
      fin.status = upstream.DataWrite(std::string_view(*out).substr(early.sent));
      if (fin.status) fin.status = upstream.DataEnd();
      link.in_data = false;
    } else {
      resend = true;
    }
  } else if (early.state == EarlySend::State::kStartFailed) {
    fin.status = *early.error;
  } else {
    fin = FinishUpstream(upstream, *out);
  }
  link.in_transaction = false;
  if (resend) {
    // The unfinished transaction goes with its connection; the message on a new one.
    DropLink(link, set, false);
    if (auto st = relay(user, password, sender, recipients, *out, set); !st) return st;
  } else if (!fin.status) {
    const bool broken = upstream.broken();
    if (broken || fin.status.error().smtp_code() == 421) DropLink(link, set, false);
    // The server has seen the text, so its answer is final for this attempt and the mail program
    // decides about another.
    if (fin.accepted) return UpstreamError(fin.status.error(), broken, false);
    // DATA itself was refused: once more on a new connection.
    DropLink(link, set, true);
    if (auto st = relay(user, password, sender, recipients, *out, set); !st) return st;
  }
  const std::string note = app_->notes().ProtectNote();
  // Reached only after the real server took the message, so sent and the counters by kind leave
  // out failures and held mail.
  SetStats([&](ProxyStats& s) {
    ++s.sent;
    s.last_at = Now();
    s.last_note = note;
    if (p.mode == kModeSecure)
      ++s.secure;
    else if (p.mode == kModeSigned)
      ++s.signed_mail;
    else if (p.mode == kModeEncrypted)
      ++s.encrypted;
    else if (p.mode == kModeRaw) {
      ++s.passed_raw;
      s.last_error = reason;
    }
  });
  if (p.mode == kModeSecure) {
    record(recipients, message, kActivitySecureLink, "");
  } else if (p.mode == kModeEncrypted) {
    record(recipients, message, kActivityEncrypted, "");
  } else if (p.mode == kModeSigned) {
    record(recipients, message, kActivitySigned, p.why);
  } else {
    record(recipients, message, kActivityUnprotected, reason);
  }
  return Ok();
}

// Builds a proxy from settings without starting it; Replace or Resume on held_ does that. TLS is
// required here for an upstream that is not on this computer.
std::shared_ptr<SMTPProxy> ProxyHolder::make(const OutgoingSettings& s) {
  auto p = SMTPProxy::New(app_, UpstreamConfig{s.host, static_cast<int>(s.port), s.implicit_tls},
                          /*require_tls=*/true);
  if (timeouts_) p->SetTimeoutsForTest(*timeouts_);
  p->SetSecureLinks(secure_);
  p->SetSendUnprotectedWhenLocked(s.send_unprotected_when_locked);
  return p;
}

std::shared_ptr<SMTPProxy> ProxyHolder::held() { return held_.Get(); }

Result<json::value> ProxyHolder::HandleStart(const json::object& req) {
  OutgoingSettings s;
  if (Status st = ReadProxyStart(req, MailDefaultPorts().proxy, s); !st) return st.error();
  // The choice for locked times stays as saved unless the request names it.
  if (FindFold(req, kUnprotectedWhenLockedKey)) {
    auto on = GetBool(req, kUnprotectedWhenLockedKey, true);
    if (!on) return on.error();
    s.send_unprotected_when_locked = *on;
  } else if (auto v = LoadVault(); v && *v && (*v)->outgoing) {
    // An unreadable or empty vault leaves the default from OutgoingSettings in place.
    s.send_unprotected_when_locked = (*v)->outgoing->send_unprotected_when_locked;
  }
  if (Status st = CheckProxySettings(s, "the outgoing server address is missing",
                                     "the outgoing server port must be 1 to 65535");
      !st) {
    return st.error();
  }

  auto p = make(s);
  // Settings are saved only after the new proxy is listening, so a start that fails does not
  // overwrite the stored ones.
  Result<std::string> addr = held_.Replace(p, static_cast<int>(s.listen_port));
  if (!addr) return addr.error();
  (void)SaveOutgoing(s, true);
  const std::string& a = *addr;
  const size_t colon = a.rfind(':');
  return json::object{{"running", true},
                      {"listen", a},
                      {"instructions",
                       json::object{{"server", a.substr(0, colon)},
                                    {"port", a.substr(colon + 1)},
                                    {"security", kProxySecurity},
                                    {"username", "your normal e-mail address"},
                                    {"password", "your normal mail password or app password"}}}};
}

json::value ProxyHolder::HandleStop() {
  // Keeps the saved settings and changes only the flag, so HandleStatus can still report the saved
  // choice for locked times.
  if (auto v = LoadVault(); v && *v && (*v)->outgoing) (void)SaveOutgoing((*v)->outgoing, false);
  held_.Close();
  return json::object{{"ok", true}};
}

json::value ProxyHolder::HandleStatus() {
  std::shared_ptr<SMTPProxy> p = held();
  json::value v = p ? p->Stats().ToJSON() : ProxyStats().ToJSON();
  // A running proxy answers with the value it is using; without one the saved value is shown.
  v.as_object()["send_unprotected_when_locked"] =
      p ? p->SendUnprotectedWhenLocked() : SavedUnprotected();
  return v;
}

bool ProxyHolder::SavedUnprotected() {
  auto v = LoadVault();
  // No vault, an unreadable one or one without outgoing settings all give false, which means
  // holding mail while locked.
  return v && *v && (*v)->outgoing && (*v)->outgoing->send_unprotected_when_locked;
}

Result<json::value> ProxyHolder::HandleSettings(const json::object& req) {
  if (FindFold(req, kUnprotectedWhenLockedKey)) {
    auto on = GetBool(req, kUnprotectedWhenLockedKey, true);
    if (!on) return on.error();
    // Saved first, then applied to the running proxy: if saving fails, the proxy keeps its old
    // behaviour and both still agree. A request without the key changes nothing and just reads the
    // value.
    if (auto st = SaveSendUnprotectedWhenLocked(*on); !st) return st.error();
    if (auto p = held()) p->SetSendUnprotectedWhenLocked(*on);
  }
  std::shared_ptr<SMTPProxy> p = held();
  return json::object{
      {"send_unprotected_when_locked", p ? p->SendUnprotectedWhenLocked() : SavedUnprotected()}};
}

void ProxyHolder::Resume() {
  auto v = LoadVault();
  // Does nothing unless outgoing settings are saved and the proxy was left switched on.
  if (!v || !*v || !(*v)->outgoing || !(*v)->start_proxy) return;
  const OutgoingSettings s = *(*v)->outgoing;
  auto p = make(s);
  // A saved port of 0 stands for the default proxy port.
  const int listen =
      s.listen_port == 0 ? MailDefaultPorts().proxy : static_cast<int>(s.listen_port);
  held_.Resume(p, listen, "outgoing", s.host);
}

void ProxyHolder::CloseAll() { held_.Close(); }

}  // namespace corvane::app
