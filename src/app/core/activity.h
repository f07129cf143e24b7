// What happened to recent mail, for the person to read: every message the outgoing proxy handled
// (sent encrypted, signed, as a secure link, unprotected, or held) with the reason in plain words
// when it went out less protected than asked, and the verdicts the watcher gave incoming mail.
// Newest first, at most kMaxActivity of each, kept in activity.json beside the other stores
// under the same rules (written in the background, see kept_file.h).
//
// File and "/api/activity" answer:
//   {"outgoing": [{"time", "to": [...], "subject", "protection", "reason"}],
//    "incoming": [{"time", "from", "subject", "outcome", "why"}]}
// "time" is RFC 3339 text in UTC with fractions of a second; "reason" and "why" are left out when
// empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/kept_file.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

inline constexpr size_t kMaxActivity = 100;       // entries of each direction
inline constexpr size_t kMaxActivityText = 300;   // bytes of a subject, reason or why
inline constexpr size_t kMaxActivityTo = 20;      // recipients listed per message
inline constexpr size_t kActivityFileLimit = 4u << 20;

// The protection words of an outgoing entry.
inline constexpr char kActivityEncrypted[] = "encrypted";
inline constexpr char kActivitySigned[] = "signed";
inline constexpr char kActivitySecureLink[] = "secure_link";
inline constexpr char kActivityUnprotected[] = "unprotected";
inline constexpr char kActivityHeld[] = "held";

struct OutgoingActivity {
  int64_t time = 0;  // nanoseconds since 1970
  std::vector<std::string> to;
  std::string subject;
  std::string protection;  // one of the words above
  std::string reason;      // why it went out less protected than asked, or was held

  json::value ToJSON() const;
};

struct IncomingActivity {
  int64_t time = 0;
  std::string from;
  std::string subject;
  std::string outcome;  // the verdict's outcome
  std::string why;      // the verdict's headline or the reason it could not be checked

  json::value ToJSON() const;
};

class Activity : public KeptStore {
 public:
  Activity();                           // memory only
  explicit Activity(std::string path);  // backed by the file, read now
  ~Activity();

  // Texts are cut to kMaxActivityText bytes (at a character boundary), the recipient list to
  // kMaxActivityTo; a zero Time becomes now. An outgoing entry replaces a held one for the same
  // recipients and subject (the mail program tried that message again).
  void RecordOutgoing(OutgoingActivity entry);
  void RecordIncoming(IncomingActivity entry);
  // Newest first.
  std::vector<OutgoingActivity> Outgoing() const;
  std::vector<IncomingActivity> Incoming() const;
  // The "/api/activity" answer.
  json::value ToJSON() const;

 private:
  void load();
  json::value ToJSONLocked() const REQUIRES(mu_);
  std::pair<std::string, uint64_t> snapshot() const;

  std::deque<OutgoingActivity> outgoing_ GUARDED_BY(mu_);  // newest first
  std::deque<IncomingActivity> incoming_ GUARDED_BY(mu_);  // newest first
};

// The process's store, loaded from the data folder on first use (memory only without one).
Activity& DefaultActivity();

}  // namespace corvane::app
