// Records written in groups: whoever is first in the queue commits every waiting record in one
// transaction, so concurrent writers share one sync to disk. A write returns once its record is
// committed (or the group failed).
//
// Writers that were answered by one commit come back a moment later with their next record;
// committing at once would leave them to the next sync, splitting steady writers into groups
// that alternate. So the first in the queue waits, for at most a fraction of what the last
// commit took, until the writers of the last round (those it released and those that waited
// for it) are queued again. A lone writer never waits; a commit in memory waits microseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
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
    bool done = false;
    Status status;
  };

  Store* const store_;
  const std::string kind_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Write*> queue_ GUARDED_BY(mu_);
  size_t last_round_ GUARDED_BY(mu_) = 0;       // writers of the last round
  int64_t last_commit_ns_ GUARDED_BY(mu_) = 0;  // how long the last commit took
  uint64_t commits_ GUARDED_BY(mu_) = 0;
  uint64_t records_ GUARDED_BY(mu_) = 0;  // written by those commits
};

}  // namespace corvane::devnode
