/*
 * Keeps opened messages in a list ordered by last use, a map from message key to list position and
 * a running byte total, all under one mutex. Find and Put first compare the caller's keys with
 * those of the copies held, and empty the cache when they differ. Put, Drop and ClearLocked change
 * list, map and total together, so the three stay in step.
 */
#include "app/incoming/opened_cache.h"

namespace corvane::app {

OpenedCache::OpenedCache(size_t max_bytes, std::chrono::seconds max_age, Clock clock)
    : max_bytes_(max_bytes),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool OpenedCache::SameKeys(const std::shared_ptr<const Keys>& keys) {
  // Compared by owner, not address: keys made after these were freed may sit at the same address.
  const bool same = keys && !keys_.owner_before(keys) && !keys.owner_before(keys_);
  if (!same) {
    ClearLocked();
    // The weak pointer keeps the control block of freed keys, so keys made later cannot compare
    // equal to them.
    keys_ = keys;
  }
  return keys != nullptr;
}

std::shared_ptr<const OpenedCopy> OpenedCache::Find(const Key& key,
                                                    const std::shared_ptr<const Keys>& keys) {
  MutexLock lock(mu_);
  if (!SameKeys(keys)) return nullptr;
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (clock_() - it->second->opened > max_age_) {
    Drop(it->second);
    return nullptr;
  }
  // Splicing leaves list iterators valid, so index_ needs no change. `opened` is not renewed: use
  // does not lengthen a copy's life.
  lru_.splice(lru_.begin(), lru_, it->second);
  return lru_.front().copy;
}

void OpenedCache::Put(const Key& key, const std::shared_ptr<const Keys>& keys,
                      std::shared_ptr<const OpenedCopy> copy) {
  MutexLock lock(mu_);
  if (!copy || !SameKeys(keys)) return;
  if (auto it = index_.find(key); it != index_.end()) Drop(it->second);
  const size_t size = copy->view.size();
  // The old entry is already gone here, so an oversized replacement leaves nothing under the key.
  if (size > max_bytes_) return;
  lru_.push_front(Entry{key, std::move(copy), clock_()});
  index_[key] = lru_.begin();
  bytes_ += size;
  while (bytes_ > max_bytes_) Drop(std::prev(lru_.end()));
}

void OpenedCache::Clear() {
  MutexLock lock(mu_);
  ClearLocked();
}

void OpenedCache::ClearLocked() {
  index_.clear();
  lru_.clear();
  bytes_ = 0;
}

void OpenedCache::Drop(List::iterator it) {
  bytes_ -= it->copy->view.size();
  // The key lives in the list node, so the node goes last.
  index_.erase(it->key);
  lru_.erase(it);
}

size_t OpenedCache::bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

size_t OpenedCache::size() const {
  MutexLock lock(mu_);
  return lru_.size();
}

}  // namespace corvane::app
