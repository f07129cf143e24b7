#include "devnode/group_commit.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"

namespace corvane::devnode {

Status GroupCommit::PutNew(const std::string& id, const std::string& body, int64_t now) {
  constexpr size_t kMaxGroup = 512;
  Write w;
  w.id = &id;
  w.body = &body;
  w.now = now;
  MutexLock lock(mu_);
  queue_.push_back(&w);
  cv_.wait(lock.native(),
           [&]() REQUIRES(mu_) { return w.written || (!writing_ && queue_.front() == &w); });
  if (!w.written) {
    // First in the queue: commit what is waiting (this record first) in one transaction. Those
    // who come meanwhile queue for the next one.
    std::vector<Write*> group(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   queue_.size(), kMaxGroup)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(group.size()));
    writing_ = true;
    lock.Unlock();
    auto c = store_->RunBuffered([&](Txn& tx) -> Status {
      for (Write* g : group) {
        auto existing = tx.Get(kind_, *g->id);
        if (!existing.ok()) return existing.error();
        if (*existing) continue;
        if (auto s = tx.Put(kind_, "", *g->id, *g->body, g->now); !s.ok()) return s;
      }
      return Ok();
    });
    lock.Lock();
    ++commits_;
    records_ += group.size();
    for (Write* g : group) {
      g->written = true;
      if (c.ok()) {
        g->commit = *c;
      } else {
        g->status = c.error();
      }
    }
    writing_ = false;
    cv_.notify_all();
  }
  const Status written = w.status;
  const Store::Commit commit = w.commit;
  lock.Unlock();
  if (!written.ok()) return written;
  // A record already stored by an earlier commit is durable by the time its own is.
  return store_->MakeDurable(commit);
}

GroupCommit::Stats GroupCommit::Counts() {
  MutexLock lock(mu_);
  return {commits_, records_};
}

}  // namespace corvane::devnode
