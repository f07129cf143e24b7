#include "app/outgoing/smtp_proxy.h"

#include <cstdio>

#include "app/core/activity.h"
#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/data_dir.h"
#include "app/core/default_ports.h"
#include "app/core/identity.h"
#include "app/core/status_notes.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/encoded_words.h"

namespace corvane::app {

namespace {

constexpr char kUnprotectedWhenLockedKey[] = "sendunprotectedwhenlocked";

constexpr char kSecureNoLogin[] =
    "your mail program did not log in to the outgoing server; set it to log in (with your "
    "address and password) to send secure links";

class proxySession : public net::SmtpSession {
 public:
  explicit proxySession(std::shared_ptr<SMTPProxy> p) : p_(std::move(p)) {}

  std::vector<std::string> AuthMechanisms() override { return {"PLAIN"}; }
  // The credentials are checked by logging in to the real server with them now.
  Status AuthPlain(const std::string&, const std::string& user, const std::string& pass) override {
    if (!p_) return Error("the outgoing proxy was stopped", 421, "4.3.0");
    if (auto st = p_->sessionAuth(link_, user, pass, &upstreams_); !st) return st;
    user_ = user;
    pass_ = pass;
    return Ok();
  }
  Status Mail(const std::string& from) override {
    if (!p_) return Error("the outgoing proxy was stopped", 421, "4.3.0");
    if (auto st = p_->sessionMail(link_, user_, pass_, from, &upstreams_); !st) return st;
    from_ = from;
    return Ok();
  }
  Status Rcpt(const std::string& to) override {
    if (!p_) return Error("the outgoing proxy was stopped", 421, "4.3.0");
    if (auto st = p_->sessionRcpt(link_, to, &upstreams_); !st) return st;
    rcpts_.push_back(to);
    return Ok();
  }
  Status Data(std::string message) override {
    if (!p_) return Error("the outgoing proxy was stopped");
    return p_->deliver(link_, user_, pass_, from_, rcpts_, message, &upstreams_);
  }
  void Cancel() override { upstreams_.CancelAll(); }
  void Reset() override {
    from_.clear();
    rcpts_.clear();
    if (p_) p_->sessionReset(link_, &upstreams_);
  }
  void Logout() override {
    if (p_) p_->sessionEnd(link_, &upstreams_);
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

class proxyBackend : public net::SmtpBackend {
 public:
  explicit proxyBackend(std::weak_ptr<SMTPProxy> p) : p_(std::move(p)) {}
  std::unique_ptr<net::SmtpSession> NewSession(const std::string&) override {
    return std::make_unique<proxySession>(p_.lock());
  }

 private:
  std::weak_ptr<SMTPProxy> p_;
};

bool containsAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

bool UpstreamSet::Add(net::SmtpClient* c) {
  MutexLock lock(mu_);
  if (cancelled_) return false;
  live_.push_back(c);
  return true;
}

void UpstreamSet::Remove(net::SmtpClient* c) {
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
  t.unix_seconds = -62135596800;  // 0001-01-01T00:00:00Z
  return t;
}

json::value ProxyStats::ToJSON() const {
  json::object o;
  o["running"] = Running;
  if (!Listen.empty()) o["listen"] = Listen;
  if (!Upstream.empty()) o["upstream"] = Upstream;
  o["sent"] = Sent;
  o["signed"] = Signed;
  o["encrypted"] = Encrypted;
  o["secure"] = Secure;
  o["passed_raw"] = PassedRaw;
  if (!LastError.empty()) o["last_error"] = LastError;
  if (!LastNote.empty()) o["last_note"] = LastNote;
  o["last_at"] = FormatRFC3339(LastAt);
  return o;
}

bool isLoopbackHost(std::string_view host) { return net::IsLoopbackHost(host); }

std::shared_ptr<SMTPProxy> SMTPProxy::New(std::shared_ptr<App> app, UpstreamConfig upstream,
                                          bool require_tls) {
  return std::shared_ptr<SMTPProxy>(new SMTPProxy(std::move(app), std::move(upstream), require_tls));
}

SMTPProxy::SMTPProxy(std::shared_ptr<App> app, UpstreamConfig upstream, bool require_tls)
    : app_(std::move(app)), upstream_(std::move(upstream)), require_tls_(require_tls) {
  server_options_.domain = "corvane.localhost";
}

SMTPProxy::~SMTPProxy() { Close(); }

std::string SMTPProxy::upstreamAddress() const {
  return upstream_.Host + ":" + std::to_string(upstream_.Port);
}

Result<std::string> SMTPProxy::Start(int port) {
  MutexLock lock(srv_mu_);
  if (srv_) return Error("the outgoing proxy is already running");
  net::SmtpServerOptions options = server_options_;
  // Large messages wait in the data folder (in unnamed files) rather than in memory.
  if (options.spool_dir.empty())
    if (auto dir = DataDir()) options.spool_dir = *dir;
  auto srv = std::make_shared<net::SmtpServer>(std::make_shared<proxyBackend>(weak_from_this()),
                                               options);
  auto addr = srv->Listen("127.0.0.1", port);
  if (!addr) {
    return Error("could not start the outgoing proxy on port " + std::to_string(port) + ": " +
                 addr.error().text());
  }
  setStats([&](ProxyStats& s) {
    s.Running = true;
    s.Listen = *addr;
    s.Upstream = upstreamAddress();
  });
  srv_ = srv;
  serve_thread_ = std::thread([this, srv] {
    Status st = srv->Serve();
    if (!st && !st.error().Is(ErrorKind::kCancelled))
      LogWarning("outgoing proxy stopped", {{"error", st.error().text()}});
    setStats([](ProxyStats& s) { s.Running = false; });
  });
  return *addr;
}

void SMTPProxy::Close() {
  std::shared_ptr<net::SmtpServer> srv;
  std::thread t;
  {
    MutexLock lock(srv_mu_);
    srv = std::move(srv_);
    t = std::move(serve_thread_);
  }
  if (srv) srv->Close();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

ProxyStats SMTPProxy::Stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void SMTPProxy::setStats(const std::function<void(ProxyStats&)>& change) {
  MutexLock lock(mu_);
  change(stats_);
}

ProtectOutcome SMTPProxy::protect(std::string_view message, const std::string& sender,
                                  const std::vector<std::string>& recipients, bool logged_in) {
  const bool allowed = logged_in || isLoopbackHost(upstream_.Host);
  ProtectOutcome out;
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
  auto cur = app_->identity().current();
  if (!cur) {
    out.error = Error("Corvane is locked");
  } else if (!allowed) {
    out.error = Error(kNoLoginNothingSigned);
  } else if (recipients.empty()) {
    out.error = Error("no recipients");
  } else if (!EqualFold(addressOnly(sender), cur->email)) {
    out.error = Error("sending as " + QuoteText(sender, {.keep_utf8 = true}) + ", not " + cur->email);
  } else {
    auto r = ProtectRaw(*app_, message, recipients);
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

Result<std::unique_ptr<net::SmtpClient>> SMTPProxy::connectUpstream(const std::string& user,
                                                                    const std::string& password,
                                                                    UpstreamSet* set,
                                                                    bool* no_answer) {
  bool ignore = false;
  bool& silent = no_answer ? *no_answer : ignore;
  silent = false;
  auto c = net::SmtpClient::Dial(upstream_.Host, upstream_.Port, upstream_.ImplicitTLS,
                                 timeouts_.dial);
  if (!c) {
    // A greeting that refused carries its code; a TLS failure is the server's setting.
    silent = c.error().smtp_code() == 0 && !net::IsTLSRefusal(c.error());
    return c.error();
  }
  net::SmtpClient& client = **c;
  if (set && !set->Add(&client)) return Error("the outgoing proxy was stopped");
  client.SetDeadline(net::SmtpClient::Clock::now() + timeouts_.connection);
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<net::SmtpClient>> {
    silent = e.smtp_code() == 0 && client.broken() && !net::IsTLSRefusal(e);
    if (set) set->Remove(&client);
    client.Cancel();
    return e;
  };
  if (auto st = client.Hello(); !st) return fail(st.error());
  if (!upstream_.ImplicitTLS) {
    if (client.Extension("STARTTLS")) {
      if (auto st = client.StartTLS(); !st) return fail(st.error());
    } else if (require_tls_ && !isLoopbackHost(upstream_.Host)) {
      return fail(Error(kNoStartTLS));
    }
  }
  if (!user.empty()) {
    if (auto st = client.AuthPlain(user, password); !st) return fail(st.error());
  }
  return c;
}

Result<std::unique_ptr<net::SmtpClient>> SMTPProxy::openUpstream(
    const std::string& user, const std::string& password, const std::string& sender,
    const std::vector<std::string>& recipients, UpstreamSet* set, bool* no_answer) {
  auto c = connectUpstream(user, password, set, no_answer);
  if (!c) return c.error();
  net::SmtpClient& client = **c;
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<net::SmtpClient>> {
    if (no_answer) *no_answer = e.smtp_code() == 0 && client.broken();
    if (set) set->Remove(&client);
    client.Cancel();
    return e;
  };
  if (auto st = client.Mail(addressOnly(sender)); !st) return fail(st.error());
  for (const auto& r : recipients)
    if (auto st = client.Rcpt(addressOnly(r)); !st) return fail(st.error());
  return c;
}

FinishResult finishUpstream(net::SmtpClient& client, std::string_view message) {
  FinishResult r;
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
  auto c = openUpstream(user, password, sender, recipients, set, &no_answer);
  if (!c) return upstreamError(c.error(), no_answer, false);
  FinishResult r = finishUpstream(**c, message);
  Status st = r.status ? Ok() : upstreamError(r.status.error(), (*c)->broken(), false);
  if (r.status) (void)(*c)->Quit();
  if (set) set->Remove(c->get());
  (*c)->Cancel();
  return st;
}

namespace {
// The text of a refusal without its reply code and enhanced code ("535 5.7.8 text" -> "text").
std::string replyText(const Error& e) {
  std::string_view t = e.text();
  const std::string code = std::to_string(e.smtp_code()) + " ";
  if (t.starts_with(code)) t.remove_prefix(code.size());
  if (!e.enhanced_code().empty() && t.starts_with(e.enhanced_code() + " "))
    t.remove_prefix(e.enhanced_code().size() + 1);
  return std::string(t);
}
}  // namespace

Error SMTPProxy::upstreamError(const Error& e, bool no_answer, bool at_login) const {
  const std::string via = "could not send via " + upstreamAddress() + ": ";
  const int code = e.smtp_code();
  // A server closing the channel (421) has not refused the message: it did not take it.
  if (code >= 400 && code < 600 && code != 421) {
    if (at_login) return Error(replyText(e), code, e.enhanced_code());
    return Error(via + e.text(), code, e.enhanced_code());
  }
  if ((no_answer && !net::IsTLSRefusal(e)) || code == 421) {
    if (at_login) return Error(via + e.text(), 454, "4.7.0");
    return Error(via + e.text(), 451, "4.4.2");
  }
  return Error("Error: transaction failed: " + via + e.text(), 554, "5.0.0");
}

void SMTPProxy::dropLink(UpstreamLink& link, UpstreamSet* set, bool quit) {
  if (!link.client) return;
  if (quit && !link.client->broken()) {
    // A short goodbye: the server should not wait for a session that ends.
    link.client->SetDeadline(net::SmtpClient::Clock::now() + std::chrono::seconds(2));
    (void)link.client->Quit();
  }
  if (set) set->Remove(link.client.get());
  link.client->Cancel();
  link.client.reset();
  link = UpstreamLink{};
}

Status SMTPProxy::sessionAuth(UpstreamLink& link, const std::string& user,
                              const std::string& password, UpstreamSet* set) {
  dropLink(link, set, true);
  bool no_answer = false;
  auto c = connectUpstream(user, password, set, &no_answer);
  if (!c) return upstreamError(c.error(), no_answer, /*at_login=*/true);
  link.client = std::move(*c);
  link.user = user;
  link.password = password;
  return Ok();
}

Status SMTPProxy::sessionMail(UpstreamLink& link, const std::string& user,
                              const std::string& password, const std::string& sender,
                              UpstreamSet* set) {
  const std::string from = addressOnly(sender);
  // Another login or another sender never rides on a session opened for someone else.
  if (link.client && (link.user != user || link.password != password ||
                      (!link.sender.empty() && !EqualFold(link.sender, from)) ||
                      link.client->broken()))
    dropLink(link, set, true);
  for (int attempt = 0;; ++attempt) {
    const bool reused = link.client && link.used;
    if (!link.client) {
      bool no_answer = false;
      auto c = connectUpstream(user, password, set, &no_answer);
      if (!c) return upstreamError(c.error(), no_answer, false);
      link.client = std::move(*c);
      link.user = user;
      link.password = password;
    }
    net::SmtpClient& c = *link.client;
    c.SetDeadline(net::SmtpClient::Clock::now() + timeouts_.connection);
    Status st = c.Mail(from);
    if (st) {
      link.sender = from;
      link.in_transaction = true;
      return Ok();
    }
    const bool gone = c.broken() || st.error().smtp_code() == 421;
    // A kept session the server has meanwhile closed (its idle time-out): once more, anew.
    if (gone && reused && attempt == 0) {
      dropLink(link, set, false);
      continue;
    }
    Error e = upstreamError(st.error(), c.broken(), false);
    if (gone) dropLink(link, set, false);
    return e;
  }
}

Status SMTPProxy::sessionRcpt(UpstreamLink& link, const std::string& recipient, UpstreamSet* set) {
  if (!link.client || !link.in_transaction)
    return Error("could not send via " + upstreamAddress() +
                     ": the connection to the server was lost; send the message again",
                 451, "4.4.2");
  net::SmtpClient& c = *link.client;
  Status st = c.Rcpt(addressOnly(recipient));
  if (st) return Ok();
  Error e = upstreamError(st.error(), c.broken(), false);
  if (c.broken() || st.error().smtp_code() == 421) dropLink(link, set, false);
  return e;
}

void SMTPProxy::sessionReset(UpstreamLink& link, UpstreamSet* set) {
  if (!link.client || !link.in_transaction) return;
  link.in_transaction = false;
  if (!link.client->Reset()) dropLink(link, set, false);
}

void SMTPProxy::sessionEnd(UpstreamLink& link, UpstreamSet* set) { dropLink(link, set, true); }

bool SMTPProxy::identityExists() {
  auto v = LoadVault();
  return !v || v->has_value();  // an unreadable vault counts: the mail waits
}

void SMTPProxy::record(const std::vector<std::string>& recipients, std::string_view message,
                       const std::string& protection, const std::string& reason) {
  OutgoingActivity e;
  for (const auto& r : recipients) e.To.push_back(addressOnly(r));
  auto subjects = rawSubjects(message);
  if (!subjects.empty()) e.Subject = net::DecodeEnvelopeSubject(subjects.front());
  e.Protection = protection;
  e.Reason = reason;
  app_->stores().activity()->RecordOutgoing(std::move(e));
}

Status SMTPProxy::deliver(UpstreamLink& link, const std::string& user, const std::string& password,
                          const std::string& sender, const std::vector<std::string>& recipients,
                          const std::string& message, UpstreamSet* set) {
  const std::string via = "could not send via " + upstreamAddress() + ": ";
  if (!link.client || !link.in_transaction)
    return Error(via + "the connection to the server was lost; send the message again", 451,
                 "4.4.2");
  net::SmtpClient& upstream = *link.client;
  link.used = true;
  upstream.SetDeadline(net::SmtpClient::Clock::now() + timeouts_.connection);

  // Locked: held, so that the mail program sends it again once the keys are back; unprotected
  // only when the user chose that. A secure link is never made without the keys.
  // (Without any identity on this computer there is nothing to wait for.)
  const bool secure_asked = secure_.requested && secure_.requested(message);
  if (!app_->identity().current() && (secure_asked || !sendUnprotectedWhenLocked()) &&
      identityExists()) {
    LogInfo("holding a message while Corvane is locked");
    sessionReset(link, set);
    record(recipients, message, kActivityHeld, kLockedHeld);
    return Error(kLockedHeld, 451, "4.3.0");
  }

  ProtectOutcome p = protect(message, sender, recipients, !user.empty());
  if (p.mode == kModeSecureFailed) {
    const std::string why = p.error ? p.error->text() : "";
    LogWarning("a secure link could not be made; nothing was sent", {{"reason", why}});
    setStats([&](ProxyStats& s) { s.LastError = why; });
    sessionReset(link, set);
    Error e = containsAny(why, {"busy", "did not answer", "could not reach"})
                  ? Error("Corvane could not make the secure link yet; your mail program will try again: " + why,
                          451, "4.4.0")
                  : Error("Corvane could not send this as a secure link, so it was not sent: " + why,
                          554, "5.7.0");
    record(recipients, message, kActivityHeld, e.text());
    return e;
  }
  std::string reason;
  const std::string* out = &p.message;
  if (p.error) {
    reason = p.error->text();
    LogInfo("relaying unprotected", {{"reason", reason}});
    out = &message;
    p.mode = kModeRaw;
  }
  FinishResult fin = finishUpstream(upstream, *out);
  link.in_transaction = false;
  if (!fin.status) {
    const bool broken = upstream.broken();
    if (broken || fin.status.error().smtp_code() == 421) dropLink(link, set, false);
    if (fin.accepted) return upstreamError(fin.status.error(), broken, false);
    // DATA itself was refused: once more on a new connection.
    dropLink(link, set, true);
    if (auto st = relay(user, password, sender, recipients, *out, set); !st) return st;
  }
  const std::string note = app_->notes().ProtectNote();
  setStats([&](ProxyStats& s) {
    ++s.Sent;
    s.LastAt = Now();
    s.LastNote = note;
    if (p.mode == kModeSecure) ++s.Secure;
    else if (p.mode == kModeSigned) ++s.Signed;
    else if (p.mode == kModeEncrypted) ++s.Encrypted;
    else if (p.mode == kModeRaw) {
      ++s.PassedRaw;
      s.LastError = reason;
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

std::shared_ptr<SMTPProxy> ProxyHolder::make(const OutgoingSettings& s) {
  auto p = SMTPProxy::New(app_, UpstreamConfig{s.Host, static_cast<int>(s.Port), s.ImplicitTLS},
                          /*require_tls=*/true);
  if (timeouts_) p->SetTimeoutsForTest(*timeouts_);
  p->SetSecureLinks(secure_);
  p->SetSendUnprotectedWhenLocked(s.SendUnprotectedWhenLocked);
  return p;
}

std::shared_ptr<SMTPProxy> ProxyHolder::held() {
  MutexLock lock(mu_);
  return held_;
}

Result<json::value> ProxyHolder::HandleStart(const json::object& req) {
  auto host = GetString(req, "host", true);
  if (!host) return host.error();
  auto port = GetInt(req, "port", true);
  if (!port) return port.error();
  auto implicit = GetBool(req, "implicittls", true);
  if (!implicit) return implicit.error();
  auto listen = GetInt(req, "listenport", true);
  if (!listen) return listen.error();
  OutgoingSettings s;
  // The choice for locked times stays as saved unless the request names it.
  if (FindFold(req, kUnprotectedWhenLockedKey)) {
    auto on = GetBool(req, kUnprotectedWhenLockedKey, true);
    if (!on) return on.error();
    s.SendUnprotectedWhenLocked = *on;
  } else if (auto v = LoadVault(); v && *v && (*v)->Outgoing) {
    s.SendUnprotectedWhenLocked = (*v)->Outgoing->SendUnprotectedWhenLocked;
  }
  s.Host = TrimSpace(*host);
  s.Port = *port;
  s.ImplicitTLS = *implicit;
  s.ListenPort = *listen == 0 ? MailDefaultPorts().proxy : *listen;
  if (s.Host.empty() || s.Port == 0) return Error("the outgoing server address is missing");
  if (s.Port < 0 || s.Port > 65535) return Error("the outgoing server port must be 1 to 65535");
  if (s.ListenPort < 0 || s.ListenPort > 65535)
    return Error("the listening port must be 1 to 65535");

  auto p = make(s);
  std::shared_ptr<SMTPProxy> old;
  Result<std::string> addr = Error("");
  {
    MutexLock lock(mu_);
    old = std::move(held_);
    // The old server must have let go of its port before the new one listens.
    if (old) old->Close();
    held_ = p;
    addr = p->Start(static_cast<int>(s.ListenPort));
  }
  old.reset();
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
  if (auto v = LoadVault(); v && *v && (*v)->Outgoing) (void)SaveOutgoing((*v)->Outgoing, false);
  std::shared_ptr<SMTPProxy> p;
  {
    MutexLock lock(mu_);
    p = std::move(held_);
  }
  if (p) p->Close();
  return json::object{{"ok", true}};
}

json::value ProxyHolder::HandleStatus() {
  std::shared_ptr<SMTPProxy> p = held();
  json::value v = p ? p->Stats().ToJSON() : ProxyStats().ToJSON();
  v.as_object()["send_unprotected_when_locked"] = p ? p->sendUnprotectedWhenLocked() : savedUnprotected();
  return v;
}

bool ProxyHolder::savedUnprotected() {
  auto v = LoadVault();
  return v && *v && (*v)->Outgoing && (*v)->Outgoing->SendUnprotectedWhenLocked;
}

Result<json::value> ProxyHolder::HandleSettings(const json::object& req) {
  if (FindFold(req, kUnprotectedWhenLockedKey)) {
    auto on = GetBool(req, kUnprotectedWhenLockedKey, true);
    if (!on) return on.error();
    if (auto st = SaveSendUnprotectedWhenLocked(*on); !st) return st.error();
    if (auto p = held()) p->SetSendUnprotectedWhenLocked(*on);
  }
  std::shared_ptr<SMTPProxy> p = held();
  return json::object{
      {"send_unprotected_when_locked", p ? p->sendUnprotectedWhenLocked() : savedUnprotected()}};
}

void ProxyHolder::Resume() {
  auto v = LoadVault();
  if (!v || !*v || !(*v)->Outgoing || !(*v)->StartProxy) return;
  const OutgoingSettings s = *(*v)->Outgoing;
  auto p = make(s);
  const int listen = s.ListenPort == 0 ? MailDefaultPorts().proxy : static_cast<int>(s.ListenPort);
  auto addr = p->Start(listen);
  if (!addr) {
    LogWarning("could not resume the outgoing proxy", {{"error", addr.error().text()}});
    return;
  }
  std::shared_ptr<SMTPProxy> old;
  {
    MutexLock lock(mu_);
    old = std::move(held_);
    held_ = p;
  }
  if (old) old->Close();
  LogInfo("outgoing proxy resumed", {{"listen", std::to_string(listen)}, {"upstream", s.Host}});
}

void ProxyHolder::CloseAll() {
  std::shared_ptr<SMTPProxy> p;
  {
    MutexLock lock(mu_);
    p = std::move(held_);
  }
  if (p) p->Close();
}

}  // namespace corvane::app
