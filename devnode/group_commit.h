// Records written in groups: the first writer in the queue, when no other is writing, commits
// every waiting record in one transaction; the next group is written while the last one's
// flush to disk runs. A write returns once its record is on disk (or its group failed), never
// before: flushes are shared through Store::MakeDurable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "devnode/store.h"

namespace corvane::devnode {

class GroupCommit {
 public:
  // Records of `kind` (filed under no group) into `store`, which outlives this.
  GroupCommit(Store* store, std::string kind) : store_(store), kind_(std::move(kind)) {}

  // Stores `body` under `id` unless a record with this id is stored already (the same id is
  // the same record).
  Status PutNew(const std::string& id, const std::string& body, int64_t now);

  struct Stats {
    uint64_t commits = 0;
    uint64_t records = 0;  // records offered to those commits
  };
  Stats Counts();

 private:
  struct Write {
    const std::string* id;
    const std::string* body;
    int64_t now = 0;
    bool written = false;  // its group's transaction has ended, as `status` and `commit` say
    Status status;
    Store::Commit commit = 0;
  };

  Store* const store_;
  const std::string kind_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Write*> queue_ GUARDED_BY(mu_);  // not yet taken into a group
  bool writing_ GUARDED_BY(mu_) = false;      // a group's transaction is under way
  uint64_t commits_ GUARDED_BY(mu_) = 0;
  uint64_t records_ GUARDED_BY(mu_) = 0;  // written by those commits
};

}  // namespace corvane::devnode
