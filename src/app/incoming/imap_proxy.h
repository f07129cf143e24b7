// The local IMAP proxy: the mail program's incoming server is 127.0.0.1, and every command goes
// on to the user's real IMAP server with the mail program's own login. Answers pass through as
// the server wrote them, except FETCH answers about protected messages (an envelope, a signature
// footer or a secure-reply notice): such a message is fetched whole once, checked, and opened
// (decrypted text, footer and armour taken out, a verdict header and, unless verified, a warning
// line that cannot be missed); every item the mail program fetches of it is then answered from
// that opened copy, as an IMAP server would answer it for that copy. Opened copies live in
// memory only, bounded, shared by the connections of the same login (OpenedCache), and are
// dropped when the identity is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/vault.h"
#include "app/incoming/opened_cache.h"
#include "app/outgoing/held_proxy.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "net/imap_server.h"

namespace corvane::app {

class App;
struct TextPart;

inline constexpr int kDefaultIMAPListenPort = 1143;
inline constexpr char kVerdictHeaderName[] = "X-Corvane-Verdict";
inline constexpr char kLockedFirstLine[] = "Corvane is locked: unlock it to read this message.";
inline constexpr char kOutcomeLocked[] = "locked";
inline constexpr char kOutcomeCouldNotCheck[] = "could not check";
inline constexpr char kOutcomeNotOpened[] = "not opened";
inline constexpr char kTamperedFirstLine[] =
    "Corvane: this message was changed after it was sent. Do not act on it.";
inline constexpr char kCouldNotCheckFirstLine[] =
    "Corvane could not check this message: the Corvane network could not be reached.";
inline constexpr char kIMAPProxyNeedsServer[] = "the incoming server address is missing";

struct IMAPUpstreamConfig {
  std::string host;
  int port = 0;
  bool implicit_tls = true;  // false: plain, then STARTTLS
};

struct IMAPProxyStats {
  bool running = false;
  std::string listen;
  std::string upstream;
  int64_t connections = 0;  // mail program connections served since the proxy started
  int64_t opened = 0;       // protected messages opened
  std::map<std::string, int64_t> verdicts;
  std::string last_error;
  TimePoint last_time;  // when the last message was opened; zero until then

  // {"running","listen","upstream","connections","opened","verdicts","last_error","last_time"};
  // "listen", "upstream" and "last_error" left out when empty, "last_time" until set.
  json::value ToJSON() const;
};

// One protected message as the mail program is given it.
struct OpenedMessage {
  std::string raw;  // CR LF line ends
  std::string outcome;
  std::string reason;
  bool keep = true;  // false: opened again next time (locked, node unreachable)
};

// The opened form of `raw` given what to show in place of its text (`shown`), the verdict
// header's value and a first line (empty for none). Outside the text part the message's bytes
// stay as stored; a message whose text cannot be placed keeps its bytes with the header added.
std::string RestoreMessage(std::string_view raw, std::string_view shown,
                           std::string_view verdict, std::string_view first_line);
// The same, given FindTextPart(raw) when the caller has it (null: found here).
std::string RestoreMessage(std::string_view raw, const TextPart* found, std::string_view shown,
                           std::string_view verdict, std::string_view first_line);
// The readable text without its signature footer.
std::string WithoutSignatureFooter(std::string_view text);

class IMAPProxy : public std::enable_shared_from_this<IMAPProxy> {
 public:
  struct Options {
    std::string ca_file;  // trust roots besides the system's
    std::chrono::milliseconds step_timeout = std::chrono::seconds(60);
    // Longest wait for the real server's next answer while a command runs.
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(120);
    // Stored bytes one connection opens at a time are half of `cache_bytes`; opened copies kept
    // for all connections, and for how long.
    size_t cache_bytes = 64u << 20;
    size_t total_cache_bytes = 256u << 20;
    std::chrono::seconds cache_max_age = std::chrono::hours(1);
    net::IMAPServerOptions server;
  };

  static std::shared_ptr<IMAPProxy> New(std::shared_ptr<App> app, IMAPUpstreamConfig upstream,
                                        Options options);
  static std::shared_ptr<IMAPProxy> New(std::shared_ptr<App> app, IMAPUpstreamConfig upstream) {
    return New(std::move(app), std::move(upstream), Options());
  }
  ~IMAPProxy();
  IMAPProxy(const IMAPProxy&) = delete;
  IMAPProxy& operator=(const IMAPProxy&) = delete;

  // Listens on 127.0.0.1:port and serves in the background; the listening address.
  Result<std::string> Start(int port);
  // Ends every connection and waits for the serving thread.
  void Close();

  IMAPProxyStats Stats() const;
  void note(const std::function<void(IMAPProxyStats&)>& change);
  const IMAPUpstreamConfig& upstream() const { return upstream_; }
  std::string UpstreamAddress() const;
  const Options& options() const { return options_; }
  App& app() { return *app_; }

  // Checks one stored message for the reader `username` and opens it.
  OpenedMessage Open(std::string_view raw, const std::string& username);

  // Which messages of a mailbox carry protection, as far as searched (UIDs below `below`). A
  // message never changes under its UID, so this is kept across connections, by login name,
  // mailbox and UIDVALIDITY; it holds no content.
  struct Marks {
    std::set<uint32_t> uids;
    uint32_t below = 1;
  };
  Marks marks(const std::string& key);
  void SetMarks(const std::string& key, Marks m);

  // The opened copies the connections share.
  OpenedCache& opened() { return opened_; }
  // Forgets every opened copy (the identity was locked).
  void DropOpened() { opened_.Clear(); }

 private:
  IMAPProxy(std::shared_ptr<App> app, IMAPUpstreamConfig upstream, Options options);

  const std::shared_ptr<App> app_;
  const IMAPUpstreamConfig upstream_;
  const Options options_;

  Mutex srv_mu_;
  std::shared_ptr<net::IMAPServer> srv_ GUARDED_BY(srv_mu_);
  std::thread serve_thread_ GUARDED_BY(srv_mu_);

  mutable Mutex mu_;
  IMAPProxyStats stats_ GUARDED_BY(mu_);

  Mutex marks_mu_;
  std::map<std::string, Marks> marks_ GUARDED_BY(marks_mu_);

  OpenedCache opened_;
};

// The one IMAP proxy the local server holds, and its routes.
class IMAPProxyHolder {
 public:
  explicit IMAPProxyHolder(std::shared_ptr<App> app) : app_(std::move(app)) {}
  ~IMAPProxyHolder() { CloseAll(); }

  // "/api/imapproxy/start" {"host","port","implicittls","listenport"} ->
  // {"running","listen","upstream"}.
  Result<json::value> HandleStart(const json::object& req);
  // "/api/imapproxy/stop" -> {"ok": true}.
  json::value HandleStop();
  // "/api/imapproxy/status".
  json::value HandleStatus();
  // Starts the proxy from the saved settings when the vault says it was running.
  void Resume();
  void CloseAll();

  std::shared_ptr<IMAPProxy> held();
  // The identity was locked: no opened copy may outlive it.
  void DropOpened();
  // Every proxy made here gets these (tests: trust roots, shorter waits).
  void SetOptionsForTest(IMAPProxy::Options o) { options_ = std::move(o); }

 private:
  std::shared_ptr<IMAPProxy> make(const OutgoingSettings& s);

  const std::shared_ptr<App> app_;
  IMAPProxy::Options options_;
  HeldProxy<IMAPProxy> held_;
};

}  // namespace corvane::app
