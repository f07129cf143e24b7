/*
 * Looks up the own identity on a background thread, passes the result to the alert store and keeps
 * it for status calls. NudgeMonitor starts or wakes the thread, and each pass of MonitorLoop runs
 * CheckOwnIdentity. The generation number guards the kept result: DropOwnLookup raises it, and
 * KeepOwnLookup refuses a result that was begun under an older one. The network is asked with no
 * lock held, so code that runs after an answer has to allow for changes made meanwhile.
 */
#include "app/core/identity_watch.h"

#include "app/core/data_dir.h"
#include "app/core/identity.h"
#include "app/core/network.h"

namespace corvane::app {

IdentityWatch::IdentityWatch(const Identity& identity, const Network& network)
    : identity_(identity), network_(network) {}

IdentityWatch::~IdentityWatch() { StopMonitor(); }

void IdentityWatch::StopMonitor() {
  std::thread t;
  {
    MutexLock l(monitor_mu_);
    monitor_stop_ = true;
    // Moved out under the lock but joined after it is released: MonitorLoop needs monitor_mu_ to
    // see the stop, so joining here would deadlock. A second call, such as the destructor's, finds
    // nothing to join.
    t = std::move(monitor_thread_);
  }
  monitor_cv_.notify_all();
  if (t.joinable()) t.join();
}

IdentityMonitor& IdentityWatch::monitor() const {
  MutexLock l(monitor_mu_);
  if (!monitor_) {
    auto path = DataPath("alerts.json");
    monitor_ = std::make_unique<IdentityMonitor>(path ? *path : std::string());
  }
  // The reference outlives the lock because monitor_ is not replaced once made.
  return *monitor_;
}

std::vector<Alert> IdentityWatch::Alerts() const { return monitor().Alerts(); }

uint64_t IdentityWatch::StatusVersion() const {
  // Both only grow: their sum changes whenever either does.
  return own_version_.load(std::memory_order_acquire) + monitor().Version();
}

void IdentityWatch::NudgeMonitor() {
  // Dropped before the thread is woken, so that the pass this nudge causes runs under the new
  // generation and may be kept, while one already under way is refused.
  DropOwnLookup();
  (void)monitor();  // made before the thread, which only reads the pointer
  {
    MutexLock l(monitor_mu_);
    if (monitor_stop_) return;
    monitor_wake_ = true;
    if (!monitor_thread_.joinable()) monitor_thread_ = std::thread([this] { MonitorLoop(); });
  }
  monitor_cv_.notify_all();
}

uint64_t IdentityWatch::MonitorCycles() const {
  MutexLock l(monitor_mu_);
  return monitor_cycles_;
}

void IdentityWatch::SetMonitorIntervalForTest(std::chrono::milliseconds interval) {
  {
    MutexLock l(monitor_mu_);
    monitor_interval_ = interval;
  }
  {
    MutexLock l(own_mu_);  // how long the kept look-up may be used
    own_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  monitor_cv_.notify_all();
}

void IdentityWatch::MonitorLoop() {
  MutexLock l(monitor_mu_);
  while (!monitor_stop_) {
    // Cleared before the look-up, not after: a nudge that arrives while it runs sets the flag
    // again, and the wait below then returns at once.
    monitor_wake_ = false;
    l.Unlock();
    CheckOwnIdentity();
    l.Lock();
    ++monitor_cycles_;
    monitor_cv_.wait_for(l.native(), monitor_interval_,
                         [this]() REQUIRES(monitor_mu_) { return monitor_stop_ || monitor_wake_; });
  }
}

void IdentityWatch::CheckOwnIdentity() {
  auto cur = identity_.current();
  // A device holds no key of the account to compare with; its account computer watches.
  if (!cur || identity_.IsDevice()) return;
  // Read before the network is asked, so that a drop during the request is noticed.
  const uint64_t generation = OwnLookupGeneration();
  auto remote = network_.identity(cur->email, /*fresh=*/true);
  if (!remote) return;  // an unreachable network is no alert
  auto still = identity_.current();
  // Compared as pointers: a new Keys object counts as replaced even if it holds the same key.
  if (!still || still->keys != cur->keys) return;  // locked or replaced meanwhile
  const Keys& k = *cur->keys;
  OwnIdentity self{cur->email, k.address, k.ed_pub, {}};
  for (const auto& past : identity_.PastKeys())
    if (past) self.past.push_back(past->address);
  monitor().Observe(self, *remote, network_.Now());
  KeepOwnLookup(cur->email, cur->keys, *remote, generation);
}

Result<RemoteIdentity> IdentityWatch::StatusIdentity(
    const std::string& email, const std::shared_ptr<const Keys>& keys) const {
  if (!keys) return network_.identity(email, true);  // locked, or a device waiting to be paired
  uint64_t generation;
  // `generation` is set on a miss as well, so it is ready for KeepOwnLookup below.
  if (auto kept = KeptOwnLookup(email, keys, &generation)) return *kept;
  auto remote = network_.identity(email, true);
  if (remote) KeepOwnLookup(email, keys, *remote, generation);
  return remote;
}

std::optional<RemoteIdentity> IdentityWatch::KeptOwnLookup(
    const std::string& email, const std::shared_ptr<const Keys>& keys, uint64_t* generation,
    std::chrono::steady_clock::time_point* until) const {
  std::chrono::milliseconds period;
  {
    MutexLock l(monitor_mu_);
    period = monitor_interval_;
  }
  MutexLock l(own_mu_);
  if (generation) *generation = own_generation_;
  // With a period of one hour, a look-up exactly 60 minutes old is still used; anything older is
  // not.
  if (own_lookup_ && own_lookup_->keys == keys && own_lookup_->email == email &&
      std::chrono::steady_clock::now() - own_lookup_->at <= period) {
    if (until) *until = own_lookup_->at + period;
    return own_lookup_->remote;
  }
  return std::nullopt;
}

void IdentityWatch::KeepOwnLookup(const std::string& email, const std::shared_ptr<const Keys>& keys,
                                  const RemoteIdentity& remote, uint64_t generation) const {
  MutexLock l(own_mu_);
  // A look-up that began before the identity may have changed says nothing of it now.
  if (generation != own_generation_) return;
  // Raised under own_mu_, which a reader of the look-up must take too: whoever has seen the new
  // number finds the new look-up.
  own_version_.fetch_add(1, std::memory_order_acq_rel);
  own_lookup_ = OwnLookup{email, keys, remote, std::chrono::steady_clock::now()};
}

void IdentityWatch::DropOwnLookup() const {
  MutexLock l(own_mu_);
  own_version_.fetch_add(1, std::memory_order_acq_rel);
  own_lookup_.reset();
  // Raised even when nothing was kept, because a look-up may be under way.
  ++own_generation_;
}

uint64_t IdentityWatch::OwnLookupGeneration() const {
  MutexLock l(own_mu_);
  return own_generation_;
}

}  // namespace corvane::app
