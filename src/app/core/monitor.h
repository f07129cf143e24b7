// Watching over the user's own entry on the network. Anyone can publish a newer binding for an
// address; people who look it up then get a key that is not the owner's. While unlocked, the
// agent looks itself up (at unlock, then every hour) and turns what is not as it should be into
// alerts: kept in memory and in alerts.json, shown in the status, logged once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/identity_lookup.h"
#include "app/core/kept_file.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

inline constexpr char kAlertKey[] = "key";          // another key is published for the address
inline constexpr char kAlertMissing[] = "missing";  // no key is published for it any more
inline constexpr char kAlertProof[] = "proof";      // the mailbox confirmation went away
inline constexpr char kAlertDevice[] = "device";    // a device the account did not certify
// The network still lists one of the account's own earlier keys: a key replacement that was
// saved but not published yet (the program ended in between).
inline constexpr char kAlertUnpublished[] = "unpublished";
// What publishes the current key again; the alert names it for the page's button.
inline constexpr char kRepublishRoute[] = "/api/identity/republish";
inline constexpr char kVerifyRoute[] = "/api/verify/request";  // sends a new mailbox code
inline constexpr size_t kAlertsFileLimit = 1u << 20;

struct Alert {
  std::string kind;
  int64_t since = 0;  // when it was first seen, nanoseconds since 1970
  std::string detail;
  std::string action;  // the local route that mends it, when one does
  // {"kind", "since" (RFC 3339), "detail"[, "action"]}
  json::value ToJSON() const;
};

// What the agent knows of itself when it compares.
struct OwnIdentity {
  std::string email;
  std::string address;  // the current key's address
  Bytes ed_pub;
  std::vector<std::string> past;  // the addresses of the account's earlier keys
};

class IdentityMonitor {
 public:
  explicit IdentityMonitor(std::string path);  // alerts.json; empty: memory only

  std::vector<Alert> Alerts() const;
  // Compares one fresh, successful look-up with the identity held now and updates the alerts.
  // A look-up that failed is never passed here: an unreachable network says nothing.
  void Observe(const OwnIdentity& self, const RemoteIdentity& remote, int64_t now);
  // Counts the observations: Alerts read after this number shows every one it counts.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  void load();
  void save();

  KeptFile file_;
  mutable Mutex mu_;
  std::string address_ GUARDED_BY(mu_);    // the identity the alerts and the baseline are for
  bool verified_ GUARDED_BY(mu_) = false;  // the mailbox was confirmed when last seen
  std::vector<Alert> alerts_ GUARDED_BY(mu_);
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> version_{0};  // written under mu_
};

// "5 Mar 2026, 14:07" in local time.
std::string AlertTime(int64_t nanos);

}  // namespace corvane::app
