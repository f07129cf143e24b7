// Watching over the own identity while the program runs: a thread that looks the identity up at
// each unlock and change, then every hour, and hands what it finds to the alert store
// (IdentityMonitor, alerts.json); and the last fresh look-up, kept for the status so that a poll
// does not ask the network each time.
//
// Locks: monitor_mu_ (the thread's state) and own_mu_ (the kept look-up) are never held
// together and never while calling out: the look-up, the alert store and the Identity are
// called with neither held. May call Identity and Network; nothing calls into this part while
// holding a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/identity_lookup.h"
#include "app/core/monitor.h"
#include "app/core/phrase.h"
#include "base/error.h"
#include "base/mutex.h"

namespace corvane::app {

class Identity;
class Network;

class IdentityWatch {
 public:
  // Both outlive this part.
  IdentityWatch(const Identity& identity, const Network& network);
  IdentityWatch(const IdentityWatch&) = delete;
  IdentityWatch& operator=(const IdentityWatch&) = delete;
  ~IdentityWatch();  // stops the thread

  // What the last look-ups of this identity found wrong (kept in alerts.json).
  std::vector<Alert> Alerts() const;
  // Looks the identity up again soon (at once, in the background); the kept look-up is dropped.
  // Called after every change to the published identity.
  void NudgeMonitor();
  // Ends the look-ups for good (tests that script every request the node gets).
  void StopMonitor();
  // Tests shorten the hour between look-ups.
  void SetMonitorIntervalForTest(std::chrono::milliseconds interval);
  // How many look-ups of the own identity have ended (successful or not), so that a test can
  // wait for a number of them rather than for a time.
  uint64_t MonitorCycles() const;

  // The own identity as the status shows it. Unlocked on the account's computer, the last fresh
  // look-up is used (the monitor's, each hour) unless something done since may have changed it;
  // otherwise, or when it is older than the monitor's period, a fresh look-up.
  Result<RemoteIdentity> StatusIdentity(const std::string& email,
                                        const std::shared_ptr<const Keys>& keys) const;
  // That last fresh look-up while it may be used, or none; `generation`, when given, is set to
  // the drops counted so far, for KeepOwnLookup; `until`, to the end of its use.
  std::optional<RemoteIdentity> KeptOwnLookup(
      const std::string& email, const std::shared_ptr<const Keys>& keys, uint64_t* generation,
      std::chrono::steady_clock::time_point* until = nullptr) const;
  // Counts the changes of the kept look-up and of the alerts: what KeptOwnLookup and Alerts
  // give after this number shows every change it counts.
  uint64_t StatusVersion() const;
  // Drops the kept look-up: the identity at the node may have changed.
  void DropOwnLookup() const;

 private:
  IdentityMonitor& monitor() const EXCLUDES(monitor_mu_);
  void MonitorLoop() EXCLUDES(monitor_mu_);
  // One look-up of the own identity, compared; nothing when locked, on a device or offline.
  void CheckOwnIdentity();
  // Keeps a fresh look-up for the status, unless the kept one was dropped since `generation`.
  void KeepOwnLookup(const std::string& email, const std::shared_ptr<const Keys>& keys,
                     const RemoteIdentity& remote, uint64_t generation) const;
  uint64_t OwnLookupGeneration() const;

  const Identity& identity_;
  const Network& network_;

  // The thread runs from the first nudge (the first unlock) until this part goes.
  mutable Mutex monitor_mu_;
  // Made on first use; the pointer is guarded, not the store, which keeps its own lock.
  mutable std::unique_ptr<IdentityMonitor> monitor_ GUARDED_BY(monitor_mu_);
  std::condition_variable monitor_cv_;
  std::thread monitor_thread_ GUARDED_BY(monitor_mu_);
  bool monitor_wake_ GUARDED_BY(monitor_mu_) = false;
  bool monitor_stop_ GUARDED_BY(monitor_mu_) = false;
  uint64_t monitor_cycles_ GUARDED_BY(monitor_mu_) = 0;
  std::chrono::milliseconds monitor_interval_ GUARDED_BY(monitor_mu_){std::chrono::hours(1)};

  struct OwnLookup {
    std::string email;
    std::shared_ptr<const Keys> keys;  // the keys it was made for
    RemoteIdentity remote;
    std::chrono::steady_clock::time_point at;
  };
  mutable Mutex own_mu_;
  mutable std::optional<OwnLookup> own_lookup_ GUARDED_BY(own_mu_);
  mutable uint64_t own_generation_ GUARDED_BY(own_mu_) = 0;  // counts the drops
  mutable std::atomic<uint64_t> own_version_{0};  // written under own_mu_: keeps and drops
};

}  // namespace corvane::app
