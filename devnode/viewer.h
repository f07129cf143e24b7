// The secure viewer the node serves as the network's gateway: the page's files and its JSON API.
//
//   GET  /view/m/<id>          the page (viewer.html) for any 64-hex message identifier
//   GET  /view/<file>          its script, styles, mark and fonts
//   POST /view/api/start       {"id", "auth"} -> the message's state
//   POST /view/api/code        {"id", "auth", "email"} -> {"ok"}; a code is mailed to a recipient
//   POST /view/api/verify      {"id", "auth", "email", "code"} -> session, server key, record
//   POST /view/api/reply       {"session", "text", "files"} -> {"ok", "id", "mailed"}
//   GET  /dev/viewer/code      ?id=&email= -> {"code"} (the caller checks the loopback peer)
//
// `auth` is the link authenticator: the link key itself stays in the page. Whether an address
// is a recipient never shows in the answers: others get the same answers, tries and limits,
// only no mail and no usable code. Codes, sessions and counters live in memory, in capped
// tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "devnode/http_server.h"
#include "devnode/options.h"
#include "devnode/secure.h"
#include "devnode/smtp_mailer.h"
#include "devnode/store.h"

namespace corvane::devnode {

// A six-digit code, uniform over 000000-999999, from the system's random source.
std::string NewSixDigitCode();

// How often a code may be asked for and guessed. A wrong guess hits with one chance in 10^6
// (six digits; one open code per address and message). An address gets at most
// `guesses_per_life` wrong guesses on one message over the message's whole life, however long
// it is: 20 / 10^6 = 2e-5 for one recipient, 8e-5 for a message with four, below 1e-4 for up
// to four. (Counted per code request alone, 5 tries for each of 5 codes per 10 minutes without
// end, a 90-day link gave 1 - (1 - 1e-6)^(25 * 6 * 24 * 90) = 27.7%.) And slowly: at most
// `guesses_per_window` a window (two codes' tries, so that a reader who mistyped one code can
// still use the next), so the twenty take two windows at least.
//
// No count spans messages by address, so what is done on one message never locks out the
// recipients of another; per message, a window's requests are capped for all addresses
// together. The state of all messages shares one table; when it is full, a message holding
// more than its share (and more than `min_share`) gives way to a message holding less.
// Recipients and others are counted alike.
struct ViewerLimits {
  std::chrono::nanoseconds code_lifetime{std::chrono::minutes(10)};
  int code_tries = 5;
  std::chrono::nanoseconds session_lifetime{std::chrono::hours(1)};
  std::chrono::nanoseconds rate_window{std::chrono::minutes(10)};
  int per_address = 5;         // code requests per address on one message in one window
  int per_message = 200;       // code requests per message in one window, all addresses
  int guesses_per_window = 10;  // wrong codes per address on one message in one window
  int guesses_per_life = 20;    // wrong codes per address on one message over its life
  int replies_per_session = 10;
  size_t max_addresses = 100000;            // addresses kept at once, all messages together
  size_t max_addresses_per_message = 1000;  // addresses one message keeps
  size_t min_share = 16;                    // addresses a message keeps however full the table
  size_t max_sessions = 10000;              // sessions kept at once (the oldest give way)
  size_t max_queued_mail = 1000;
};

// Request body limits of the viewer's routes (for ServerOptions::body_limits).
inline constexpr size_t kViewerBodyLimit = 64u << 10;
inline constexpr size_t kViewerReplyBodyLimit = 16u << 20;

class Viewer {
 public:
  using Clock = std::function<int64_t()>;                    // nanoseconds since 1970
  using Mailer = std::function<Status(const MailMessage&)>;  // sends one mail

  // `mailer` empty: SendMail through --smtp, or no mail without it. Mail goes out from a
  // thread of the viewer's own, after the answer.
  Viewer(const Options& options, SecureLinks& links, Store& store, Clock clock = {},
         Mailer mailer = {}, ViewerLimits limits = {});
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Answers /view/...
  Response Handle(const Request& r);
  // Answers GET /dev/viewer/code.
  Response DevCode(const Request& r);
  // Waits until every queued mail was handed to the mailer.
  void FlushMail();

  // The body limits for the viewer's routes, given the node's own limit.
  static std::vector<std::pair<std::string, size_t>> BodyLimits(size_t max_body);

 private:
  enum class State { kOpen, kWithdrawn, kExpired, kUnknown };
  struct Link {
    State state = State::kUnknown;
    protect::SecureMessage message;
    protect::GateSecret secret;
  };
  struct Code {
    std::string code;
    bool real = false;       // false: kept for an address that is not a recipient; never matches
    int64_t expires_ns = 0;  // 0: no code is open
    int tries_left = 0;
  };
  struct Session {
    std::string id;
    std::string email;
    int64_t expires_ns = 0;
    int64_t made_ns = 0;
    int replies = 0;
  };
  struct Counter {
    std::vector<int64_t> times;  // times within the window, oldest first (a few)
  };
  // One address on one message.
  struct Address {
    Code code;
    Counter requests;     // code requests in the window
    Counter wrong;        // wrong codes in the window
    int wrong_total = 0;  // wrong codes over the message's life
    int64_t made_ns = 0;
  };
  struct MessageState {
    int64_t expires_ns = 0;                    // the message's; its state goes with it
    Counter requests;                          // code requests in the window, all addresses
    std::map<std::string, Address> addresses;  // by e-mail address
  };

  Response file(const Request& r);
  Response start(const json::object& o);
  Response code(const json::object& o);
  Response verify(const json::object& o);
  Response reply(const json::object& o);

  // The message `id` as the holder of `auth` may see it: unknown unless the record is intact,
  // its gate opens and the authenticator matches.
  Link LookUp(const std::string& id, const std::string& auth);
  // How many times of `c` are within the window, after dropping the older ones.
  int InWindow(Counter& c, int64_t now) const REQUIRES(mu_);
  // The state of `email` on message `id`, made when there is room for it; null when not.
  Address* AddressLocked(const std::string& id, int64_t expires_ns, const std::string& email,
                         int64_t now) REQUIRES(mu_);
  // Makes room in a full table for one more address of message `id`.
  bool MakeRoomLocked(const std::string& id) REQUIRES(mu_);
  void EraseAddressLocked(std::map<std::string, MessageState>::iterator m,
                          std::map<std::string, Address>::iterator a) REQUIRES(mu_);
  void ResizedLocked(const std::string& id, size_t before, size_t after) REQUIRES(mu_);
  void PruneLocked(int64_t now) REQUIRES(mu_);
  void EnqueueMail(MailMessage m);
  void MailLoop();

  const Options options_;
  SecureLinks& links_;
  Store& store_;
  const Clock clock_;
  const Mailer mailer_;
  const ViewerLimits limits_;

  Mutex mu_;
  std::map<std::string, MessageState> messages_ GUARDED_BY(mu_);      // by message id
  size_t addresses_ GUARDED_BY(mu_) = 0;                              // addresses in messages_
  std::set<std::pair<size_t, std::string>> by_size_ GUARDED_BY(mu_);  // (addresses, id)
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);           // hex SHA-256 of the token
  int64_t pruned_ns_ GUARDED_BY(mu_) = 0;

  Mutex mail_mu_;
  std::condition_variable mail_cv_;
  std::deque<MailMessage> mail_ GUARDED_BY(mail_mu_);
  bool mail_busy_ GUARDED_BY(mail_mu_) = false;
  bool stopping_ GUARDED_BY(mail_mu_) = false;
  std::thread mail_thread_;
};

}  // namespace corvane::devnode
