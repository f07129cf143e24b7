// The IMAP watcher: one thread that keeps a connection to the user's incoming mail server, runs
// every message of one mailbox that carries no "CVNChecked" keyword through the check pipeline,
// and marks it with keywords ("CVNChecked" plus one for the verdict) that mail programs show.
// It waits for new mail with IDLE and reconnects after failures with a growing delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/notify.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "net/imap_client.h"
#include "protect/verdict.h"

namespace corvane::app {

class App;

inline constexpr char kNodeUnreachable[] =
    "the Corvane network could not be reached; this message is checked again later";
inline constexpr char kWatchNeedsServer[] = "the mail server and username are required";
inline constexpr char kWatchNeedsPassword[] = "a mailbox password is needed to check incoming mail";
inline constexpr char kWatchCalledOff[] =
    "incoming checks were stopped before the mail server answered";

inline constexpr char kKeywordChecked[] = "CVNChecked";
// The outcome an unreadable message is listed with among the recent incoming verdicts.
inline constexpr char kOutcomeUnreadable[] = "unreadable";
// Set beside "CVNChecked" on a message the watcher could not read, so that it is not tried again.
inline constexpr char kKeywordUnreadable[] = "CVNUnreadable";
// Set on an unsigned message from a sender who signed every recent one: a signature may have
// been stripped.
inline constexpr char kKeywordUnsigned[] = "CVNUnsigned";
inline constexpr size_t kMaxPerSearch = 200;
// Attempts at a message whose answer cannot be read before it is marked unreadable.
inline constexpr int kUnreadableAfter = 3;

struct IMAPConfig {
  std::string host;
  int64_t port = 993;  // 143: plain, then STARTTLS; any other: TLS from the start
  std::string username;
  std::string password;
  std::string mailbox = "INBOX";
};

struct WatcherStats {
  bool running = false;
  std::string mailbox;
  int64_t checked = 0;
  int64_t verified = 0;
  int64_t signed_mail = 0;
  int64_t tampered = 0;
  int64_t suspicious = 0;
  int64_t unsigned_mail = 0;    // given "CVNUnsigned"
  int64_t unreadable = 0;       // given "CVNUnreadable"
  std::string last_unreadable;  // why the last of those could not be read
  std::string last_error;
  TimePoint last_at;  // zero until the first message is counted

  // Keys in this order; "mailbox", "last_unreadable" and "last_error" left out when empty,
  // "last_at" until set.
  json::value ToJSON() const;
};

// The cancellable context of a watcher's run. Cancel wakes every wait on it at once, and ends
// the IMAP wait of the client attached to it.
class RunContext {
 public:
  void Cancel();
  bool Cancelled() const;
  // Returns when `d` has passed or the context is cancelled, whichever comes first.
  void WaitFor(std::chrono::milliseconds d) const;
  // The client whose waits Cancel ends; detach before the client goes away.
  void Attach(net::IMAPClient* client);
  void Detach();

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  net::IMAPClient* client_ GUARDED_BY(mu_) = nullptr;
};

// What tests replace: the clock of "last_at", how a back-off delay is waited, the IDLE cycle,
// and the client's settings.
struct WatcherOptions {
  std::function<TimePoint()> now;
  std::function<void(std::chrono::seconds delay, const RunContext& ctx)> backoff_wait;
  std::chrono::milliseconds idle_cycle = std::chrono::minutes(20);
  std::string ca_file;  // trust roots besides the system's
  std::chrono::milliseconds step_timeout = std::chrono::seconds(60);
  // How a warning reaches the person's desktop; empty: the desktop's notification service.
  std::function<void(const platform::DesktopNotice&)> notify;
};

// The desktop notice for a verdict that should reach the person at once (tampered or
// suspicious mail): the sender and subject, never the message text. None for other verdicts.
std::optional<platform::DesktopNotice> WarningNotice(const protect::Verdict& v,
                                                     const std::string& from,
                                                     const std::string& subject);

class IMAPWatcher : public std::enable_shared_from_this<IMAPWatcher> {
 public:
  // A stopped watcher with zero stats.
  static std::shared_ptr<IMAPWatcher> Create(std::shared_ptr<App> app, IMAPConfig cfg,
                                             WatcherOptions options = {});
  IMAPWatcher(const IMAPWatcher&) = delete;
  IMAPWatcher& operator=(const IMAPWatcher&) = delete;

  // The connection test, then the watcher's thread. A watcher is started at most once. Stop from
  // another thread ends the connection test at once (with kIMAPCancelled).
  Status Start();
  // Cancels the run (or the connection test) without waiting for the thread; it ends at its
  // next step.
  void Stop();
  WatcherStats Stats() const;
  // True once the thread has ended (within `d`).
  bool WaitEnded(std::chrono::milliseconds d) const { return ended_.WaitFor(d); }

 private:
  struct NewMail;
  IMAPWatcher(std::shared_ptr<App> app, IMAPConfig cfg, WatcherOptions options);

  void note(const std::function<void(WatcherStats&)>& change);
  std::string address() const;
  // A logged-in client; `ctx` can cancel it from the first byte on.
  Result<std::unique_ptr<net::IMAPClient>> connect(std::shared_ptr<NewMail> signal,
                                                   RunContext& ctx);
  void loop(RunContext& ctx);
  Status session(RunContext& ctx);
  Status CheckNew(RunContext& ctx, net::IMAPClient& client);
  Status CheckOne(net::IMAPClient& client, uint32_t uid);
  Status tag(net::IMAPClient& client, uint32_t uid, const std::vector<std::string>& keywords);
  // Marks the message checked and unreadable, with the reason kept in the stats.
  Status MarkUnreadable(net::IMAPClient& client, uint32_t uid, std::string reason);
  // One incoming verdict for the activity list.
  void record(const std::string& from, const std::string& subject, const std::string& outcome,
              const std::string& why);

  const std::shared_ptr<App> app_;
  const IMAPConfig cfg_;
  const WatcherOptions options_;

  mutable Mutex mu_;
  WatcherStats stats_ GUARDED_BY(mu_);
  std::shared_ptr<RunContext> cancel_ GUARDED_BY(mu_);  // present while running
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  OneShotEvent ended_;
  // Failed reads of a message's answer by UID, and the last reason (the watcher's thread only).
  std::map<uint32_t, std::pair<int, std::string>> failures_;
  std::set<uint32_t> unchecked_;  // could not be checked yet, and already listed as such
};

// The text contains one of the markers of a protected message.
bool HasProtectMarker(std::string_view text);

// A connection error in the user's words; `address` is host, colon, port.
Error FriendlyIMAPError(const Error& error, std::string_view address);

// The keyword an outcome adds beside "CVNChecked"; empty for none.
std::string_view OutcomeKeyword(protect::Outcome outcome);

// The keyword a verdict adds: its outcome's, or "CVNUnsigned" for the habit warning.
std::string_view VerdictKeyword(const protect::Verdict& v);

// Every keyword the watcher sets, with what it means to a person: [{"keyword", "meaning"}].
json::value KeywordLegend();

// --- the local routes; the server holds the current watcher ---

// The server's current watcher and the one being started. Replacing or taking the current one
// also calls off a start still waiting for its server, so that stopping works at once.
class WatcherSlot {
 public:
  // `w` is being started; one being started before is called off.
  void Starting(std::shared_ptr<IMAPWatcher> w);
  // `w` passed its connection test: it replaces the current one (which is stopped), unless it
  // was called off meanwhile (then it is stopped and false is returned).
  bool Started(const std::shared_ptr<IMAPWatcher>& w);
  // `w` failed its connection test: it is no longer the one being started.
  void Failed(const std::shared_ptr<IMAPWatcher>& w);
  // Puts `w` (null: none) in place of the current one, which is stopped.
  void Install(std::shared_ptr<IMAPWatcher> w);
  // Takes the current one out without stopping it.
  std::shared_ptr<IMAPWatcher> Take();
  std::shared_ptr<IMAPWatcher> Current() const;

 private:
  std::shared_ptr<IMAPWatcher> CallOff() REQUIRES(mu_);  // the one being started, taken out

  mutable Mutex mu_;
  std::shared_ptr<IMAPWatcher> current_ GUARDED_BY(mu_);
  std::shared_ptr<IMAPWatcher> starting_ GUARDED_BY(mu_);
};

// "/api/watch/start": {"host", "port", "username", "password", "mailbox"} ->
// {"running": true, "mailbox"}.
Result<json::value> HandleWatchStart(const std::shared_ptr<App>& app, const json::object& req,
                                     WatcherSlot& slot, const WatcherOptions& options = {});
// "/api/watch/stop": the watcher taken from the server (may be null) -> {"ok": true}.
json::value HandleWatchStop(const std::shared_ptr<IMAPWatcher>& taken);
// "/api/watch/status": -> {"stats"[, "settings", "have_password"]}.
json::value HandleWatchStatus(const App& app, const std::shared_ptr<IMAPWatcher>& current);
// After an unlock: watches again when the vault says so and the App holds the password. The
// connection test runs in the background; the watcher is installed once it passes. Returns the
// watcher being started (null when there is nothing to resume).
std::shared_ptr<IMAPWatcher> ResumeWatcher(const std::shared_ptr<App>& app,
                                           std::shared_ptr<WatcherSlot> slot,
                                           const WatcherOptions& options = {});

}  // namespace corvane::app
