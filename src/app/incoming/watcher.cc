/*
 * Watches one IMAP mailbox, checks the messages that lack the "checked" keyword and writes the
 * result back to the server as keywords. Start tests the connection, then hands over to a thread
 * that runs one session after another, waiting between failures; a session searches once, then
 * idles and searches again each time it wakes. A RunContext carries cancellation to the waits and
 * to the attached client, so Stop can break into either. WatcherSlot holds the running watcher and
 * the one still starting, and the request handlers and ResumeWatcher work through it.
 */
#include "app/incoming/watcher.h"

#include <atomic>
#include <thread>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/default_ports.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/outgoing/mime_read.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace corvane::app {
namespace {

constexpr std::chrono::seconds kFirstDelay{5};
constexpr std::chrono::seconds kLongDelay{300};

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

std::string UTF8(std::string s) { return ValidUTF8(s) ? s : RepairUTF8(s); }

}  // namespace

// The new-mail signal: at most one pending event; further posts while one is pending are dropped.
struct IMAPWatcher::NewMail {
  std::atomic<bool> pending{false};
  void Post() { pending.store(true); }
  bool Pending() const { return pending.load(); }
  void Clear() { pending.store(false); }
};

// --- stats and helpers ---

json::value WatcherStats::ToJSON() const {
  // Texts that are empty and a time that was never set are left out, so a reader must expect those
  // members to be missing; the counts are there even when zero.
  json::object o;
  o["running"] = running;
  if (!mailbox.empty()) o["mailbox"] = mailbox;
  o["checked"] = checked;
  o["verified"] = verified;
  o["signed"] = signed_mail;
  o["tampered"] = tampered;
  o["suspicious"] = suspicious;
  o["unsigned"] = unsigned_mail;
  o["unreadable"] = unreadable;
  if (!last_unreadable.empty()) o["last_unreadable"] = last_unreadable;
  if (!last_error.empty()) o["last_error"] = last_error;
  if (last_at.UnixNano() != 0) o["last_at"] = FormatRFC3339(last_at);
  return o;
}

// A plain substring search, so a text that merely quotes a marker counts too. CheckOne uses it to
// decide whether to ask if the node is reachable, not to judge the mail.
bool HasProtectMarker(std::string_view text) {
  return Contains(text, "corvane-signature:v1:") || Contains(text, "kelenc:v1:") ||
         Contains(text, "corvane-reply:v1:");
}

// The kind is kept when the text is replaced, so callers can go on testing it. Kinds without a
// friendlier text pass through unchanged.
Error FriendlyIMAPError(const Error& error, std::string_view address) {
  const std::string a(address);
  switch (error.kind()) {
    case ErrorKind::kNotFound:
      return Error(error.kind(),
                   "could not find the mail server " + a + " \xe2\x80\x94 check the address");
    case ErrorKind::kConnectionRefused:
      return Error(error.kind(),
                   a + " refused the connection \xe2\x80\x94 check the port (993 is usual)");
    case ErrorKind::kCertificate:
      return Error(error.kind(), a + " presented a certificate this computer does not trust");
    case ErrorKind::kClosed:
      return Error(error.kind(), a + " closed the connection unexpectedly");
    default:
      return error;
  }
}

// An outcome without a keyword of its own, such as kUnprotected, gives an empty view; CheckOne
// then adds nothing beyond kKeywordChecked.
std::string_view OutcomeKeyword(protect::Outcome outcome) {
  if (outcome == protect::Outcome::kVerified || outcome == protect::Outcome::kSecureReply) {
    return "CVNVerified";
  }
  if (outcome == protect::Outcome::kSignedClaimed) return "CVNSigned";
  if (outcome == protect::Outcome::kNotAddressed) return "CVNNotForYou";
  if (outcome == protect::Outcome::kTampered || outcome == protect::Outcome::kWrongKey) {
    return "CVNTampered";
  }
  if (outcome == protect::Outcome::kSuspicious || outcome == protect::Outcome::kKeyChanged) {
    return "CVNSuspicious";
  }
  return {};
}

json::value KeywordLegend() {
  // Nothing ties this list to OutcomeKeyword and VerdictKeyword: a keyword added there needs its
  // line here too.
  static const std::pair<const char*, const char*> kLegend[] = {
      {kKeywordChecked, "Corvane has looked at this message."},
      {"CVNVerified", "Signed by a sender who proved control of the address."},
      {"CVNSigned", "Signed and unaltered, but the address is unconfirmed."},
      {"CVNNotForYou", "Genuinely signed, but your address is not among its recipients."},
      {"CVNTampered", "Altered after it was sent, or signed with the wrong key."},
      {"CVNSuspicious", "The address imitates one you know, or the sender's key changed."},
      {kKeywordUnsigned, "Not signed, from a sender whose recent messages all were."},
      {kKeywordUnreadable, "Corvane could not read this message, so it was not checked."},
  };
  json::array out;
  for (const auto& [keyword, meaning] : kLegend) {
    out.push_back(json::object{{"keyword", keyword}, {"meaning", meaning}});
  }
  return out;
}

// A "habit" signal matters only for an unprotected message. WarningNotice goes to OutcomeKeyword
// directly, so that case is tagged but raises no desktop warning.
std::string_view VerdictKeyword(const protect::Verdict& v) {
  if (v.outcome == protect::Outcome::kUnprotected) {
    for (const auto& s : v.signals)
      if (s.name == "habit") return kKeywordUnsigned;
  }
  return OutcomeKeyword(v.outcome);
}

// --- the run context ---

void RunContext::Cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  if (client_) client_->Cancel();
  cv_.notify_all();
}

bool RunContext::Cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

// Returns early on Cancel, and at once when Cancel came first, because the condition is tested
// before waiting. It also keeps a spurious wake-up from cutting the wait short.
void RunContext::WaitFor(std::chrono::milliseconds d) const {
  MutexLock lock(mu_);
  cv_.wait_for(lock.native(), d, [&]() REQUIRES(mu_) { return cancelled_; });
}

// A Cancel that came before there was a client is passed on here. Together with Cancel, which
// reaches a client already attached, no order of the two calls loses the cancellation.
void RunContext::Attach(net::IMAPClient* client) {
  MutexLock lock(mu_);
  client_ = client;
  if (cancelled_ && client_) client_->Cancel();
}

// Must come before the client is destroyed: Cancel calls through this plain pointer, and the lock
// makes it see either a live client or none.
void RunContext::Detach() {
  MutexLock lock(mu_);
  client_ = nullptr;
}

// --- the watcher ---

IMAPWatcher::IMAPWatcher(std::shared_ptr<App> app, IMAPConfig cfg, WatcherOptions options)
    : app_(std::move(app)), cfg_(std::move(cfg)), options_(std::move(options)) {}

// Start calls shared_from_this, so a watcher has to be owned by a shared_ptr, which this
// guarantees.
std::shared_ptr<IMAPWatcher> IMAPWatcher::Create(std::shared_ptr<App> app, IMAPConfig cfg,
                                                 WatcherOptions options) {
  if (cfg.mailbox.empty()) cfg.mailbox = "INBOX";
  return std::shared_ptr<IMAPWatcher>(
      new IMAPWatcher(std::move(app), std::move(cfg), std::move(options)));
}

WatcherStats IMAPWatcher::Stats() const {
  MutexLock lock(mu_);
  return stats_;
}

// `change` runs with mu_ held, so it must be short and must not call Stats or note, which take the
// same mutex.
void IMAPWatcher::note(const std::function<void(WatcherStats&)>& change) {
  MutexLock lock(mu_);
  change(stats_);
}

std::string IMAPWatcher::address() const { return cfg_.host + ":" + std::to_string(cfg_.port); }

// Used for the connection test, with a null `signal`, and for sessions, which pass one to hear of
// new mail. The client comes back signed in but detached from `ctx`; a caller that goes on working
// with it must attach it again.
Result<std::unique_ptr<net::IMAPClient>> IMAPWatcher::connect(std::shared_ptr<NewMail> signal,
                                                             RunContext& ctx) {
  const std::string addr = address();
  // Tested before the cast to 16 bits, which would wrap: 66529 would quietly become 993.
  if (cfg_.port < 1 || cfg_.port > 65535) {
    return Error("the mail server's port must be a number from 1 to 65535");
  }
  net::IMAPDialOptions o;
  o.host = cfg_.host;
  o.port = static_cast<uint16_t>(cfg_.port);
  o.starttls = cfg_.port == MailDefaultPorts().starttls_imap;
  o.ca_file = options_.ca_file;
  o.step_timeout = options_.step_timeout;
  std::unique_ptr<net::IMAPClient> client = net::IMAPClient::New(o);
  ctx.Attach(client.get());
  // Declared after `client`, so on each return it is destroyed first and Cancel cannot reach a
  // client that is already gone.
  struct Detach {
    RunContext& ctx;
    ~Detach() { ctx.Detach(); }
  } detach{ctx};
  if (auto st = client->Connect(); !st) return FriendlyIMAPError(st.error(), addr);
  if (signal) client->OnExists([signal](uint32_t) { signal->Post(); });
  if (auto st = client->Login(cfg_.username, cfg_.password); !st) {
    client->Close();
    if (st.error().Is(ErrorKind::kCancelled)) return st.error();
    return st.error().Wrap("could not sign in to " + addr + ": ");
  }
  return client;
}

// Blocks for the connection test, so a wrong address or password comes back to the caller as an
// error. A watcher runs once: started_ is not reset, even when the test fails, and another try
// needs a new watcher.
Status IMAPWatcher::Start() {
  {
    MutexLock lock(mu_);
    if (started_) return Error("this watcher has already run");
    started_ = true;
  }
  // The run context exists from the connection test on, so that Stop can end the test too.
  auto ctx = std::make_shared<RunContext>();
  {
    MutexLock lock(mu_);
    if (stopped_) return Error(ErrorKind::kCancelled, net::kIMAPCancelled);  // called off before it began
    cancel_ = ctx;
  }
  auto client = connect(nullptr, *ctx);
  if (!client) return client.error();
  (void)(*client)->Logout();
  (*client)->Close();
  {
    MutexLock lock(mu_);
    // Stop may have come during the test; without this look the caller would be told that a
    // cancelled watcher is running.
    if (ctx->Cancelled()) return Error(ErrorKind::kCancelled, net::kIMAPCancelled);
    stats_.running = true;
    stats_.mailbox = cfg_.mailbox;
  }
  // The thread holds the watcher and the context itself, so both outlive whoever called Start. It
  // is detached: Stop does not wait for it, and ended_ is raised once the loop has returned.
  std::thread([self = shared_from_this(), ctx] {
    self->loop(*ctx);
    self->ended_.Raise();
  }).detach();
  return Ok();
}

// May be called before, during or after Start, and again. Before Start, stopped_ makes Start
// refuse; later, the context is cancelled, outside mu_, and a second call finds no context left.
void IMAPWatcher::Stop() {
  std::shared_ptr<RunContext> ctx;
  {
    MutexLock lock(mu_);
    ctx = std::move(cancel_);
    cancel_.reset();
    stats_.running = false;
    stopped_ = true;
  }
  if (ctx) ctx->Cancel();
}

void IMAPWatcher::loop(RunContext& ctx) {
  auto delay = kFirstDelay;
  for (;;) {
    if (ctx.Cancelled()) {
      // Stop clears this too, but Start may set it between that and the cancellation, so the
      // thread puts it right on its way out.
      note([](WatcherStats& s) { s.running = false; });
      return;
    }
    Status err = session(ctx);
    if (err.ok() || ctx.Cancelled()) {
      delay = kFirstDelay;
      continue;
    }
    note([&](WatcherStats& s) { s.last_error = err.error().text(); });
    LogDebug("imap session ended", {{"error", err.error().text()}});
    // A wait handed in through the options takes the place of the real one; it gets the context so
    // that it can notice a cancellation.
    if (options_.backoff_wait) {
      options_.backoff_wait(delay, ctx);
    } else {
      ctx.WaitFor(delay);
    }
    // The bound is tested before doubling, so the waits run 5, 10, 20, 40, 80, 160 and 320
    // seconds, and stay at 320.
    if (delay < kLongDelay) delay *= 2;
  }
}

// One connection from sign-in to its end. It returns Ok only when the run was cancelled, so that
// the loop records no error for a Stop; every other way out is an error and leads to a new
// connection.
Status IMAPWatcher::session(RunContext& ctx) {
  auto signal = std::make_shared<NewMail>();
  auto connected = connect(signal, ctx);
  if (!connected) return ctx.Cancelled() ? Ok() : Status(connected.error());
  std::unique_ptr<net::IMAPClient> client = std::move(*connected);
  ctx.Attach(client.get());
  // Detaches before closing, and is declared after `client` so that it runs while the client still
  // exists.
  struct Closer {
    RunContext& ctx;
    net::IMAPClient& client;
    ~Closer() {
      ctx.Detach();
      client.Close();
    }
  } closer{ctx, *client};
  const std::string addr = address();

  if (auto st = client->Select(cfg_.mailbox); !st) {
    if (ctx.Cancelled()) return Ok();
    return FriendlyIMAPError(st.error(), addr).Wrap("could not open " + cfg_.mailbox + ": ");
  }
  signal->Clear();  // the counts SELECT reports are covered by the first search
  if (auto st = CheckNew(ctx, *client); !st) return ctx.Cancelled() ? Ok() : st;
  for (;;) {
    if (ctx.Cancelled()) return Ok();
    if (auto st = client->StartIdle(); !st) {
      return ctx.Cancelled() ? Ok() : Status(FriendlyIMAPError(st.error(), addr));
    }
    auto woke = client->WaitIdle(options_.idle_cycle,
                                 [&] { return signal->Pending() || ctx.Cancelled(); });
    if (ctx.Cancelled()) {
      (void)client->Done();
      return Ok();
    }
    // Only an error is looked at. Any other end of the wait leads to a search, which also gives
    // messages left untagged earlier another try.
    if (!woke) return FriendlyIMAPError(woke.error(), addr);
    // Cleared before DONE and the search, not after them: mail announced while either runs sets it
    // again, and the next wait then ends at once instead of missing it.
    signal->Clear();
    if (auto st = client->Done(); !st) return FriendlyIMAPError(st.error(), addr);
    if (auto st = CheckNew(ctx, *client); !st) return ctx.Cancelled() ? Ok() : st;
  }
}

// The keyword on the server is the memory of what was done, so a new session or a new run finds
// the messages still open without any local list.
Status IMAPWatcher::CheckNew(RunContext& ctx, net::IMAPClient& client) {
  auto found = client.SearchUnkeyword(kKeywordChecked);
  if (!found) return FriendlyIMAPError(found.error(), address());
  std::vector<uint32_t>& uids = *found;
  // Keeps the end of the list, where the highest UIDs are when the server answers in ascending
  // order. With a cap of 3, the UIDs 1 to 5 would leave 3, 4 and 5; the others stay untagged and
  // turn up in a later search.
  if (uids.size() > kMaxPerSearch) uids.erase(uids.begin(), uids.end() - kMaxPerSearch);
  for (uint32_t uid : uids) {
    if (ctx.Cancelled()) break;
    Status st = Ok();
    // An entry holds the number of failed reads and the latest reason. Once the number reaches
    // kUnreadableAfter the message is no longer fetched but marked, so one bad message cannot
    // break every session.
    if (auto failed = failures_.find(uid);
        failed != failures_.end() && failed->second.first >= kUnreadableAfter) {
      st = MarkUnreadable(client, uid, failed->second.second);
    } else {
      st = CheckOne(client, uid);
    }
    // A message that fails is logged and passed over, so the rest still get their turn; it has no
    // keyword yet and comes back with a later search.
    if (!st) {
      LogDebug("could not check message", {{"uid", std::to_string(uid)},
                                           {"error", st.error().text()}});
      // A connection that broke on this message ends the session; the next one goes on.
      if (!client.Usable()) return FriendlyIMAPError(st.error(), address());
    }
  }
  return Ok();
}

namespace {

// Why a failed read of one message's answer is the message's own fault, or empty when the
// connection or the server failed instead.
std::string UnreadableReason(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kTooLarge:
      return "the mail server's answer for it is larger than Corvane reads";
    case ErrorKind::kMalformed:
      return "the mail server's answer for it could not be read (" + e.text() + ")";
    default:
      return {};
  }
}

// The shift rounds down: 26,500,000 bytes are given as 25 MiB.
std::string Mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

// Tags first: if that fails, the entry in failures_ stays, nothing is counted, and the next search
// tries again. `reason` is taken by value because CheckNew passes the text of the very entry
// erased here.
Status IMAPWatcher::MarkUnreadable(net::IMAPClient& client, uint32_t uid, std::string reason) {
  LogInfo("could not read message; marked unreadable",
          {{"uid", std::to_string(uid)}, {"reason", reason}});
  if (auto st = tag(client, uid, {kKeywordChecked, kKeywordUnreadable}); !st) return st;
  failures_.erase(uid);
  record("", "", kOutcomeUnreadable, reason);  // neither could be read
  note([&](WatcherStats& s) {
    ++s.unreadable;
    s.last_unreadable = reason;
  });
  return Ok();
}

// An error leaves the message untagged, to be tried again. Only failures that are the message's
// own fault count towards kUnreadableAfter; a lost connection does not.
Status IMAPWatcher::CheckOne(net::IMAPClient& client, uint32_t uid) {
  // A message larger than any answer this client reads is marked without fetching it.
  auto size = client.FetchSize(uid);
  if (!size) {
    if (auto why = UnreadableReason(size.error()); !why.empty()) {
      auto& f = failures_[uid];
      ++f.first;
      f.second = why;
    }
    return size.error();
  }
  // No error but no size either: there is nothing to check, so the message is left as it is.
  if (!*size) return Ok();
  const uint64_t limit = client.Limits().max_literals;
  if (**size > limit) {
    return MarkUnreadable(
        client, uid,
        "it is " + Mib(**size) + " large; Corvane reads messages of up to " + Mib(limit));
  }
  auto fetched = client.FetchMessage(uid);
  if (!fetched) {
    if (auto why = UnreadableReason(fetched.error()); !why.empty()) {
      auto& f = failures_[uid];
      ++f.first;
      f.second = why;
    }
    return fetched.error();
  }
  if (!*fetched) return Ok();
  net::IMAPMessage& msg = **fetched;
  const std::string subject = UTF8(msg.envelope.subject);
  std::string from;
  if (!msg.envelope.from.empty()) {
    const auto& a = msg.envelope.from.front();
    if (!a.mailbox.empty() && !a.host.empty()) {
      from = ToLowerSimple(TrimSpace(UTF8(a.mailbox + "@" + a.host)));
    }
  }
  std::string text = msg.body ? ReadableText(*msg.body) : std::string();
  // Without a sender or readable text there is nothing to judge. The keyword alone keeps the
  // message out of the next search; counts and activity stay untouched.
  if (from.empty() || text.empty()) return tag(client, uid, {kKeywordChecked});

  // Checked whole, so that a changed attachment is found too.
  RawCheckInput in;
  in.raw = *msg.body;
  in.from = from;
  in.subject = subject;
  in.readers = {cfg_.username};
  CheckResult result = CheckRawMessage(*app_, in).check;
  // Released as soon as the check is done, as it may be large. `text` is a string of its own and
  // is still needed below.
  msg.body.reset();
  const protect::Verdict& verdict = result.verdict;
  // Returns without tagging, so the message is checked again once the node answers. insert tells
  // whether the UID is new, which keeps the activity to one entry however many retries follow.
  if (verdict.outcome == protect::Outcome::kCouldNotCheck) {
    note([](WatcherStats& s) { s.last_error = kNodeUnreachable; });
    // Said once, not at every retry.
    if (unchecked_.insert(uid).second)
      record(from, subject, std::string(protect::OutcomeName(verdict.outcome)), kNodeUnreachable);
    return Error(kNodeUnreachable);
  }
  if (verdict.outcome == protect::Outcome::kUnprotected && HasProtectMarker(text)) {
    // A protected message judged unprotected may only mean the node could not be asked.
    if (auto st = app_->network().node().fetch("/api/protect/gateways", false, nullptr); !st) {
      note([](WatcherStats& s) { s.last_error = kNodeUnreachable; });
      if (unchecked_.insert(uid).second) {
        record(from, subject, std::string(protect::OutcomeName(protect::Outcome::kCouldNotCheck)),
               kNodeUnreachable);
      }
      return Error(kNodeUnreachable);
    }
  }
  std::vector<std::string> keywords{kKeywordChecked};
  const std::string_view keyword = VerdictKeyword(verdict);
  if (!keyword.empty()) keywords.emplace_back(keyword);
  const TimePoint now = options_.now ? options_.now() : Now();
  note([&](WatcherStats& s) {
    if (keyword == "CVNVerified") ++s.verified;
    if (keyword == "CVNSigned" || keyword == "CVNNotForYou") ++s.signed_mail;
    if (keyword == "CVNTampered") ++s.tampered;
    if (keyword == "CVNSuspicious") ++s.suspicious;
    if (keyword == kKeywordUnsigned) ++s.unsigned_mail;
    ++s.checked;
    s.last_at = now;
  });
  auto tagged = tag(client, uid, keywords);
  // Recorded and warned of only once the keyword is set. An untagged message comes back with the
  // next search, and doing this earlier would repeat it each time.
  if (tagged) {
    unchecked_.erase(uid);
    record(from, subject, std::string(protect::OutcomeName(verdict.outcome)), verdict.headline);
    // A repeat was warned of the first time.
    if (auto notice = WarningNotice(verdict, from, subject); notice && !result.first_seen) {
      if (options_.notify) {
        options_.notify(*notice);
      } else if (!platform::Notify(*notice)) {
        LogDebug("no desktop notification service took the warning");
      }
    }
  }
  return tagged;
}

std::optional<platform::DesktopNotice> WarningNotice(const protect::Verdict& v,
                                                     const std::string& from,
                                                     const std::string& subject) {
  // Goes by keyword, so related outcomes share a warning: kWrongKey is treated like kTampered and
  // is urgent, kKeyChanged like kSuspicious and is not.
  const std::string_view keyword = OutcomeKeyword(v.outcome);
  platform::DesktopNotice n;
  if (keyword == "CVNTampered") {
    n.summary = "Corvane: this message may be forged";
    n.urgent = true;
  } else if (keyword == "CVNSuspicious") {
    n.summary = "Corvane: be careful with this message";
  } else {
    return std::nullopt;
  }
  n.body = v.headline + "\nFrom: " + from + "\nSubject: " + subject;
  return n;
}

void IMAPWatcher::record(const std::string& from, const std::string& subject,
                         const std::string& outcome, const std::string& why) {
  // Without an activity store the entry is dropped, and the check goes on.
  if (Activity* a = app_->stores().activity()) {
    a->RecordIncoming(IncomingActivity{0, from, subject, outcome, why});
  }
}

Status IMAPWatcher::tag(net::IMAPClient& client, uint32_t uid,
                        const std::vector<std::string>& keywords) {
  return client.AddKeywords(uid, keywords);
}

// --- routes ---

void WatcherSlot::Starting(std::shared_ptr<IMAPWatcher> w) {
  std::shared_ptr<IMAPWatcher> old;
  {
    MutexLock lock(mu_);
    old = std::exchange(starting_, std::move(w));
  }
  if (old) old->Stop();
}

// Takes no lock: the caller must hold mu_, and must stop the returned watcher after letting go of
// it, as Install and Take do.
std::shared_ptr<IMAPWatcher> WatcherSlot::CallOff() { return std::exchange(starting_, nullptr); }

bool WatcherSlot::Started(const std::shared_ptr<IMAPWatcher>& w) {
  std::shared_ptr<IMAPWatcher> old;
  bool ours = false;
  {
    MutexLock lock(mu_);
    // False when another Starting, an Install or a Take came while `w` was connecting. `w` is then
    // stopped, and the current watcher stays as it is.
    ours = starting_ == w;
    if (ours) {
      starting_.reset();
      old = std::exchange(current_, w);
    }
  }
  if (!ours) w->Stop();
  if (old) old->Stop();
  return ours;
}

void WatcherSlot::Failed(const std::shared_ptr<IMAPWatcher>& w) {
  MutexLock lock(mu_);
  // Compared first, so that a late failure does not clear a newer start.
  if (starting_ == w) starting_.reset();
}

void WatcherSlot::Install(std::shared_ptr<IMAPWatcher> w) {
  std::shared_ptr<IMAPWatcher> old, pending;
  {
    MutexLock lock(mu_);
    old = std::exchange(current_, std::move(w));
    pending = CallOff();
  }
  if (old) old->Stop();
  if (pending) pending->Stop();
}

// Stops a start still under way but hands back the current watcher running; stopping it is up to
// the caller, as in HandleWatchStop.
std::shared_ptr<IMAPWatcher> WatcherSlot::Take() {
  std::shared_ptr<IMAPWatcher> pending, taken;
  {
    MutexLock lock(mu_);
    taken = std::exchange(current_, nullptr);
    pending = CallOff();
  }
  if (pending) pending->Stop();
  return taken;
}

std::shared_ptr<IMAPWatcher> WatcherSlot::Current() const {
  MutexLock lock(mu_);
  return current_;
}

Result<json::value> HandleWatchStart(const std::shared_ptr<App>& app, const json::object& req,
                                     WatcherSlot& slot, const WatcherOptions& options) {
  auto host = GetString(req, "host", true);
  if (!host) return host.error();
  auto port = GetInt(req, "port", true);
  if (!port) return port.error();
  auto username = GetString(req, "username", true);
  if (!username) return username.error();
  auto password = GetString(req, "password", true);
  if (!password) return password.error();
  auto mailbox = GetString(req, "mailbox", true);
  if (!mailbox) return mailbox.error();
  if (host->empty() || username->empty()) return Error(kWatchNeedsServer);
  if (*port == 0) *port = MailDefaultPorts().imaps;
  if (!password->empty()) {
    auto st = app->identity().SetMailPassword(*password);
    // Wiped before the result is looked at, so that it happens on failure too.
    SecureWipe(*password);
    if (!st) return st.error();
  }
  std::string pw = app->identity().MailPassword();
  if (pw.empty()) return Error(kWatchNeedsPassword);
  IMAPConfig cfg{*host, *port, *username, std::move(pw), mailbox->empty() ? "INBOX" : *mailbox};
  auto watcher = IMAPWatcher::Create(app, cfg, options);
  // The watcher has its own copy of the settings; this clears the one left here.
  SecureWipe(cfg.password);
  // Put in the slot before the blocking test, so that a stop request can reach the watcher while
  // it connects.
  slot.Starting(watcher);
  if (auto st = watcher->Start(); !st) {
    // Whoever called it off has already taken it out of the slot, so Failed is not needed.
    if (st.error().Is(ErrorKind::kCancelled)) return Error(ErrorKind::kCancelled, kWatchCalledOff);
    slot.Failed(watcher);
    return st.error();
  }
  if (!slot.Started(watcher)) return Error(ErrorKind::kCancelled, kWatchCalledOff);
  // Saved only after the watcher has signed in and taken its place, so settings that never worked
  // are not resumed later. A failed save does not fail the start.
  if (auto vault = LoadVault(); vault && *vault) {
    (void)SaveIncoming(IncomingSettings{*host, *port, *username, *mailbox, true});
  }
  return json::object{{"running", true}, {"mailbox", watcher->Stats().mailbox}};
}

json::value HandleWatchStop(const std::shared_ptr<IMAPWatcher>& taken) {
  if (taken) taken->Stop();
  if (auto vault = LoadVault(); vault && *vault && (*vault)->incoming) {
    IncomingSettings s = *(*vault)->incoming;
    // The settings stay for the next start; the cleared flag makes ResumeWatcher return without
    // starting anything.
    s.watch = false;
    (void)SaveIncoming(s);
  }
  return json::object{{"ok", true}};
}

json::value HandleWatchStatus(const App& app, const std::shared_ptr<IMAPWatcher>& current) {
  json::object o;
  o["stats"] = current ? current->Stats().ToJSON() : WatcherStats{}.ToJSON();
  o["keywords"] = KeywordLegend();
  if (auto vault = LoadVault(); vault && *vault && (*vault)->incoming) {
    o["settings"] = (*vault)->incoming->ToJSON();
    o["have_password"] = !app.identity().MailPassword().empty();
  }
  return o;
}

// Returns null when there is nothing to resume or no stored password. Otherwise the watcher comes
// back before its connection is tested, so the caller learns of a failure only through the log.
// The slot is shared because the thread may outlive this call.
std::shared_ptr<IMAPWatcher> ResumeWatcher(const std::shared_ptr<App>& app,
                                           std::shared_ptr<WatcherSlot> slot,
                                           const WatcherOptions& options) {
  auto vault = LoadVault();
  if (!vault || !*vault || !(*vault)->incoming || !(*vault)->incoming->watch) return nullptr;
  const IncomingSettings s = *(*vault)->incoming;
  std::string pw = app->identity().MailPassword();
  if (pw.empty()) return nullptr;
  IMAPConfig cfg{s.host, s.port == 0 ? MailDefaultPorts().imaps : s.port, s.username, std::move(pw),
                 s.mailbox.empty() ? "INBOX" : s.mailbox};
  auto watcher = IMAPWatcher::Create(app, cfg, options);
  SecureWipe(cfg.password);
  slot->Starting(watcher);
  // A mail server that is slow to answer must not hold up the unlock that resumes it.
  std::thread([slot, watcher, mailbox = s.mailbox] {
    if (auto st = watcher->Start(); !st) {
      if (!st.error().Is(ErrorKind::kCancelled)) {
        LogWarning("could not resume incoming checks", {{"error", st.error().text()}});
      }
      slot->Failed(watcher);
      return;
    }
    if (slot->Started(watcher)) LogInfo("incoming checks resumed", {{"mailbox", mailbox}});
  }).detach();
  return watcher;
}

}  // namespace corvane::app
