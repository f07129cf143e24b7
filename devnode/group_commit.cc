#include "devnode/group_commit.h"

#include <algorithm>
#include <vector>

namespace corvane::devnode {

Status GroupCommit::PutNew(const std::string& id, const std::string& body, int64_t now) {
  constexpr size_t kMaxGroup = 512;
  Write w;
  w.id = &id;
  w.body = &body;
  w.now = now;
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(&w);
  cv_.wait(lock, [&] { return w.done || queue_.front() == &w; });
  if (w.done) return w.status;  // a writer ahead of us committed it

  // First in the queue: commit what is waiting (this record first) in one transaction.
  std::vector<Write*> group(queue_.begin(), queue_.begin() + std::min(queue_.size(), kMaxGroup));
  lock.unlock();
  Status st = store_->Run([&](Txn& tx) -> Status {
    for (Write* g : group) {
      auto existing = tx.Get(kind_, *g->id);
      if (!existing.ok()) return existing.error();
      if (*existing) continue;
      if (auto s = tx.Put(kind_, "", *g->id, *g->body, g->now); !s.ok()) return s;
    }
    return Ok();
  });
  lock.lock();
  for (Write* g : group) {
    g->status = st;
    g->done = true;
    queue_.pop_front();
  }
  cv_.notify_all();
  return w.status;
}

}  // namespace corvane::devnode
