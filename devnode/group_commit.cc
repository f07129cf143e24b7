#include "devnode/group_commit.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/mutex.h"

namespace corvane::devnode {

Status GroupCommit::PutNew(const std::string& id, const std::string& body, int64_t now) {
  constexpr size_t kMaxGroup = 512;
  constexpr int64_t kMaxLingerNs = 2000000;  // 2 ms
  Write w;
  w.id = &id;
  w.body = &body;
  w.now = now;
  MutexLock lock(mu_);
  queue_.push_back(&w);
  cv_.notify_all();  // a leader may be waiting for this one
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return w.done || queue_.front() == &w; });
  if (w.done) return w.status;  // a writer ahead of us committed it

  const size_t round = std::min(last_round_, kMaxGroup);
  if (queue_.size() < round) {
    const auto linger = std::chrono::nanoseconds(std::min(last_commit_ns_ / 2, kMaxLingerNs));
    cv_.wait_for(lock.native(), linger, [&]() REQUIRES(mu_) { return queue_.size() >= round; });
  }

  // First in the queue: commit what is waiting (this record first) in one transaction.
  std::vector<Write*> group(queue_.begin(), queue_.begin() + std::min(queue_.size(), kMaxGroup));
  lock.Unlock();
  const auto started = std::chrono::steady_clock::now();
  Status st = store_->Run([&](Txn& tx) -> Status {
    for (Write* g : group) {
      auto existing = tx.Get(kind_, *g->id);
      if (!existing.ok()) return existing.error();
      if (*existing) continue;
      if (auto s = tx.Put(kind_, "", *g->id, *g->body, g->now); !s.ok()) return s;
    }
    return Ok();
  });
  const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  lock.Lock();
  ++commits_;
  records_ += group.size();
  for (Write* g : group) {
    g->status = st;
    g->done = true;
    queue_.pop_front();
  }
  last_round_ = group.size() + queue_.size();
  last_commit_ns_ = took;
  cv_.notify_all();
  return w.status;
}

GroupCommit::Stats GroupCommit::Counts() {
  MutexLock lock(mu_);
  return {commits_, records_};
}

}  // namespace corvane::devnode
